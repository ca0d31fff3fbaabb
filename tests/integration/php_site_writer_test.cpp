// --doctor-php --write-php-config through the built binary, with php-cgi8.2 and a php-fpm8.2 pool
// as the PHP it finds and the endpoints it checks: the four variants against golden files, each
// generated file loaded back by --check and --check-vhosts, and the refusals, none of which leaves
// a file behind or touches one that was there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "support/php_backends.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

const std::string kWriterCgi = "/usr/bin/php-cgi8.2";

// A site root, an output directory and the texts the golden files leave open.
class SiteWriter : public ::testing::Test {
 protected:
  SiteWriter() : root_(dir_.mkdir("public").string()), conf_(dir_.mkdir("conf")) {}

  // Runs the doctor in the test's directory (so relative outputs land there).
  RunResult doctor(std::vector<std::string> args, const RunOptions& extra = {}) {
    args.insert(args.begin(), "--doctor-php");
    RunOptions options = extra;
    options.cwd = dir_.path();
    return run_kestro(args, options);
  }

  // A golden file with its placeholders filled.
  std::string golden(const std::string& name, const std::map<std::string, std::string>& values) const {
    std::string text = read_file(source_dir() / "tests/integration/golden" / name);
    // A key such as PORT fills "@PORT@". @ROOT@ and @DIR@ are filled from the fixture itself, so
    // callers leave them out of values.
    for (const auto& [key, value] : values) text = replace_all(text, "@" + key + "@", value);
    text = replace_all(text, "@ROOT@", root_);
    return replace_all(text, "@DIR@", dir_.path().string());
  }

  // The names in the output directory.
  std::vector<std::string> conf_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(conf_)) names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, and the callers compare the whole list, so it has
    // to be sorted.
    std::sort(names.begin(), names.end());
    return names;
  }

  // --check and --check-vhosts of a written file: valid, with one site at our root.
  Json checked_site(const fs::path& config, const std::vector<std::string>& format = {}) {
    std::vector<std::string> check = {"--check", "--config", config.string()};
    check.insert(check.end(), format.begin(), format.end());
    RunResult valid = run_kestro(check);
    EXPECT_EQ(valid.exit_code, 0) << valid.err;
    EXPECT_EQ(valid.out, "Configuration valid; 1 virtual hosts\n");
    check[0] = "--check-vhosts";
    RunResult vhosts = run_kestro(check);
    EXPECT_EQ(vhosts.exit_code, 0) << vhosts.err;
    auto document = parse_json(vhosts.out);
    EXPECT_TRUE(document) << vhosts.out;
    // A document without exactly one site is not indexed below; a null Json goes back instead.
    if (!document || (*document)["sites"].size() != 1) return Json();
    const Json site = (*document)["sites"][0];
    EXPECT_EQ(site["document_root"], root_);
    return site;
  }

  // The values the managed golden files leave open, for a worker in `runtime`.
  std::map<std::string, std::string> managed_values(const std::string& runtime) const;

  // The arguments of the managed Apache site whose files are the golden ones.
  std::vector<std::string> managed_apache_args(const std::map<std::string, std::string>& values) const {
    // The runtime and INI paths come from the map that fills the golden files, so arguments and
    // expected text agree. Pass the map from managed_values: at() throws if a key is missing.
    return {"--php-binary",
            "/usr/bin/php-cgi8.2",
            "--site-root",
            root_,
            "--write-php-config",
            (conf_ / "shop.conf").string(),
            "--config-format",
            "apache",
            "--managed-php",
            "--worker-kind",
            "cgi",
            "--php-runtime-dir",
            values.at("RUNTIME"),
            "--php-ini",
            values.at("INI"),
            "--required-php-module",
            "PDO_MySQL",
            "--required-php-module",
            "mbstring",
            "--development-php-binary",
            "--disable-php-ini-scan"};
  }

  // dir_ has to stay first: members are initialised in the order of their declaration, and the
  // constructor makes root_ and conf_ inside it.
  TempDir dir_;
  std::string root_;
  fs::path conf_;
};

// The version php-cgi states: the second word of "PHP 8.2.29 (cgi-fcgi) ...".
std::string writer_php_version() {
  // In "PHP 8.2.29 (cgi-fcgi)" the first space is at 3, so start is 4; the next space is at 10,
  // and the 10 - 4 = 6 characters from start are "8.2.29". Without any space, npos + 1 wraps to 0
  // and the whole output comes back, so the comparison with the golden file would show it.
  const std::string banner = run({kWriterCgi, "-v"}).out;
  const std::size_t start = banner.find(' ') + 1;
  return banner.substr(start, banner.find(' ', start) - start);
}

std::string writer_sha256(const std::string& path) {
  // The digest is taken from the installed binary during the test, so a PHP update needs no change
  // to the golden files.
  return to_hex(*sha256_file(path));
}

