// The three mirror origins of the test build (KESTRO_TEST_ORIGINS): one python3 process
// (tests/support/mirror_origin.py) serving HTTPS on 127.0.0.11, .12 and .13, to which the download
// client pins the test hosts. It serves given files per path (the probe object on all three from
// the start), applies faults per origin and path, and logs every request.
//
// Each instance listens on a port of its own and names it in the environment variable
// KESTRO_TEST_ORIGIN_PORT, which the test build's download client reads whenever it is made, in
// this process and in the programs it starts from then on: tests with origins run side by side.
// Skip a test with KESTRO_REQUIRE_TEST_ORIGINS() in builds without the test origins.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/release.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

#define KESTRO_REQUIRE_TEST_ORIGINS()                                                     \
  do {                                                                                   \
    if (!::kestro::release::kTestOrigins) GTEST_SKIP() << "built without KESTRO_TEST_ORIGINS"; \
  } while (false)

namespace kestro::testing {

// What the test build made at configure time (build tree, test-origins/).
struct TestOriginFiles {
  std::filesystem::path ca;                  // the test CA certificate (the client's only root)
  std::filesystem::path ca_key;
  std::filesystem::path chain;               // the origins' certificate for the three test hosts, then the CA
  std::filesystem::path key;
  std::filesystem::path probe;               // the 65,536-byte probe object
  std::filesystem::path catalog_key;         // the Ed25519 test key pair's private key (PEM), for signing catalogs
  std::filesystem::path catalog_public_hex;  // its public key: 64 hexadecimal digits and a newline
};
const TestOriginFiles& test_origin_files();

// A change to the answer of the requests it matches (see mirror_origin.py for each member).
struct OriginFault {
  std::optional<int> origin = std::nullopt;  // 0, 1 or 2; every origin when empty
  std::string path = {};                     // every path when empty
  int status = 0;
  std::string location = {};
  int delay_ms = 0;
  std::string framing = {};                                // "length" (default), "chunked" or "close"
  std::optional<long long> content_length = std::nullopt;  // announced, with the body held back
  long long truncate = 0;                                  // bytes left out at the end
  long long append = 0;                                    // bytes added at the end
  std::optional<long long> flip = std::nullopt;            // offset of a changed byte
  bool empty = false;
  std::filesystem::path swap = {};  // replaced (moved to ".moved", new file) before answering
};

// One request that reached an origin.
struct OriginRequest {
  int origin = -1;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names

  // The value of the header `name` (lower case), "" when absent.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

class MirrorOrigins {
 public:
  // Starts the origins with the build's certificate, or with `certificate` (chain and key) instead,
  // and points the download client at them (until the destructor). Throws std::runtime_error when they do not come up.
  explicit MirrorOrigins(const CertFiles* certificate = nullptr);
  ~MirrorOrigins();
  MirrorOrigins(const MirrorOrigins&) = delete;
  MirrorOrigins& operator=(const MirrorOrigins&) = delete;

  // "https://" + the host of origin `index`.
  static std::string origin(int index);
  // origin(index) + path.
  static std::string url(int index, std::string_view path);

  // Serves `file` (or `content`, kept in a temporary file) at `path` on all three origins.
  void serve_file(const std::string& path, const std::filesystem::path& file);
  void serve(const std::string& path, std::string_view content);
  // Faults apply in the order added; the first that matches a request decides its answer.
  void add_fault(const OriginFault& fault);
  void clear_faults();
  // Delays the probe answers so that the probe race orders the origins as `order` (best first).
  void fix_probe_order(const std::vector<int>& order);

  // The requests so far, in arrival order; only those for `path` when it is given.
  std::vector<OriginRequest> requests(std::string_view path = {}) const;
  // The "withheld" events: whether the client closed before a held-back body (by arrival). An
  // origin logs one once it has seen the client go, which may be a moment after the client has
  // moved on: this waits up to 10 s for `at_least` of them.
  std::vector<bool> withheld_closed(std::size_t at_least = 0) const;
  // The number of failed TLS handshakes so far, waiting up to 10 s for `at_least` (logged once
  // the origin has seen the handshake fail).
  int tls_errors(int at_least = 0) const;

  const TempDir& dir() const { return dir_; }
  // The port the three origins listen on.
  int port() const { return port_; }

 private:
  void write_config();
  std::vector<std::string> log_lines() const;

  TempDir dir_;
  std::map<std::string, std::filesystem::path> files_;
  std::vector<OriginFault> faults_;
  std::vector<OriginFault> probe_delays_;
  int served_ = 0;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

}  // namespace kestro::testing
