// The rewrite engine's own cost per request (no file system: the host answers file tests and
// directory chains from memory), and its heap allocations per request. The main case is the
// front-controller set: two conditions with -f and -d and one rule, for a file that exists (one
// pass, no rewrite) and for a path that does not (rewritten to index.php, settled on pass two).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "allocation_count.hpp"
#include "apache/apache.hpp"

namespace {

using namespace kestro;

// A site with one root access file; "index.php" and "style.css" exist.
struct Site : RewriteHost {
  std::shared_ptr<const AccessFile> root;

  std::optional<FileFacts> stat(std::string_view relative) override {
    if (relative != "index.php" && relative != "style.css") return std::nullopt;
    FileFacts f;
    f.kind = FileKind::regular;
    f.size = 100;
    return f;
  }
  Result<DirectoryChain> load_chain(std::string_view) override {
    DirectoryChain chain;
    if (root) chain.push_back(ChainEntry{{}, root});
    return chain;
  }
  Status check_path(std::string_view) override { return ok(); }
};

struct Measure {
  double ns_per_request;
  double allocations_per_request;
};

Measure measure(Site& site, std::string_view path, std::chrono::milliseconds duration) {
  RewriteSite rewrite_site;
  rewrite_site.document_root = "/srv/www/site";
  const auto once = [&] {
    RewriteInput input;
    input.path = path;
    input.query = "page=2";
    input.host = "example.test";
    input.method = "GET";
    auto out = apply_rewrite_rules(rewrite_site, std::move(input), site);
    if (!out) std::abort();
  };
  for (int i = 0; i < 1000; ++i) once();
  const std::uint64_t before = bench::allocation_count();
  constexpr int counted = 10000;
  for (int i = 0; i < counted; ++i) once();
  const double allocs = static_cast<double>(bench::allocation_count() - before) / counted;
  std::uint64_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + duration;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i) once();
    n += 256;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return {ns / static_cast<double>(n), allocs};
}

}  // namespace

int main(int argc, char** argv) {
  const auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 2000);
  auto parsed = parse_access_file(
      "RewriteEngine On\n"
      "RewriteCond %{REQUEST_FILENAME} !-f\n"
      "RewriteCond %{REQUEST_FILENAME} !-d\n"
      "RewriteRule ^ index.php [L]\n",
      nullptr);
  if (!parsed) return 1;
  Site front;
  front.root = std::make_shared<const AccessFile>(std::move(*parsed));
  Site bare;
  std::printf("%-44s %12s %14s\n", "case", "ns/request", "allocs/request");
  struct Case {
    const char* name;
    Site* site;
    const char* path;
  };
  const Case cases[] = {
      {"no access file", &bare, "/blog/2024/post"},
      {"front controller, existing file", &front, "/style.css"},
      {"front controller, rewritten to index.php", &front, "/blog/2024/post"},
  };
  for (const Case& c : cases) {
    const Measure m = measure(*c.site, c.path, duration);
    std::printf("%-44s %12.0f %14.1f\n", c.name, m.ns_per_request, m.allocations_per_request);
  }
  return 0;
}
