#include "platform/pipe.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "support/support.hpp"

namespace kestro::platform {
namespace {

using kestro::testing::TempDir;

// Serves as uid and gid alike. The expected messages spell out 65534, so they must change with it.
constexpr uid_t kNobody = 65534;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A null value unsets the variable. The name is kept as a pointer and must outlive the object;
  // the old value is copied, because setenv may invalidate what getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty means the variable was not set at all, so the destructor removes it instead of setting
  // an empty string.
  std::optional<std::string> old_;
};

// A listening Unix socket at `path`, closed with the object.
class Listener {
 public:
  explicit Listener(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copying at most one byte less than the array leaves the zeroed last byte as terminator. The
    // path must fit, or the socket is bound under a shortened name.
    path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      ADD_FAILURE() << "cannot listen on " << path;
  }
  // Closing leaves the socket file in place, which the stale-socket test relies on.
  ~Listener() { ::close(fd_); }

 private:
  int fd_ = -1;
};

TEST(AdminSocketName, Rule) {
  const std::string prefix = "\\\\.\\pipe\\";
  struct Case {
    std::string text;
    bool valid;
  };
  // The prefix has nine characters, so the longest accepted text is 9 + 231 = 240. It is compared
  // exactly: capitals or forward slashes in it are refused.
  const std::vector<Case> cases = {
      {prefix + "k", true},
      {prefix + "kestro-engine", true},
      {prefix + std::string(231, 'n'), true},
      {prefix + std::string(232, 'n'), false},
      {prefix, false},
      {prefix + "a/b", false},
      {prefix + "a\\b", false},
      {"\\\\.\\PIPE\\kestro", false},
      {"//./pipe/kestro", false},
      {"/run/kestro.sock", false},
  };
  for (const auto& c : cases) {
    Status s = validate_admin_socket(c.text);
    EXPECT_EQ(static_cast<bool>(s), c.valid) << c.text;
    if (!s) {
      EXPECT_EQ(s.error().message(), "Windows admin_socket must be a local \\\\.\\pipe\\NAME");
    }
  }
  EXPECT_EQ(admin_pipe_name(prefix + "kestro-engine"), "kestro-engine");
}

TEST(PipePaths, DirectoryChoice) {
  {
    // The variable may list several directories separated by colons; the first is taken.
    ScopedEnv runtime("RUNTIME_DIRECTORY", "/run/kestrohttp-a:/run/other");
    EXPECT_EQ(pipe_directory(), std::filesystem::path("/run/kestrohttp-a"));
  }
  ScopedEnv runtime("RUNTIME_DIRECTORY", nullptr);
  ScopedEnv xdg("XDG_RUNTIME_DIR", "/run/user/1000");
  // Root gets the system directory even though XDG_RUNTIME_DIR is set; other users get a directory
  // below it, or one in /tmp that carries their uid.
  if (::geteuid() == 0) {
    EXPECT_EQ(pipe_directory(), std::filesystem::path("/run/kestrohttp"));
  } else {
    EXPECT_EQ(pipe_directory(), std::filesystem::path("/run/user/1000/kestrohttp"));
    ScopedEnv no_xdg("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(pipe_directory(), std::filesystem::path("/tmp/kestrohttp-" + std::to_string(::geteuid())));
  }
}

TEST(PipePaths, LongOrUnusualNamesAreHashed) {
  const std::filesystem::path dir = "/run/kestrohttp";
  EXPECT_EQ(*pipe_socket_path(dir, "engine"), dir / "engine");
  const std::string long_name(200, 'n');
  const std::filesystem::path hashed = *pipe_socket_path(dir, long_name);
  EXPECT_EQ(hashed.parent_path(), dir);
  // Five characters of "pipe-" and 64 of hash, however long the name is.
  EXPECT_EQ(hashed.filename().string().size(), 5u + 64u);
  EXPECT_TRUE(hashed.filename().string().starts_with("pipe-"));
  EXPECT_EQ(*pipe_socket_path(dir, long_name), hashed);  // both ends compute the same path
  EXPECT_NE(*pipe_socket_path(dir, long_name + "x"), hashed);
  // The first two would name the directory itself and its parent, and a NUL would end the path
  // early. The explicit length 3 keeps that NUL in the view.
  for (std::string_view odd : {std::string_view("."), std::string_view(".."), std::string_view("a\0b", 3)})
    EXPECT_TRUE(pipe_socket_path(dir, odd)->filename().string().starts_with("pipe-")) << odd;
  // A name that fits exactly: directory, '/', name and the terminating NUL fill sun_path.
  const std::string fitting(sizeof(sockaddr_un::sun_path) - 1 - dir.native().size() - 1, 'f');
  // On Linux sun_path has 108 bytes and the directory takes 15, so this name has 91 characters: 15
  // + 1 + 91 + 1 = 108.
  EXPECT_EQ(*pipe_socket_path(dir, fitting), dir / fitting);
  // The directory has 101 characters; with '/' and "engine" that makes 108, leaving no room for
  // the NUL. A hashed name of 69 would be longer still.
  EXPECT_FALSE(pipe_socket_path("/" + std::string(100, 'd'), "engine"));
}

TEST(PipePaths, DirectoryChecks) {
  TempDir tmp;
  // Modes are set by chmod, since a mode given at creation is narrowed by the umask.
  const auto good = tmp.mkdir("good");
  ::chmod(good.c_str(), 0700);
  EXPECT_TRUE(check_pipe_directory(good));
  const auto readable = tmp.mkdir("readable");
  ::chmod(readable.c_str(), 0755);
  EXPECT_TRUE(check_pipe_directory(readable));

  // Write permission for the group alone is enough to be refused; read permission, as above, is
  // not.
  const auto writable = tmp.mkdir("writable");
  ::chmod(writable.c_str(), 0770);
  Status s = check_pipe_directory(writable);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("writable by other users"), std::string::npos);

  // The link's target has just passed the check, so the refusal is due to the link.
  std::filesystem::create_directory_symlink(good, tmp.path() / "link");
  EXPECT_FALSE(check_pipe_directory(tmp.path() / "link"));
  EXPECT_FALSE(check_pipe_directory(tmp.write("file", "x")));
  Status missing = check_pipe_directory(tmp.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().has_kind(ErrorKind::not_found));

  if (::geteuid() == 0) {
    const auto foreign = tmp.mkdir("foreign");
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
    Status f = check_pipe_directory(foreign);
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message().find("owned by uid 65534"), std::string::npos);
  }
}

