// Streamed LSAPI exchanges against the fake LSAPI responder: heads held or passed on, output that
// reaches the consumer before PHP has ended, the limits, and a consumer or a back end that goes.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/validate.hpp"
#include "php_gateway/gateway_test.hpp"
#include "support/fake_lsapi.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
namespace fake = testing::lsapi_fake;
using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::make_request;
using testing::PeerStep;

// One set of settings for stream_from, which copies them into the PhpStream it builds. With the
// defaults the head is passed on at once and no limit is near; the functions below each change
// just what their name says.
struct Mode {
  std::optional<std::chrono::milliseconds> wait;  // none: mode on
  std::uint64_t buffer_bytes = 65536;
  std::uint64_t max_output_bytes = 1 << 20;
  std::uint64_t budget = 1 << 20;
  // The consumer goes away after taking this many chunks.
  std::optional<std::size_t> leave_after;
};

Mode auto_mode(std::chrono::milliseconds wait, std::uint64_t buffer_bytes = 65536) {
  Mode m;
  m.wait = wait;
  m.buffer_bytes = buffer_bytes;
  return m;
}

Mode limited(std::uint64_t max_output_bytes, std::uint64_t budget) {
  Mode m;
  m.max_output_bytes = max_output_bytes;
  m.budget = budget;
  return m;
}

Mode leaving_after(std::size_t chunks) {
  Mode m;
  m.leave_after = chunks;
  return m;
}

// What the consumer saw and how the exchange ended.
struct Seen {
  // Three states: empty when no head arrived, an error when the exchange ended without delivering
  // one, or the head itself. Test both levels before reading it.
  std::optional<Result<PhpStreamHead>> head;
  clock::time_point head_at;
  std::vector<std::string> chunks;
  // Kept in step with `chunks`: entry i is the time at which chunk i was taken.
  std::vector<clock::time_point> chunk_at;
  PhpStreamOutcome outcome{ok()};
  clock::time_point ended_at;
  std::uint64_t reserved_after = 0;
};

// Streams one answer of `peer` to a consumer, on a connection of its own or, with `pool`, on one
// of the pool (whose io_context `io` it must then be).
Seen stream_from(const testing::ScriptedPeer& peer, Mode mode, PhpRequest request = make_request("/s/x.php"),
                 std::shared_ptr<PhpPool> pool = nullptr, asio::io_context* pool_io = nullptr) {
  // A pooled connection lives on the pool's io_context, so the channels and both coroutines must
  // run there as well. Without a pool this local one serves, and it is declared first so that it
  // outlives the channels.
  asio::io_context own_io;
  asio::io_context& io = pool_io ? *pool_io : own_io;
  auto budget = new_payload_budget(mode.budget);
  auto head_channel = std::make_shared<PhpHeadChannel>(io, 1);
  PhpStream stream;
  stream.head_slot = std::make_shared<PhpHeadSlot>(head_channel);
  // Two chunks may wait here; after that the exchange has to wait for the consumer.
  stream.chunks = std::make_shared<PhpChunkChannel>(io, 2);
  stream.consumer = std::make_shared<PhpConsumerWatch>(io, 1);
  stream.wait = mode.wait;
  stream.buffer_bytes = mode.buffer_bytes;
  stream.budget = budget;
  stream.max_output_bytes = mode.max_output_bytes;
  Seen seen;

  int ended = 0;
  auto exchange = [&]() -> asio::awaitable<void> {
    auto encoded = encode_lsapi_request(request);
    if (pool) {
      // The pooled form gives a status alone, so `outcome.reusable` says nothing about such a run;
      // the pool's counters show what became of the connection.
      seen.outcome.status = co_await lsapi_stream_exchange(pool, *encoded, stream);
    } else {
      auto connected = co_await connect_php_backend(*parse_php_endpoint(peer.endpoint()));
      seen.outcome = co_await lsapi_stream_exchange(*connected, *encoded, stream);
    }
    seen.ended_at = clock::now();
    // What the exchange task does at its end: an undelivered head becomes an error, and the
    // consumer learns that no more chunks come.
    if (auto sender = stream.head_slot->take())
      sender->try_send(boost::system::error_code(), std::make_shared<Result<PhpStreamHead>>(
                                                         Error("PHP ended without response delivery")));
    // The null chunk is the end mark that `consume` stops on. A consumer that left has closed the
    // channel, and as_tuple turns that into an ignored error code. An exception would skip the
    // count below, and with a pool the run loop would then never end.
    co_await stream.chunks->async_send(boost::system::error_code(), nullptr, asio::as_tuple(asio::use_awaitable));
    ++ended;
  };
  auto consume = [&]() -> asio::awaitable<void> {
    auto [ec, head] = co_await head_channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !head) co_return;
    seen.head = std::move(*head);
    seen.head_at = clock::now();
    if (!*seen.head) co_return;
    while (true) {
      // Checked before the next receive, so exactly `leave_after` chunks are taken. Closing
      // `chunks` fails a send that is waiting, and closing `consumer` tells an exchange that is
      // waiting for PHP.
      if (mode.leave_after && seen.chunks.size() == *mode.leave_after) {
        stream.chunks->close();
        stream.consumer->close();
        co_return;
      }
      auto [error, chunk] = co_await stream.chunks->async_receive(asio::as_tuple(asio::use_awaitable));
      if (error || !chunk) co_return;
      // The text is copied, so `seen` keeps no chunk alive and cannot hold a part of the budget.
      seen.chunks.push_back(testing::to_text(chunk->bytes));
      seen.chunk_at.push_back(clock::now());
    }
  };
  // `consume` returns from several places; this wrapper counts its end whichever one it takes.
  auto consumer = [&]() -> asio::awaitable<void> {
    co_await consume();
    ++ended;
  };
  // Both coroutines run on the thread that calls run_one below, so `seen` and `ended` need no
  // lock.
  asio::co_spawn(io, exchange(), asio::detached);
  asio::co_spawn(io, consumer(), asio::detached);
  // A pool's reaper keeps its io_context busy, so run until both sides have ended.
  while (ended < 2 && io.run_one() != 0) {
  }
  // Chunks that a departed consumer left in the channel go with it. The budget is read after that,
  // so what is still reserved is what the exchange failed to give back.
  stream = PhpStream{};
  seen.reserved_after = budget->reserved_payload_bytes.load();
  return seen;
}

