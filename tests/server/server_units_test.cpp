// Client addresses, trusted-proxy networks, budget-charged bytes, the serving cell's snapshots and
// the members of a task set.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "php_gateway/payload_budget.hpp"
#include "server/listener.hpp"

namespace kestro {
namespace {

IpAddress ip(std::string_view text) {
  auto parsed = parse_ip(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : IpAddress{};
}

TEST(ClientAddress, CanonicalIpUnmapsIpv4MappedAddressesOnly) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"::ffff:203.0.113.7", "203.0.113.7"},
      {"203.0.113.7", "203.0.113.7"},
      {"::1", "::1"},
      {"::cb00:7107", "::cb00:7107"},  // IPv4-compatible, not mapped
      {"64:ff9b::cb00:7107", "64:ff9b::cb00:7107"},
  };
  for (const Case& c : cases) {
    const IpAddress got = canonical_ip(ip(c.in));
    EXPECT_EQ(got.to_string(), c.out) << c.in;
    EXPECT_EQ(got, ip(c.out)) << c.in;
  }
}

TEST(ClientAddress, TrustedProxyNetworksMatchByFamilyAndPrefix) {
  struct Case {
    std::string network, address;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"203.0.113.0/24", "203.0.113.7", true},
      {"203.0.113.0/24", "203.0.114.7", false},
      {"203.0.113.128/25", "203.0.113.127", false},
      {"203.0.113.128/25", "203.0.113.255", true},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "198.51.100.1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},
  };
  for (const Case& c : cases) {
    auto network = parse_cidr(c.network);
    ASSERT_TRUE(network) << c.network;
    EXPECT_EQ(network->contains(canonical_ip(ip(c.address))), c.contains) << c.network << " " << c.address;
  }
  // A mapped peer is matched as the IPv4 client it stands for.
  auto v4 = parse_cidr("203.0.113.0/24");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->contains(canonical_ip(ip("::ffff:203.0.113.7"))));
}

TEST(ClientAddress, MalformedNetworksAreRefused) {
  for (std::string text : {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x", "10.0.0/8",
                           "example.org/8", "10.0.0.0/-1", "10.0.0.0/ 8", "10.0.0.0/0008"}) {
    auto network = parse_cidr(text);
    ASSERT_FALSE(network) << text;
    EXPECT_EQ(network.error().message(), "invalid IP address syntax") << text;
  }
  auto list = parse_trusted_proxy_cidrs({"10.0.0.0/8", "bad", "::/0"});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid IP address syntax");
}

TEST(PayloadBudget, ChargeEndsWithTheLastHolder) {
  auto budget = new_payload_budget(1000);
  EXPECT_EQ(budget->limit_payload_bytes, 1000u);
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 0u);
  EXPECT_EQ(budget->peak_payload_bytes.load(), 0u);
  EXPECT_EQ(budget->rejections.load(), 0u);

  struct Case {
    std::string bytes;
    std::uint64_t charged;
  };
  const std::vector<Case> cases = {{"payload", 7}, {"", 5}, {"zero charge", 0}};
  for (const Case& c : cases) {
    budget->reserved_payload_bytes += c.charged;
    std::vector<std::byte> buffer(c.bytes.size());
    std::copy(c.bytes.begin(), c.bytes.end(), reinterpret_cast<char*>(buffer.data()));
    const std::byte* storage = buffer.data();
    SharedBytes first = make_response_body(std::move(buffer), budget, c.charged);
    EXPECT_EQ(first.text(), c.bytes);
    if (!c.bytes.empty()) {
      EXPECT_EQ(first.data(), storage);  // not copied
    }
    SharedBytes copy = first;
    first = SharedBytes();
    EXPECT_EQ(budget->reserved_payload_bytes.load(), c.charged) << c.bytes;
    EXPECT_EQ(copy.slice(1, 3).text(), c.bytes.substr(std::min<std::size_t>(1, c.bytes.size()), 3));
    copy = SharedBytes();
    EXPECT_EQ(budget->reserved_payload_bytes.load(), 0u) << c.bytes;
  }

  // Without a budget nothing is charged or given back.
  budget->reserved_payload_bytes = 42;
  {
    SharedBytes plain = make_response_body(std::vector<std::byte>(10), nullptr, 42);
    EXPECT_EQ(plain.size(), 10u);
  }
  EXPECT_EQ(budget->reserved_payload_bytes.load(), 42u);
}


