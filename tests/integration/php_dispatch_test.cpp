// PHP scripts served through the built kestrohttpd by a real php-fpm pool (started by the test on
// loopback), over HTTP/1.1 and HTTP/2 with curl and nghttp: the CGI environment compared with what
// Debian's nginx with its stock FastCGI parameters passes to the same pool, header mapping, Status
// and Location, refusals, time-outs, a killed and restarted php-fpm, and pooled connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "support/php_backends.hpp"
#include "support/support.hpp"

namespace kestro::testing {
namespace {

using namespace std::chrono_literals;

// Dumps $_SERVER (without the request times), the parsed form fields and the raw body as JSON.
constexpr std::string_view kDumpScript = R"(<?php
header('Content-Type: application/json');
$out = $_SERVER;
unset($out['REQUEST_TIME'], $out['REQUEST_TIME_FLOAT'], $out['argv'], $out['argc']);
$out['_POST'] = json_encode($_POST);
$out['_body'] = file_get_contents('php://input');
ksort($out);
echo json_encode($out);
)";

// The PHP site: dump scripts in several places, scripts that set Status, Location and lengths,
// a slow one, access files for path information, error documents and the directory environment.
void write_site(TempDir& dir) {
  dir.write("public/env.php", std::string(kDumpScript));
  dir.write("public/errdoc.php", std::string(kDumpScript));
  dir.write("public/dir/index.php", std::string(kDumpScript));
  dir.write("public/space dir/env.php", std::string(kDumpScript));
  dir.write("public/.htaccess", "AcceptPathInfo On\nErrorDocument 404 /errdoc.php\n");
  dir.write("public/envdir/.htaccess", "SetEnv B_VAR 2\nSetEnv A_VAR 1\nSetEnv GONE_VAR x\n");
  dir.write("public/envdir/sub/.htaccess", "UnsetEnv GONE_VAR\n");
  dir.write("public/envdir/sub/env.php", std::string(kDumpScript));
  dir.write("public/hello.php", "<?php echo 'hello from php';");
  dir.write("public/created.php", "<?php header('Status: 201 Created'); header('X-Made: yes'); echo 'made';");
  dir.write("public/moved.php", "<?php header('Location: /hello.php'); echo 'moving';");
  dir.write("public/sized.php", "<?php header('Content-Length: 5'); echo 'fives';");
  dir.write("public/nothing.php", "<?php http_response_code(204);");
  // slow.php marks that it has started (so the request holds its PHP permit), then sleeps.
  dir.write("public/slow.php", "<?php touch(__DIR__ . '/slow.started'); usleep(3000000); echo 'late';");
  dir.write("public/withini/php.ini", "memory_limit = 64M\n");
  dir.write("public/withini/x.php", "<?php echo 'x';");
  dir.write("public/userini/.user.ini", "memory_limit = 64M\n");
  dir.write("public/userini/x.php", "<?php echo 'user ini';");
}

using Reply = CurlReply;

// One request with curl to 127.0.0.1:`port`; `protocol` is "--http1.1" or "--http2-prior-knowledge".
Reply fetch(int port, const std::string& protocol, const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {protocol, "-H", "Host: php.test"};
  args.insert(args.end(), extra.begin(), extra.end());
  Reply reply = curl_fetch(args, "http://127.0.0.1:" + std::to_string(port) + path);
  EXPECT_EQ(reply.exit_code, 0) << reply.error;
  return reply;
}

Json dump_of(const Reply& reply) {
  Result<Json> parsed = parse_json(reply.body);
  EXPECT_TRUE(parsed) << reply.status << " " << reply.body;
  return parsed ? *parsed : Json::object();
}

std::string text_of(const Json& dump, const std::string& key) {
  auto it = dump.find(key);
  if (it == dump.end()) return "<absent>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

struct ServerOptions {
  std::string extra_config;  // top-level TOML lines
  std::string pool = "idle_timeout_ms = 30000\nmax_connection_age_ms = 60000\nmax_idle = 4\n";
};

// The site's back end when PHP runs in a managed php-cgi worker with its runtime directory beside
// the public root, instead of an external php-fpm pool.
constexpr std::string_view kManagedWorker = "managed";

// kestrohttpd serving the site "php.test" through `fpm_endpoint`, or through a managed php-cgi
// worker when that is kManagedWorker.
class KestroServer {
 public:
  KestroServer(TempDir& dir, const std::string& fpm_endpoint, const ServerOptions& options = {}) {
    std::string config = "listen = \"127.0.0.1:0\"\n" + options.extra_config;
    config += "\n[php_pool]\n" + options.pool;
    config += "\n[[sites]]\nhosts = [\"php.test\"]\nroot = \"" + (dir.path() / "public").string() + "\"\n";
    if (fpm_endpoint == kManagedWorker) {
      const std::string php_cgi = "/usr/bin/php-cgi8.2";
      const auto runtime = dir.path() / "run";
      std::filesystem::create_directory(runtime);
      std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
      const std::string version = run({"/usr/bin/php8.2", "-n", "-r", "echo PHP_VERSION;"}).out;
      config += "[sites.php_worker]\nkind = \"cgi\"\nbinary = \"" + php_cgi + "\"\nbinary_sha256 = \"" +
                to_hex(*sha256_file(php_cgi)) + "\"\nexpected_version = \"" + version + "\"\nruntime_dir = \"" +
                runtime.string() + "\"\nrequired_modules = []\n";
    } else {
      config += "php_fpm_socket = \"" + fpm_endpoint + "\"\n";
    }
    const auto path = dir.write("kestrohttp.toml", config);
    RunOptions run;
    run.env["KESTRO_LOG"] = "kestrohttpd=info";
    child_.emplace(std::vector<std::string>{kestro_binary(), "--config", path.string()}, run);
    auto out = child_->wait_for_output(R"("KestroHTTP ready")", 90s);
    if (!out) throw std::runtime_error("server did not start: " + child_->out() + child_->err());
    port_ = bound_ports(*out).plain;
  }
  int port() const { return port_; }
  std::string log() { return child_->out() + child_->err(); }

 private:
  std::optional<Child> child_;
  int port_ = 0;
};

// Debian's nginx with its stock FastCGI snippet in front of the same pool, on a plain port and an
// HTTP/2 (prior knowledge) port, with a prefix of its own.
class Nginx {
 public:
  Nginx(TempDir& dir, int fpm_port) {
    port_ = free_tcp_port();
    h2_port_ = free_tcp_port();
    const auto prefix = dir.mkdir("nginx");
    const std::string root = std::filesystem::canonical(dir.path() / "public").string();
    std::string conf = ::geteuid() == 0 ? "user root;\n" : "";
    conf += "worker_processes 1;\ndaemon off;\npid " + (prefix / "nginx.pid").string() + ";\nerror_log " +
            (prefix / "error.log").string() + ";\nevents {}\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf += std::string("  ") + temp + "_temp_path " + (prefix / temp).string() + ";\n";
    conf += "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    listen 127.0.0.1:" +
            std::to_string(h2_port_) + " http2;\n    server_name php.test;\n    root " + root +
            ";\n    index index.php;\n    error_page 404 /errdoc.php;\n"
            "    location ~ [^/]\\.php(/|$) {\n      include snippets/fastcgi-php.conf;\n      fastcgi_pass 127.0.0.1:" +
            std::to_string(fpm_port) + ";\n    }\n  }\n}\n";
    // Includes resolve against the configuration's directory: the stock files are copied there.
    std::filesystem::create_directories(prefix / "snippets");
    std::filesystem::copy_file("/etc/nginx/snippets/fastcgi-php.conf", prefix / "snippets" / "fastcgi-php.conf");
    std::filesystem::copy_file("/etc/nginx/fastcgi.conf", prefix / "fastcgi.conf");
    const auto path = dir.write("nginx/nginx.conf", conf);
    child_.emplace(std::vector<std::string>{"nginx", "-p", prefix.string(), "-e", (prefix / "error.log").string(),
                                            "-c", path.string()});
    ready_ = wait_for_tcp_port(port_, 15s) && wait_for_tcp_port(h2_port_, 15s);
  }
  bool ready() const { return ready_; }
  int port(bool h2) const { return h2 ? h2_port_ : port_; }

 private:
  std::optional<Child> child_;
  int port_ = 0;
  int h2_port_ = 0;
  bool ready_ = false;
};

// The local ports of established connections from this host to 127.0.0.1:`port`.
std::set<int> client_ports_to(int port) {
  std::set<int> ports;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state != "01") continue;
    const int remote_port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (remote_port == port) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  return ports;
}

// A static pool of four children, on `port` when given.
PhpFpm::Options pool_of_four(int port = 0) {
  PhpFpm::Options options;
  options.max_children = 4;
  options.port = port;
  return options;
}


class PhpDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_program("php-fpm8.2") || !have_program("nginx")) GTEST_SKIP() << "php-fpm8.2 or nginx missing";
    write_site(dir_);
  }
  TempDir dir_;
};

