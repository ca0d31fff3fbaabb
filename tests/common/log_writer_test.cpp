#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/log_internal.hpp"
#include "support/support.hpp"

namespace kestro::log::detail {
namespace {

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_fd = fds[0];
    write_fd = fds[1];
  }
  ~Pipe() {
    if (read_fd >= 0) ::close(read_fd);
    if (write_fd >= 0) ::close(write_fd);
  }
  // Reads until end of file.
  std::string read_all() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start) + "<unterminated>");
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TEST(LogLineQueue, HoldsCapacityLinesInOrderAndRefusesTheNext) {
  LineQueue q(1024);
  EXPECT_EQ(q.capacity(), 1024u);
  for (int i = 0; i < 1024; ++i) {
    std::string line = "line " + std::to_string(i);
    ASSERT_TRUE(q.try_push(line));
  }
  std::string extra = "extra";
  EXPECT_FALSE(q.try_push(extra));
  EXPECT_EQ(extra, "extra");  // left alone when refused
  std::string out;
  for (int i = 0; i < 1024; ++i) {
    ASSERT_TRUE(q.try_pop(out));
    EXPECT_EQ(out, "line " + std::to_string(i));
  }
  EXPECT_FALSE(q.try_pop(out));
  EXPECT_TRUE(q.try_push(extra));  // room again after popping
}

TEST(LogLineQueue, ConcurrentProducersLoseNothingThatWasAccepted) {
  LineQueue q(64);
  constexpr int kThreads = 4, kPerThread = 5000;
  std::atomic<int> accepted{0};
  std::atomic<bool> producing{true};
  std::multiset<std::string> received;
  std::thread consumer([&] {
    std::string line;
    while (true) {
      if (q.try_pop(line)) {
        received.insert(line);
      } else if (!producing.load()) {
        while (q.try_pop(line)) received.insert(line);
        break;
      }
    }
  });
  std::vector<std::thread> producers;
  std::multiset<std::string> sent;
  std::mutex sent_mutex;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string line = std::to_string(t) + ":" + std::to_string(i);
        const std::string copy = line;
        if (q.try_push(line)) {
          ++accepted;
          std::lock_guard lock(sent_mutex);
          sent.insert(copy);
        }
      }
    });
  }
  for (auto& p : producers) p.join();
  producing = false;
  consumer.join();
  EXPECT_EQ(received, sent);
  EXPECT_EQ(static_cast<int>(received.size()), accepted.load());
}

TEST(LogWriter, WritesEveryLineWholeAndInOrderWhenNotOverloaded) {
  Pipe pipe;
  std::string output;
  std::thread reader([&] { output = pipe.read_all(); });
  std::vector<std::string> expected;
  {
    BufferedWriter writer(pipe.write_fd, 1024, 65536);
    for (int i = 0; i < 200; ++i) {
      expected.push_back("{\"n\":" + std::to_string(i) + "}");
      writer.submit(expected.back() + "\n");
    }
    // A line larger than the write buffer goes out on its own.
    expected.push_back(std::string(70000, 'x'));
    writer.submit(expected.back() + "\n");
    EXPECT_TRUE(writer.stop(std::chrono::seconds(10)));
    EXPECT_EQ(writer.drop_counter()->load(), 0u);
  }
  ::close(pipe.write_fd);
  pipe.write_fd = -1;
  reader.join();
  EXPECT_EQ(split_lines(output), expected);
}

TEST(LogWriter, BlockedOutputDropsAndCountsInsteadOfBlocking) {
  Pipe pipe;
  // The smallest pipe the kernel allows: the writer thread blocks on its first flush.
  ::fcntl(pipe.write_fd, F_SETPIPE_SZ, 4096);
  BufferedWriter writer(pipe.write_fd, 1024, 65536);
  constexpr int kLines = 5000;
  // Nobody reads the pipe yet: if submit() ever waited for the output this loop would hang.
  for (int i = 0; i < kLines; ++i) writer.submit("line " + std::to_string(i) + " " + std::string(100, 'p') + "\n");
  const std::uint64_t dropped = writer.drop_counter()->load();
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<std::uint64_t>(kLines));

  std::string output;
  std::thread reader([&] { output = pipe.read_all(); });
  EXPECT_TRUE(writer.stop(std::chrono::seconds(10)));
  ::close(pipe.write_fd);
  pipe.write_fd = -1;
  reader.join();
  const auto lines = split_lines(output);
  // Every line either reached the output whole or was counted as dropped.
  EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kLines));
  for (const auto& line : lines) {
    // "line <n> " and 100 'p': nothing cut, nothing spliced.
    const size_t blank = line.find(' ', 5);
    ASSERT_TRUE(line.starts_with("line ") && blank != std::string::npos) << line.substr(0, 40);
    ASSERT_EQ(line.substr(blank + 1), std::string(100, 'p')) << line.substr(0, 40);
  }
}

