// The built binary's command line: version, help, usage errors, error printing and the order in
// which the dispatcher picks a mode.
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kestro::testing {
namespace {

RunOptions without_service_manager() {
  RunOptions options;
  options.unset_env = {"NOTIFY_SOCKET", "RUNTIME_DIRECTORY"};
  return options;
}

TEST(CliBinary, VersionAndHelp) {
  for (const char* flag : {"--version", "-V"}) {
    RunResult r = run_kestro({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "kestrohttp 0.4.0\n");
    EXPECT_EQ(r.err, "");
  }
  RunResult help = run_kestro({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("Usage: kestrohttp [OPTIONS]"), std::string::npos);
  EXPECT_NE(help.out.find("--reload-config"), std::string::npos);
  EXPECT_EQ(help.out.find("--service-run"), std::string::npos);
  EXPECT_EQ(help.out.find("--internal-update-job"), std::string::npos);
}

TEST(CliBinary, UsageErrorsExitWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "--config"},
      {{"--bogus"}, "--bogus"},
      {{"--config-format", "TOML", "--config", "C"}, "TOML"},
      {{"--install-php"}, "--install-php requires --php-install-root"},
      {{"--auto-install"}, "--auto-install requires --check-update"},
      // Conflicts hold whichever option names the other, in either order on the command line.
      {{"--cache-status", "--cache-purge", "--config", "C"}, "excludes"},
      {{"--cache-purge", "--cache-status", "--config", "C"}, "excludes"},
      {{"--config", "C", "--install-php", "--php-install-root", "D"}, "excludes"},
      {{"--install-php", "--php-install-root", "D", "--config", "C"}, "excludes"},
      {{"--check-update", "--reload-config", "--config", "C"}, "excludes"},
      {{"--reload-config", "--check-update", "--config", "C"}, "excludes"},
      {{"--service-run", "kestrohttp-x", "--check-update"}, "excludes"},
      {{"--check-update", "--service-run", "kestrohttp-x"}, "excludes"},
      {{"--check", "--check", "--config", "C"}, "--check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run_kestro(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  }
}

TEST(CliBinary, ErrorPrinting) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  // No cause: one line.
  RunResult plain = run_kestro({"--allow-legacy-php", "--check-update"}, without_service_manager());
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err, "Error: --allow-legacy-php requires --install-php or --doctor-php\n");

  // One cause, indented by four blanks.
  RunResult one = run_kestro({"--service-run", "kestrohttp-test", "--config", "C"}, without_service_manager());
  EXPECT_EQ(one.exit_code, 1);
  EXPECT_EQ(one.err,
            "Error: SCM dispatch failed; --service-run is only for SCM, no console fallback\n\nCaused by:\n"
            "    NOTIFY_SOCKET is not set: the process was not started by the service manager\n");

  // Two causes, numbered from 0.
  const auto config = tmp.write("site.toml", "sites = []\nadmin_socket = '\\\\.\\pipe\\kestro-none'\n");
  RunOptions options = without_service_manager();
  options.env["RUNTIME_DIRECTORY"] = tmp.path().string();
  RunResult two = run_kestro({"--cache-status", "--config", config.string()}, options);
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_EQ(two.out, "");
  EXPECT_EQ(two.err, "Error: cannot open admin pipe \\\\.\\pipe\\kestro-none\n\nCaused by:\n    0: connect " +
                         (tmp.path() / "kestro-none").string() + "\n    1: No such file or directory (os error 2)\n");
}

TEST(CliBinary, ServiceNameIsCheckedBeforeTheServiceManager) {
  RunResult r = run_kestro({"--service-run", "zorv-web", "--config", "C"}, without_service_manager());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: service name must start with 'kestrohttp-' and have a suffix\n");
}

// The first matching mode runs; the modes before logging print nothing but their result. None of
// these reads the configuration, which does not exist.
TEST(CliBinary, DispatcherOrder) {
  TempDir tmp;
  const std::string missing = (tmp.path() / "missing.toml").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The scheduled job runs first, and fails on its missing record.
      {{"--internal-update-job", "job.json", "--doctor-php"}, "No such file or directory (os error 2)"},
      {{"--internal-update-job", "job.json", "--service-action", "status"}, "No such file or directory (os error 2)"},
      // The extension manager runs (and refuses the relative root) before the legacy flag is judged.
      {{"--kestrocache", "list", "--kestrocache-root", "R", "--allow-legacy-php"},
       "KestroCache install root must be an absolute trusted Unicode path"},
      // The installer runs (and refuses the relative root) before the legacy flag is judged.
      {{"--install-php", "--php-install-root", "D", "--allow-legacy-php"},
       "PHP install root must be an absolute trusted Unicode path"},
      // The legacy flag is refused before the update check can touch the network.
      {{"--allow-legacy-php", "--check-update"}, "--allow-legacy-php requires --install-php or --doctor-php"},
      {{"--allow-legacy-php", "--config", missing}, "--allow-legacy-php requires --install-php or --doctor-php"},
      {{"--allow-legacy-php", "--service-action", "status", "--config", missing},
       "--allow-legacy-php requires --install-php or --doctor-php"},
      // "--check-update --config" reaches the mirror origins first: tests/updates/mirror_origin_test.cpp.
      {{"--check-update", "--service-action", "status", "--config", missing}, "excludes"},
      // The service front's own refusal, before any service manager is asked.
      {{"--service-action", "status", "--config", missing, "--service-user", "root"},
       "service-user accepts zorvweb or that exact account only"},
      // The doctor takes the legacy flag; its discovery fails before the configuration is read.
      {{"--doctor-php", "--allow-legacy-php", "--php-binary", "php", "--config", missing},
       "--php-binary must be an absolute trusted path"},
      // The access-file check runs and reads only its own file.
      {{"--check-htaccess", (tmp.path() / "missing.htaccess").string(), "--config", missing},
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run_kestro(c.args, without_service_manager());
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("missing.toml"), std::string::npos) << r.err;
  }
}

TEST(CliBinary, ServerFrontChecks) {
  TempDir tmp;
  const auto write = [&](const std::string& name, const std::string& text) { return tmp.write(name, text).string(); };
  const std::string pipe = "admin_socket = '\\\\.\\pipe\\kestro-front'\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--config", write("missing-sites.toml", "http3 = false\n")}, "invalid TOML config"},
      {{"--cache-status", "--config", write("no-pipe.toml", "sites = []\n")}, "admin_socket not configured"},
      {{"--reload-config", "--config", write("h3.toml", "sites = []\nhttp3 = true\n" + pipe)},
       "HTTP/3 requires an HTTPS/TLS listener"},
      {{"--check", "--config", write("h3-check.toml", "sites = []\nhttp3 = true\n")},
       "HTTP/3 requires an HTTPS/TLS listener"},
      {{"--cache-purge", "--config", write("bad-pipe.toml", "sites = []\nadmin_socket = '\\\\.\\pipe\\a/b'\n")},
       "Windows admin_socket must be a local \\\\.\\pipe\\NAME"},
      {{"--cache-purge", "--config", write("unix-pipe.toml", "sites = []\nadmin_socket = '/run/k.sock'\n")},
       "Windows admin_socket must be a local \\\\.\\pipe\\NAME"},
      {{"--config", write("cache.toml", "sites = []\n[cache]\nmax_bytes = 536870913\n")},
       "cache limits exceed supported bounds"},
      {{"--config", write("entries.toml", "sites = []\n[cache]\nmax_entries = 8193\n")},
       "cache limits exceed supported bounds"},
      {{"--config", write("file-bytes.toml", "sites = []\n[cache]\nmax_file_bytes = 8388609\n")},
       "cache limits exceed supported bounds"},
      {{"--check", "--config", write("empty.toml", "sites = []\n")}, "invalid limits or empty sites"},
      // Admin commands skip the cache bounds: this one gets as far as the (absent) server.
      {{"--cache-purge", "--config",
        write("cache-admin.toml", "sites = []\n" + pipe + "[cache]\nmax_bytes = 536870913\n")},
       "cannot open admin pipe"},
  };
  RunOptions options = without_service_manager();
  options.env["RUNTIME_DIRECTORY"] = tmp.path().string();
  ::chmod(tmp.path().c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = run_kestro(c.args, options);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace kestro::testing