// A loop's snapshot of the serving state stays the state it copied until the cell changes, and
// follows every change after that.
TEST(ServingCell, SnapshotsFollowEveryReplacement) {
  auto first = std::make_shared<ServingState>();
  first->trusted_proxy_cidrs.push_back(*parse_cidr("10.0.0.0/8"));
  ServingCell cell(first);
  ServingCell::Snapshot snapshot;
  EXPECT_EQ(&cell.load(snapshot), first.get());
  const ServingState* held = snapshot.state.get();
  EXPECT_EQ(&cell.load(snapshot), held);
  for (int round = 0; round < 3; ++round) {
    auto next = std::make_shared<ServingState>();
    cell.replace(next);
    EXPECT_EQ(&cell.load(snapshot), next.get()) << round;
    EXPECT_EQ(&cell.load(snapshot), next.get()) << round;
    EXPECT_EQ(cell.load().get(), next.get()) << round;
  }
  // Another reader's snapshot starts from the state in force.
  ServingCell::Snapshot other;
  EXPECT_EQ(&cell.load(other), cell.load().get());
}

// Members of a task set: counted while they run, each aborted on its executor at most once and
// never after it ended (not even when its entry already serves another member), and an abort that
// came before the member named its callback reaches it when it does.
TEST(TaskSetMembers, AbortsReachRunningMembersOnly) {
  namespace asio = boost::asio;
  asio::io_context loop(1);
  TaskSet set(loop.get_executor(), false);
  struct Target {
    int aborts = 0;
  };
  const auto count = [](void* target) { ++static_cast<Target*>(target)->aborts; };

  Target running, ended, reused, late;
  TaskSet::Member a = set.adopt(loop.get_executor());
  a.on_abort(count, &running);
  TaskSet::Member b = set.adopt(loop.get_executor());
  b.on_abort(count, &ended);
  EXPECT_EQ(set.running(), 2u);

  set.abort_all();
  set.abort_all();  // a second abort adds nothing
  // b ends before the aborts run; its entry goes to the next member, which must not hear them.
  b.end(ok());
  TaskSet::Member c = set.adopt(loop.get_executor());
  c.on_abort(count, &reused);
  EXPECT_EQ(set.running(), 2u);
  loop.run();
  EXPECT_EQ(running.aborts, 1);
  EXPECT_EQ(ended.aborts, 0);
  EXPECT_EQ(reused.aborts, 0);

  // Aborted before it named its callback: called at once when it does.
  TaskSet::Member d = set.adopt(loop.get_executor());
  set.abort_all();
  loop.restart();
  loop.run();
  d.on_abort(count, &late);
  EXPECT_EQ(late.aborts, 1);
  EXPECT_EQ(reused.aborts, 1);  // c was still running and heard this abort
  EXPECT_EQ(running.aborts, 1);  // a had heard one already

  // Moved members keep their entry; dropping a member ends it.
  TaskSet::Member moved = std::move(a);
  EXPECT_EQ(set.running(), 3u);
  moved = TaskSet::Member();
  c.end(ok());
  {
    TaskSet::Member dropped = std::move(d);
  }
  EXPECT_EQ(set.running(), 0u);
  EXPECT_EQ(set.running_estimate(), 0u);
}

