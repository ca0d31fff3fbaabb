// The mode dispatcher and the server-mode front.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "updates/updates.hpp"

namespace kestro {

// Parses the process arguments `args` again and runs the first mode whose condition holds. `args`
// must outlive the returned task.
boost::asio::awaitable<Status> async_main(std::span<const std::string> args);

// The mode list after the parse, in order; the first mode whose condition holds runs and its result
// is returned. Logging is set up between the administration modes and the PHP doctor.
boost::asio::awaitable<Status> dispatch(const Cli& cli);

// The update check's action: --schedule-install, else --auto-install, else the report alone.
UpdateAction update_action_from(const Cli& cli);

// Everything that needs --config: the admin commands, the check modes and serving.
boost::asio::awaitable<Status> run_server_modes(const Cli& cli);

// --check-htaccess: reads at most 65,537 bytes of `path` (used as given), parses them as an access
// file without AllowOverride limits and prints the one-line "zorv-access-check/1" report.
Status run_access_file_check(const std::filesystem::path& path);

// The report of a parsed access file: nine members in ascending key order.
Json access_check_report(const AccessFile& file);

// The server-mode front's checks on a loaded configuration.
Status check_http3_listener(const Config& config);
Status check_cache_bounds(const CacheSettings& cache);

// `path` joined to the current directory when relative and normalised lexically (no link is
// resolved and nothing needs to exist).
Result<std::filesystem::path> make_absolute(const std::filesystem::path& path);

}  // namespace kestro