TEST(PipeClient, ConnectsToATrustedServer) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  ScopedEnv runtime("RUNTIME_DIRECTORY", tmp.path().c_str());
  // Nothing ever accepts: connect succeeds once the connection is queued in the listen backlog.
  Listener listener(tmp.path() / "engine");
  Result<FileHandle> fd = connect_pipe("engine");
  ASSERT_TRUE(fd) << render_error_report(fd.error());
  EXPECT_TRUE(check_pipe_peer(fd->fd()));
}

TEST(PipeClient, MissingServerIsTheOsError) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  ScopedEnv runtime("RUNTIME_DIRECTORY", tmp.path().c_str());
  Result<FileHandle> fd = connect_pipe("engine");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "cannot open admin pipe \\\\.\\pipe\\engine");
  // Causes run from the outermost to the system's own error.
  EXPECT_EQ(fd.error().causes(), (std::vector<std::string>{"connect " + (tmp.path() / "engine").string(),
                                                           "No such file or directory (os error 2)"}));

  // A stale socket file without a listener: the connection is refused.
  { Listener gone(tmp.path() / "stale"); }
  Result<FileHandle> stale = connect_pipe("stale");
  ASSERT_FALSE(stale);
  // The socket file outlived its listener, so the error differs from the one for a missing file.
  EXPECT_EQ(stale.error().root_cause().os_code, ECONNREFUSED);
}

TEST(PipeClient, RefusesAnUntrustedDirectoryOrSocket) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  const auto shared = tmp.mkdir("shared");
  ::chmod(shared.c_str(), 0777);
  {
    ScopedEnv runtime("RUNTIME_DIRECTORY", shared.c_str());
    // A working listener is present, so only the directory's mode can cause the refusal.
    Listener listener(shared / "engine");
    Result<FileHandle> fd = connect_pipe("engine");
    ASSERT_FALSE(fd);
    EXPECT_NE(error_chain_text(fd.error()).find("writable by other users"), std::string::npos);
  }
  ScopedEnv runtime("RUNTIME_DIRECTORY", tmp.path().c_str());
  tmp.write("plain", "not a socket");
  Result<FileHandle> plain = connect_pipe("plain");
  ASSERT_FALSE(plain);
  EXPECT_NE(error_chain_text(plain.error()).find("is not a socket"), std::string::npos);

  // Skipping only here lets the checks above run for ordinary users too.
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Listener listener(tmp.path() / "foreign");
  // Only the file changes hands; the listening process is still root, so the refusal must come
  // from the file's owner.
  ASSERT_EQ(::chown((tmp.path() / "foreign").c_str(), kNobody, kNobody), 0);
  Result<FileHandle> foreign = connect_pipe("foreign");
  ASSERT_FALSE(foreign);
  EXPECT_NE(error_chain_text(foreign.error()).find("owned by uid 65534"), std::string::npos);
}

