// --install-php end to end through the built binary: the mirror origins serve a signed catalog and
// a tar.gz made at test time from Debian's PHP 8.2 CLI and CGI binaries, its curl extension, the
// test KestroCache extension and an OpenSSL CA bundle. The slot is built, verified, probed with a
// real php-cgi worker, sealed and activated; every failure takes the slot away again and leaves
// current-runtime.json as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/hash.hpp"
#include "php_catalog_fixture.hpp"
#include "php_runtime/runtime_checks_fixture.hpp"
#include "platform/trust.hpp"
#include "support/terminal.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kInstallCli = "/usr/bin/php8.2";
constexpr const char* kInstallCgi = "/usr/bin/php-cgi8.2";
constexpr const char* kInstallFpm = "/usr/sbin/php-fpm8.2";

std::string install_php_eval(const std::string& code) { return run({kInstallCli, "-n", "-r", code}).out; }

// Packs `entries` (name in the archive, file on disk, mode) into a tar.gz at `out`.
struct PackedEntry {
  std::string name;
  fs::path source;
  int mode = 0644;
};
void pack_runtime_archive(const fs::path& out, const std::vector<PackedEntry>& entries) {
  std::vector<std::string> argv = {"python3", "-c", R"PY(
import io, sys, tarfile
out, rest = sys.argv[1], sys.argv[2:]
# The fastest compression: the archives hold whole PHP binaries, and one is packed per run.
with tarfile.open(out, "w:gz", compresslevel=1, format=tarfile.PAX_FORMAT) as t:
    for i in range(0, len(rest), 3):
        name, src, mode = rest[i], rest[i + 1], int(rest[i + 2], 8)
        data = open(src, "rb").read()
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(data), mode
        t.addfile(info, io.BytesIO(data))
)PY",
                                   out.string()};
  for (const PackedEntry& e : entries) {
    argv.push_back(e.name);
    argv.push_back(e.source.string());
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", e.mode);
    argv.emplace_back(mode);
  }
  const RunResult r = run(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// What every runtime of these tests is made of, found or made once per program.
struct InstallPeers {
  TempDir dir;
  std::string version;
  std::string thread_safety;
  std::string php_api;
  std::string zend_module_api;
  std::string zend_extension_api;
  fs::path curl;                         // Debian's curl extension
  fs::path bundle;                       // a CA bundle of one fresh certificate
  fs::path notice;
  std::optional<fs::path> kestrocache;   // the test extension, where it can be built
};

const InstallPeers* install_peers() {
  static const std::unique_ptr<InstallPeers> peers = []() -> std::unique_ptr<InstallPeers> {
    if (!have_program(kInstallCli) || !have_program(kInstallCgi) || !have_program("openssl") ||
        !have_program("python3"))
      return nullptr;
    auto p = std::make_unique<InstallPeers>();
    p->curl = install_php_eval("echo ini_get('extension_dir');") + "/curl.so";
    if (!fs::exists(p->curl)) return nullptr;
    const std::string info = run({kInstallCli, "-n", "-i"}).out;
    p->version = install_php_eval("echo PHP_VERSION;");
    p->thread_safety = install_php_eval("echo PHP_ZTS ? 'ZTS' : 'NTS';");
    p->php_api = phpinfo_text_row(info, "PHP API");
    p->zend_module_api = phpinfo_text_row(info, "PHP Extension");
    p->zend_extension_api = phpinfo_text_row(info, "Zend Extension");
    const RunResult ca = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", (p->dir.path() / "ca.key").string(), "-subj", "/CN=Runtime CA",
                              "-days", "2"});
    if (ca.exit_code != 0) return nullptr;
    p->bundle = p->dir.write("cacert.pem", ca.out);
    p->notice = p->dir.write("NOTICE.txt", "PHP is free software.\n");
    if (auto built = build_test_kestrocache(p->dir.path(), "1.2.3")) p->kestrocache = p->dir.write("kestrocache.so", *built);
    return p;
  }();
  return peers.get();
}

