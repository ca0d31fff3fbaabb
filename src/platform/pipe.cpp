/*
 * Turns a pipe name into a Unix socket path and opens the listening or the connecting end of it.
 * listen_pipe and connect_pipe both derive the path from pipe_directory and pipe_socket_path, so
 * two processes meet only when their uid and environment lead to the same directory. The server
 * end accepts only its own uid or root as the directory's owner; the client builds one PipeTrust,
 * which may add a service uid, and applies it to directory, socket file and peer alike. Nothing is
 * cached: environment and file system are read again on each call.
 */
#include "platform/pipe.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "common/hash.hpp"

namespace kestro::platform {

namespace {

// Compares with the effective uid, the same kind of uid that SO_PEERCRED reports and that new
// files are owned by.
bool trusted_uid(uid_t uid) {
  return uid == ::geteuid() || uid == 0;
}

// Which uids a client trusts: its own, root's, and the service user's of a directory that root
// gave to a service.
struct PipeTrust {
  // Left empty by check_pipe_directory and check_pipe_peer, which reduces trusts() to trusted_uid;
  // only connect_pipe fills it in.
  std::optional<uid_t> service;
  bool trusts(uid_t uid) const { return trusted_uid(uid) || (service && uid == *service); }
};

// The owner of a directory that only root can have given to its user: the directory's parent
// belongs to root and nobody else may write to it (a service manager's /run/kestrohttp, made for
// the service's user). nullopt for any other directory.
std::optional<uid_t> granted_directory_owner(const std::filesystem::path& directory) {
  // The trailing slash has to go: parent_path() of "/run/kestrohttp/" is "/run/kestrohttp" itself,
  // so the directory would be examined as its own parent. Without the slash, lstat also sees a
  // final symbolic link instead of following it.
  std::string text = directory.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path normal(text);
  if (!normal.is_absolute() || normal == normal.root_path()) return std::nullopt;
  for (const auto& part : normal)
    if (part == "..") return std::nullopt;
  struct stat own {};
  struct stat parent {};
  if (::lstat(normal.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return std::nullopt;
  // With a root-owned /run of mode 0755 and /run/kestrohttp owned by uid 990, the result is 990. A
  // directory straight below /tmp gives nullopt, because mode 1777 has the write bit for others.
  if (::lstat(normal.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) || parent.st_uid != 0 ||
      (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::nullopt;
  return own.st_uid;
}

std::string untrusted_owner(uid_t uid) {
  return "owned by uid " + std::to_string(uid) + ", neither this user nor root";
}

std::string display_name(std::string_view name) {
  return std::string(kPipePrefix) + std::string(name);
}

}  // namespace

Status validate_admin_socket(std::string_view admin_socket) {
  // The lower bound of 10 is the nine-character prefix plus at least one character of NAME.
  const bool valid = admin_socket.size() >= 10 && admin_socket.size() <= 240 && admin_socket.starts_with(kPipePrefix) &&
                     admin_socket.substr(kPipePrefix.size()).find_first_of("/\\") == std::string_view::npos;
  if (!valid) return Error("Windows admin_socket must be a local \\\\.\\pipe\\NAME", ErrorKind::invalid_input);
  return ok();
}

// The result is a view into the argument and must not outlive its text. A text without the prefix
// comes back unchanged.
std::string_view admin_pipe_name(std::string_view admin_socket) {
  return admin_socket.starts_with(kPipePrefix) ? admin_socket.substr(kPipePrefix.size()) : admin_socket;
}

std::filesystem::path pipe_directory() {
  if (const char* runtime = std::getenv("RUNTIME_DIRECTORY"); runtime && *runtime) {
    std::string_view first(runtime);
    // "/run/a:/run/b" gives "/run/a"; without a colon, find returns npos and the whole text stays.
    // An empty or relative first entry falls through to the choices below.
    first = first.substr(0, first.find(':'));
    if (!first.empty() && first.front() == '/') return std::filesystem::path(first);
  }
  const uid_t uid = ::geteuid();
  if (uid == 0) return "/run/kestrohttp";
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/')
    return std::filesystem::path(xdg) / "kestrohttp";
  // The uid in the name keeps the directories of different users apart in the shared /tmp.
  return "/tmp/kestrohttp-" + std::to_string(uid);
}

Result<std::filesystem::path> pipe_socket_path(const std::filesystem::path& directory, std::string_view name) {
  // sun_path has 108 bytes on Linux, which leaves 107 for the path.
  constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path) - 1;  // room for the terminating NUL
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('\0') == std::string_view::npos &&
                     name.find('/') == std::string_view::npos;
  if (plain) {
    // In /run/kestrohttp (15 bytes plus the slash) a NAME of up to 91 bytes is used as it stands;
    // one of 92 takes the digest form.
    std::filesystem::path path = directory / std::string(name);
    if (path.native().size() <= kMaxPath) return path;
  }
  // "pipe-" and 64 hexadecimal digits make 69 bytes whatever the length of NAME, so the directory
  // may have at most 37.
  std::filesystem::path hashed = directory / ("pipe-" + to_hex(sha256(name)));
  if (hashed.native().size() > kMaxPath)
    return Error("admin pipe directory " + directory.string() + " is too long for a Unix socket path",
                 ErrorKind::invalid_input);
  return hashed;
}

namespace {

// lstat does not follow a final symbolic link, so a link to a directory fails as "not a directory"
// and its target's owner is never consulted.
Status check_directory(const std::filesystem::path& directory, const PipeTrust& trust) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0)
    return Error::last_os_error().context("admin pipe directory " + directory.string());
  if (!S_ISDIR(st.st_mode))
    return Error("admin pipe directory " + directory.string() + " is not a directory", ErrorKind::invalid_input);
  if (!trust.trusts(st.st_uid))
    return Error("admin pipe directory " + directory.string() + " is " + untrusted_owner(st.st_uid),
                 ErrorKind::permission_denied);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Error("admin pipe directory " + directory.string() + " is writable by other users",
                 ErrorKind::permission_denied);
  return ok();
}

Status check_peer(int fd, const PipeTrust& trust) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return Error::last_os_error().context("cannot read the admin pipe peer's credentials");
  if (!trust.trusts(cred.uid))
    return Error("admin pipe peer runs as uid " + std::to_string(cred.uid) + ", neither this user nor root",
                 ErrorKind::permission_denied);
  return ok();
}

}  // namespace

Status check_pipe_directory(const std::filesystem::path& directory) {
  return check_directory(directory, PipeTrust{});
}

Status check_pipe_peer(int fd) {
  return check_peer(fd, PipeTrust{});
}

namespace {

sockaddr_un socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() writes no NUL; the zeroed structure and the byte held back provide it. The path must
  // come from pipe_socket_path, since a longer one would be cut silently.
  path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  return addr;
}

// True when a server accepts connections on the socket file `path` right now.
bool socket_is_live(const sockaddr_un& addr) {
  // Non-blocking, so that a full backlog answers EAGAIN instead of making the probe wait. The
  // handle closes the probing connection on return, and a live server sees it as a client that
  // left at once.
  FileHandle probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  // EAGAIN: alive but its backlog is full.
  return ::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
}

}  // namespace