// A listener in a child process that runs as nobody: bound at `path` as root (the socket file
// stays root's) or as nobody, listening as nobody until the object dies.
class PipeServerAsNobody {
 public:
  PipeServerAsNobody(const std::filesystem::path& path, bool bind_as_nobody) {
    // The child writes one byte once it listens, so the constructor returns only when clients can
    // connect or the child has failed.
    int ready[2];
    if (::pipe(ready) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
      const auto become_nobody = [] {
        // The order matters: after setuid the process may no longer change its groups or gid.
        return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
      };
      if (bind_as_nobody && !become_nobody()) ::_exit(2);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
      // The switch comes after bind, so root owns the file, but before listen, because Linux
      // reports the credentials held at listen as the peer's.
      if (!bind_as_nobody && !become_nobody()) ::_exit(2);
      if (::listen(fd, 4) != 0) ::_exit(3);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(4);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // If the child exits early, read returns 0 and ready_ stays false. That needs the parent's own
    // write end closed first, or read would wait forever.
    ready_ = child_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~PipeServerAsNobody() {
    // Without this guard kill would get -1 after a failed fork and signal every process it may
    // reach.
    if (child_ <= 0) return;
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  // A copy would kill and reap the same child twice.
  PipeServerAsNobody(const PipeServerAsNobody&) = delete;
  PipeServerAsNobody& operator=(const PipeServerAsNobody&) = delete;
  bool ready() const { return ready_; }

 private:
  pid_t child_ = -1;
  bool ready_ = false;
};

// The peer's credentials decide, whatever the file system says: a server listening as another user
// is refused even when its socket file looks right.
TEST(PipeClient, RefusesAServerRunningAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  ScopedEnv runtime("RUNTIME_DIRECTORY", tmp.path().c_str());
  PipeServerAsNobody server(tmp.path() / "engine", false);
  ASSERT_TRUE(server.ready());
  Result<FileHandle> fd = connect_pipe("engine");
  ASSERT_FALSE(fd);
  EXPECT_NE(error_chain_text(fd.error()).find("peer runs as uid 65534"), std::string::npos)
      << error_chain_text(fd.error());
}

// A service's runtime directory: root (the service manager) made it in a directory of root's that
// nobody else may write to and gave it to the service's user, so a root client trusts that user as
// the server, as a root shell reaches a service through /run/kestrohttp. A directory whose parent
// that user (or anyone) may write could have been made by the user itself, and is refused.
TEST(PipeClient, TrustsTheUserRootGaveTheDirectoryTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  // The directory itself is the same in each case, mode 0700 and owned by nobody; only its parent
  // varies.
  struct Case {
    std::string name;
    uid_t parent_owner;
    mode_t parent_mode;
    std::string refusal;  // empty: reached
  };
  const std::vector<Case> cases = {
      {"root's parent", 0, 0755, ""},
      {"a parent of the user's", kNobody, 0755, "is owned by uid 65534, neither this user nor root"},
      {"a parent anyone may write", 0, 01777, "is owned by uid 65534, neither this user nor root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server binds as nobody, who must be able to pass through this directory, hence 0755 and
    // not the 0700 used elsewhere.
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const auto parent = tmp.mkdir("run");
    const auto directory = tmp.mkdir("run/kestrohttp");
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chown(parent.c_str(), c.parent_owner, c.parent_owner), 0);
    ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
    ASSERT_EQ(::chown(directory.c_str(), kNobody, kNobody), 0);
    // The client finds the directory through a path with a trailing separator, as it may be set.
    ScopedEnv runtime("RUNTIME_DIRECTORY", (directory.string() + "/").c_str());
    // Binding after the switch makes nobody the owner of the socket file as well as the peer.
    PipeServerAsNobody server(directory / "engine", true);
    ASSERT_TRUE(server.ready());
    Result<FileHandle> fd = connect_pipe("engine");
    if (c.refusal.empty()) {
      ASSERT_TRUE(fd) << render_error_report(fd.error());
    } else {
      ASSERT_FALSE(fd);
      EXPECT_NE(error_chain_text(fd.error()).find(c.refusal), std::string::npos) << error_chain_text(fd.error());
    }
    // The server's side is unchanged: a server running as root still refuses that directory.
    EXPECT_FALSE(check_pipe_directory(directory));
  }
}

}  // namespace
}  // namespace kestro::platform