TEST(LogWriter, WriterThreadIsNamed) {
  Pipe pipe;
  BufferedWriter writer(pipe.write_fd, 16, 1024);
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "zorv-log-writer") found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(writer.stop(std::chrono::seconds(10)));
}

// Lines longer than a pipe writes in one piece (4096 bytes) from many threads at once, to a pipe
// and to a file sharing one offset: each comes out whole, and each thread's in its own order.
TEST(LogOutputLock, ManyThreadsWriteLongLinesWholeToAPipeAndAFile) {
  constexpr int kThreads = 8, kLinesPerThread = 200;
  // "<thread>:<n>:" then filler of the thread's letter, 100 to about 9000 bytes long.
  const auto line_of = [](int t, int n) {
    const std::size_t filler = 100 + static_cast<std::size_t>((n * 7919 + t * 131) % 9000);
    return std::to_string(t) + ":" + std::to_string(n) + ":" + std::string(filler, static_cast<char>('a' + t)) + "\n";
  };
  const auto write_all = [&](int fd) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int n = 0; n < kLinesPerThread; ++n) ASSERT_TRUE(write_line_locked(fd, line_of(t, n)));
      });
    }
    for (auto& w : writers) w.join();
  };
  const auto check = [&](const std::string& output) {
    const auto lines = split_lines(output);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> next(kThreads, 0);
    for (const std::string& line : lines) {
      const int t = std::atoi(line.c_str());
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 40);
      ASSERT_EQ(line + "\n", line_of(t, next[t])) << line.substr(0, 40);
      ++next[t];
    }
  };
  {
    SCOPED_TRACE("pipe");
    Pipe pipe;
    std::string output;
    std::thread reader([&] { output = pipe.read_all(); });
    write_all(pipe.write_fd);
    ::close(pipe.write_fd);
    pipe.write_fd = -1;
    reader.join();
    check(output);
  }
  {
    SCOPED_TRACE("file");
    kestro::testing::TempDir dir;
    const auto path = dir.path() / "out.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    write_all(fd);
    ::close(fd);
    check(kestro::testing::read_file(path));
  }
}

// Holders that keep the lock far longer than a waiter spins: the waiters go to sleep and are
// woken, and no two threads ever hold it together.
TEST(LogOutputLock, ExcludesAndWakesWaitersThatWentToSleep) {
  OutputLock lock;
  constexpr int kThreads = 6, kRounds = 300;
  int inside = 0;       // guarded by `lock`
  long long total = 0;  // guarded by `lock`
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::lock_guard guard(lock);
        if (++inside != 1) overlap = true;
        ++total;
        // Now and then a hold much longer than the spin, as a write to a full pipe would be.
        if ((r + t) % 50 == 0) std::this_thread::sleep_for(OutputLock::kSpinLimit * 50);
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  std::lock_guard guard(lock);
  EXPECT_EQ(total, kThreads * kRounds);
}

// A failed write loses that line only: the lock is free again and the next line goes out.
TEST(LogOutputLock, FailedWriteLosesOnlyThatLine) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(write_line_locked(full, "lost\n"));
  ::close(full);
  Pipe pipe;
  EXPECT_TRUE(write_line_locked(pipe.write_fd, "kept\n"));
  ::close(pipe.write_fd);
  pipe.write_fd = -1;
  EXPECT_EQ(pipe.read_all(), "kept\n");
}

TEST(LogWriter, DropCounterSaturates) {
  std::atomic<std::uint64_t> counter{UINT64_MAX - 1};
  saturating_increment(counter);
  EXPECT_EQ(counter.load(), UINT64_MAX);
  saturating_increment(counter);
  EXPECT_EQ(counter.load(), UINT64_MAX);
}

}  // namespace
}  // namespace kestro::log::detail
