// The host-dependent calls of the installer with the host given, for tests: the host minimum
// against a given kernel release, the trust key from a given text and the choice of a build on a
// host of a given architecture.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "php_runtime/php_runtime.hpp"

namespace kestro::detail {

// check_host_minimum on a host whose kernel release (uname -r) is `release`.
Status check_host_minimum_on(std::string_view os, std::string_view libc, std::optional<std::string_view> min_version,
                             std::string_view release);

// decode_php_catalog_trust_key on the stored text `text`.
Result<CatalogTrustKey> decode_php_catalog_trust_key_text(std::string_view text);

// select_php_artifact on a host whose native architecture is `native_arch`.
Result<Artifact> select_php_artifact_on(const Catalog& catalog, const PhpInstallRequest& request,
                                        std::string_view native_arch);

}  // namespace kestro::detail
