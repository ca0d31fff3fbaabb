// --doctor-php through the built binary: the report on the machine's real PHP executables
// (php, php-cgi8.2, php-fpm8.2), stand-ins that misbehave, the search over PATH and PHP_DIR, and
// the endpoint checks against a real php-fpm pool and loopback listeners.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>

#include "common/json.hpp"
#include "support/php_backends.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

const std::string kDoctorCliOnly = "CLI PHP cannot serve FastCGI or LSAPI; locate php-fpm, php-cgi or lsphp";
const std::string kDoctorNoInventory = "Extension inventory unavailable; missing extensions are unknown";
const std::string kDoctorVerification =
    "transport connection only; runtime version and protocol are not attested by an open socket";

// Writes an executable shell script.
std::string write_doctor_fake(const TempDir& dir, const std::string& relative, const std::string& body) {
  // The shebang is added here, so a body holds shell commands only. The doctor starts the file as
  // a program, so it needs the execute bits that chmod sets.
  const auto path = dir.write(relative, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// A stand-in that answers "-v" with a LiteSpeed banner: nothing else is run for it.
std::string litespeed_doctor_fake(const TempDir& dir) {
  return write_doctor_fake(dir, "lsphp", "echo 'PHP 8.4.2 (litespeed)'\n");
}

std::vector<std::string> doctor_args(std::vector<std::string> extra) {
  extra.insert(extra.begin(), "--doctor-php");
  return extra;
}

// Runs the doctor and reads its report; fails the test unless it succeeded with nothing on
// standard error.
Json doctor_report(const std::vector<std::string>& args, const RunOptions& options = {}) {
  // These checks are EXPECT and not ASSERT because a gtest ASSERT leaves the function without a
  // value, which a function returning Json cannot do. Output that does not parse gives a null
  // Json.
  RunResult r = run_kestro(doctor_args(args), options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto document = parse_json(r.out);
  EXPECT_TRUE(document) << r.out;
  if (!document) return Json();
  return *document;
}

bool doctor_keys_sorted(const Json& value) {
  if (value.is_array()) return std::all_of(value.begin(), value.end(), doctor_keys_sorted);
  if (!value.is_object()) return true;
  std::vector<std::string> keys;
  for (const auto& [key, member] : value.items()) {
    if (!doctor_keys_sorted(member)) return false;
    keys.push_back(key);
  }
  // adjacent_find looks for neighbours where the first is greater than or equal to the second.
  // Keys a, b, d have no such pair, so end() comes back and the result is true; a, d, b stops at
  // (d, b), and a repeated key would stop it as well.
  return std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end();
}

std::string doctor_uname_machine() {
  struct utsname name {};
  ::uname(&name);
  return name.machine;
}

TEST(PhpDoctor, ReportOnTheCliPhp) {
  // doctor_report hands back only the parsed document. The checks on indentation and the closing
  // newline need the raw text, so this run is made directly.
  RunResult r = run_kestro(doctor_args({"--php-binary", "/usr/bin/php"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The literal is 18 characters long: brace, newline, two spaces, the 11 of the quoted key,
  // colon, space and bracket. "endpoints" comes first because the keys are sorted.
  EXPECT_EQ(r.out.substr(0, 18), "{\n  \"endpoints\": [");  // pretty, two-space indented
  EXPECT_EQ(r.out.back(), '\n');
  Json report = *parse_json(r.out);
  EXPECT_TRUE(doctor_keys_sorted(report)) << r.out;
  // The twelve are the eleven keys checked right below and "runtimes" further down, so a key added
  // to the report fails here.
  EXPECT_EQ(report.size(), 12u);
  EXPECT_EQ(report["schema"], "zorv-php-doctor/1");
  EXPECT_EQ(report["engine_version"], "0.4.0");
  EXPECT_EQ(report["host_os"], "linux");
  EXPECT_EQ(report["host_architecture"], doctor_uname_machine());
  EXPECT_EQ(report["recommended_php_series"], "8.5");
  EXPECT_EQ(report["supported_php_series"], Json::parse(R"(["8.2","8.3","8.4","8.5"])"));
  EXPECT_EQ(report["managed_required_modules"], Json::parse(R"(["fileinfo","mbstring","mysqli","openssl"])"));
  EXPECT_EQ(report["site_profile"], "generic");
  EXPECT_EQ(report["endpoints"], Json::array());
  EXPECT_EQ(report["generated_config"], nullptr);
  EXPECT_EQ(report["notes"], Json::parse(R"([
    "CLI and serving-worker installations may differ; verify the application worker separately",
    "WordPress module inventory is a deployment checklist, not an application acceptance test",
    "External endpoints remain supported; --managed-php generates explicit pinned supervision, but this command does not install PHP binaries or start services"])"));

  ASSERT_EQ(report["runtimes"].size(), 1u);
  const Json& php = report["runtimes"][0];
  // The argument was /usr/bin/php, yet the report gives /usr/bin/php8.2: the path is resolved to
  // the file behind it before it is reported.
  EXPECT_EQ(php["binary"], "/usr/bin/php8.2");
  EXPECT_EQ(php["sapi"], "cli");
  EXPECT_EQ(php["backend"], nullptr);
  EXPECT_EQ(php["diagnostics"], Json::array({kDoctorCliOnly}));
  EXPECT_EQ(php["version"].get<std::string>().substr(0, 4), "8.2.");
  EXPECT_EQ(php["supported_series"], true);
  EXPECT_EQ(php["module_inventory_complete"], true);
  EXPECT_EQ(php["loaded_ini"], "/etc/php/8.2/cli/php.ini");
  EXPECT_EQ(php["scan_ini_directory"], "/etc/php/8.2/cli/conf.d");
  const std::vector<std::string> modules = php["modules"];
  EXPECT_TRUE(std::is_sorted(modules.begin(), modules.end()));
  EXPECT_NE(std::find(modules.begin(), modules.end(), "Core"), modules.end());

  // The WordPress profile and explicit modules change only the required list.
  Json wordpress = doctor_report({"--php-binary", "/usr/bin/php", "--php-profile", "wordpress"});
  EXPECT_EQ(wordpress["site_profile"], "wordpress");
  EXPECT_EQ(wordpress["managed_required_modules"],
            Json::parse(R"(["curl","dom","fileinfo","mbstring","mysqli","openssl","xml","zip"])"));
}

TEST(PhpDoctor, ReportOnServingPhpAndItsEnvironment) {
  TempDir scan;
  RunOptions options;
  // The directory is empty, which is why "(none)" is the expected list of scanned files further
  // down. Both PHP binaries are examined under this setting, but only the php-fpm entry shows it.
  options.env["PHP_INI_SCAN_DIR"] = scan.path().string();
  Json report = doctor_report({"--php-binary", "/usr/bin/php-cgi8.2", "--php-binary", "/usr/sbin/php-fpm8.2"}, options);
  ASSERT_EQ(report["runtimes"].size(), 2u);

  // php-cgi prints its -i report as HTML: no INI value can be read from it.
  const Json& cgi = report["runtimes"][0];
  EXPECT_EQ(cgi["binary"], "/usr/bin/php-cgi8.2");
  EXPECT_EQ(cgi["sapi"], "cgi-fcgi");
  // "backend" is the kind of endpoint a runtime can serve, not the name of the program: cgi-fcgi
  // and fpm-fcgi both map to "fpm", as both speak FastCGI.
  EXPECT_EQ(cgi["backend"], "fpm");
  EXPECT_EQ(cgi["diagnostics"], Json::array());
  EXPECT_EQ(cgi["module_inventory_complete"], true);
  EXPECT_EQ(cgi["loaded_ini"], nullptr);
  EXPECT_EQ(cgi["scan_ini_directory"], nullptr);
  EXPECT_EQ(cgi["scanned_ini_files"], nullptr);

  // php-fpm's text report shows the scan directory of the doctor's own environment.
  const Json& fpm = report["runtimes"][1];
  EXPECT_EQ(fpm["binary"], "/usr/sbin/php-fpm8.2");
  EXPECT_EQ(fpm["sapi"], "fpm-fcgi");
  EXPECT_EQ(fpm["backend"], "fpm");
  EXPECT_EQ(fpm["loaded_ini"], "/etc/php/8.2/fpm/php.ini");
  EXPECT_EQ(fpm["scan_ini_directory"], scan.path().string());
  EXPECT_EQ(fpm["scanned_ini_files"], "(none)");
}

TEST(PhpDoctor, RefusedBinariesPrintNothing) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<std::string> seventeen;
  // Seventeen pairs are one binary over the limit. The path is the same in each, so the count has
  // to be taken before duplicates could be dropped.
  for (int i = 0; i < 17; ++i) seventeen.insert(seventeen.end(), {"--php-binary", "/usr/bin/php"});
  // In "relative" the first binary is a good one, so a single bad path refuses the whole run.
  // "write mode" passes the path checks and is turned down only because a CLI PHP cannot be the
  // site's worker.
  const std::vector<Case> cases = {
      {"seventeen", seventeen, "Error: at most 16 explicit PHP binaries\n"},
      {"relative",
       {"--php-binary", "/usr/bin/php", "--php-binary", "php"},
       "Error: --php-binary must be an absolute trusted path\n"},
      {"a directory",
       {"--php-binary", dir.path().string()},
       "Error: explicit PHP binary does not exist or is not a file\n"},
      {"missing",
       {"--php-binary", (dir.path() / "php").string()},
       "Error: explicit PHP binary does not exist or is not a file\n"},
      {"write mode",
       {"--php-binary", "/usr/bin/php", "--write-php-config", (dir.path() / "site.toml").string(), "--site-root",
        dir.path().string()},
       "Error: no matching qualified PHP worker; select --php-binary and explicitly opt in for pinned legacy "
       "runtimes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run_kestro(doctor_args(c.args));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "site.toml"));
}

TEST(PhpDoctor, MisbehavingExecutablesBecomeDiagnostics) {
  TempDir dir;
  // sleep under a name inside this test's directory, so what it leaves running can be found.
  const std::string sleeper = (dir.path() / "sleep-doctor").string();
  std::filesystem::create_symlink("/bin/sleep", sleeper);
  // The loop echoes m0 to m256, which makes 257 names under the module heading.
  std::string modules257 = "printf '[PHP Modules]\\n'; i=0; while [ $i -lt 257 ]; do echo m$i; i=$((i+1)); done";
  struct Fake {
    std::string name;
    std::string body;
    std::vector<std::string> diagnostics;
    bool supported = false;
  };
  // The forking row exits at once with a good banner, but its child holds standard output open for
  // 300 seconds, so the time limit has to cover reading the pipe as well as waiting for the
  // script. In the UTF-8 row printf turns \377 into the byte 0xFF, which valid UTF-8 cannot
  // contain. The 257 modules row answers each option separately: too long a list costs the
  // inventory, while the version and the INI path still count.
  const std::vector<Fake> fakes = {
      {"hangs", "exec " + sleeper + " 300\n", {"PHP diagnostic command exceeded two seconds"}},
      {"forks a child that keeps the pipes",
       sleeper + " 300 &\necho 'PHP 8.3.1 (cli)'\n",
       {"PHP diagnostic command exceeded two seconds"}},
      {"floods", "exec yes\n", {"PHP diagnostic output exceeded 128 KiB"}},
      {"exits 1", "exit 1\n", {"PHP diagnostic command exited unsuccessfully (exit code: 1)"}},
      {"kills itself", "kill -9 $$\n", {"PHP diagnostic command exited unsuccessfully (signal: 9)"}},
      {"prints invalid UTF-8", "printf 'PHP 8.3.1 (cli)\\377\\n'\n", {"PHP diagnostic output is not UTF-8"}},
      {"upper-case SAPI", "echo 'PHP 8.3.1 (CLI)'\n", {"unsupported PHP SAPI"}},
      {"phpdbg", "echo 'PHP 8.3.1 (phpdbg)'\n", {"unsupported PHP SAPI"}},
      {"two version parts", "echo 'PHP 8.5 (cli)'\n", {"malformed PHP version"}},
      {"257 modules",
       "case \"$1\" in -v) echo 'PHP 8.4.2 (cgi-fcgi)';; -m) " + modules257 +
           ";; -i) echo 'Loaded Configuration File => /etc/x.ini';; esac\n",
       {"module inventory: too many PHP modules", kDoctorNoInventory},
       true},
      {"legacy series, opted in",
       "case \"$1\" in -v) echo 'PHP 8.1.2 (cgi-fcgi)';; -m) printf '[PHP Modules]\\nCore\\n';; esac\n",
       {"Select a stable PHP 8.2\u20138.5 worker; PHP 8.5 is recommended"},
       true},
  };
  // The option applies to the whole run but matters to the 8.1.2 row: that series then counts as
  // supported, while the advice to choose a newer one stays in the diagnostics.
  std::vector<std::string> args = {"--allow-legacy-php"};
  // The files are named php0, php1 and so on, so a row's index leads to its path. The eleven rows
  // stay under the limit of 16 explicit binaries, which bounds how far the table can grow.
  for (std::size_t i = 0; i < fakes.size(); ++i)
    args.insert(args.end(), {"--php-binary", write_doctor_fake(dir, "php" + std::to_string(i), fakes[i].body)});

  // doctor_report expects exit code 0 and an empty standard error, so a broken executable must not
  // fail the run: the trouble belongs in that runtime's diagnostics.
  Json report = doctor_report(args);
  ASSERT_EQ(report["runtimes"].size(), fakes.size());
  for (std::size_t i = 0; i < fakes.size(); ++i) {
    SCOPED_TRACE(fakes[i].name);
    const Json& runtime = report["runtimes"][i];
    EXPECT_EQ(runtime["binary"], (dir.path() / ("php" + std::to_string(i))).string());
    EXPECT_EQ(runtime["diagnostics"], Json(fakes[i].diagnostics));
    EXPECT_EQ(runtime["supported_series"], fakes[i].supported);
  }
  // Index 9 is the "257 modules" row and 0 is "hangs"; a row inserted above either one shifts
  // these numbers.
  EXPECT_EQ(report["runtimes"][9]["loaded_ini"], "/etc/x.ini");
  EXPECT_EQ(report["runtimes"][0]["version"], nullptr);
  EXPECT_EQ(report["runtimes"][0]["modules"], Json::array());
  // Nothing a stand-in started is still running.
  EXPECT_EQ(wait_processes_gone(dir.path().string(), std::chrono::seconds(5)), std::vector<int>{});
}

TEST(PhpDoctor, SearchesPhpDirAndPathPassingOverWritableDirectories) {
  TempDir dir;
  const std::string first = dir.mkdir("first").string();
  const std::string open = dir.mkdir("open").string();
  const std::string mine = dir.mkdir("mine").string();
  ::chmod(open.c_str(), 0777);
  write_doctor_fake(dir, "first/php", "echo 'PHP 8.4.2 (litespeed)'\n");
  // This one sits in the directory with mode 0777, and its absence from the report is the check:
  // open leads PATH, so it would otherwise come before mine/lsphp.
  write_doctor_fake(dir, "open/php-cgi", "echo 'PHP 8.4.2 (litespeed)'\n");
  write_doctor_fake(dir, "mine/lsphp", "echo 'PHP 8.4.2 (litespeed)'\n");
  RunOptions options;
  options.env["PHP_DIR"] = first;
  // The relative entry must not add a result either. first appears again to show that a binary
  // found through PHP_DIR is not listed a second time.
  options.env["PATH"] = open + ":relative:" + mine + ":" + first;
  Json report = doctor_report({}, options);

  std::vector<std::string> binaries;
  for (const Json& runtime : report["runtimes"]) binaries.push_back(runtime["binary"]);
  // Two is the minimum because the PHP builds in /usr/bin differ between machines. PATH does not
  // name that directory here, so the doctor adds it by itself.
  ASSERT_GE(binaries.size(), 2u) << report.dump(2);
  EXPECT_EQ(binaries[0], first + "/php");
  EXPECT_EQ(binaries[1], mine + "/lsphp");
  // Then whatever /usr/bin holds, searched last.
  for (std::size_t i = 2; i < binaries.size(); ++i) EXPECT_EQ(binaries[i].substr(0, 9), "/usr/bin/") << binaries[i];
}

// A loopback port that refuses connections.
int closed_doctor_port() {
  return free_tcp_port();
}

TEST(PhpDoctor, EndpointsOfTheCommandLine) {
  TempDir dir;
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  const std::string fake = litespeed_doctor_fake(dir);

  Json reachable = doctor_report({"--php-binary", fake, "--php-endpoint", fpm.endpoint()});
  EXPECT_EQ(reachable["endpoints"], Json::array({{{"backend", "fpm"},
                                                  {"diagnostic", nullptr},
                                                  {"endpoint", fpm.endpoint()},
                                                  {"reachable", true},
                                                  {"verification", kDoctorVerification}}}));

  const std::string closed = "tcp:127.0.0.1:" + std::to_string(closed_doctor_port());
  // The backend is taken from the option and not detected: nothing listens on this port, yet the
  // report says "lsapi".
  Json refused = doctor_report({"--php-binary", fake, "--php-endpoint", closed, "--php-backend", "lsapi"});
  const Json& report = refused["endpoints"][0];
  EXPECT_EQ(report["backend"], "lsapi");
  EXPECT_EQ(report["reachable"], false);
  const std::string diagnostic = report["diagnostic"];
  EXPECT_EQ(diagnostic.substr(0, 16), "cannot connect: ");
  EXPECT_TRUE(diagnostic.ends_with("; start the worker and check socket permissions")) << diagnostic;

  // A full accept queue: the connection attempt goes unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind takes any free one. getsockname then writes the chosen port back
  // into address, which the connect below and the endpoint text both use.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  // With a backlog of 0 Linux still queues one finished connection. The socket named waiting takes
  // that place, and nothing calls accept, so the kernel leaves the doctor's attempt unanswered and
  // it times out instead of being refused.
  ASSERT_EQ(::listen(listener, 0), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), length), 0);
  const std::string full = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  Json unanswered = doctor_report({"--php-binary", fake, "--php-endpoint", full});
  ::close(waiting);
  ::close(listener);
  EXPECT_EQ(unanswered["endpoints"][0]["diagnostic"], "connection timed out; check the worker's listen setting");

  struct Refusal {
    std::string endpoint;
    std::string err;
  };
  for (const Refusal& c :
       {Refusal{"tcp:localhost:9000",
                "Error: PHP-FPM tcp: endpoint must be a literal IP:port\n\nCaused by:\n"
                "    invalid socket address syntax\n"},
        Refusal{"unix:/x", "Error: Unix PHP sockets are unavailable on this platform; use loopback tcp:\n"},
        Refusal{"tcp:10.0.0.1:9000", "Error: PHP-FPM TCP endpoint must be loopback with a non-zero port\n"}}) {
    SCOPED_TRACE(c.endpoint);
    RunResult r = run_kestro(doctor_args({"--php-binary", fake, "--php-endpoint", c.endpoint}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(PhpDoctor, EndpointsOfAConfiguration) {
  TempDir dir;
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  const std::string fake = litespeed_doctor_fake(dir);
  const std::string root = dir.mkdir("public").string();
  const std::string lsapi = "tcp:127.0.0.1:" + std::to_string(closed_doctor_port());
  // Each use of this text opens a new [[sites]] entry, so the lines appended after it belong to
  // that site until the next use.
  const std::string site = "[[sites]]\nhosts = [\"a.test\"]\nroot = \"" + root + "\"\n";
  // The sites have an FPM endpoint, a managed worker and an LSAPI endpoint, in that order. A TOML
  // subtable such as [sites.php_worker] attaches to the latest [[sites]] entry, so the order of
  // the pieces matters. The managed worker adds no endpoint to the report.
  const auto config = dir.write(
      "sites.toml", site + "php_fpm_socket = \"" + fpm.endpoint() + "\"\n" + site +
                        "[sites.php_worker]\nkind = \"cgi\"\nbinary = \"/usr/bin/php-cgi8.2\"\nbinary_sha256 = \"" +
                        std::string(64, '0') + "\"\nexpected_version = \"8.2.0\"\nruntime_dir = \"" +
                        dir.path().string() + "/run\"\n" + site + "lsphp_socket = \"" + lsapi + "\"\n");
  Json report = doctor_report(
      {"--php-binary", fake, "--config", config.string(), "--php-endpoint", lsapi, "--php-backend", "lsapi"});
  // Two come from the file, in site order, and the third from the command line. The LSAPI address
  // is in both places, so duplicates are kept.
  ASSERT_EQ(report["endpoints"].size(), 3u) << report.dump(2);
  EXPECT_EQ(report["endpoints"][0]["endpoint"], fpm.endpoint());
  EXPECT_EQ(report["endpoints"][0]["backend"], "fpm");
  EXPECT_EQ(report["endpoints"][0]["reachable"], true);
  EXPECT_EQ(report["endpoints"][1]["endpoint"], lsapi);
  EXPECT_EQ(report["endpoints"][1]["backend"], "lsapi");
  EXPECT_EQ(report["endpoints"][1]["reachable"], false);
  EXPECT_EQ(report["endpoints"][2]["endpoint"], lsapi);

  // Exactly 1 MiB is read; one byte more is refused before it is loaded.
  const std::string padding = "sites = []\n#";
  // The padding is 12 bytes; 1,048,563 letters and a newline bring the file to 1,048,576. The
  // letters follow a "#", so they are one long TOML comment and the document is just an empty site
  // list.
  const auto largest = dir.write("largest.toml", padding + std::string(1048576 - padding.size() - 1, 'x') + "\n");
  EXPECT_EQ(doctor_report({"--php-binary", fake, "--config", largest.string()})["endpoints"], Json::array());

  struct Refusal {
    std::string name;
    std::string text;
    // An empty err marks a case whose cause text is left open; there only the beginning of the
    // message is compared.
    std::string err;
  };
  // The first row has one letter more than the file above, which makes 1,048,577 bytes. In "both
  // endpoints" each address is acceptable alone, so the refusal is about the pair.
  const std::vector<Refusal> refusals = {
      {"1,048,577 bytes", padding + std::string(1048576 - padding.size(), 'x') + "\n",
       "Error: configuration exceeds 1 MiB\n"},
      {"a host name", site + "php_fpm_socket = \"tcp:localhost:9000\"\n",
       "Error: PHP-FPM tcp: endpoint must be a literal IP:port\n\nCaused by:\n    invalid socket address syntax\n"},
      {"both endpoints", site + "php_fpm_socket = \"" + fpm.endpoint() + "\"\nlsphp_socket = \"" + lsapi + "\"\n",
       "Error: lsphp_socket and php_fpm_socket are mutually exclusive\n"},
      {"not TOML", "sites = [", ""},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto file = dir.write("refused.toml", c.text);
    RunResult r = run_kestro(doctor_args({"--php-binary", fake, "--config", file.string()}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with(
          "Error: invalid TOML config; use --config-format apache for Apache vhost files\n\nCaused by:\n"))
          << r.err;
    }
  }
}

}  // namespace
}  // namespace kestro::testing
