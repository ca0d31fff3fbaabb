// The process entry: command line, mode dispatcher and the server-mode front.
//
// One invocation of kestrohttp does exactly one thing. The entry parses the command line into
// `Cli`, runs the foreground body on one multi-threaded io_context, and the dispatcher picks the
// first mode whose condition holds. The records below are what the dispatcher hands to the modes
// of the other subsystems.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "php_runtime/php_runtime.hpp"  // PhpInstallRequest

namespace kestro {

// The parsed command line: one field per option, in the order of the option table (and of the
// help). Paths are taken unchanged from the command line; texts and choices are valid UTF-8, and a
// choice is always one of its listed words.
struct Cli {
  std::optional<std::filesystem::path> config;
  bool check_update = false;
  std::optional<std::filesystem::path> internal_update_job;
  bool auto_install = false;
  std::optional<std::string> schedule_install;
  std::optional<std::string> install_php;  // "8.5" when the option is given without a value
  std::optional<std::filesystem::path> php_install_root;
  std::optional<std::string> php_install_sapi;
  std::optional<std::string> php_runtime_arch;
  std::optional<std::string> php_runtime_libc;
  bool with_kestrocache = false;
  std::optional<std::string> kestrocache;
  std::optional<std::filesystem::path> kestrocache_root;
  std::optional<std::filesystem::path> kestrocache_php;
  std::optional<std::string> kestrocache_version;
  std::optional<std::filesystem::path> kestrocache_write_ini;
  bool allow_legacy_php = false;
  std::string config_format = "auto";
  bool check_vhosts = false;
  bool buffered_logs = false;
  bool doctor_php = false;
  std::vector<std::filesystem::path> php_binary;
  std::optional<std::string> php_endpoint;
  std::string php_backend = "fpm";
  std::optional<std::filesystem::path> write_php_config;
  bool managed_php = false;
  std::string worker_kind = "fpm";
  std::optional<std::filesystem::path> php_runtime_dir;
  std::optional<std::filesystem::path> php_ini;
  std::vector<std::string> required_php_module;
  std::string php_profile = "generic";
  bool development_php_binary = false;
  bool disable_php_ini_scan = false;
  std::optional<std::filesystem::path> site_root;
  std::string site_host = "localhost";
  std::optional<std::filesystem::path> check_htaccess;
  bool check = false;
  bool cache_status = false;
  bool reload_config = false;
  bool cache_purge = false;
  std::optional<std::string> service_action;
  std::string service_name = "kestrohttp-engine";
  std::string service_user = "zorvweb";
  std::optional<std::filesystem::path> service_output;
  std::optional<std::string> service_run;

  friend bool operator==(const Cli&, const Cli&) = default;
};

// The inputs of the service actions (generate, install, status, remove).
struct ServiceArgs {
  std::string name;
  std::filesystem::path executable;  // absolute
  std::filesystem::path config;      // absolute
  std::string config_format;
  std::string user;
  friend bool operator==(const ServiceArgs&, const ServiceArgs&) = default;
};


// Runs the program with the process's arguments and returns its exit status: 0 on success (and
// for --help and --version), 1 when the selected mode fails, 2 for a usage error, 101 when the
// asynchronous runtime cannot be built.
int run_process(int argc, char** argv);

}  // namespace kestro