// Adds the reading of the request in front and the close at the end, so a test lists just what
// happens in between.
std::unique_ptr<testing::ScriptedPeer> answering(std::vector<PeerStep> steps) {
  steps.insert(steps.begin(), PeerStep::read_request());
  steps.push_back(PeerStep::close());
  return fake::responder({steps});
}

std::string header_value(const PhpStreamHead& head, std::string_view name) {
  const std::string* value = head.headers.find(name);
  return value ? *value : "<none>";
}

// PHP pauses 400 ms between its two bodies. Head and first chunk must arrive at least 300 ms
// before the end, which leaves 100 ms for slow scheduling; an exchange that collected the whole
// answer first would deliver them at the end.
TEST(LsapiStream, OutputReachesTheConsumerBeforePhpEnds) {
  auto peer = answering({PeerStep::send(fake::header_packet(200, {"Content-Length: 99", "X-A: 1"}) +
                                        fake::body("first")),
                         PeerStep::pause(400ms), PeerStep::send(fake::body("second") + fake::end())});
  Seen seen = stream_from(*peer, Mode{});
  ASSERT_TRUE(seen.outcome.status) << seen.outcome.status.error().message();
  EXPECT_TRUE(seen.outcome.reusable);
  ASSERT_TRUE(seen.head && *seen.head);
  const PhpStreamHead& head = **seen.head;
  EXPECT_FALSE(head.complete);
  EXPECT_EQ(header_value(head, "x-a"), "1");
  EXPECT_EQ(header_value(head, "content-length"), "<none>");  // PHP's own length never passes
  EXPECT_EQ(seen.chunks, (std::vector<std::string>{"first", "second"}));
  EXPECT_GE(seen.ended_at - seen.head_at, 300ms);
  EXPECT_GE(seen.ended_at - seen.chunk_at[0], 300ms);
  EXPECT_EQ(seen.reserved_after, 0u);
}

TEST(LsapiStream, AutoModeHoldsASmallResponseAndDeliversItComplete) {
  struct Case {
    std::uint32_t status;
    std::string length;  // the content-length the head carries
  };
  // The whole answer comes within the wait, so its length is known when the head goes out: 6 + 5 =
  // 11. For 204 and 304 the head carries no length, though the body packets still reach the
  // consumer as chunks.
  for (const Case& c : std::vector<Case>{{200, "11"}, {204, "<none>"}, {304, "<none>"}}) {
    auto peer =
        answering({PeerStep::send(fake::header_packet(c.status, {}) + fake::body("hello ") + fake::body("world") +
                                  fake::end())});
    Seen seen = stream_from(*peer, auto_mode(1000ms));
    ASSERT_TRUE(seen.outcome.status) << seen.outcome.status.error().message();
    ASSERT_TRUE(seen.head && *seen.head);
    EXPECT_TRUE((*seen.head)->complete);
    EXPECT_EQ((*seen.head)->status, c.status);
    EXPECT_EQ(header_value(**seen.head, "content-length"), c.length);
    EXPECT_EQ(seen.chunks, (std::vector<std::string>{"hello ", "world"}));
  }
}