Json signed_extension(const InstallPeers& p, const std::string& name, const std::string& version,
                      const std::string& path, const fs::path& file) {
  return Json{{"name", name},
              {"version", version},
              {"kind", "extension"},
              {"path", path},
              {"sha256", to_hex(sha256(read_file(file)))},
              {"php_api", p.php_api},
              {"zend_module_api", p.zend_module_api},
              {"zend_extension_api", p.zend_extension_api},
              {"thread_safety", p.thread_safety}};
}

// Every file and directory below `dir` that has a write bit.
std::vector<std::string> writable_entries(const fs::path& dir) {
  std::vector<std::string> writable;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & 0222) != 0)
      writable.push_back(entry.path().string());
  }
  return writable;
}

// How a runtime differs from the good one.
struct RuntimeShape {
  std::string id = "php-8.2-linux";
  std::uint64_t build = 1;
  std::string sapi = "cgi-fcgi";
  std::string worker_name = "php/php-cgi";
  fs::path worker = kInstallCgi;
  fs::path cli = kInstallCli;
  std::string version;  // the real one when empty
  bool kestrocache = false;
  bool own_receipt = false;  // the archive carries installed-runtime.json at its top
};

class MirrorOriginPhpSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRO_REQUIRE_TEST_ORIGINS();
    peers_ = install_peers();
    if (!peers_) GTEST_SKIP() << "PHP 8.2 CLI and CGI, curl.so, openssl and python3 are needed";
    origins_ = std::make_unique<MirrorOrigins>();
    ::chmod(tmp_.path().c_str(), 0755);
    root_ = make_root("srv/php");
  }

  std::string make_root(const std::string& relative) {
    const fs::path root = tmp_.mkdir(relative);
    for (fs::path p = root.parent_path(); p != tmp_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod(root.c_str(), 0700);
    return fs::canonical(root).string();
  }

  // The signed artifact of `shape`, its archive packed and served at its URL.
  Json runtime(const RuntimeShape& shape) {
    const InstallPeers& p = *peers_;
    const std::string version = shape.version.empty() ? p.version : shape.version;
    Json a = php_artifact(shape.id, version, shape.build, shape.sapi);
    a["thread_safety"] = p.thread_safety;
    a["php_api"] = p.php_api;
    a["zend_module_api"] = p.zend_module_api;
    a["zend_extension_api"] = p.zend_extension_api;
    a["modules"] = Json::array({"Core", "date", "PCRE", "openssl", "curl"});
    a["entrypoints"] = Json{{"cli", "php/php"}, {"worker", shape.worker_name}};
    a["extensions"] = Json::array({signed_extension(p, "curl", version, "ext/curl.so", p.curl)});
    a["resources"] = Json::array({Json{{"kind", "ca-bundle"}, {"path", "ssl/cacert.pem"},
                                       {"sha256", to_hex(sha256(read_file(p.bundle)))}}});
    std::vector<PackedEntry> entries = {{"php/php", shape.cli, 0755},
                                        {shape.worker_name, shape.worker, 0755},
                                        {"ext/curl.so", p.curl, 0644},
                                        {"ssl/cacert.pem", p.bundle, 0644},
                                        {"NOTICE.txt", p.notice, 0644}};
    if (shape.kestrocache) {
      a["modules"].push_back("KestroCache");
      a["extensions"].push_back(signed_extension(p, "KestroCache", "1.2.3", "ext/kestrocache.so", *p.kestrocache));
      entries.push_back({"ext/kestrocache.so", *p.kestrocache, 0644});
    }
    if (shape.own_receipt) entries.push_back({"installed-runtime.json", p.notice, 0644});
    const std::string name = shape.id + "-b" + std::to_string(shape.build) + "-" + std::to_string(++archives_);
    const fs::path archive = tmp_.path() / (name + ".tar.gz");
    pack_runtime_archive(archive, entries);
    const std::string path = "/downloads/php/" + name + ".tar.gz";
    origins_->serve_file(path, archive);
    a["url"] = mirror_origins()[0] + path;
    a["bytes"] = fs::file_size(archive);
    a["sha256"] = to_hex(sha256(read_file(archive)));
    return a;
  }

  void serve_catalog(const Json& artifacts, std::uint64_t revision) {
    origins_->serve(std::string(kPhpCatalogPath), signed_php_catalog(php_catalog_payload(artifacts, revision)));
  }

  RunResult install(const std::string& root, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--install-php", "8.2", "--php-install-root", root};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.timeout = 120000ms;
    RunResult r = run_kestro(args, options);
    expect_clean(root, false);
    return r;
  }

  // Nothing of a run is left: no stage, probe or activation temporary, no probe worker, and the
  // lock only when `lock` says so.
  void expect_clean(const std::string& root, bool lock) {
    for (const auto& entry : fs::directory_iterator(root)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with(".stage-") || name.starts_with(".probe-") || name.starts_with(".activation-"))
          << name;
    }
    EXPECT_EQ(fs::exists(root + "/.installer.lock"), lock);
    EXPECT_EQ(wait_processes_gone(root + "/.probe-", 10s), std::vector<int>{});
  }

  std::string slot_of(const Json& artifact) const {
    return root_ + "/slots/" + artifact["id"].get<std::string>() + "-b" +
           std::to_string(artifact["build_revision"].get<std::uint64_t>()) + "-" +
           artifact["sha256"].get<std::string>().substr(0, 12);
  }

  // Every entry below `root` with its content ("<dir>" for a directory).
  static std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> state;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      state[entry.path().lexically_relative(root).string()] =
          entry.is_directory() ? std::string("<dir>") : read_file(entry.path());
    return state;
  }

  TempDir tmp_;
  const InstallPeers* peers_ = nullptr;
  std::string root_;
  std::unique_ptr<MirrorOrigins> origins_;
  int archives_ = 0;
};

