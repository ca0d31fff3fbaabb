/*
 * Drives the openssl and chromium commands to load a page over QUIC. The hash from spki_hash is
 * passed on to chromium_dump_dom, where it makes the browser accept the test server's certificate.
 */
#include "support/chromium.hpp"

#include "support/support.hpp"

namespace kestro::testing {

std::string spki_hash(const std::filesystem::path& certificate) {
  // The path arrives as $0 and not inside the script text, so the shell does not interpret its
  // characters. The key is turned from PEM into DER before hashing, since the hash covers the
  // binary form.
  const RunResult r = run({"sh", "-c",
                           "openssl x509 -pubkey -noout -in \"$0\" | openssl pkey -pubin -outform der | "
                           "openssl dgst -sha256 -binary | base64",
                           certificate.string()});
  std::string hash = r.out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

std::optional<std::string> chromium_dump_dom(int port, const std::string& path, const std::string& spki,
                                             int budget_ms) {
  // A new profile for each call keeps cached pages and connection state of earlier loads out.
  TempDir profile;
  const std::string origin = "localhost:" + std::to_string(port);
  RunOptions options;
  // The budget counts virtual time, so real time gets a minute more: 20000 gives a limit of 80
  // seconds.
  options.timeout = std::chrono::milliseconds(budget_ms + 60000);
  const RunResult r = run({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                           "--disable-background-networking", "--disable-component-update", "--disable-sync",
                           "--user-data-dir=" + profile.path().string(), "--enable-quic",
                           "--origin-to-force-quic-on=" + origin, "--ignore-certificate-errors-spki-list=" + spki,
                           "--host-resolver-rules=MAP localhost 127.0.0.1",
                           "--virtual-time-budget=" + std::to_string(budget_ms), "--dump-dom",
                           "https://" + origin + path},
                          options);
  if (r.exit_code != 0 || r.timed_out) return std::nullopt;
  return r.out;
}

}  // namespace kestro::testing
