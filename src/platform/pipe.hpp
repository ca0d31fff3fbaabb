// The admin pipe: the configuration names it `\\.\pipe\NAME`; on Linux it is a Unix stream socket
// NAME in a private directory. Both ends use the naming and checking helpers here, so the server and
// the admin client always agree on where the socket lives and whom to trust.
//
// Directory, in this order: $RUNTIME_DIRECTORY (its first entry, as systemd sets it), /run/kestrohttp
// for root, $XDG_RUNTIME_DIR/kestrohttp, /tmp/kestrohttp-<uid>. The directory belongs to the server's
// user (or root) and nobody else may write to it. A NAME that does not fit sun_path, or that is not
// usable as one file name, is replaced by a digest of it. Both ends accept a peer only when it runs
// as the same user or as root (SO_PEERCRED); the client also trusts the user that root gave the
// directory to (see connect_pipe).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro::platform {

// The pipe-name prefix of `admin_socket`: the nine characters \\.\pipe\ .
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// Checks an `admin_socket` text: 10 to 240 bytes, the prefix \\.\pipe\, and a NAME without '/'
// or '\'. Failure: "Windows admin_socket must be a local \\.\pipe\NAME".
Status validate_admin_socket(std::string_view admin_socket);

// The NAME part of a valid `admin_socket` text.
std::string_view admin_pipe_name(std::string_view admin_socket);

// The directory that holds this user's admin sockets (no file-system access).
std::filesystem::path pipe_directory();

// The socket path of pipe NAME in `directory`: directory/NAME, or directory/"pipe-" + the SHA-256
// of NAME in hexadecimal when directory/NAME is too long for a Unix socket address or NAME is not a
// plain file name ("", ".", "..", or holding a NUL). Fails when even the digest form does not fit.
Result<std::filesystem::path> pipe_socket_path(const std::filesystem::path& directory, std::string_view name);

// Checks that `directory` is a real directory (not a symbolic link), owned by this process's
// effective user or root, and not writable by group or others.
Status check_pipe_directory(const std::filesystem::path& directory);

// Checks the credentials of the peer of connected Unix socket `fd`: the same effective uid as this
// process, or root.
Status check_pipe_peer(int fd);

// The client end: connects to pipe NAME without waiting. The directory and the socket file must pass
// the ownership checks, and the peer must pass check_pipe_peer. Besides, when the directory's
// parent belongs to root and nobody else may write to it (so only root can have given the
// directory to its owner, as systemd gives a service's user /run/kestrohttp), the directory's
// owner is trusted as the server's user: for the directory, the socket file and the peer. Returns the connected socket
// (non-blocking, close-on-exec). A missing socket or a busy server is the
// operating system's error under "cannot open admin pipe ..." and "connect <path>".
Result<FileHandle> connect_pipe(std::string_view name);

// The server end: creates the private directory when it is missing (0700; its parents must
// exist), checks it, and listens on pipe NAME with room for one waiting client besides the one
// being served, so a third client's connect fails at once. A socket file that nobody listens on
// any more is replaced; a live one means another server owns the pipe ("admin pipe ... is already
// served by another instance"). The socket file is 0600. Returns the listening socket
// (non-blocking, close-on-exec).
Result<FileHandle> listen_pipe(std::string_view name);

}  // namespace kestro::platform
