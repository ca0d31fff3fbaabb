// The rewrite engine over fixed rule sets with fuzzed requests: the first byte picks the rule set,
// the lines that follow are the path, the query, two header values and the Host. Whatever the
// request, the engine ends within its passes and everything it hands back stays inside its bounds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "apache/apache.hpp"
#include "fuzz_support.hpp"
#include "request/request.hpp"

using kestro::fuzz::require;

namespace {

using namespace kestro;

// Rule sets by directory ("" is the root); "@" holds server-level rules.
using RuleSet = std::map<std::string, std::string>;

// The second set appends an "x" to whatever path it is given, so "/a" becomes "/ax", then "/axx",
// and never settles. In the fifth, the server rule sends /s/ to /d/ while the root rule sends d/
// back to /s/. Such sets drive the engine towards its pass limit.
const RuleSet rule_sets[] = {
    {{"",
      "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-f\nRewriteCond %{REQUEST_FILENAME} !-d\n"
      "RewriteRule ^ index.php [L]\n"}},
    {{"", "RewriteEngine On\nRewriteRule ^(.*)$ /$1x [L]\n"}},
    {{"",
      "RewriteEngine On\nRewriteCond %{HTTP:X-A} ^(\\w+)-(\\d+) [NC,OR]\nRewriteCond %{QUERY_STRING} (.+)\n"
      "RewriteRule ^(.*)/(.*)$ /%1/$2?q=%2&h=%{HTTP_HOST} [QSA,L]\n"
      "RewriteCond %{HTTP_USER_AGENT} >m\nRewriteRule ^a(.*) https://%{HTTP_HOST}/$1 [R=301]\n"
      "RewriteRule ^r(.*)$ $1 [R,NE]\n"}},
    {{"",
      "RewriteEngine On\nRewriteRule ^(.*)$ - [E=P:$1,E=H:%{HTTP:X-A},E=U:%{HTTP_USER_AGENT}]\n"
      "RewriteRule ^e - [E=!P,S=1]\nRewriteRule ^ - [E=Q:%{QUERY_STRING}]\n"
      "RewriteRule ^x(.*) $1 [END]\nRewriteRule ^g - [G]\nRewriteRule ^f - [F]\n"}},
    {{"@", "RewriteEngine On\nRewriteRule ^/s/(.*)$ /d/$1 [PT]\nRewriteRule ^/(.*)/$ /$1 [PT]\n"},
     {"", "RewriteEngine On\nRewriteRule ^d/(.*)$ /s/$1 [L]\n"},
     {"d/", "RewriteEngine On\nRewriteOptions Inherit\nRewriteBase /b/\nRewriteRule ^(.+)$ $1/ [L]\n"}},
    {{"",
      "Redirect 301 /old /new\nRedirectMatch 308 ^/m/(.*)$ /n/$1?x=%{HTTP_HOST}\nRedirect gone /g\n"
      "<FilesMatch \"\\.bak$\">\nRequire all denied\n</FilesMatch>\nHeader set X-R 1\n"},
     {"p/", "Require all denied\n"}},
};

struct Site : RewriteHost, RewriteHeaders {
  std::map<std::string, std::shared_ptr<const AccessFile>> files;
  std::shared_ptr<const AccessFile> server;
  std::string_view x_a, user_agent;
  // Counts the calls of load_chain, failed ones included, as the measure of how many passes the
  // engine made.
  unsigned chains = 0;

  // The answer depends on the length alone, so one path gets the same facts in every pass and no
  // disk is touched. A 9-character name such as "index.php" leaves remainder 1 and is a regular
  // file of default size; remainder 3 also sets a nonzero size.
  std::optional<FileFacts> stat(std::string_view relative) override {
    // A few paths exist: by the length of the name.
    FileFacts facts;
    switch (relative.size() % 4) {
      case 0: return std::nullopt;
      case 1: facts.kind = FileKind::regular; break;
      case 2: facts.kind = FileKind::directory; break;
      default: facts.kind = FileKind::regular; facts.size = relative.size(); break;
    }
    return facts;
  }

