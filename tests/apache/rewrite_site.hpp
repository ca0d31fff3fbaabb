// An in-memory site for the rewrite engine's tests: access files by directory, a file tree for the
// file tests, request headers, and counters of the host calls. Rewritten paths go through the
// request pipeline's own path check.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apache/apache.hpp"
#include "apache/text.hpp"
#include "request/request.hpp"

namespace kestro::testing {

class RewriteSiteFixture : public RewriteHost, public RewriteHeaders {
 public:
  RewriteSiteFixture() {
    site.document_root = "/srv/site";
    facts.headers = this;
    facts.target = "/";
    facts.protocol = "HTTP/1.1";
    facts.client_address = "192.0.2.7";
    facts.remote_port = 50123;
    facts.server_port = 8080;
  }

  // The access file of directory `dir` ("" for the root, "blog/" below it).
  void access(const std::string& dir, const std::string& text) { files[dir] = parse(text); }
  // The server-level rule set.
  void server(const std::string& text) { server_file = parse(text); site.server_rewrites = server_file; }
  // A regular file or a directory below the root (no leading '/').
  void file(const std::string& relative, std::uint64_t size = 1) { tree[relative] = facts_of(FileKind::regular, size); }
  void directory(const std::string& relative) { tree[relative] = facts_of(FileKind::directory, 0); }
  void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }

  Result<RewriteOutcome> run(std::string_view path, std::string_view query = "", bool https = false) {
    RewriteInput input;
    input.path = path;
    input.query = query;
    input.host = "example.test";
    input.method = "GET";
    input.https = https;
    input.request = &facts;
    return apply_rewrite_rules(site, std::move(input), *this);
  }

  // The outcome's path and query as "/path?query" (no '?' when the query is empty), or the
  // redirect as "302 <location>", or the flag, or the error message.
  std::string summary(std::string_view path, std::string_view query = "", bool https = false) {
    auto out = run(path, query, https);
    if (!out) return out.error().message();
    if (out->forbidden) return "forbidden";
    if (out->gone) return "gone";
    if (out->not_found) return "not found";
    if (out->redirect_location) return std::to_string(out->redirect_status) + " " + *out->redirect_location;
    return out->path + (out->query.empty() ? "" : "?" + out->query);
  }

  std::optional<FileFacts> stat(std::string_view relative) override {
    ++stat_calls;
    auto it = tree.find(std::string(relative));
    if (it == tree.end()) return std::nullopt;
    return it->second;
  }

  Result<DirectoryChain> load_chain(std::string_view path) override {
    ++chain_calls;
    chain_paths.emplace_back(path);
    DirectoryChain chain;
    std::string dir;
    std::string_view rest = path.substr(1);
    while (true) {
      if (auto it = files.find(dir); it != files.end()) chain.push_back(ChainEntry{dir, it->second});
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) break;
      if (slash > 0) dir.append(rest.substr(0, slash)).push_back('/');
      rest.remove_prefix(slash + 1);
    }
    return chain;
  }

  Status check_path(std::string_view path) override { return check_request_path(path); }

  std::optional<std::string_view> header_value(std::string_view name, std::size_t index) const override {
    for (const auto& [n, v] : headers) {
      if (!apache_text::iequals(n, name)) continue;
      if (index-- == 0) return std::string_view(v);
    }
    return std::nullopt;
  }

  static std::shared_ptr<const AccessFile> parse(const std::string& text) {
    auto parsed = parse_access_file(text, nullptr);
    EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : error_chain_text(parsed.error()));
    if (!parsed) return std::make_shared<const AccessFile>();
    return std::make_shared<const AccessFile>(std::move(*parsed));
  }

  RewriteSite site;
  RewriteRequestFacts facts;
  std::map<std::string, std::shared_ptr<const AccessFile>> files;
  std::shared_ptr<const AccessFile> server_file;
  std::map<std::string, FileFacts> tree;
  std::vector<std::pair<std::string, std::string>> headers;
  int stat_calls = 0;
  int chain_calls = 0;
  std::vector<std::string> chain_paths;

 private:
  static FileFacts facts_of(FileKind kind, std::uint64_t size) {
    FileFacts f;
    f.kind = kind;
    f.size = size;
    return f;
  }
};

}  // namespace kestro::testing