TEST_F(PhpDispatch, EnvironmentMatchesNginxWithStockFastcgiParams) {
  PhpFpm fpm(pool_of_four());
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  KestroServer server(dir_, fpm.endpoint());
  Nginx nginx(dir_, fpm.port());
  ASSERT_TRUE(nginx.ready());

  struct Case {
    std::string path;
    std::vector<std::string> extra = {};
  };
  const std::vector<Case> cases = {
      {"/env.php"},
      {"/env.php?a=1&b=%20x&c"},
      {"/env.php/extra/path.txt?q=1"},
      {"/dir/"},
      {"/dir/?x=y"},
      {"/space%20dir/env.php"},
      {"/env.php", {"-H", "X-Custom-Header: custom value", "-H", "Accept: text/x-test"}},
      {"/env.php", {"-d", "a=1&b=two"}},
      {"/env.php?m=put", {"-X", "PUT", "-H", "Content-Type: text/plain", "--data-binary", "raw body"}},
      {"/missing?x=1"},
  };
  // Variables whose values both servers derive from the request alike.
  const std::vector<std::string> keys = {
      "SCRIPT_FILENAME", "SCRIPT_NAME",    "QUERY_STRING", "REQUEST_METHOD", "REQUEST_URI",    "DOCUMENT_ROOT",
      "SERVER_PROTOCOL", "SERVER_NAME",    "REQUEST_SCHEME", "REMOTE_ADDR",  "GATEWAY_INTERFACE", "PHP_SELF",
      "HTTP_HOST",       "HTTP_X_CUSTOM_HEADER", "HTTP_ACCEPT", "HTTP_USER_AGENT", "_POST", "_body"};
  for (const std::string& protocol : curl_cleartext_protocols) {
    const bool h2 = protocol != "--http1.1";
    for (const Case& c : cases) {
      SCOPED_TRACE(protocol + " " + c.path);
      const Reply ours = fetch(server.port(), protocol, c.path, c.extra);
      const Reply theirs = fetch(nginx.port(h2), protocol, c.path, c.extra);
      EXPECT_EQ(ours.status, theirs.status);
      const Json a = dump_of(ours);
      const Json b = dump_of(theirs);
      for (const std::string& key : keys) EXPECT_EQ(text_of(a, key), text_of(b, key)) << key;
      // nginx always sends PATH_INFO and CONTENT_TYPE, empty when there are none; we leave them out.
      for (const char* key : {"PATH_INFO", "CONTENT_TYPE"}) {
        const std::string ours_value = text_of(a, key);
        EXPECT_EQ(ours_value == "<absent>" ? "" : ours_value, text_of(b, key)) << key;
      }
      // What this server adds or states differently: its name, HTTPS off, a length of 0 for no body.
      EXPECT_EQ(text_of(a, "SERVER_SOFTWARE"), "KestroHTTP/0.4.0");
      EXPECT_EQ(text_of(a, "HTTPS"), "off");
      EXPECT_EQ(text_of(a, "SERVER_PORT"), std::to_string(server.port()));
      const std::string length = text_of(b, "CONTENT_LENGTH");
      EXPECT_EQ(text_of(a, "CONTENT_LENGTH"), length.empty() ? "0" : length);
    }
  }

  // An error document: the request it stands for, its status and the main request's query.
  const Json missing = dump_of(fetch(server.port(), "--http1.1", "/missing?x=1"));
  EXPECT_EQ(text_of(missing, "REDIRECT_STATUS"), "404");
  EXPECT_EQ(text_of(missing, "REDIRECT_URL"), "/missing");
  EXPECT_EQ(text_of(missing, "REDIRECT_QUERY_STRING"), "x=1");
  const Json plain = dump_of(fetch(server.port(), "--http1.1", "/env.php"));
  EXPECT_EQ(text_of(plain, "REDIRECT_STATUS"), "200");
  EXPECT_EQ(text_of(plain, "REDIRECT_URL"), "<absent>");
}