TEST_F(MirrorOriginPhpSlot, FirstInstallRerunAndANewerBuild) {
  const Json first = runtime({});
  serve_catalog(Json::array({first}), 7);
  const RunResult r = install(root_);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(r.out.ends_with("}\n"));
  const Json report = Json::parse(r.out);
  const std::string slot = slot_of(first);
  const std::string arch(platform::build_arch());

  // The report: 22 keys in byte order, the slot and its receipt, everything native.
  const std::vector<std::string> report_keys = object_keys(report);
  EXPECT_EQ(report_keys.size(), 22u);
  EXPECT_TRUE(std::is_sorted(report_keys.begin(), report_keys.end()));
  EXPECT_EQ(report_keys.front(), "abi_attested");
  EXPECT_EQ(report_keys.back(), "serving_readiness");
  const Json expected_values = {{"schema", "kestrohttp-installed-php/1"},
                                {"installed", true},
                                {"abi_attested", true},
                                {"activated", true},
                                {"serving_readiness", true},
                                {"previous_runtime_preserved", false},
                                {"services_restarted", false},
                                {"kestrocache_loaded", false},
                                {"engine_execution_mode", "native"},
                                {"runtime_execution_mode", "native"},
                                {"execution_mode", "native"},
                                {"engine_arch", arch},
                                {"host_arch", php_host_arch()},
                                {"runtime_arch", php_host_arch()},
                                {"runtime_os", "linux"},
                                {"runtime_libc", "gnu"},
                                {"sapi", "cgi-fcgi"},
                                {"php_version", peers_->version},
                                {"build_revision", 1},
                                {"install_dir", slot},
                                {"receipt", slot + "/installed-runtime.json"},
                                {"activation", root_ + "/current-runtime.json"}};
  for (auto it = expected_values.begin(); it != expected_values.end(); ++it)
    EXPECT_EQ(report[it.key()], it.value()) << it.key();

  // The activation names the slot and carries the extended identity report.
  const std::string activation_text = read_file(root_ + "/current-runtime.json");
  const Json activation = Json::parse(activation_text);
  EXPECT_EQ(activation["install_dir"], slot);
  EXPECT_EQ(activation["artifact_id"], "php-8.2-linux");
  EXPECT_EQ(activation["archive_sha256"], first["sha256"]);
  const Json& identity = activation["runtime_identity"];
  EXPECT_EQ(identity.size(), 24u);
  for (const char* key : {"serving_readiness", "host_arch", "engine_arch", "engine_execution_mode",
                          "runtime_execution_mode"})
    EXPECT_TRUE(identity.contains(key)) << key;
  EXPECT_EQ(identity["serving_readiness"], true);
  EXPECT_EQ(identity["worker_sha256"], to_hex(sha256(read_file(kInstallCgi))));
  const std::vector<std::string> identity_keys = object_keys(identity);
  EXPECT_TRUE(std::is_sorted(identity_keys.begin(), identity_keys.end()));

  // The receipt: 11 keys, no final newline, the file graph taken before the qualification, the
  // serving probe's record.
  const std::string receipt_text = read_file(slot + "/installed-runtime.json");
  EXPECT_FALSE(receipt_text.ends_with("\n"));
  const Json receipt = Json::parse(receipt_text);
  EXPECT_EQ(receipt.dump(2), receipt_text);
  const std::vector<std::string> receipt_keys = object_keys(receipt);
  EXPECT_EQ(receipt_keys.size(), 11u);
  EXPECT_EQ(receipt_keys.front(), "archive_entries");
  EXPECT_EQ(receipt_keys.back(), "serving_probe");
  EXPECT_TRUE(std::is_sorted(receipt_keys.begin(), receipt_keys.end()));
  EXPECT_EQ(receipt["schema"], "kestrohttp-php-slot/1");
  EXPECT_EQ(receipt["archive_entries"], 5);
  EXPECT_EQ(receipt["catalog_revision"], 7);
  EXPECT_EQ(receipt["artifact"]["id"], "php-8.2-linux");
  EXPECT_EQ(receipt["download"]["sha256"], first["sha256"]);
  EXPECT_EQ(receipt["download"]["bytes"], first["bytes"]);
  EXPECT_EQ(receipt["identity"], identity);
  std::vector<std::string> graph;
  for (const Json& file : receipt["files"]) graph.push_back(file["path"]);
  EXPECT_EQ(graph, (std::vector<std::string>{"NOTICE.txt", "ext/curl.so", "kestrohttp-php.ini", "php/php",
                                             "php/php-cgi", "ssl/cacert.pem"}));
  const Json& probe = receipt["serving_probe"];
  EXPECT_EQ(object_keys(probe),
            (std::vector<std::string>{"identity_trust", "modules", "qualified", "sapi", "stopped", "version"}));
  EXPECT_EQ(probe["version"], peers_->version);
  EXPECT_EQ(probe["sapi"], "cgi-fcgi");
  EXPECT_EQ(probe["qualified"], true);
  EXPECT_EQ(probe["stopped"], true);
  EXPECT_EQ(probe["identity_trust"],
            "private-installer-self-test; production executable ownership still requires service policy");
  EXPECT_NE(std::find(probe["modules"].begin(), probe["modules"].end(), "curl"), probe["modules"].end());
  // Sealed: nothing below the slot keeps a write bit.
  EXPECT_EQ(writable_entries(slot), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(slot + "/kestrohttp-php.ini"));

  // The same build again: its slot stands, nothing changes.
  const auto before_rerun = tree(root_);
  const RunResult again = install(root_);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: PHP runtime slot already exists; no installed files were overwritten\n");
  EXPECT_EQ(tree(root_), before_rerun);

  // A newer build of a newer catalog, installed at a console: the download's progress line goes
  // to the terminal, the report alone to standard output, and the earlier slot stays as it was.
  RuntimeShape newer;
  newer.id = "php-8.2-linux-rebuilt";
  newer.build = 2;
  const Json second = runtime(newer);
  serve_catalog(Json::array({first, second}), 8);
  const auto first_slot = tree(slot);
  TerminalOptions at_console;
  at_console.stdin_terminal = false;
  TerminalSession console({kestro_binary(), "--install-php", "8.2", "--php-install-root", root_}, at_console);
  ASSERT_EQ(console.wait(120s), std::optional<int>(0)) << console.terminal();
  const std::string name = second["url"].get<std::string>().substr(second["url"].get<std::string>().rfind('/') + 1);
  EXPECT_TRUE(console.terminal().starts_with("\rDownloading " + name + ": ")) << console.terminal();
  EXPECT_TRUE(console.terminal().ends_with(" MiB\n")) << console.terminal();
  const Json newer_report = Json::parse(console.out());
  EXPECT_EQ(newer_report["previous_runtime_preserved"], true);
  EXPECT_EQ(newer_report["build_revision"], 2);
  EXPECT_EQ(newer_report["install_dir"], slot_of(second));
  EXPECT_EQ(Json::parse(read_file(root_ + "/current-runtime.json"))["install_dir"], slot_of(second));
  EXPECT_EQ(tree(slot), first_slot);
  expect_clean(root_, false);
}

