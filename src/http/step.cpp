// The per-thread frame lists of Step coroutines.
#include "http/step.hpp"

#include <array>
#include <cstdlib>

namespace kestro::step_detail {

namespace {

constexpr std::size_t kGranule = 256;
constexpr std::size_t kClasses = 64;  // frames up to 16 KiB
constexpr std::size_t kKeepPerClass = 8;

struct FreeFrame {
  FreeFrame* next;
};

struct FrameLists {
  std::array<FreeFrame*, kClasses> head{};
  std::array<std::size_t, kClasses> count{};

  ~FrameLists() {
    for (FreeFrame* frame : head) {
      while (frame) {
        FreeFrame* next = frame->next;
        ::operator delete(frame);
        frame = next;
      }
    }
  }
};

FrameLists& lists() {
  thread_local FrameLists frames;
  return frames;
}

std::size_t size_class(std::size_t size) noexcept { return (size + kGranule - 1) / kGranule - 1; }

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = size_class(size);
  if (c >= kClasses) return ::operator new(size);
  FrameLists& frames = lists();
  if (FreeFrame* frame = frames.head[c]) {
    frames.head[c] = frame->next;
    --frames.count[c];
    return frame;
  }
  return ::operator new((c + 1) * kGranule);
}

void free_frame(void* frame, std::size_t size) noexcept {
  const std::size_t c = size_class(size);
  if (c >= kClasses) {
    ::operator delete(frame);
    return;
  }
  FrameLists& frames = lists();
  if (frames.count[c] >= kKeepPerClass) {
    ::operator delete(frame);
    return;
  }
  auto* free = static_cast<FreeFrame*>(frame);
  free->next = frames.head[c];
  frames.head[c] = free;
  ++frames.count[c];
}

}  // namespace kestro::step_detail
