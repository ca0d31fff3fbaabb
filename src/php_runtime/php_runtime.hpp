// The PHP runtime installer (--install-php) and the calls it shares with the other subsystems:
// PHP version and series parsing, runtime-relative paths, the host minimum, the private install
// root with its private directories and files, and the quiet removal of a directory tree.
//
// Paths are path text as the operator or the caller gives them. Every decision about the file
// system is taken on descriptors opened without following links (src/platform/trust.hpp), never
// on a name that was checked and then opened again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// The install request

// What --install-php asks for, built from the command line.
struct PhpInstallRequest {
  std::string series;                  // --install-php: "8.5" when the option has no value
  std::filesystem::path install_root;  // --php-install-root
  std::optional<std::string> sapi;     // --php-install-sapi: "fpm-fcgi", "cgi-fcgi" or "litespeed"
  std::optional<std::string> arch;     // --php-runtime-arch: "x86_64" or "aarch64"
  std::optional<std::string> libc;     // --php-runtime-libc: "gnu" or "musl"
  bool allow_legacy_php = false;
  bool with_kestrocache = false;
  friend bool operator==(const PhpInstallRequest&, const PhpInstallRequest&) = default;
};

// Installs one signed PHP runtime build into a new slot of the private install root and returns
// the installation report. In order: the series, the host architecture, the install root, the
// installer lock (".installer.lock", created new; an existing one fails the run with the OS error
// and is left as it is). The lock is removed on every way out after it was taken.
//
// Blocking file work runs inline: the command runs alone, before the server or logging exist.
boost::asio::awaitable<Result<Json>> install_php_runtime(PhpInstallRequest request);

// ---------------------------------------------------------------------------------------------
// PHP versions

struct PhpVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const PhpVersion&, const PhpVersion&) = default;
};

struct PhpSeries {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  friend auto operator<=>(const PhpSeries&, const PhpSeries&) = default;
};

// Exactly three dot-separated components of 1 to 5 ASCII digits, none of two or more digits
// beginning with "0". Else "PHP version must be an exact stable semantic version".
Result<PhpVersion> parse_exact_php_version(std::string_view text);

// A major and a minor component under the same rules, one of 7.4 and 8.0 to 8.5. Refusals: the
// exact-version message, or "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended".
Result<PhpSeries> check_php_series(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Runtime-relative paths

// The one rule for paths that a catalog or a runtime archive names inside a runtime tree: "/"
// separated, relative, each component plain printable ASCII without Windows-reserved characters,
// a final dot or blank, or a Windows device name. Returns `path` unchanged. Refusals: "unsafe PHP
// archive path" (the whole path), "unsafe PHP archive path component", "reserved Windows PHP
// archive path".
Result<std::string> check_archive_path(std::string_view path);

// `base` joined with the catalog-relative `relative`, which must pass check_archive_path and name
// a regular file, looked at without following a link at its end: a directory, link, FIFO, socket
// or device fails with "catalog entrypoint must be a regular file", a missing entry with the OS
// error.
Result<std::string> resolve_catalog_entrypoint(const std::string& base, std::string_view relative);

// ---------------------------------------------------------------------------------------------
// Host minimum

// Whether this host meets a build's minimum: `os` must be "linux" ("PHP runtime minimum describes
// another operating system"); without `min_version` that is all. Otherwise `min_version` must be
// one to four dot-separated components of 1 to 6 digits ("invalid platform prerequisite
// version"), `libc` must be "gnu" ("invalid Windows PHP runtime ABI"), and the numeric head of the
// kernel release (6.1.0-18-amd64 gives 6.1.0) must not be lower ("PHP runtime requires a newer host
// platform/libc version"; "Windows runtime version unavailable" when it cannot be read).
Status check_host_minimum(std::string_view os, std::string_view libc, std::optional<std::string_view> min_version);

// ---------------------------------------------------------------------------------------------
// Install root and private entries

// Validates the install root (absolute, UTF-8, none of NUL, LF, CR, '"', ';' and "${"), checks
// every directory above it to be a real directory, creates it when missing, makes it private
// (an existing root that holds entries must already be private) and returns its canonical path,
// the final path of the opened root. Messages: "PHP install root must be an absolute trusted
// Unicode path", "PHP install root has no parent", "PHP install parent must be a real directory",
// "PHP install root must be a real directory"; the trust layer's and the OS errors pass through.
Result<std::string> prepare_install_root(const std::string& root);

// Creates the directory `path` (one level, mode 0700) below a trusted parent and makes it
// private; returns it open. "private directory has no parent"; an existing name is the OS error.
Result<DirectoryHandle> create_private_directory(const std::string& path);

// Creates the file `path` new (an existing name, a link included, is the OS error) below a
// trusted parent, makes it private and returns it open for writing. "private file has no parent".
// A file whose securing failed stays on disk.
Result<FileHandle> create_new_private_file(const std::string& path);

// Creates the private file `path` with `bytes`, flushed to disk, or nothing at all: the bytes are
// written to an unnamed file that is linked to `path` only once complete and private. An existing
// name is the OS error and is left untouched. "private file has no parent".
Status write_new_private_file(const std::string& path, std::string_view bytes);

// Removes the directory tree `path` as far as it can and reports nothing. Works below held
// directory descriptors: each real directory gets owner write permission through its own
// descriptor and is emptied depth first; links, files and mount points are removed as entries,
// never followed, never changed. What cannot be removed stays.
void remove_dir_tree_quietly(const std::string& path);

}  // namespace kestro
