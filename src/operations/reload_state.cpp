// The reload statistics of the status report.
#include "operations/operations.hpp"

namespace kestro {

Json reload_status_json(const ReloadState& state) {
  const std::uint64_t generation = state.generation.load(std::memory_order_relaxed);
  const std::uint64_t successes = state.reload_successes.load(std::memory_order_relaxed);
  const std::uint64_t failures = state.reload_failures.load(std::memory_order_relaxed);
  std::optional<std::string> last_failure;
  {
    std::lock_guard lock(state.last_failure_mutex);
    last_failure = state.last_failure;
  }
  // Members in key order, like every object the server assembles.
  Json j = Json::object();
  j["generation"] = generation;
  j["last_failure"] = last_failure ? Json(*last_failure) : Json(nullptr);
  j["reload_failures"] = failures;
  j["reload_successes"] = successes;
  return j;
}

}  // namespace kestro
