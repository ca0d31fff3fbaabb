/*
 * Starts apache2 and kestrohttpd as child processes, reads their answers through curl and evens
 * out the differences that do not count. The apache2 configuration is on disk before its process
 * starts. Both constructors block until the port accepts connections or the wait runs out, and
 * neither throws over a timeout, so callers check ready() before they send a request. The helpers
 * at the end work on the values that curl_get has picked out of the response head.
 */
#include "support/apache_peer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "support/php_backends.hpp"

namespace kestro::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* apache_binary = "/usr/sbin/apache2";

// The modules the tests' configurations use.
constexpr const char* apache_modules[] = {
    "mpm_event", "authz_core", "authz_host", "authn_core", "authn_file", "auth_basic",    "authz_user",
    "access_compat", "dir",    "autoindex",  "mime",       "headers",    "expires",       "rewrite",
    "alias",     "env",        "ssl",        "socache_shmcb", "proxy",   "proxy_fcgi"};

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char above 0x7F can have, hence the
  // cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

RunOptions apache_options() {
  RunOptions options;
  // Taken out of the child's environment, so that values set for another apache2 on the machine do
  // not reach this one.
  options.unset_env = {"APACHE_CONFDIR", "APACHE_RUN_USER", "APACHE_RUN_GROUP"};
  return options;
}

fs::path write_server_config(const fs::path& server_root, const fs::path& site) {
  // DefaultRuntimeDir and PidFile point into this directory, so it has to exist before apache2
  // starts.
  fs::create_directories(server_root / "run");
  const fs::path path = server_root / "apache2.conf";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is handed to apache2.
  std::ofstream(path) << apache_server_config(server_root, site);
  return path;
}

}  // namespace

bool have_apache2() { return have_program(apache_binary); }

std::string apache_server_config(const fs::path& server_root, const fs::path& site) {
  const std::string root = server_root.string();
  std::string conf = "ServerRoot \"" + root + "\"\nDefaultRuntimeDir \"" + root + "/run\"\nPidFile \"" + root +
                     "/run/apache.pid\"\nErrorLog \"" + root + "/apache-error.log\"\nServerName localhost\n";
  // Only a server started as root can switch its workers to another user; otherwise they keep the
  // user running the tests.
  if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
  // The entry "dir" becomes "LoadModule dir_module /usr/lib/apache2/modules/mod_dir.so", so an
  // entry is the module's name without prefix or suffix.
  for (const char* module : apache_modules)
    conf += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module + ".so\n";
  conf += "TypesConfig /etc/mime.types\n";
  // Comes after the LoadModule lines because apache2 reads its configuration in order and rejects
  // directives of modules it has not loaded yet.
  conf += "Include \"" + site.string() + "\"\n";
  return conf;
}

RunResult apache_syntax_check(const fs::path& server_root, const fs::path& site) {
  // Writes the same apache2.conf that an ApachePeer on this server_root would use, replacing its
  // content with one that includes this site.
  return run({apache_binary, "-t", "-f", write_server_config(server_root, site).string()}, apache_options());
}

ApachePeer::ApachePeer(const fs::path& server_root, const fs::path& site, int port)
    : server_root_(server_root), port_(port) {
  const fs::path conf = write_server_config(server_root, site);
  // With -X apache2 does not detach, so the process that Child holds is the server itself and not
  // a launcher that exits at once.
  child_ = std::make_unique<Child>(std::vector<std::string>{apache_binary, "-X", "-f", conf.string()}, apache_options());
  ready_ = wait_for_tcp_port(port_, 20s);
}

ApachePeer::~ApachePeer() = default;

std::string ApachePeer::error_log() const {
  std::error_code ec;
  const fs::path log = server_root_ / "apache-error.log";
  // Before apache2 has created the log the result is an empty string; the error_code overload
  // keeps a failed lookup from throwing.
  return fs::exists(log, ec) ? read_file(log) : std::string();
}

