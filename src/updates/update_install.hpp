// What the in-place installation, the scheduled installation, the scheduled update job and the
// service actions share: the installed engine, the private update state directory beside it,
// update nonces, paths as command-line text, and the extraction of a downloaded update package
// into a candidate engine; and the in-place installation of a verified release
// (update_install.cpp).
//
// Every call but the installation blocks on file-system work; run them off the event loops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// ---------------------------------------------------------------------------------------------
// In-place installation

// The apply script, apply.sh: a fixed POSIX sh text that the installation writes into its stage
// and runs detached as `/bin/sh apply.sh WAIT SYSTEMCTL LOCK TARGET CANDIDATE BACKUP PACKAGE RESULT
// OLD_SHA256 NEW_SHA256 TARGET_JSON BACKUP_JSON [UNIT...]` with the read end of a pipe as
// descriptor 3 whose write end only the installing process holds. It waits up to WAIT seconds for
// that pipe to end (else "Updater parent did not exit"), locks LOCK (flock -n), checks both
// digests ("Installed executable changed", "Candidate changed"), stops the units that still run,
// gives the candidate the target's owner, group and mode, links the target to BACKUP, renames the
// candidate over the target, checks the digest ("Installed hash mismatch") and starts the units
// (180 s each). RESULT is written (temporary name, then rename) in every case past the argument
// count: {"applied":true,"backup","binary_sha256","executable","services_restarted"} or
// {"applied":false,"error","rolled_back"}, whose error is one of the script's fixed texts and whose
// rolled_back says whether the target was put back (by a link renamed over it). The package is
// deleted from the stage in every case, the candidate unless it was installed.
std::string_view apply_script_text() noexcept;

// Runs the candidate engine, opened as `candidate` (`name` is its argv[0]), with the single
// argument "--version", in "/" with the self-update's fixed environment, within `limit`, keeping
// 64 KiB of its output: it must exit 0 and print "kestrohttp " + `version` (white space trimmed).
// Errors: "update command failed to start" (cause: the OS error), "update command timed out",
// "signed candidate's executable version does not match its catalog", "stream did not contain
// valid UTF-8".
Status check_candidate_version(const FileHandle& candidate, const std::string& name, std::string_view version,
                               std::chrono::milliseconds limit);

// The system manager's running kestrohttp-*.service and zorv-web-*.service units whose first
// ExecStart program is `target`, by name; none when systemd is not the service manager. Names that
// hold anything but ASCII letters, digits and ":_.@-" are left out. systemctl's errors.
Result<std::vector<std::string>> units_running_engine(const std::string& target);

}  // namespace kestro::updates

namespace kestro {

// Installs release `version` from `artifact` over the running executable: under the exclusive
// lock of "apply.lock" in the update state directory ("another in-place update holds the
// installation lock"), the package is downloaded into a new private stage "stage-" + nonce, its
// engine extracted through the verified descriptor to "candidate", attested for the artifact's os
// and architecture, run with "--version" (210 s) and hashed; "apply.json" (the record) and
// "apply.sh" are written, and the script is started detached to swap the executables once this
// process has exited (it waits at most 30 s). Returns the ApplyResult document (sorted keys,
// "applied" false, "applying_after_command_exit" true). Any failure removes the stage and leaves
// the target as it was. The stage directory and the target must share a file system. While
// standard error is a terminal, a progress line is drawn there during the download.
boost::asio::awaitable<Result<Json>> apply_update_in_place(std::string version, UpdateArtifact artifact);

}  // namespace kestro