TEST_F(PhpDispatch, HeadersEnvironmentAndAnswers) {
  PhpFpm fpm(pool_of_four());
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  KestroServer server(dir_, fpm.endpoint(), ServerOptions{.extra_config = "max_body_bytes = 1024\n"});

  for (const std::string& protocol : curl_cleartext_protocols) {
    SCOPED_TRACE(protocol);
    // Header mapping: repeated fields joined, an Authorization never passed without CGIPassAuth,
    // a Proxy header never becomes HTTP_PROXY.
    const Json headers = dump_of(fetch(server.port(), protocol, "/env.php",
                                       {"-H", "X-Multi: one", "-H", "X-Multi: two", "-H", "Authorization: Basic Zm9vOmJhcg==",
                                        "-H", "Proxy: http://evil.test", "-H", "X-Dash-Name: v"}));
    EXPECT_EQ(text_of(headers, "HTTP_X_MULTI"), "one, two");
    EXPECT_EQ(text_of(headers, "HTTP_X_DASH_NAME"), "v");
    EXPECT_EQ(text_of(headers, "HTTP_AUTHORIZATION"), "<absent>");
    EXPECT_EQ(text_of(headers, "PHP_AUTH_USER"), "<absent>");
    EXPECT_EQ(text_of(headers, "HTTP_PROXY"), "<absent>");

    // The directory environment: byte order, an UnsetEnv further down.
    const Json env = dump_of(fetch(server.port(), protocol, "/envdir/sub/env.php"));
    EXPECT_EQ(text_of(env, "A_VAR"), "1");
    EXPECT_EQ(text_of(env, "B_VAR"), "2");
    EXPECT_EQ(text_of(env, "GONE_VAR"), "<absent>");

    struct Case {
      std::string path;
      int status;
      std::string body;
      std::string header = {};  // a header line that must appear (lower case)
      std::vector<std::string> extra = {};
    };
    const std::vector<Case> cases = {
        {"/hello.php", 200, "hello from php", "content-length: 14"},
        {"/created.php", 201, "made", "x-made: yes"},
        {"/moved.php", 302, "moving", "location: /hello.php"},
        {"/nothing.php", 204, ""},
        {"/withini/x.php", 503,
         "Local php.ini requires a managed PHP worker profile; external backends cannot apply it safely\n"},
        {"/userini/x.php", 200, "user ini"},
        {"/env.php", 413, "Body too large\n", "", {"--data-binary", std::string(1025, 'b')}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const Reply reply = fetch(server.port(), protocol, c.path, c.extra);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
      if (!c.header.empty()) {
        EXPECT_NE(reply.headers.find(c.header + "\r\n"), std::string::npos) << reply.headers;
      }
    }
    // A body of exactly the limit goes through.
    const Json full = dump_of(fetch(server.port(), protocol, "/env.php", {"--data-binary", std::string(1024, 'b')}));
    EXPECT_EQ(text_of(full, "CONTENT_LENGTH"), "1024");

    // HEAD: no body, and only the length PHP declared.
    const Reply head = fetch(server.port(), protocol, "/hello.php", {"-I"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.find("content-length"), std::string::npos) << head.headers;
    const Reply sized = fetch(server.port(), protocol, "/sized.php", {"-I"});
    EXPECT_NE(sized.headers.find("content-length: 5\r\n"), std::string::npos) << sized.headers;
  }

  // nghttp over HTTP/2 (prior knowledge) sees the same answer.
  if (have_program("nghttp")) {
    RunResult result = run({"nghttp", "-H", ":authority: php.test",
                            "http://127.0.0.1:" + std::to_string(server.port()) + "/created.php"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "made");
  }
}

TEST_F(PhpDispatch, TimeoutBusyFailureRecoveryAndPooledReuse) {
  auto first = std::make_unique<PhpFpm>(pool_of_four(free_tcp_port()));
  ASSERT_TRUE(first->ready()) << first->log();
  const int port = first->port();
  KestroServer server(dir_, first->endpoint(),
                      ServerOptions{.extra_config = "php_timeout_seconds = 2\nmax_php_requests = 1\n"});

  // Sequential requests share one kept connection to php-fpm.
  ASSERT_EQ(fetch(server.port(), "--http1.1", "/hello.php").status, 200);
  const std::set<int> kept = client_ports_to(port);
  ASSERT_EQ(kept.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(fetch(server.port(), i % 2 ? "--http1.1" : "--http2-prior-knowledge", "/hello.php").body,
              "hello from php");
  }
  EXPECT_EQ(client_ports_to(port), kept);

  // A slow script runs into the time limit; while it holds the only permit, the next request is
  // turned away at once.
  auto slow = std::async(std::launch::async, [&] { return fetch(server.port(), "--http1.1", "/slow.php"); });
  const auto started = dir_.path() / "public/slow.started";
  for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(started));
  const Reply busy = fetch(server.port(), "--http1.1", "/hello.php");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "PHP busy\n");
  const Reply late = slow.get();
  EXPECT_EQ(late.status, 504);
  EXPECT_EQ(late.body, "PHP timeout\n");
  EXPECT_EQ(fetch(server.port(), "--http1.1", "/hello.php").body, "hello from php");

  // php-fpm killed: 502, then a new php-fpm on the same port is used without a server restart,
  // never through a connection from before.
  const std::set<int> before = client_ports_to(port);
  first.reset();
  for (const std::string& protocol : curl_cleartext_protocols) {
    const Reply down = fetch(server.port(), protocol, "/hello.php");
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, "PHP backend failure\n");
  }
  PhpFpm second(pool_of_four(port));
  ASSERT_TRUE(second.ready()) << second.log();
  for (const std::string& protocol : curl_cleartext_protocols) {
    EXPECT_EQ(fetch(server.port(), protocol, "/hello.php").body, "hello from php");
  }
  for (int port_before : before) EXPECT_EQ(client_ports_to(port).count(port_before), 0u);
  EXPECT_NE(server.log().find("PHP backend failure"), std::string::npos);
}

