// What the in-place installation, the scheduled installation and the service actions share of the
// installed engine, and the in-place installation of a verified release (update_install.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "common/error.hpp"
#include "common/json.hpp"
#include "updates/update_check.hpp"

namespace kestro::updates {

// The canonical path of the running program's own file. It must be a regular file, not reached
// through a link of its own: "installed engine must be a regular executable". Failures to read
// or resolve it are the operating system's errors.
Result<std::string> installed_engine_path();

}  // namespace kestro::updates

namespace kestro {

// Installs release `version` from `artifact` over the running executable and returns the
// ApplyResult document.
boost::asio::awaitable<Result<Json>> apply_update_in_place(std::string version, UpdateArtifact artifact);

}  // namespace kestro
