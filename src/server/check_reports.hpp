// The configuration check modes, `--check` and `--check-vhosts`: build the TLS configuration of
// every TLS listener (and drop it), then print one line or the "zorv-vhost-check/1" document.
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "common/json.hpp"
#include "config/config.hpp"

namespace kestro {

// Runs the check modes. With neither flag set it does nothing and returns false (the server run
// then serves). Otherwise it builds every TLS configuration (the native `tls` record, then every
// declared listener with TLS, in order); the first build error is returned unchanged and nothing
// is printed. Then it prints, on standard output, the JSON document when `check_vhosts` is set,
// else "Configuration valid; <vhost_count> virtual hosts\n", and returns true.
// `vhost_count` is the count that validate_config returned.
Result<bool> run_check_modes(const Config& config, std::uint64_t vhost_count, bool check, bool check_vhosts);

// The "zorv-vhost-check/1" document of `config`, keys in ascending byte order.
Json vhost_check_report(const Config& config);

// The `--check` line, with its final newline.
std::string check_line(std::uint64_t vhost_count);

}  // namespace kestro