  // Collects the access files from the root downwards. For "/d/a/x" it looks up "", "d/" and
  // "d/a/"; the last segment is never looked up as a directory. The path must not be empty, or
  // substr throws.
  Result<DirectoryChain> load_chain(std::string_view path) override {
    ++chains;
    DirectoryChain chain;
    std::string dir;
    std::string_view rest = path.substr(1);
    for (unsigned depth = 0;; ++depth) {
      if (depth > 32) return Error("path too deep");
      if (auto it = files.find(dir); it != files.end()) chain.push_back(ChainEntry{dir, it->second});
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      // The slash is kept at the end because the keys of files are written that way ("d/", "p/").
      // An empty segment leaves dir as it was but still counts towards the depth.
      if (slash > 0) dir.append(rest.substr(0, slash)).push_back('/');
      rest.remove_prefix(slash + 1);
    }
    return chain;
  }

  Status check_path(std::string_view path) override { return check_request_path(path); }

  // Each header has a single value, so any index above 0 ends the list. A line absent from the
  // input gives a present but empty header.
  std::optional<std::string_view> header_value(std::string_view name, std::size_t index) const override {
    if (index > 0) return std::nullopt;
    if (name == "X-A") return x_a;
    if (name == "User-Agent") return user_agent;
    return std::nullopt;
  }
};

// The rule texts are fixed, so one that the parser refuses is a failure of the harness run, not an
// input to skip.
std::shared_ptr<const AccessFile> parse(const std::string& text) {
  auto parsed = parse_access_file(text, nullptr);
  require(parsed.has_value());
  return std::make_shared<const AccessFile>(std::move(*parsed));
}

bool is_header_value(std::string_view value) {
  // Reading the bytes as unsigned lets those from 0x80 up pass; as signed values they would fall
  // below 0x20.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Parsed once, on the first non-empty input, then shared read-only by later runs. A set without
  // "@" keeps a null server file.
  static const auto sites = [] {
    std::vector<std::pair<std::map<std::string, std::shared_ptr<const AccessFile>>, std::shared_ptr<const AccessFile>>> out;
    for (const RuleSet& set : rule_sets) {
      auto& [files, server] = out.emplace_back();
      for (const auto& [dir, text] : set) {
        if (dir == "@")
          server = parse(text);
        else
          files[dir] = parse(text);
      }
    }
    return out;
  }();
  // With six sets, byte 10 picks index 4, the one with server-level rules.
  const auto& chosen = sites[data[0] % sites.size()];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto lines = kestro::fuzz::lines(input, 5);
  const auto line = [&](std::size_t i) { return i < lines.size() ? lines[i] : std::string_view(); };
  const std::string_view path = line(0);
  // The engine takes decoded, checked paths only.
  if (!check_request_path(path).has_value()) return 0;

  // A fresh Site for each run starts chains at zero; its header views point into the input, which
  // outlives the call.
  Site site;
  site.files = chosen.first;
  site.server = chosen.second;
  site.x_a = line(2);
  site.user_agent = line(3);
  RewriteRequestFacts facts;
  facts.headers = &site;
  facts.target = path;
  facts.protocol = "HTTP/1.1";
  RewriteSite rewrite_site;
  rewrite_site.server_rewrites = site.server;
  rewrite_site.document_root = "/srv/site";
  RewriteInput request;
  request.path = path;
  request.query = line(1);
  request.host = line(4);
  request.method = "GET";
  request.request = &facts;

  auto out = apply_rewrite_rules(rewrite_site, std::move(request), site);
  // Eight passes at most, and one more walk of the final chain after END.
  require(site.chains <= max_rewrite_passes + 1);
  if (!out) return 0;
  require(!out->path.empty() && out->path.front() == '/');
  // Compared with the input's own line, since request has been moved from. An unchanged path
  // already passed this check above.
  if (out->path != path) require(check_request_path(out->path).has_value());
  require(out->environment.size() <= 32);
  for (const auto& [name, value] : out->environment) require(value.size() <= 1024 && is_header_value(value));
  // The flags add up as 0 or 1: a request is refused in one way, redirected, or neither, never two
  // at once.
  require(out->forbidden + out->gone + out->not_found + out->redirect_location.has_value() <= 1);
  if (out->redirect_location) {
    // Captures and the Host can end up in the location, so a control character here could break
    // the response header.
    require(is_header_value(*out->redirect_location));
    require(out->redirect_status >= 301 && out->redirect_status <= 308);
  }
  require(out->directory_index != nullptr);
  return 0;
}