// A back end that takes connections and never answers, with a listen queue of one: the first
// connection is queued and its request never answered, the next ones' connects hang unanswered.
// Every request still ends at the PHP time limit with 504, over both protocols at once.
TEST_F(PhpDispatch, ABackEndThatNeverAnswersGives504AtTheTimeLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string endpoint = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  {
    KestroServer server(dir_, endpoint, ServerOptions{.extra_config = "php_timeout_seconds = 1\n"});
    std::vector<std::future<Reply>> replies;
    for (int i = 0; i < 4; ++i) {
      replies.push_back(std::async(std::launch::async, [&, i] {
        return fetch(server.port(), curl_cleartext_protocols[i % 2], "/hello.php", {"--max-time", "60"});
      }));
    }
    for (auto& reply : replies) {
      const Reply answer = reply.get();
      EXPECT_EQ(answer.status, 504);
      EXPECT_EQ(answer.body, "PHP timeout\n");
    }
  }
  ::close(listener);
}

// The local INI files of a script are looked for on every request, and a lookup that found none
// is answered from memory afterwards, as is a hot script itself: a php.ini or .user.ini that
// appears or goes, in the script's directory or one above it, directly or by a rename, and a
// script replaced, still count from the next request on. `php_ini_status` and `php_ini_body` are
// the answer to the script once a php.ini with "precision = 9" lies on its way. PHP reads the
// .user.ini itself (php-fpm's cache of them is turned off here, though it still holds a file for
// the second it read it in); `script_cache` is how long PHP itself may keep running a replaced
// script at most (php-cgi's opcache checks scripts every 2 seconds).
void expect_local_ini_files_count_from_the_next_request(TempDir& dir, KestroServer& server, int php_ini_status,
                                                        const std::string& php_ini_body,
                                                        std::chrono::milliseconds script_cache = 0ms) {
  const auto root = dir.path() / "public";
  dir.write("public/ini/sub/value.php", "<?php echo ini_get('precision');");
  const std::string script = "/ini/sub/value.php";
  auto expect_repeated = [&](int status, const std::string& body) {
    server.log();  // keeps the server's output pipe from filling
    for (int i = 0; i < 3; ++i) {
      for (const std::string& protocol : curl_cleartext_protocols) {
        SCOPED_TRACE(protocol + " #" + std::to_string(i));
        const Reply reply = fetch(server.port(), protocol, script);
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.body, body);
      }
    }
  };
  auto past_php_cache_second = [] { std::this_thread::sleep_for(1100ms); };
  expect_repeated(200, "14");

  struct Step {
    std::string what;
    std::function<void()> change;
    int status;
    std::string body;
  };
  const std::vector<Step> steps = {
      {"a .user.ini in the script's directory",
       [&] {
         dir.write("public/ini/sub/.user.ini", "precision = 7\n");
         past_php_cache_second();
       },
       200, "7"},
      {"removed",
       [&] {
         std::filesystem::remove(root / "ini/sub/.user.ini");
         past_php_cache_second();
       },
       200, "14"},
      {"a php.ini in the script's directory", [&] { dir.write("public/ini/sub/php.ini", "precision = 9\n"); },
       php_ini_status, php_ini_body},
      {"removed", [&] { std::filesystem::remove(root / "ini/sub/php.ini"); }, 200, "14"},
      {"a php.ini one level up, put there by a rename",
       [&] {
         dir.write("public/ini/php.ini.new", "precision = 9\n");
         std::filesystem::rename(root / "ini/php.ini.new", root / "ini/php.ini");
       },
       php_ini_status, php_ini_body},
      {"renamed away", [&] { std::filesystem::rename(root / "ini/php.ini", root / "ini/old-ini"); }, 200, "14"},
      {"a php.ini in the root", [&] { dir.write("public/php.ini", "precision = 9\n"); }, php_ini_status,
       php_ini_body},
      {"removed", [&] { std::filesystem::remove(root / "php.ini"); }, 200, "14"},
      {"the script replaced by a rename",
       [&] {
         dir.write("public/ini/sub/value.php.new", "<?php echo 'v2:', ini_get('precision');");
         std::filesystem::rename(root / "ini/sub/value.php.new", root / "ini/sub/value.php");
         // PHP's own script cache may run the old script a while longer: past its period, and
         // on a loaded machine until it has looked again (our server keeps nothing of the
         // script's contents).
         std::this_thread::sleep_for(script_cache);
         const auto until = std::chrono::steady_clock::now() + 4 * script_cache;
         while (std::chrono::steady_clock::now() < until &&
                fetch(server.port(), curl_cleartext_protocols.front(), script).body != "v2:14") {
           std::this_thread::sleep_for(100ms);
         }
       },
       200, "v2:14"},
      {"the script's directory replaced by one with a php.ini",
       [&] {
         dir.write("public/ini/next/value.php", "<?php echo ini_get('precision');");
         dir.write("public/ini/next/php.ini", "precision = 9\n");
         std::filesystem::rename(root / "ini/sub", root / "ini/sub-old");
         std::filesystem::rename(root / "ini/next", root / "ini/sub");
       },
       php_ini_status, php_ini_body},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    expect_repeated(step.status, step.body);
  }
}

// An external back end cannot apply a local php.ini: the script is refused while one is there.
TEST_F(PhpDispatch, LocalIniFilesCountFromTheNextRequest) {
  PhpFpm::Options options = pool_of_four();
  options.pool["php_admin_value[user_ini.cache_ttl]"] = "0";
  PhpFpm fpm(options);
  ASSERT_TRUE(fpm.ready()) << fpm.log();
  KestroServer server(dir_, fpm.endpoint());
  expect_local_ini_files_count_from_the_next_request(
      dir_, server, 503, "Local php.ini requires a managed PHP worker profile; external backends cannot apply it safely\n");
}

// A managed worker runs a script whose local INI files differ from the site's in an isolated
// profile that applies them.
TEST_F(PhpDispatch, LocalIniFilesCountFromTheNextRequestWithAManagedWorker) {
  if (!have_program("php-cgi8.2")) GTEST_SKIP() << "php-cgi8.2 missing";
  KestroServer server(dir_, std::string(kManagedWorker));
  expect_local_ini_files_count_from_the_next_request(dir_, server, 200, "9", 2100ms);
}

}  // namespace
}  // namespace kestro::testing
