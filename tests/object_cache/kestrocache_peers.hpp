// The real peers of the KestroCache manager's tests: PHP 8.2's CLI and CGI, a shim over the CLI
// that reports PHP 8.5 of the same patch, and a private home directory for the runs.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/hash.hpp"
#include "object_cache/object_cache.hpp"
#include "support/php_test_builds.hpp"
#include "support/support.hpp"

namespace kestro::testing {

// The message of a refusal, empty for success.
template <class T>
std::string refusal_of(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

inline bool kestrocache_peers_present() {
  return have_program("/usr/bin/php8.2") && have_program("/usr/bin/php-cgi8.2") && have_program("cc") &&
         !php82_version().empty();
}

// A private install root with a private home directory, and shims built beside it.
struct KestroCachePeers {
  TempDir tmp;
  std::string root;
  std::string home;
  std::string php82;  // "8.2.N"
  std::string php85;  // "8.5.N"

  KestroCachePeers() {
    ::chmod(tmp.path().c_str(), 0755);
    root = *prepare_kestrocache_root((tmp.path() / "cache").string());
    home = root + "/.stage-" + random_hex_suffix();
    EXPECT_TRUE(create_private_directory(home));
    php82 = php82_version();
    php85 = "8.5." + php82.substr(php82.rfind('.') + 1);
  }

  // A shim over the CLI that reports PHP 8.5, with one more replacement when given, built at
  // tmp/name.
  std::string shim(const std::string& name, std::optional<std::pair<std::string, std::string>> also = std::nullopt,
                   PhpShimOptions options = {}) const {
    options.replace.insert(options.replace.begin(), {php82, php85});
    if (also) options.replace.push_back(*also);
    const std::string out = (tmp.path() / name).string();
    EXPECT_TRUE(build_php_shim(out, options));
    return out;
  }
};

}  // namespace kestro::testing
