// The records of the Apache-style import, private to src/apache: the preprocessor's state and
// output lines, and the directive handler's state with its VirtualHost, Directory and Listen
// records. Tests reach them through this header.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apache/apache.hpp"
#include "common/error.hpp"
#include "common/net.hpp"
#include "config/model.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Preprocessing: files, includes, defines and conditional sections flattened into lines.

// One logical line of the flattened configuration.
struct ApacheLine {
  std::string text;       // trimmed, ${NAME} expanded (unexpanded inside a false section)
  std::string file;       // canonical path of the file that holds it
  std::uint64_t line = 0; // first physical line of the logical line, from 1
};

struct ConditionalFrame {
  std::string opener;  // "<ifmodule" or "<ifdefine"
  bool active = false;
};

struct ApachePreprocessState {
  std::string base_dir;                     // relative Include and ServerRoot paths resolve here
  std::vector<std::string> include_stack;   // canonical paths of the files being read
  std::vector<ApacheLine> lines;
  std::vector<ConditionalFrame> conditionals;
  std::map<std::string, std::optional<std::string>> defines;
  std::uint64_t files_read = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t section_depth = 0;  // open <Directory> and <VirtualHost> sections
  bool server_root_seen = false;
};

// Reads `path` (already resolved) into `state.lines`, following its includes.
Status preprocess_apache_file(ApachePreprocessState& state, const std::string& path);

// The <IfModule> test: the 15 modules this server stands in for, "!" negating.
bool apache_module_known(std::string_view name);

// `path` unchanged when it is absolute, else joined onto `base`.
std::string resolve_config_path(std::string_view base, std::string_view path);

// ---------------------------------------------------------------------------------------------
// Directive handling: one flattened line at a time into the records below.

struct ListenEntry {
  enum class Protocol : std::uint8_t { Unspecified, Http, Https };
  SocketAddress address;
  Protocol protocol = Protocol::Unspecified;
};

// One <Directory> section: the policy the site keeps, and whether it stood outside VirtualHosts.
struct DirectoryScope {
  DirectoryPolicy policy;  // path resolved (canonical once assembled), body in `directives`
  bool global = false;
};

enum class RewriteInheritance : std::uint8_t { None, Inherit, InheritBefore };

struct VirtualHostRecord {
  std::vector<SiteBinding> bindings;
  std::vector<std::string> aliases;
  std::string directory_text;
  std::string rewrite_text;
  std::vector<DirectoryScope> scopes;
  std::optional<ServerNameSpec> server_name;
  std::optional<std::string> document_root;
  std::optional<PhpWorkerSettings> php_worker;
  std::optional<std::string> php_fpm_socket;
  std::optional<std::string> lsphp_socket;
  std::optional<std::string> certificate_file;
  std::optional<std::string> certificate_key_file;
  std::optional<std::string> php_handler_dir;
  bool ssl_engine = false;
  RewriteInheritance rewrite_options = RewriteInheritance::None;
  std::optional<PhpStreamingMode> php_fpm_streaming;   // none: inherit the server's
  std::optional<PhpStreamingMode> php_lsapi_streaming;
};

struct IfModuleFrame {
  bool active = false;
  bool vhost_open = false;
  bool directory_open = false;
  bool php_files_match = false;
  std::size_t inner_depth = 0;
};

struct ApacheImportState {
  // The current line.
  std::string name;                // first word, ASCII lower case
  std::vector<std::string> words;  // as written
  std::string line_text;

  std::vector<IfModuleFrame> ifmodule_stack;
  std::optional<VirtualHostRecord> current_vhost;
  std::optional<DirectoryScope> current_directory;
  bool in_php_files_match = false;
  std::vector<std::string> inner_sections;  // "files", "filesmatch", "requireall", "requireany"

  std::vector<VirtualHostRecord> virtual_hosts;
  std::vector<ListenEntry> listens;
  std::vector<DirectoryScope> global_scopes;
  std::optional<ServerNameSpec> global_server_name;
  std::string server_rewrite_text;
  std::string global_directory_text = "DirectoryIndex index.html\n";
  std::string base_dir;
  Config config;
  const ApacheImportServices* services = nullptr;
};

// Applies the line held in `state` (name, words, line_text).
Status apply_apache_directive(ApacheImportState& state);

// "on" or "off" in any ASCII case; else "expected On or Off".
Result<bool> parse_on_off(std::string_view text);

}  // namespace kestro