TEST_F(MirrorOriginPhpSlot, WithKestroCacheTheProbeRequiresTheExtension) {
  if (!peers_->kestrocache) GTEST_SKIP() << "php8.2-dev is not installed";
  RuntimeShape shape;
  shape.kestrocache = true;
  const Json artifact = runtime(shape);
  serve_catalog(Json::array({artifact}), 7);
  const RunResult r = install(root_, {"--with-kestrocache"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json report = Json::parse(r.out);
  EXPECT_EQ(report["kestrocache_loaded"], true);
  const Json receipt = Json::parse(read_file(slot_of(artifact) + "/installed-runtime.json"));
  EXPECT_EQ(receipt["identity"]["kestrocache_loaded"], true);
  const Json& modules = receipt["serving_probe"]["modules"];
  EXPECT_NE(std::find(modules.begin(), modules.end(), "kestrocache"), modules.end());
  EXPECT_NE(read_file(slot_of(artifact) + "/kestrohttp-php.ini").find("kestrocache.so"), std::string::npos);
}

// A side action that runs once the run's probe directory appears below `root`.
class WhenProbing {
 public:
  WhenProbing(std::string root, std::function<void()> action)
      : thread_([root = std::move(root), action = std::move(action)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            for (const auto& entry : fs::directory_iterator(root)) {
              if (entry.path().filename().string().starts_with(".probe-")) {
                action();
                return;
              }
            }
            std::this_thread::sleep_for(1ms);
          }
        }) {}

 private:
  std::jthread thread_;
};

// The run's own entries as they are removed, in order: "probe", "activation", "stage" and "lock"
// directly in the root, "slot" in its slots directory (other removals are not counted).
class RemovalOrder {
 public:
  explicit RemovalOrder(const std::string& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    root_watch_ = ::inotify_add_watch(fd_, root.c_str(), IN_DELETE);
    slots_watch_ = ::inotify_add_watch(fd_, (root + "/slots").c_str(), IN_DELETE);
  }
  ~RemovalOrder() { ::close(fd_); }
  RemovalOrder(const RemovalOrder&) = delete;
  RemovalOrder& operator=(const RemovalOrder&) = delete;

  std::vector<std::string> seen() {
    alignas(struct inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(at);
        const std::string name = event->len ? event->name : "";
        if (event->wd == slots_watch_) seen_.emplace_back("slot");
        else if (name.starts_with(".probe-")) seen_.emplace_back("probe");
        else if (name.starts_with(".activation-")) seen_.emplace_back("activation");
        else if (name.starts_with(".stage-")) seen_.emplace_back("stage");
        else if (name == ".installer.lock") seen_.emplace_back("lock");
        at += sizeof(struct inotify_event) + event->len;
      }
    }
    return seen_;
  }

 private:
  int fd_;
  int root_watch_ = -1;
  int slots_watch_ = -1;
  std::vector<std::string> seen_;
};

