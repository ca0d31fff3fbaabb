// Headless Chromium as an HTTP/3 client: loads one page over QUIC from a test server and returns
// the DOM after the page's scripts ran.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::testing {

// The base64 SHA-256 hash of a certificate's public key (SubjectPublicKeyInfo), the form
// Chromium's --ignore-certificate-errors-spki-list takes.
std::string spki_hash(const std::filesystem::path& certificate);

// Loads https://localhost:`port``path` in a fresh headless Chromium that must use QUIC for that
// origin and trusts the certificate with `spki` (localhost resolves to 127.0.0.1), lets scripts
// run for up to `budget_ms` of virtual time, and returns the dumped DOM; nullopt when Chromium
// failed.
std::optional<std::string> chromium_dump_dom(int port, const std::string& path, const std::string& spki,
                                             int budget_ms = 20000);

}  // namespace kestro::testing