KestroServer::KestroServer(const fs::path& config, int port) : port_(port) {
  RunOptions options;
  options.env["KESTRO_LOG"] = "kestrohttpd=warn";
  child_ = std::make_unique<Child>(std::vector<std::string>{kestro_binary(), "--config", config.string()}, options);
  ready_ = wait_for_tcp_port(port_, 60s);
}

KestroServer::~KestroServer() = default;

std::string KestroServer::output() {
  return child_->out() + child_->err();
}

void make_world_readable(const fs::path& dir) {
  std::error_code ec;
  // The walk below visits only what lies under dir, so dir gets its bits here. perm_options::add
  // keeps the bits already set.
  fs::permissions(dir, fs::perms::others_read | fs::perms::others_exec | fs::perms::group_read |
                           fs::perms::group_exec, fs::perm_options::add, ec);
  // With ec, a directory that cannot be opened or a failed increment gives the end iterator, which
  // ends the walk without an exception.
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // fs::permissions follows links, so without this skip a link would change its target, which
    // may lie outside dir.
    if (it->is_symlink()) continue;
    auto perms = fs::perms::others_read | fs::perms::group_read;
    if (it->is_directory()) perms |= fs::perms::others_exec | fs::perms::group_exec;
    fs::permissions(it->path(), perms, fs::perm_options::add, ec);
  }
}

CurlAnswer curl_get(int port, const std::string& host, const std::string& target,
                    const std::vector<std::string>& headers, const std::string& method) {
  TempDir scratch;
  const fs::path head = scratch.path() / "head";
  // The head goes to a file and the body to standard output, so neither has to be cut out of the
  // other. --path-as-is keeps "/../" in the target, which curl would otherwise resolve before
  // sending. The Host line selects the virtual host while the connection goes to 127.0.0.1.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--path-as-is", "--http1.1", "-D",
                                   head.string(), "-o", "-", "-H", "Host: " + host};
  if (method == "HEAD") {
    // With "-X HEAD" curl would wait for the body that Content-Length announces; -I tells it that
    // none follows.
    argv.push_back("-I");
  } else if (method != "GET") {
    argv.push_back("-X");
    argv.push_back(method);
  }
  for (const std::string& header : headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
  RunResult result = run(argv);
  CurlAnswer answer;
  answer.body = result.out;
  std::error_code ec;
  // No head file means there is no response to parse: status stays 0.
  if (!fs::exists(head, ec)) return answer;
  const std::string text = read_file(head);
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // A last line without a newline is still read; at then passes text.size() and ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = trim(std::string_view(text).substr(at, end - at));
    at = end + 1;
    if (first) {
      const std::size_t blank = line.find(' ');
      // In "HTTP/1.1 301 Moved" the first blank is at 8, so atoi starts at 9, reads 301 and stops
      // at the next blank.
      if (blank != std::string::npos) answer.status = std::atoi(line.c_str() + blank + 1);
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trim(std::string_view(line).substr(colon + 1));
    // A repeated location or content-type keeps the last value, whereas vary collects them all.
    if (name == "location") answer.location = value;
    if (name == "content-type") answer.content_type = value;
    if (name == "vary") answer.vary += (answer.vary.empty() ? "" : ", ") + value;
  }
  return answer;
}

std::string location_on_host_as_path(const std::string& location, const std::string& host) {
  const std::string own = "http://" + host;
  if (location.rfind(own, 0) != 0) return location;
  std::size_t at = own.size();
  if (at < location.size() && location[at] == ':') {
    ++at;
    while (at < location.size() && std::isdigit(static_cast<unsigned char>(location[at]))) ++at;
  }
  return at < location.size() && location[at] == '/' ? location.substr(at) : location;
}

std::string media_type(const std::string& content_type) {
  // Without a ';' find returns npos and substr keeps the whole value. "Text/HTML; charset=utf-8"
  // gives "text/html".
  return lower(trim(std::string_view(content_type).substr(0, content_type.find(';'))));
}

}  // namespace kestro::testing