TEST_F(MirrorOriginPhpSlot, FailuresRemoveTheSlotAndKeepTheActivation) {
  // An earlier activation whose slot is not there any more: the runs may replace it.
  const std::string earlier = php_activation_object(root_ + "/slots/php-8.2.0-b1-aaaaaaaaaaaa").dump(2);
  tmp_.write("srv/php/current-runtime.json", earlier);
  ::chmod((root_ + "/current-runtime.json").c_str(), 0600);
  const std::string long_root = make_root("srv/" + std::string(90 - tmp_.path().string().size(), 'r') + "/php");
  ASSERT_GT(long_root.size() + std::string("/.probe-01234567/worker/php-cgi.sock").size(), 107u);
  for (const std::string& root : {root_, long_root}) ASSERT_EQ(::mkdir((root + "/slots").c_str(), 0700), 0);

  // A CLI and a CGI that announce another version on their output; the worker still serves as
  // the PHP it runs.
  std::optional<std::pair<fs::path, fs::path>> shims;
  if (have_program("cc")) {
    const std::string other = "8.2.999";
    auto shim = [&](const char* php, const std::string& name) {
      const fs::path out = tmp_.path() / name;
      const RunResult built = run({"cc", "-O1", "-DSHIM_PHP=\"" + std::string(php) + "\"",
                                   "-DSHIM_FROM=\"" + peers_->version + "\"", "-DSHIM_TO=\"" + other + "\"", "-o",
                                   out.string(), (source_dir() / "tests/support/php_shim/php_shim.c").string()});
      EXPECT_EQ(built.exit_code, 0) << built.err;
      return out;
    };
    shims = std::make_pair(shim(kInstallCli, "php-shim"), shim(kInstallCgi, "php-cgi-shim"));
  }

  struct Case {
    std::string name;
    RuntimeShape shape;
    std::vector<std::string> extra;
    std::string message;
    std::function<void()> while_probing;
    std::string root;
  };
  std::vector<Case> cases;
  RuntimeShape fpm;
  fpm.sapi = "fpm-fcgi";
  fpm.worker_name = "php/php-fpm";
  fpm.worker = kInstallFpm;
  if (have_program(kInstallFpm))
    cases.push_back({"fpm build", fpm, {"--php-install-sapi", "fpm-fcgi"},
                     "managed FPM/LSAPI are Unix-only; Windows uses native PHP-CGI FastCGI", nullptr, ""});
  RuntimeShape own_receipt;
  own_receipt.own_receipt = true;
  cases.push_back({"receipt in the archive", own_receipt, {}, "File exists (os error 17)", nullptr, ""});
  const std::string racing = php_activation_object(root_ + "/slots/php-8.2.0-b1-bbbbbbbbbbbb").dump(2);
  cases.push_back({"activation changed", {}, {}, "PHP activation changed during installation",
                   [&] {
                     const std::string aside = root_ + "/racing.json";
                     { std::ofstream(aside) << racing; }
                     ::chmod(aside.c_str(), 0600);
                     fs::rename(aside, root_ + "/current-runtime.json");
                   },
                   ""});
  cases.push_back({"slot changed", {}, {}, "runtime file graph changed while running qualification probes",
                   [&] {
                     // A private file, as every file of a slot is: only the change itself counts.
                     for (const auto& entry : fs::directory_iterator(root_ + "/slots"))
                       ::close(::open((entry.path() / "php" / "added.php").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
                   },
                   ""});
  RuntimeShape apart;
  apart.worker_name = "sbin/php-cgi";
  cases.push_back({"worker apart from its CLI", apart, {},
                   "matching PHP CLI companion is required for native operator INI validation\n\nCaused by:\n"
                   "    No such file or directory (os error 2)",
                   nullptr, ""});
  cases.push_back({"socket path too long", {}, {}, "worker runtime directory path is too long for the worker's Unix socket",
                   nullptr, long_root});
  if (shims) {
    RuntimeShape other;
    other.version = "8.2.999";
    other.cli = shims->first;
    other.worker = shims->second;
    cases.push_back({"worker serves another version", other, {},
                     "worker readiness failed: serving PHP version or SAPI does not match the configured identity",
                     nullptr, ""});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = c.root.empty() ? root_ : c.root;
    const Json artifact = runtime(c.shape);
    serve_catalog(Json::array({artifact}), 8);
    auto expected = tree(root);
    if (c.name == "activation changed") expected["current-runtime.json"] = racing;
    RemovalOrder removals(root);
    RunResult r;
    {
      std::optional<WhenProbing> side;
      if (c.while_probing) side.emplace(root, c.while_probing);
      r = install(root, c.extra);
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + c.message + "\n");
    EXPECT_EQ(tree(root), expected);
    // Each run got as far as its probe; only the one refused at the activation wrote its
    // temporary. The lock goes last, after everything else the run made.
    const std::vector<std::string> order =
        c.name == "activation changed" ? std::vector<std::string>{"probe", "activation", "slot", "stage", "lock"}
                                       : std::vector<std::string>{"probe", "slot", "stage", "lock"};
    EXPECT_EQ(removals.seen(), order);
    // The next case starts from the earlier activation again.
    fs::remove(root_ + "/current-runtime.json");
    tmp_.write("srv/php/current-runtime.json", earlier);
    ::chmod((root_ + "/current-runtime.json").c_str(), 0600);
  }
}

TEST_F(MirrorOriginPhpSlot, AKilledInstallerLeavesTheActivationWholeAndNoWorker) {
  const std::string earlier = php_activation_object(root_ + "/slots/php-8.2.0-b1-aaaaaaaaaaaa").dump(2);
  tmp_.write("srv/php/current-runtime.json", earlier);
  ::chmod((root_ + "/current-runtime.json").c_str(), 0600);
  // The worker of the runtime: the real php-cgi behind a shim, which holds the probe's worker run
  // (the one that listens on its socket) until the test lets it go on, so the worker cannot come
  // and go unseen.
  const fs::path go_on = tmp_.path() / "worker-may-start";
  RuntimeShape held;
  held.worker = tmp_.path() / "php-cgi-held";
  PhpShimOptions shim{kInstallCgi, {{"\x01", "\x01"}}, std::nullopt, std::nullopt};
  shim.hold = std::make_pair(std::string("php-cgi.sock"), go_on.string());
  ASSERT_TRUE(build_php_shim(held.worker, shim)) << "cc is needed";
  const Json artifact = runtime(held);
  serve_catalog(Json::array({artifact}), 8);

  // Killed while its probe worker runs.
  {
    Child installer({kestro_binary(), "--install-php", "8.2", "--php-install-root", root_});
    // The worker is the one run of the probe that names its socket.
    auto probe_workers = [&] {
      std::vector<int> workers;
      for (int pid : processes_with_argument(root_ + "/.probe-"))
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("php-cgi.sock") != std::string::npos)
          workers.push_back(pid);
      return workers;
    };
    std::vector<int> workers;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((workers = probe_workers()).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(workers.empty()) << installer.err();
    installer.signal(SIGKILL);
    EXPECT_EQ(installer.wait(10s), std::optional<int>(-1));
  }
  // The worker's job ends with the installer, and the run's clean-up guardian (a process that
  // names the root too) removes what the run made and exits; the activation is the old one,
  // whole; only the lock stays.
  EXPECT_EQ(wait_processes_gone(root_ + "/.probe-", 10s), std::vector<int>{});
  EXPECT_EQ(wait_processes_gone(root_, 10s), std::vector<int>{});
  EXPECT_EQ(read_file(root_ + "/current-runtime.json"), earlier);
  EXPECT_TRUE(fs::exists(root_ + "/.installer.lock"));
  EXPECT_FALSE(fs::exists(slot_of(artifact)));
  for (const auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".stage-") || name.starts_with(".probe-") || name.starts_with(".activation-"))
        << name;
  }
  std::vector<std::string> slots;
  for (const auto& entry : fs::directory_iterator(root_ + "/slots")) slots.push_back(entry.path().string());
  EXPECT_EQ(slots, std::vector<std::string>{});
  const RunResult locked = run_kestro({"--install-php", "8.2", "--php-install-root", root_});
  EXPECT_EQ(locked.err, "Error: File exists (os error 17)\n");

  // The operator clears the stale lock, as the README says; the next run installs, its worker
  // let go on at once.
  fs::remove(root_ + "/.installer.lock");
  tmp_.write("worker-may-start", "");
  const RunResult r = install(root_);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(read_file(root_ + "/current-runtime.json"))["install_dir"], slot_of(artifact));
}

}  // namespace
}  // namespace kestro::testing