std::string writer_pipe_digest(const std::string& runtime_dir) {
  // The 24 hex digits are the first 12 bytes of the SHA-256. The text of the path is hashed, not
  // the directory's contents, so it has to be spelled exactly as it is given to --php-runtime-dir.
  return to_hex(sha256(runtime_dir)).substr(0, 24);
}

std::map<std::string, std::string> SiteWriter::managed_values(const std::string& runtime) const {
  // Calling this also puts operator.ini in place, which the managed Apache run names with
  // --php-ini, so the call has to come before that run.
  dir_.write("operator.ini", "memory_limit = 256M\n");
  return {{"PIPE", writer_pipe_digest(runtime)},
          {"SHA256", writer_sha256(kWriterCgi)},
          {"VERSION", writer_php_version()},
          {"RUNTIME", runtime},
          {"INI", dir_.path().string() + "/operator.ini"}};
}

// A stand-in that the doctor takes for an LSAPI runtime.
std::string writer_litespeed_fake(const TempDir& dir) {
  const auto path = dir.write("bin/lsphp", "#!/bin/sh\necho 'PHP 8.4.2 (litespeed)'\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

TEST_F(SiteWriter, ExternalTomlForPhpCgi) {
  PhpCgi cgi;
  ASSERT_TRUE(cgi.ready());
  // The site root and the output are relative and resolve against the test's directory, which
  // doctor() makes the working directory. "public/../public/" leads back to root_, and the checks
  // below expect root_ itself, so the path must be normalised before it is written.
  const std::vector<std::string> args = {"--php-binary",       kWriterCgi,          "--php-endpoint", cgi.endpoint(),
                                         "--site-root",        "public/../public/", "--site-host",    "Shop.Example",
                                         "--write-php-config", "conf/site.toml"};
  RunResult r = doctor(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto report = parse_json(r.out);
  ASSERT_TRUE(report) << r.out;
  EXPECT_EQ((*report)["generated_config"], "conf/site.toml");
  EXPECT_EQ((*report)["endpoints"][0]["reachable"], true);

  const fs::path written = conf_ / "site.toml";
  const std::string text = read_file(written);
  EXPECT_EQ(text, golden("site_external.toml", {{"PORT", std::to_string(cgi.port())}}));
  EXPECT_EQ(fs::status(written).permissions(), fs::perms(0644));
  const Json site = checked_site(written);
  EXPECT_EQ(site["php_fpm"], cgi.endpoint());
  EXPECT_EQ(site["names"], Json::array({"Shop.Example"}));

  // Never over an existing file: the second run fails and leaves it as it was.
  RunResult again = doctor(args);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err,
            "Error: existing configurations are never overwritten\n\nCaused by:\n    File exists (os error 17)\n");
  EXPECT_EQ(read_file(written), text);
  // A leftover temporary or partial file from the refused run would show up here beside site.toml.
  EXPECT_EQ(conf_entries(), std::vector<std::string>{"site.toml"});
}

TEST_F(SiteWriter, ExternalApacheForPhpFpmAndLsapi) {
  PhpFpm fpm;
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  const fs::path conf = conf_ / "fpm.conf";
  RunResult r = doctor({"--php-binary", "/usr/sbin/php-fpm8.2", "--php-endpoint", fpm.endpoint(), "--site-root", root_,
                        "--config-format", "apache", "--write-php-config", conf.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(conf), golden("site_external.conf", {{"PORT", std::to_string(fpm.port())}}));
  // No --config-format is given to --check, so the program has to recognise the Apache form from
  // the file.
  EXPECT_EQ(checked_site(conf)["php_fpm"], fpm.endpoint());

  // The LSAPI form names the endpoint whole, in TOML and in Apache form.
  const std::string lsphp = writer_litespeed_fake(dir_);
  for (const std::string name : {"lsapi.toml", "lsapi.conf"}) {
    SCOPED_TRACE(name);
    const fs::path out = conf_ / name;
    // The php-fpm pool takes the place of an LSAPI worker here. That is enough because the
    // doctor's check opens a connection and does not test the protocol.
    std::vector<std::string> args = {"--php-binary",       lsphp,       "--php-endpoint", fpm.endpoint(),
                                     "--php-backend",      "lsapi",     "--site-root",    root_,
                                     "--write-php-config", out.string()};
    if (name.ends_with(".conf")) args.insert(args.end(), {"--config-format", "apache"});
    RunResult lsapi = doctor(args);
    ASSERT_EQ(lsapi.exit_code, 0) << lsapi.err;
    const std::string text = read_file(out);
    // The newlines at both ends tie the match to a whole line, so the four spaces of indentation
    // in Apache form and none in TOML are checked too.
    const std::string line = name.ends_with(".conf") ? "\n    KestroLSAPIEndpoint \"" + fpm.endpoint() + "\"\n"
                                                     : "\nlsphp_socket = \"" + fpm.endpoint() + "\"\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find("FilesMatch"), std::string::npos);
    const Json site = checked_site(out);
    EXPECT_EQ(site["lsapi"], fpm.endpoint());
    EXPECT_EQ(site["php_fpm"], nullptr);
  }
}

TEST_F(SiteWriter, ManagedCgiWorkerInTomlAndApacheForm) {
  const std::string runtime = (dir_.path() / "run/shop").string();
  const std::map<std::string, std::string> values = managed_values(runtime);
  // This form keeps the worker settings in the one file, so a relative output is accepted. The
  // Apache form has to name its companion by path and needs an absolute one.
  RunResult toml =
      doctor({"--php-binary", kWriterCgi, "--site-root", root_, "--write-php-config", "conf/shop.toml", "--managed-php",
              "--worker-kind", "cgi", "--php-runtime-dir", runtime, "--php-profile", "wordpress"});
  ASSERT_EQ(toml.exit_code, 0) << toml.err;
  EXPECT_EQ(read_file(conf_ / "shop.toml"), golden("site_managed.toml", values));
  EXPECT_EQ(checked_site(conf_ / "shop.toml")["php_fpm"], nullptr);

  // The Apache form: the site names its companion, which holds the settings alone.
  const fs::path conf = conf_ / "shop.conf";
  RunResult apache = doctor(managed_apache_args(values));
  ASSERT_EQ(apache.exit_code, 0) << apache.err;
  EXPECT_EQ(read_file(conf), golden("site_managed.conf", values));
  // The companion's name comes from the output's: the extension .conf gives way to
  // .php-worker.toml.
  EXPECT_EQ(read_file(conf_ / "shop.php-worker.toml"), golden("site_managed.php-worker.toml", values));
  checked_site(conf);
  EXPECT_EQ(conf_entries(), (std::vector<std::string>{"shop.conf", "shop.php-worker.toml", "shop.toml"}));
}

TEST_F(SiteWriter, RefusalsLeaveNothingBehind) {
  PhpCgi cgi;
  ASSERT_TRUE(cgi.ready());
  // This file serves two purposes: it is the companion that "taken.conf" would need, and it is the
  // one name conf_ may hold after each refusal.
  dir_.write("conf/taken.php-worker.toml", "kept\n");
  dir_.write("plain-file", "");
  const std::string runtime = (dir_.path() / "run/shop").string();
  const std::string closed = "tcp:127.0.0.1:" + std::to_string(free_tcp_port());
  const std::string out = (conf_ / "site.conf").string();
  const std::vector<std::string> managed = {"--managed-php", "--php-runtime-dir", runtime};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // This base lacks only the site root; its endpoint is live and its worker is a real one, so a
  // refusal comes from what a row adds.
  const std::vector<std::string> external = {"--php-binary", kWriterCgi,           "--php-endpoint",
                                             cgi.endpoint(), "--write-php-config", out};
  const std::string host_refused = "Error: --site-host must be a hostname or IPv4 without a port\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string err;
  };
  // The rows with odd directory names create the directory while the table is built, so the root
  // exists and its name is the reason for the refusal. The byte 0xE9 opens a longer sequence in
  // UTF-8, so "caf\xe9" can name a file on Linux but is not valid text. No shell expands "${HOME}"
  // here; it stays literal, and Apache would read it as a variable reference.
  const std::vector<Case> cases = {
      {"host with a port", with(external, {"--site-root", root_, "--site-host", "shop:8080"}), host_refused},
      {"host with a trailing dot", with(external, {"--site-root", root_, "--site-host", "shop."}), host_refused},
      {"IPv6 host", with(external, {"--site-root", root_, "--site-host", "[::1]"}), host_refused},
      {"empty host", with(external, {"--site-root", root_, "--site-host", ""}), "Error: invalid authority\n"},
      {"unreachable endpoint",
       {"--php-binary", kWriterCgi, "--php-endpoint", closed, "--site-root", root_, "--write-php-config", out},
       "Error: PHP endpoint is unreachable; no configuration written\n"},
      {"no endpoint",
       {"--php-binary", kWriterCgi, "--site-root", root_, "--write-php-config", out},
       "Error: --php-endpoint required for external PHP configuration\n"},
      {"only a CLI PHP",
       {"--php-binary", "/usr/bin/php", "--php-endpoint", cgi.endpoint(), "--site-root", root_, "--write-php-config",
        out},
       "Error: no matching qualified PHP worker; select --php-binary and explicitly opt in for pinned legacy "
       "runtimes\n"},
      {"root is a file", with(external, {"--site-root", "plain-file"}), "Error: site root must be a directory\n"},
      {"root is missing", with(external, {"--site-root", "missing"}),
       "Error: No such file or directory (os error 2)\n"},
      {"root with a quote, Apache form",
       with(external, {"--site-root", dir_.mkdir("a\"b").string(), "--config-format", "apache"}),
       "Error: Apache generated paths/endpoints cannot contain quotes or line breaks\n"},
      {"root with a Define reference, Apache form",
       with(external, {"--site-root", dir_.mkdir("${HOME}").string(), "--config-format", "apache"}),
       "Error: Apache generated paths/endpoints cannot contain quotes or line breaks\n"},
      {"root not UTF-8", with(external, {"--site-root", dir_.mkdir("caf\xe9").string()}),
       "Error: site root must be Unicode\n"},
      {"managed FPM",
       with(with(managed, {"--php-binary", "/usr/sbin/php-fpm8.2"}), {"--site-root", root_, "--write-php-config", out}),
       "Error: managed FPM/LSAPI are Unix-only; Windows uses native PHP-CGI FastCGI\n"},
      {"managed runtime inside the root",
       {"--php-binary", kWriterCgi, "--managed-php", "--worker-kind", "cgi", "--php-runtime-dir", root_ + "/run",
        "--site-root", root_, "--write-php-config", out},
       "Error: PHP runtime/probe/log files must be outside all public roots\n"},
      {"managed Apache, relative output",
       with(with(managed, {"--php-binary", kWriterCgi, "--worker-kind", "cgi", "--config-format", "apache"}),
            {"--site-root", root_, "--write-php-config", "conf/site.conf"}),
       "Error: Apache worker companion path must be absolute\n"},
      {"managed Apache, companion exists",
       with(with(managed, {"--php-binary", kWriterCgi, "--worker-kind", "cgi", "--config-format", "apache"}),
            {"--site-root", root_, "--write-php-config", (conf_ / "taken.conf").string()}),
       "Error: File exists (os error 17)\n"},
      {"output directory missing",
       {"--php-binary", kWriterCgi, "--php-endpoint", cgi.endpoint(), "--site-root", root_, "--write-php-config",
        (dir_.path() / "none/site.toml").string()},
       "Error: existing configurations are never overwritten\n\nCaused by:\n    No such file or directory (os error "
       "2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = doctor(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // Checking after each case ties a leftover to the row that made it. "taken.conf" is covered
    // too: it must not remain when its companion cannot be written.
    EXPECT_EQ(conf_entries(), std::vector<std::string>{"taken.php-worker.toml"});
  }
  EXPECT_EQ(read_file(conf_ / "taken.php-worker.toml"), "kept\n");
  // The rows built on managed name run/shop as the runtime directory, and a refusal must not
  // create even its parent.
  EXPECT_FALSE(fs::exists(dir_.path() / "run"));
}

TEST_F(SiteWriter, WritesCutShortLeaveNoFile) {
  const std::map<std::string, std::string> values = managed_values((dir_.path() / "run/shop").string());
  const std::string output = golden("site_managed.conf", values);
  // The second row depends on this order of sizes. Its limit is the size of the output, so the
  // output just fits and the companion fails because it is larger. If a change to the golden files
  // reverses that, the test stops here instead of failing later for an unclear reason.
  ASSERT_GT(golden("site_managed.php-worker.toml", values).size(), output.size());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::size_t limit;
  };
  // The first limit has to be below the size of the generated TOML file, or the write would
  // succeed.
  const std::vector<Case> cases = {
      {"the file itself",
       {"--php-binary", kWriterCgi, "--site-root", root_, "--write-php-config", (conf_ / "shop.toml").string(),
        "--managed-php", "--worker-kind", "cgi", "--php-runtime-dir", values.at("RUNTIME")},
       200},
      // The output fits and is placed; the companion does not, and the output is taken back.
      {"the companion", managed_apache_args(values), output.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file-size limit stops the write; SIGXFSZ is ignored, so the write fails instead of the
    // process.
    std::vector<std::string> argv = {
        "/bin/sh",       "-c",          "trap '' XFSZ; exec prlimit --fsize=$0 -- \"$@\"", std::to_string(c.limit),
        kestro_binary(), "--doctor-php"};
    // The word after the script becomes $0, the limit in bytes, and the rest become "$@", the
    // program with its arguments. An ignored signal stays ignored across exec, so the trap still
    // holds in the doctor, and the exit code is the doctor's own. doctor() is not used, so the
    // working directory is not set and the table gives absolute paths.
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Error 27 is EFBIG on Linux, which a write past the limit returns when SIGXFSZ is ignored.
    EXPECT_EQ(r.err, "Error: File too large (os error 27)\n");
    EXPECT_EQ(conf_entries(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace kestro::testing
