// A thread that serves on its net::Loop (as the server's loop threads do, here through
// ThreadLoopHost) has the memo of missing paths follow that loop's readiness waits: a request
// marked as having arrived before the loop's last wait returned sees every change of the tree made
// before that wait, and costs no read of the change notices when no wait could have found one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "net/asio_host.hpp"
#include "net/socket_pair.hpp"
#include "platform/readiness_waits.hpp"
#include "request/missing_paths.hpp"
#include "request/request.hpp"
#include "server/runtime.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// Read calls this thread has made (each reading of the figure makes one more).
std::uint64_t reads_so_far() {
  char text[512] = {};
  const int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) ::close(fd);
  const char* at = n > 0 ? std::strstr(text, "syscr: ") : nullptr;
  return at ? std::strtoull(at + 7, nullptr, 10) : 0;
}

TEST(LoopMemo, MarkedRequestsSeeEveryChangeMadeBeforeTheLoopsLastWait) {
  testing::TempDir dir;
  const fs::path root_path = fs::canonical(dir.mkdir("site"));
  const DirectoryHandle root = std::move(*open_directory(root_path.string()));
  const FileIdentity identity = file_facts(root)->identity;
  set_missing_paths_watch_budget(1024);

  const auto look_up = [&](bool marked, const std::string& relative) {
    platform::set_request_arrived_before_wait(marked);
    missing_paths_new_request(current_loop_turn(false));
    platform::set_request_arrived_before_wait(false);
    for (int attempt = 0; attempt < 3; ++attempt) {
      {
        CachedFileWork scope;
        if (known_missing(identity, relative)) return true;
        Result<FileFacts> facts = file_facts_beneath(root, relative);
        if (!facts && facts.error().os_code() == ENOENT) note_missing(root, identity, relative);
        if (!scope.would_block()) return false;
      }
      (void)file_facts_beneath(root, relative);
    }
    return false;
  };
  const auto known_marked = [&](const std::string& relative) {
    platform::set_request_arrived_before_wait(true);
    missing_paths_new_request(current_loop_turn(false));
    platform::set_request_arrived_before_wait(false);
    CachedFileWork scope;
    return known_missing(identity, relative);
  };

  struct Sockets {
    std::vector<net::NetPair> pairs;
    std::vector<net::Socket> sockets;
  };
  struct Case {
    const char* name;
    std::function<void(net::Loop&, Sockets&)> before;  // before the change
    // After the change, before the request: the loop's turns (through its waits).
    std::function<void(net::Loop&)> between;
  };
  const Case cases[] = {
      {"a turn of the loop", [](net::Loop&, Sockets&) {}, [](net::Loop& loop) { loop.poll(); }},
      // New sockets are reported writable, more of them than one wait takes, and ahead of the
      // change: the one wait leaves the notices' report for the next.
      {"a wait that fills its room for reports",
       [](net::Loop& loop, Sockets& held) {
         held.pairs = std::vector<net::NetPair>(300);
         for (net::NetPair& pair : held.pairs) held.sockets.push_back(*net::Socket::adopt(loop, pair.ours));
       },
       [](net::Loop& loop) { loop.run_turn(); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string directory = "m" + std::to_string(++n);
    dir.mkdir("site/" + directory);
    std::thread([&] {
      boost::asio::io_context context(1);
      ThreadLoopHost host(context);
      net::Loop& loop = host.host().loop();
      loop.poll();
      look_up(false, directory + "/.htaccess");
      ASSERT_TRUE(look_up(false, directory + "/.htaccess"));
      look_up(false, directory + "/x.txt");
      ASSERT_TRUE(look_up(false, directory + "/x.txt"));
      loop.poll();
      loop.poll();
      // Nothing changed: no wait found the notices' descriptor readable, and a marked request
      // reads nothing.
      const auto before = reads_so_far();
      const auto idle = reads_so_far() - before;
      EXPECT_TRUE(known_marked(directory + "/.htaccess"));
      EXPECT_EQ(reads_so_far() - before, 2 * idle) << "the notices were read though no wait reported any";
      // A change made before the loop's wait is seen by the marked request after it.
      Sockets held;
      c.before(loop, held);
      dir.write("site/" + directory + "/.htaccess", "#\n");
      c.between(loop);
      EXPECT_FALSE(known_marked(directory + "/.htaccess"));
      EXPECT_TRUE(known_marked(directory + "/x.txt"));
      // An unmarked request reads the notices whatever the loop did.
      dir.write("site/" + directory + "/x.txt", "#\n");
      EXPECT_FALSE(look_up(false, directory + "/x.txt"));
    }).join();
  }
  set_missing_paths_watch_budget(1024);
}

}  // namespace
}  // namespace kestro
