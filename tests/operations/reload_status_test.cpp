/*
 * Renders the reload counters and the last failure text as compact JSON, first for a fresh state
 * and then after one failed and one successful reload.
 */
#include <gtest/gtest.h>

#include "operations/operations.hpp"

namespace kestro {
namespace {

TEST(ReloadStatus, CountersAndLastFailure) {
  ReloadState state;
  EXPECT_EQ(compact_json(reload_status_json(state)),
            R"({"generation":1,"last_failure":null,"reload_failures":0,"reload_successes":0})");

  // One rejected reload, then one committed: the failure text stays.
  state.reload_failures.fetch_add(1);
  {
    std::lock_guard lock(state.last_failure_mutex);
    state.last_failure = "restart required: \"admin_socket\" changed";
  }
  state.reload_successes.fetch_add(1);
  // The test plays the reloader: the rejected reload left the generation at 1, and the committed
  // one moves it to 2.
  state.generation.fetch_add(1);
  EXPECT_EQ(compact_json(reload_status_json(state)),
            R"({"generation":2,"last_failure":"restart required: \"admin_socket\" changed","reload_failures":1,)"
            R"("reload_successes":1})");
  EXPECT_FALSE(state.server_ready.load());
}

}  // namespace
}  // namespace kestro