TEST(LsapiStream, AutoModeLetsGoOnTheWaitTheBufferOrTheChunkCount) {
  // PHP silent after the head for longer than the wait: the head goes out without waiting for more.
  auto silent = answering({PeerStep::send(fake::header_packet(200, {}) + fake::body("a")), PeerStep::pause(500ms),
                           PeerStep::send(fake::end())});
  // The head should go out after about 50 ms of a 500 ms silence, some 450 ms before the end; the
  // check below asks for 350.
  Seen seen = stream_from(*silent, auto_mode(50ms));
  ASSERT_TRUE(seen.outcome.status);
  ASSERT_TRUE(seen.head && *seen.head);
  EXPECT_FALSE((*seen.head)->complete);
  EXPECT_GE(seen.ended_at - seen.head_at, 350ms);

  struct Case {
    std::size_t chunks;
    std::size_t chunk_bytes;
    std::uint64_t buffer_bytes;
    bool delivered_early;
  };
  const std::vector<Case> cases = {
      {32, 1, 65536, true},    // 32 held chunks
      {31, 1, 65536, false},   // 31 are not enough
      {2, 512, 1024, true},    // exactly buffer_bytes
      {2, 511, 1024, false},
  };
  // The wait of 5000 ms is far longer than the pause of 400 ms, so here the timer cannot release
  // the head. 2 x 512 = 1024 reaches the buffer size and lets it go; 2 x 511 = 1022 does not, and
  // the head then waits for END and comes out complete.
  for (const Case& c : cases) {
    std::string bodies;
    for (std::size_t i = 0; i < c.chunks; ++i) bodies += fake::body(std::string(c.chunk_bytes, 'x'));
    auto peer = answering({PeerStep::send(fake::header_packet(200, {}) + bodies), PeerStep::pause(400ms),
                           PeerStep::send(fake::end())});
    Seen s = stream_from(*peer, auto_mode(5000ms, c.buffer_bytes));
    ASSERT_TRUE(s.outcome.status) << c.chunks;
    ASSERT_TRUE(s.head && *s.head);
    EXPECT_EQ(!(*s.head)->complete, c.delivered_early) << c.chunks << "x" << c.chunk_bytes;
    EXPECT_EQ(s.ended_at - s.head_at >= 300ms, c.delivered_early) << c.chunks << "x" << c.chunk_bytes;
  }
}

TEST(LsapiStream, FailuresEndTheExchangeAndGiveTheBudgetBack) {
  const std::string head = fake::header_packet(200, {});
  struct Case {
    std::string name;
    std::vector<PeerStep> steps;
    Mode mode;
    std::string message;
    std::vector<std::string> causes;
    bool head_delivered;
  };
  // The steps follow the request and end with a close. In the stderr case the length bytes 09 00
  // 01 00 are 0x10009 = 65545: 8 bytes of header and 65537 of payload, one over the limit. Where a
  // limit is 5, the first chunk fits and the sixth byte is refused, after the head has been passed
  // on.
  const std::vector<Case> cases = {
      {"end without headers", {PeerStep::send(fake::end())}, {}, "LSAPI ended without headers", {}, false},
      {"closed mid-body", {PeerStep::send(head + fake::body("partial") + "LS\x04")}, {},
       "LSAPI connection closed before response END", {"early eof"}, true},
      {"body before headers", {PeerStep::send(fake::body("x"))}, {}, "LSAPI body before headers", {}, false},
      {"second head", {PeerStep::send(head + head)}, {}, "invalid LSAPI response headers", {}, true},
      {"interim status", {PeerStep::send(fake::header_packet(100, {}))}, {},
       "LSAPI response status is not a final status: 100", {}, false},
      {"output at the limit", {PeerStep::send(head + fake::body("12345") + fake::body("6") + fake::end())},
       limited(5, 1 << 20), "PHP output limit exceeded", {}, true},
      {"budget refusal", {PeerStep::send(head + fake::body("12345") + fake::body("6") + fake::end())},
       limited(100, 5), "aggregate PHP payload budget exhausted", {}, true},
      {"peer close packet", {PeerStep::send(head + fake::packet(fake::kClose, ""))}, {},
       "LSAPI connection closed before response END", {}, true},
      // A standard-error packet over the limit fails at its header, though its payload never comes.
      {"stderr over the limit",
       {PeerStep::send(std::string("LS\x06\x00", 4) + std::string("\x09\x00\x01\x00", 4)), PeerStep::pause(2000ms)},
       {}, "PHP stderr limit exceeded", {}, false},
      {"consumer leaves", {PeerStep::send(head + fake::body("a") + fake::body("b")), PeerStep::pause(2000ms)},
       leaving_after(1), "PHP response consumer cancelled", {}, true},
  };
  for (const Case& c : cases) {
    auto peer = answering(c.steps);
    const auto started = clock::now();
    Seen seen = stream_from(*peer, c.mode);
    ASSERT_FALSE(seen.outcome.status) << c.name;
    EXPECT_EQ(seen.outcome.status.error().message(), c.message) << c.name;
    EXPECT_EQ(seen.outcome.status.error().causes(), c.causes) << c.name;
    EXPECT_FALSE(seen.outcome.reusable) << c.name;
    // Without a delivered head, stream_from puts an error into the slot, so `seen.head` is set but
    // holds no head.
    EXPECT_EQ(seen.head && *seen.head, c.head_delivered) << c.name;
    EXPECT_EQ(seen.reserved_after, 0u) << c.name;
    // Two of the peers stay silent for 2000 ms. Ending within 1500 ms proves that the exchange
    // noticed the fault or the lost consumer itself and did not wait for the peer to close.
    EXPECT_LT(seen.ended_at - started, 1500ms) << c.name;
  }
}

