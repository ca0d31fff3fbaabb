// The shared limiter's client: its store record, the RESP framing it speaks and the script it
// evaluates. Private to the admission library (and its tests and fuzz target).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "admission/protection.hpp"
#include "common/net.hpp"
#include "platform/platform.hpp"

namespace kestro {

// Longest encoded command and longest reply line (with its CRLF).
inline constexpr std::size_t kRedisCommandLimit = 16384;
inline constexpr std::size_t kRedisReplyLineLimit = 512;
// A pooled connection idle this long (in whole seconds) is replaced rather than reused.
inline constexpr std::chrono::seconds kRedisIdleReuseLimit{30};

// The one script a check evaluates: a generic cell rate check of up to three limits and the cap
// of distinct clients, run atomically by the Redis server.
extern const std::string_view kSharedLimiterScript;

// One RESP command: an array of bulk strings. Fails with "Redis command too large" beyond
// kRedisCommandLimit bytes.
Result<std::string> encode_redis_command(std::span<const std::string_view> arguments);

// Takes one reply line from the front of `buffered` and consumes it. Gives the line without its
// CRLF (its type character kept, as in "+OK", "*1", ":42"); nullopt when more bytes are needed;
// or an error: "invalid Redis framing" (a line over kRedisReplyLineLimit bytes, one without CRLF,
// or the stream ending first), a UTF-8 error, or "Redis command rejected" for an error reply.
Result<std::optional<std::string_view>> take_redis_reply(std::string_view& buffered, bool end_of_stream);

// The wait of an EVAL reply: the lines "*1" and ":N". Errors: "invalid Redis rate reply", the
// integer parser's, "invalid Redis retry interval" (above 3600000 ms).
Result<std::uint64_t> parse_rate_reply(std::string_view first, std::string_view second);

// The interval of a rate, 1000 / requests_per_second ms, in the shortest decimal form that reads
// back to the same double, without exponent ("5", "0.2", "333.3333333333333").
std::string rate_interval_text(double requests_per_second);

class RedisStore {
 public:
  RedisStore(RedisSettings settings, SocketAddress address, std::optional<std::string> password, MonotonicClock clock);
  ~RedisStore();
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  const RedisSettings& settings() const noexcept { return settings_; }
  // The `max_inflight` permits of concurrent checks; the gate tries one per check.
  TrySemaphore& inflight() noexcept { return inflight_; }
  // Connections waiting in the idle list now.
  std::size_t idle_connections() const;

 private:
  struct IdleConnection {
    FileHandle socket;
    MonotonicInstant returned_at;
  };
  friend boost::asio::awaitable<Result<std::uint64_t>> redis_rate_check(RedisStore&, std::string_view, std::string_view,
                                                                        std::span<const Rate>,
                                                                        std::optional<std::size_t>, std::uint64_t,
                                                                        std::uint64_t);
  // The most recently returned idle connection, if any.
  std::optional<IdleConnection> take_idle();
  void put_idle(FileHandle socket);

  const RedisSettings settings_;
  const SocketAddress address_;
  std::optional<std::string> password_;
  const MonotonicClock clock_;
  TrySemaphore inflight_;
  mutable std::mutex idle_lock_;  // held only to take or put back one entry
  std::vector<IdleConnection> idle_;
};

}  // namespace kestro
