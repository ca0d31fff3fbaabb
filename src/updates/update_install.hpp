// What the in-place installation, the scheduled installation, the scheduled update job and the
// service actions share: the installed engine, the private update state directory beside it,
// update nonces, paths as command-line text, and the extraction of a downloaded update package
// into a candidate engine; and the in-place installation of a verified release
// (update_install.cpp).
//
// Every call but the installation blocks on file-system work; run them off the event loops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"
#include "updates/update_check.hpp"

namespace kestro::updates {

// ---------------------------------------------------------------------------------------------
// Update state

// The canonical path of the running program's own file. It must be a regular file, not reached
// through a link of its own: "installed engine must be a regular executable". Failures to read
// or resolve it are the operating system's errors.
Result<std::string> installed_engine_path();

// The update state directory of the engine at `engine_path`: "." + the engine's file name +
// "-updates", beside it. When nothing is found there (links followed), it is created, one level
// only and mode 0700, and made private (secure_private_path); an entry that appears meanwhile
// fails with the operating system's error. New or found, it must then pass
// check_update_state_not_symlink; a directory that was there is never changed. Failures:
// "installed executable parent missing", "Unicode executable name required", the trust layer's.
Result<std::string> private_update_state_dir(const std::string& engine_path);

// Refuses a state path that is a symbolic link itself ("update state cannot be a symlink") or
// is not private (attest_private_path and its messages); the operating system's error when its
// facts cannot be read.
Status check_update_state_not_symlink(const std::string& path);

// `path` as the text of a command-line argument: it must be UTF-8 ("Unicode updater helper path
// required"); it is returned unchanged.
Result<std::string> path_to_argument_text(const std::string& path);

// 16 random bytes from the kernel as 32 lower-case hexadecimal digits, for stage directories,
// backup names and job ids: "update nonce unavailable" when the kernel gives none.
Result<std::string> update_nonce();

// ---------------------------------------------------------------------------------------------
// Package extraction

// The engine's entry at the top level of an update package.
inline constexpr std::string_view kEngineEntryName = "kestrohttpd";

// The path rule of an update archive entry, given its name with trailing "/" removed: 1 to 512
// bytes; no NUL, line feed, carriage return, ":" or "\"; not beginning with "/"; no empty, "."
// or ".." piece between the "/", and no piece ending in a blank or a full stop. Anything else
// fails with "unsafe update archive path".
Status check_update_archive_path(std::string_view name);

// Reads the update package `package` (a ZIP archive when `package_file_name` ends in ".zip",
// else a gzip-compressed tar archive when it ends in ".tar.gz", else "unsupported update package
// format") and writes its engine entry, "kestrohttpd" at the top level, to the new file
// `destination` (mode 0700, flushed and made private). Every entry is checked in order, from
// the declared sizes before any data is read: its path, duplicates (ASCII letter case ignored),
// at most 4096 entries and 268,435,456 declared bytes, only regular files and directories; only
// the engine's data is read, at most 67,108,865 bytes, and must match its declared size of 1 to
// 67,108,864 bytes. The package is read with pread from its start, whatever the descriptor's
// position. On failure a destination already created stays as it is; its directory's owner
// removes it.
Status extract_update_package(const FileHandle& package, std::string_view package_file_name,
                              const std::string& destination);
// The same for the package at `package_path`, opened without following a final link (the
// operating system's error, or "not a regular file").
Status extract_update_package(const std::string& package_path, std::string_view package_file_name,
                              const std::string& destination);

}  // namespace kestro::updates

namespace kestro {

// Installs release `version` from `artifact` over the running executable and returns the
// ApplyResult document.
boost::asio::awaitable<Result<Json>> apply_update_in_place(std::string version, UpdateArtifact artifact);

}  // namespace kestro