TEST(LsapiStream, AConnectionIsReusableOnlyAfterTheWholeRequestWentOut) {
  // The answer comes after 64 bytes of a 32 MiB request; the rest is never read.
  auto early = fake::responder({{PeerStep::read_bytes(64),
                                 PeerStep::send(fake::header_packet(200, {}) + fake::body("x") + fake::end()),
                                 PeerStep::pause(300ms), PeerStep::reset()}});
  Seen seen = stream_from(*early, Mode{}, make_request("/x.php", "POST", {}, std::string(32 << 20, 'u')));
  ASSERT_TRUE(seen.outcome.status) << seen.outcome.status.error().message();
  // The status is a success and the connection is still not reusable: the peer would take the
  // unsent rest of this body for the start of the next request.
  EXPECT_FALSE(seen.outcome.reusable);
  EXPECT_EQ(seen.chunks, std::vector<std::string>{"x"});
}

TEST(LsapiStream, APooledConnectionGoesBackOnlyAfterACleanExchange) {
  const std::string answer = fake::header_packet(200, {}) + fake::body("a") + fake::body("b") + fake::end();
  // One connection serves two clean exchanges; the third loses its consumer and is closed, so the
  // fourth needs a new connection.
  auto peer = fake::responder(
      {{PeerStep::read_request(), PeerStep::send(answer), PeerStep::read_request(), PeerStep::send(answer),
        PeerStep::read_request(), PeerStep::send(fake::header_packet(200, {}) + fake::body("a") + fake::body("b")),
        PeerStep::pause(2000ms)},
       {PeerStep::read_request(), PeerStep::send(answer), PeerStep::pause(2000ms)}});
  // Declared before the pool and shared by all four exchanges, so a connection kept after one run
  // can serve the next.
  asio::io_context io;
  PhpPoolSettings settings;
  // Ten seconds for both, far longer than the test, so no connection is closed for its age or
  // idleness and the counts below depend on the exchanges alone.
  settings.idle_timeout_ms = settings.max_connection_age_ms = 10000;
  auto pool = *new_php_pool(io.get_executor(), peer->endpoint(), settings, 2, true);
  std::vector<std::string> outcomes;
  // In order: two clean exchanges, one whose consumer leaves after a chunk while PHP has sent no
  // END, and a clean one. The third connection cannot be kept, as the rest of its answer is still
  // to come.
  for (const Mode& mode : {Mode{}, auto_mode(1000ms), leaving_after(1), Mode{}}) {
    Seen seen = stream_from(*peer, mode, make_request("/s/x.php"), pool, &io);
    outcomes.push_back(seen.outcome.status ? "ok" : seen.outcome.status.error().message());
    EXPECT_EQ(seen.reserved_after, 0u);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "PHP response consumer cancelled", "ok"}));
  const Json status = php_pool_status_json(*pool);
  // Exchanges 1 and 4 open a connection, 2 and 3 reuse the first, exchange 3 closes it, and the
  // one from exchange 4 is left idle. `io` is not run again before these checks, so a connection
  // must be back in the pool by the time its exchange has ended.
  EXPECT_EQ(status["connections_opened"], 2);
  EXPECT_EQ(status["connections_reused"], 2);
  EXPECT_EQ(status["connections_closed"], 1);
  EXPECT_EQ(status["idle_connections"], 1);
  close_php_pool(*pool);
}

}  // namespace
}  // namespace kestro
