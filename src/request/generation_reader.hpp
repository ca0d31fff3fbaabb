// Reading the current generation once per request without touching what every thread shares.
#pragma once

#include <cstdint>
#include <memory>

#include "request/request.hpp"

namespace kestro {

// Reads the current generation of a cell for the requests of many threads. Each thread keeps the
// generation it read last in a slot of its own and goes back to the cell (its lock and the
// generation's reference count, which all threads share) only once a generation has been swapped
// in since; the reference a request gets counts on the thread's slot instead. A slot keeps its
// generation alive until its thread reads again after a swap, or until the reader ends.
// Threads beyond kSlots read the cell each time.
class GenerationReader {
 public:
  explicit GenerationReader(std::shared_ptr<GenerationCell> cell);
  ~GenerationReader();
  GenerationReader(const GenerationReader&) = delete;
  GenerationReader& operator=(const GenerationReader&) = delete;

  // The cell's current generation: one that no swap completed before this call has replaced.
  std::shared_ptr<const Generation> current();

  static constexpr std::size_t kSlots = 64;

 private:
  struct alignas(64) Slot {
    std::uint64_t swaps = 0;  // generation_swaps() when `held` was read
    std::shared_ptr<const std::shared_ptr<const Generation>> held;
  };

  std::shared_ptr<GenerationCell> cell_;
  std::unique_ptr<Slot[]> slots_;
};

// How many generations have been swapped into any cell so far (see swap_generation).
std::uint64_t generation_swaps() noexcept;

}  // namespace kestro
