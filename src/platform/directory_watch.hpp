// Change notices for directories (inotify). A watch covers one directory: its entries created,
// removed, renamed in or out, or changed in their attributes, and the directory's own move,
// removal or attribute change. The kernel queues a notice before the call that made the change
// returns, so a notice of every change that happened before a read is there for that read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "platform/platform.hpp"

namespace kestro {

class DirectoryWatch {
 public:
  // What a notice tells.
  enum class Notice : std::uint8_t {
    entry,     // the entry `name` of the watched directory changed
    self,      // the directory itself moved, was removed or changed, or is watched no more
    overflow,  // notices were lost: anything may have changed
  };

  DirectoryWatch() = default;

  // A new instance that never waits. Fails (EMFILE) where the system allows no more instances.
  static Result<DirectoryWatch> open();

  bool valid() const noexcept { return fd_.valid(); }

  // The instance's descriptor, readable while notices are queued (for an event loop to watch);
  // -1 for no instance.
  int descriptor() const noexcept { return fd_.valid() ? fd_.fd() : -1; }

  // True when every change to the directory passes through this kernel, so that a watch sees it:
  // local disk and memory file systems, not network or FUSE ones.
  static bool changes_all_seen(const DirectoryHandle& directory);

  // Starts watching the open directory `directory` (an O_PATH handle will do) and returns the
  // watch's number; the same directory watched again gives the same number. Fails with ENOSPC
  // when the system's watch budget is spent.
  Result<int> add(const DirectoryHandle& directory);

  // Reads the notices queued so far without waiting and calls visit(watch, Notice, name) for
  // each (the name is empty but for Notice::entry). Nothing queued costs one read. A queue that
  // keeps filling is read a bounded number of times and then reported as one overflow.
  template <class Visit>
  Status drain(Visit&& visit);

 private:
  explicit DirectoryWatch(FileHandle fd) : fd_(std::move(fd)) {}
  // One read into `buffer`: its byte count, 0 when nothing is queued.
  Result<std::size_t> read_some(std::span<char> buffer);

  FileHandle fd_;
};

namespace detail {
// Splits the notices read into `bytes` for DirectoryWatch::drain: calls visit for each one and
// returns how many bytes whole notices took.
struct RawNotice {
  int watch;
  DirectoryWatch::Notice notice;
  std::string_view name;
  std::size_t length;  // bytes the notice takes; 0 when `bytes` holds no whole notice
};
RawNotice next_notice(std::span<const char> bytes) noexcept;
}  // namespace detail

template <class Visit>
Status DirectoryWatch::drain(Visit&& visit) {
  alignas(8) char buffer[4096];
  for (int reads = 0;; ++reads) {
    const std::size_t n = KESTRO_TRY(read_some(buffer));
    if (n == 0) return ok();
    if (reads == 8) {
      visit(-1, Notice::overflow, std::string_view());
      return ok();
    }
    std::span<const char> rest(buffer, n);
    while (!rest.empty()) {
      const detail::RawNotice raw = detail::next_notice(rest);
      if (raw.length == 0) break;
      visit(raw.watch, raw.notice, raw.name);
      rest = rest.subspan(raw.length);
    }
  }
}

}  // namespace kestro
