// A temporary tree for validation tests: two site roots, a stand-in PHP executable with its pin,
// and room for runtime directories outside the roots.
#pragma once

#include <filesystem>
#include <string>

#include "common/hash.hpp"
#include "config/config.hpp"
#include "support/support.hpp"

namespace kestro::testing {

struct ValidateFixture {
  TempDir tmp;
  std::string root_a, root_b, binary, pin;

  ValidateFixture() {
    root_a = tmp.mkdir("www/a").string();
    root_b = tmp.mkdir("www/b").string();
    binary = tmp.write("php/php-cgi", "#!/bin/sh\necho stand-in\n").string();
    pin = to_hex(*sha256_file(binary));
  }

  std::string path(const std::string& relative) const { return (tmp.path() / relative).string(); }

  static SiteConfig site(const std::string& root, std::vector<std::string> hosts) {
    SiteConfig s;
    s.root = root;
    s.hosts = std::move(hosts);
    return s;
  }

  PhpWorkerSettings worker(const std::string& runtime_relative = "run/a") const {
    PhpWorkerSettings w;
    w.kind = "cgi";
    w.binary = binary;
    w.binary_sha256 = pin;
    w.expected_version = "8.2.7";
    w.runtime_dir = path(runtime_relative);
    w.required_modules = {"mysqli", "fileinfo", "mbstring", "openssl"};
    return w;
  }

  // Two plain sites, valid as they stand.
  Config base() const {
    Config c;
    c.sites = {site(root_a, {"a.test"}), site(root_b, {"b.test"})};
    return c;
  }
};

}  // namespace kestro::testing