// A member's abort runs on the executor the member was adopted with, whatever its kind: an event
// loop's own executor (kept in the entry as the loop), a strand of a loop, or another execution
// context's executor (kept out of line).
TEST(TaskSetMembers, AbortsRunOnTheMembersOwnExecutor) {
  namespace asio = boost::asio;
  asio::io_context loop(1);
  asio::thread_pool pool(1);
  const auto strand = asio::make_strand(loop.get_executor());
  struct Case {
    const char* name;
    asio::any_io_executor executor;
    std::function<bool()> on_it;
  };
  const Case cases[] = {
      {"loop", loop.get_executor(), [&] { return loop.get_executor().running_in_this_thread(); }},
      {"strand", strand, [&] { return strand.running_in_this_thread(); }},
      {"pool", pool.get_executor(), [&] { return pool.get_executor().running_in_this_thread(); }},
  };
  TaskSet set(loop.get_executor(), false);
  for (const Case& c : cases) {
    struct Target {
      const std::function<bool()>* on_it;
      std::promise<bool> heard;
    } target{&c.on_it, {}};
    std::future<bool> heard = target.heard.get_future();
    TaskSet::Member member = set.adopt(c.executor);
    member.on_abort([](void* t) {
      auto* target = static_cast<Target*>(t);
      target->heard.set_value((*target->on_it)());
    }, &target);
    set.abort_all();
    loop.restart();
    loop.run();
    EXPECT_TRUE(heard.get()) << c.name;
    member.end(ok());
    EXPECT_EQ(set.running(), 0u) << c.name;
  }
}

// Members of a set on the set's own event loop, as a listener's connections are: adopted on
// another thread (a connection handed over by another loop's accept), named and ended on the
// loop's thread. A join from another thread returns only once the last of them has ended (however
// it ends), an abort from another thread reaches each one still running on its loop, once (it may
// end the member from its callback), and a member adopted after the abort never hears it.
TEST(TaskSetMembers, LoopMembersAreJoinedAndAbortedFromOtherThreads) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::thread loop_thread([&] { loop.run(); });
  // Runs `f` on the loop and waits for it.
  const auto on_loop = [&](const std::function<void()>& f) {
    std::promise<void> done;
    asio::post(loop, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };
  struct Target {
    TaskSet::Member member;
    std::atomic<int> aborts{0};
    std::atomic<bool> on_loop{false};
    std::thread::id loop;
  };
  const auto hear = [](void* t) {
    auto* target = static_cast<Target*>(t);
    target->on_loop = std::this_thread::get_id() == target->loop;
    ++target->aborts;
    target->member.end(ok());
  };
  {
    TaskSet set(loop.get_executor(), false);
    constexpr std::size_t kMembers = 8;
    std::vector<std::unique_ptr<Target>> targets;
    for (std::size_t i = 0; i < kMembers; ++i) {
      targets.push_back(std::make_unique<Target>());
      targets.back()->loop = loop_thread.get_id();
      targets.back()->member = set.adopt(loop.get_executor());
    }
    EXPECT_EQ(set.running(), kMembers);
    on_loop([&] {
      for (auto& target : targets) target->member.on_abort(hear, target.get());
    });

    asio::io_context home(1);
    bool joined = false;
    asio::co_spawn(home, [&]() -> asio::awaitable<void> {
      co_await set.join();
      joined = true;
    }, asio::detached);
    home.run_for(200ms);
    EXPECT_FALSE(joined);

    // Half of them end on their own.
    on_loop([&] {
      for (std::size_t i = 0; i < kMembers / 2; ++i) targets[i]->member.end(ok());
    });
    EXPECT_EQ(set.running(), kMembers / 2);
    home.run_for(200ms);
    EXPECT_FALSE(joined);

    set.abort_all();
    set.abort_all();
    auto late = std::make_unique<Target>();
    late->member = set.adopt(loop.get_executor());
    on_loop([&] { late->member.on_abort(hear, late.get()); });
    // The aborted ones end from their callbacks; the late one keeps the join waiting.
    on_loop([] {});
    EXPECT_EQ(set.running(), 1u);
    home.restart();
    home.run_for(200ms);
    EXPECT_FALSE(joined);
    on_loop([&] { late->member.end(ok()); });
    home.restart();
    for (int i = 0; i < 100 && !joined; ++i) home.run_for(100ms);
    EXPECT_TRUE(joined);
    EXPECT_EQ(set.running(), 0u);
    for (std::size_t i = 0; i < kMembers; ++i) {
      EXPECT_EQ(targets[i]->aborts, i < kMembers / 2 ? 0 : 1) << i;
      if (i >= kMembers / 2) {
        EXPECT_TRUE(targets[i]->on_loop) << i;
      }
    }
    EXPECT_EQ(late->aborts, 0);
  }
  work.reset();
  loop_thread.join();
}

}  // namespace
}  // namespace kestro
