// Constants of the release, fixed when the program is configured (cmake/ReleaseSettings.cmake):
// the catalog trust key, the three mirror hosts, the probe digest and the root authorities of the
// download client. A test build (KESTRO_TEST_ORIGINS) holds test values and pins the mirror hosts
// to loopback addresses; nothing here can be changed at run time but the port of those test pins.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::release {

// True in a build with the loopback test origins, test CA and test key.
extern const bool kTestOrigins;

// The Ed25519 public key that verifies the update, PHP runtime and KestroCache catalogs: 64
// hexadecimal digits followed by a newline. Empty when the build was configured without a key (or
// with one that is not plain hexadecimal text), so that every verification fails closed.
extern const std::string_view kCatalogTrustKeyText;

// The host names of the primary origin and the two regional origins, in that order.
extern const std::array<std::string_view, 3> kMirrorHosts;

// The SHA-256 of the probe object the origins serve, 64 lower-case hexadecimal digits (empty when
// the build has none: every probe then fails and the origins are tried in table order).
extern const std::string_view kMirrorProbeSha256;

// Test builds only: curl CONNECT_TO entries ("host:443:address:port") that pin each mirror host to
// its loopback test origin, on the port that the environment variable KESTRO_TEST_ORIGIN_PORT
// names at the call (the build's test port without it). Empty in a release build.
std::vector<std::string> mirror_connect_to();

// The root certification authorities the download client trusts, as one PEM bundle.
extern const std::string_view kRootCertificates;

}  // namespace kestro::release