Result<FileHandle> listen_pipe(std::string_view name) {
  const std::string context = "cannot create admin pipe " + display_name(name);
  const std::filesystem::path directory = pipe_directory();
  const std::filesystem::path path = KESTRO_TRY_CTX(pipe_socket_path(directory, name), context);
  // An existing directory is accepted here with whatever owner and mode it has, so the check that
  // follows must come before the socket file is touched.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
    return Error::last_os_error().context("admin pipe directory " + directory.string()).context(context);
  if (Status s = check_pipe_directory(directory); !s) return std::move(s).error().context(context);

  const sockaddr_un addr = socket_address(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    // Anything but a socket is left in place and reported, so a file that happens to have this
    // name is not deleted.
    if (!S_ISSOCK(st.st_mode)) return Error("admin pipe " + path.string() + " is not a socket").context(context);
    if (socket_is_live(addr))
      return Error("admin pipe " + display_name(name) + " is already served by another instance",
                   ErrorKind::already_exists)
          .context(context);
    // bind fails with EADDRINUSE while the name exists, even when nobody listens on it, so the
    // stale file must go first. ENOENT means that it has already gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Error::last_os_error().context("remove stale " + path.string()).context(context);
  }

  FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return Error::last_os_error().context(context);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error::last_os_error().context("bind " + path.string()).context(context);
  // Nobody else can reach into the 0700 directory meanwhile.
  if (::chmod(path.c_str(), 0600) != 0) return Error::last_os_error().context("chmod " + path.string()).context(context);
  // Backlog 0: one connection may wait while another is served.
  if (::listen(socket.fd(), 0) != 0) return Error::last_os_error().context("listen " + path.string()).context(context);
  return socket;
}

Result<FileHandle> connect_pipe(std::string_view name) {
  const std::string context = "cannot open admin pipe " + display_name(name);
  const std::filesystem::path directory = pipe_directory();
  const std::filesystem::path path = KESTRO_TRY_CTX(pipe_socket_path(directory, name), context);

  struct stat st {};
  // Comes before the directory check, so a server that never ran shows up as the system's "no such
  // file" error under "connect", even when the directory is missing too.
  if (::lstat(path.c_str(), &st) != 0)
    return Error::last_os_error().context("connect " + path.string()).context(context);
  // Only the owner is established here; check_directory still applies the mode test to the
  // directory itself.
  const PipeTrust trust{granted_directory_owner(directory)};
  if (Status s = check_directory(directory, trust); !s) return std::move(s).error().context(context);
  if (!S_ISSOCK(st.st_mode)) return Error("admin pipe " + path.string() + " is not a socket").context(context);
  if (!trust.trusts(st.st_uid))
    return Error("admin pipe " + path.string() + " is " + untrusted_owner(st.st_uid)).context(context);

  FileHandle socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return Error::last_os_error().context(context);
  const sockaddr_un addr = socket_address(path);
  // A Unix stream connect completes at once or fails (EAGAIN when the server's backlog is full); it
  // never waits in non-blocking mode.
  if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Error::last_os_error().context("connect " + path.string()).context(context);
  // For a connecting socket, SO_PEERCRED gives the credentials the server had when it called
  // listen, so this can be checked before any byte is exchanged.
  if (Status s = check_peer(socket.fd(), trust); !s) return std::move(s).error().context(context);
  return socket;
}

}  // namespace kestro::platform
