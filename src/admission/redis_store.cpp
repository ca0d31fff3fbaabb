// The shared limiter on a Redis server: settings, the RESP client and the one script it runs.
#include "admission/redis_store.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstdlib>

#include "admission/support.hpp"
#include "common/endpoint.hpp"
#include "common/utf8.hpp"
#include "config/validate.hpp"
#include "net/asio_socket.hpp"

namespace kestro {

namespace asio = boost::asio;
using admission_detail::parse_decimal;
using admission_detail::wipe;
using asio::ip::tcp;

// Keeps one theoretical arrival time per limit, in milliseconds of the server's own clock, so
// callers with differing clocks share one timeline. With an interval of 100 and a burst of 5, a
// fresh key moves to now+100 and passes; after five calls in the same millisecond it holds
// now+500, so a sixth gives 600 - 500 = 100 and must wait 100 ms. Arrival times are written only
// after every limit has passed, so a refusal by one limit uses up nothing in the others. A new
// client beyond the cap gets a wait of 1000.
const std::string_view kSharedLimiterScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local idle = tonumber(ARGV[2]) * 1000
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', now - idle)
if not redis.call('ZSCORE', KEYS[3], ARGV[3]) and redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[1]) then
  return {1000}
end
local count = tonumber(ARGV[4])
local ttl = idle
local retry = 0
local keys = {}
local arrivals = {}
for i = 1, count do
  local key = KEYS[1]
  if i == 2 then key = KEYS[2] elseif i == 3 then key = KEYS[2] .. ':route:' .. ARGV[5] end
  local interval = tonumber(ARGV[4 + 2 * i])
  local burst = tonumber(ARGV[5 + 2 * i])
  local old = tonumber(redis.call('GET', key)) or now
  local arrival = math.max(old, now) + interval
  retry = math.max(retry, arrival - now - burst * interval)
  ttl = math.max(ttl, math.ceil(burst * interval))
  keys[i] = key
  arrivals[i] = arrival
end
if retry > 0 then
  return {math.ceil(retry)}
end
for i = 1, count do
  redis.call('SET', keys[i], string.format('%.17g', arrivals[i]), 'PX', ttl)
end
redis.call('ZADD', KEYS[3], now, ARGV[3])
redis.call('PEXPIRE', KEYS[3], ttl)
return {0}
)lua";

namespace {

// One hour in milliseconds; parse_rate_reply treats a longer wait as a malformed reply.
constexpr std::uint64_t kMaxRetryMs = 3600000;
constexpr std::size_t kMaxRedisPasswordBytes = 4096;
// Completes with a tuple that starts with the error code, so socket failures become returned
// errors instead of exceptions.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Compares against ASCII ranges, so the result does not depend on the locale. Empty text passes,
// which is why the callers test for emptiness themselves.
bool name_characters(std::string_view text, bool dash_allowed) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    (dash_allowed && c == '-');
    if (!ok) return false;
  }
  return true;
}

// A cancelled operation is reported as interrupted rather than io, so callers can tell it from a
// real socket failure.
Error io_error(const boost::system::error_code& ec) {
  return Error(ErrorFrame{ec.message() + " (os error " + std::to_string(ec.value()) + ")",
                          ec == asio::error::operation_aborted ? ErrorKind::interrupted : ErrorKind::io, ec.value()});
}

// One connection in use by one check: the socket (one of the loop of the thread that makes the
// check) and its read buffer.
struct Wire {
  explicit Wire(net::AsioSocket s) : socket(std::move(s)) {}
  net::AsioSocket socket;
  std::array<char, 8192> buffer{};
  // Unread bytes are those from begin up to, but not including, end. Equal values mean that
  // everything received has been consumed.
  std::size_t begin = 0;
  std::size_t end = 0;

  std::string_view buffered() const { return {buffer.data() + begin, end - begin}; }
};

// Encoding comes first, so a command over the size limit fails before any byte is sent and the
// stream stays in step.
asio::awaitable<Status> send_command(Wire& wire, std::span<const std::string_view> arguments) {
  Result<std::string> command = encode_redis_command(arguments);
  if (!command) co_return std::move(command).error();
  auto [ec, written] = co_await asio::async_write(wire.socket, asio::buffer(*command), use_nothrow);
  (void)written;
  // Runs before the error check so that a failed write also leaves no password in this buffer.
  wipe(*command);  // an AUTH command carries the password
  if (ec) co_return io_error(ec);
  co_return ok();
}

// Reads one reply line; the text is copied out of the buffer (lines are at most 510 bytes).
asio::awaitable<Result<std::string>> read_redis_reply(Wire& wire) {
  // Set once the peer closes; from then on take_redis_reply reports an unfinished line as an error
  // instead of asking for more bytes.
  bool end_of_stream = false;
  for (;;) {
    std::string_view buffered = wire.buffered();
    Result<std::optional<std::string_view>> line = take_redis_reply(buffered, end_of_stream);
    if (!line) co_return std::move(line).error();
    if (*line) {
      std::string reply(**line);
      // take_redis_reply has shortened the local view, so what remains of it gives the new start.
      // With the 8 bytes of "*1\r\n:0\r\n" buffered, the first line leaves 4, and begin becomes 8
      // - 4 = 4.
      wire.begin = wire.end - buffered.size();
      co_return reply;
    }
    // Moves the unfinished line to the front so that the read below has room behind it. The ranges
    // may overlap, which a forward copy allows because the destination lies before the source.
    if (wire.begin > 0) {
      std::copy(wire.buffer.begin() + static_cast<std::ptrdiff_t>(wire.begin),
                wire.buffer.begin() + static_cast<std::ptrdiff_t>(wire.end), wire.buffer.begin());
      wire.end -= wire.begin;
      wire.begin = 0;
    }
    auto [ec, n] = co_await wire.socket.async_read_some(
        asio::buffer(wire.buffer.data() + wire.end, wire.buffer.size() - wire.end), use_nothrow);
    if (ec == asio::error::eof) {
      // Goes round once more without reading: the buffer holds no complete line, so
      // take_redis_reply ends the loop with a framing error.
      end_of_stream = true;
      continue;
    }
    if (ec) co_return io_error(ec);
    wire.end += n;
  }
}

// Used for the replies to AUTH and SELECT. A reply starting with '-' has already become an error
// in read_redis_reply, so this comparison catches other unexpected lines.
asio::awaitable<Status> expect_redis_ok(Wire& wire) {
  Result<std::string> reply = co_await read_redis_reply(wire);
  if (!reply) co_return std::move(reply).error();
  if (*reply != "+OK") co_return Error("Redis handshake rejected");
  co_return ok();
}

// A new connection, authenticated and on the configured database.
asio::awaitable<Result<std::unique_ptr<Wire>>> open_connection(const RedisSettings& settings,
                                                               const SocketAddress& address,
                                                               const std::optional<std::string>& password) {
  if (settings.endpoint.rfind("tcp:", 0) != 0) co_return Error("Unix Redis unavailable on this platform");
  // The socket has to belong to the loop that runs this coroutine, so the host is looked up from
  // the current executor.
  net::AsioHost* host = net::host_for(co_await asio::this_coro::executor);
  if (host == nullptr) co_return Error("Redis checks run on an io_context's executor");
  const tcp::endpoint endpoint = to_endpoint(address);
  Result<net::AsioSocket> socket = net::AsioSocket::open(*host, endpoint.protocol().family());
  if (!socket) co_return std::move(socket).error().context("Redis connection");
  auto wire = std::make_unique<Wire>(std::move(*socket));
  auto [ec] = co_await wire->socket.async_connect(endpoint.data(), static_cast<socklen_t>(endpoint.size()), use_nothrow);
  if (ec) co_return io_error(ec);
  // Turns off Nagle's algorithm, so a small command is not held back waiting for earlier data to
  // be acknowledged. The result is ignored because a failure affects only latency.
  const int on = 1;
  (void)::setsockopt(wire->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (password) {
    // Sends either AUTH password or AUTH username password. This precedes SELECT because a server
    // that demands a password refuses other commands until it has been given.
    std::vector<std::string_view> auth{"AUTH"};
    if (settings.username) auth.push_back(*settings.username);
    auth.push_back(*password);
    if (Status s = co_await send_command(*wire, auth); !s) co_return std::move(s).error();
    if (Status s = co_await expect_redis_ok(*wire); !s) co_return std::move(s).error();
  }
  // A new Redis connection starts on database 0, so SELECT is needed only for another one.
  if (settings.database != 0) {
    // The argument array only views this string, so it must stay alive until send_command has
    // finished.
    const std::string database = std::to_string(settings.database);
    const std::array<std::string_view, 2> select{"SELECT", database};
    if (Status s = co_await send_command(*wire, select); !s) co_return std::move(s).error();
    if (Status s = co_await expect_redis_ok(*wire); !s) co_return std::move(s).error();
  }
  co_return wire;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Result<std::string> encode_redis_command(std::span<const std::string_view> arguments) {
  auto header = [](char type, std::size_t n) { return type + std::to_string(n) + "\r\n"; };
  std::size_t size = header('*', arguments.size()).size();
  for (std::string_view argument : arguments) size += header('$', argument.size()).size() + argument.size() + 2;
  if (size > kRedisCommandLimit) return Error("Redis command too large", ErrorKind::invalid_input);
  std::string out;
  // Reserving the exact size keeps the string from reallocating, which would leave copies of a
  // password in freed memory that send_command's wipe cannot reach.
  out.reserve(size);
  out += header('*', arguments.size());
  for (std::string_view argument : arguments) {
    out += header('$', argument.size());
    out += argument;
    out += "\r\n";
  }
  return out;
}

// Has three outcomes: an error, an empty optional when more bytes are needed, or the line without
// its "\r\n". The returned view points into the caller's buffer, so it must be copied before that
// buffer is moved or refilled.
Result<std::optional<std::string_view>> take_redis_reply(std::string_view& buffered, bool end_of_stream) {
  const Error framing("invalid Redis framing", ErrorKind::invalid_data);
  // Searching one byte past the limit is enough to tell an overlong line from one that is merely
  // incomplete.
  const auto newline = buffered.substr(0, kRedisReplyLineLimit + 1).find('\n');
  if (newline == std::string_view::npos) {
    if (buffered.size() > kRedisReplyLineLimit || end_of_stream) return framing;
    return std::optional<std::string_view>();
  }
  const std::string_view line = buffered.substr(0, newline + 1);
  // The size test for two bytes must come before the index, since a lone newline has no character
  // in front of it to compare with '\r'.
  if (line.size() > kRedisReplyLineLimit || line.size() < 2 || line[line.size() - 2] != '\r') return framing;
  buffered.remove_prefix(line.size());
  const std::string_view reply = line.substr(0, line.size() - 2);
  if (const std::optional<Utf8Error> bad = utf8_error(reply)) return Error(bad->message(), ErrorKind::invalid_data);
  // An error reply becomes a fixed message; the server's own text is not passed on.
  if (!reply.empty() && reply.front() == '-') return Error("Redis command rejected");
  return std::optional<std::string_view>(reply);
}

// Expects the script's one-element array as two lines: "*1" and ":100" give a wait of 100 ms, and
// ":0" means the request was admitted.
Result<std::uint64_t> parse_rate_reply(std::string_view first, std::string_view second) {
  const Error invalid("invalid Redis rate reply", ErrorKind::invalid_data);
  if (first != "*1" || second.empty() || second.front() != ':') return invalid;
  const std::uint64_t wait = KESTRO_TRY(parse_decimal(second.substr(1), UINT64_MAX));
  if (wait > kMaxRetryMs) return Error("invalid Redis retry interval", ErrorKind::invalid_data);
  return wait;
}

// Gives the milliseconds between requests: a rate of 10 per second becomes "100". Fixed notation
// avoids exponents, and to_chars ignores the locale, so the decimal separator is a point that
// Lua's tonumber can read.
std::string rate_interval_text(double requests_per_second) {
  std::array<char, 64> text{};
  const auto [end, ec] =
      std::to_chars(text.data(), text.data() + text.size(), 1000.0 / requests_per_second, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(text.data(), end);
}

Status validate_redis_settings(const RedisSettings& s) {
  if (Result<SocketAddress> endpoint = parse_php_endpoint(s.endpoint); !endpoint)
    return Error("Redis requires private Unix or literal-loopback TCP", ErrorKind::invalid_input)
        .caused_by(endpoint.error());
  // The namespace becomes part of the key names inside braces, so this character set also keeps
  // braces and colons out of it.
  const bool namespace_ok = !s.namespace_.empty() && s.namespace_.size() <= 48 && name_characters(s.namespace_, true);
  if (!namespace_ok || s.timeout_ms < 10 || s.timeout_ms > 1000 || s.max_inflight < 1 || s.max_inflight > 64 ||
      s.database > 15)
    return Error("invalid Redis settings", ErrorKind::invalid_input);
  if (s.password_env &&
      (s.password_env->empty() || s.password_env->size() > 128 || !name_characters(*s.password_env, false)))
    return Error("invalid Redis password environment name", ErrorKind::invalid_input);
  // The explicit length of 3 is needed because the literal begins with a zero byte and would
  // otherwise count as empty.
  if (s.username && (s.username->empty() || s.username->size() > 128 ||
                     s.username->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos || !s.password_env))
    return Error("Redis ACL username needs password_env", ErrorKind::invalid_input);
  return ok();
}

Result<std::shared_ptr<RedisStore>> open_redis_store(const RedisSettings& settings, MonotonicClock clock) {
  KESTRO_TRY(validate_redis_settings(settings));
  // Validation returns only a status, so the endpoint is parsed again here to obtain the address.
  const SocketAddress address = KESTRO_TRY(parse_php_endpoint(settings.endpoint));
  std::optional<std::string> password;
  if (settings.password_env) {
    const char* value = std::getenv(settings.password_env->c_str());
    const Error unavailable("Redis password environment variable unavailable", ErrorKind::invalid_input);
    if (value == nullptr) return Error(unavailable).caused_by(Error("environment variable not found"));
    // Copies the value, as the storage behind getenv can change later. Both rejections below wipe
    // this copy before returning.
    password.emplace(value);
    if (!is_valid_utf8(*password)) {
      wipe(*password);
      return Error(unavailable).caused_by(Error("environment variable was not valid unicode"));
    }
    if (password->empty() || password->size() > kMaxRedisPasswordBytes) {
      wipe(*password);
      return Error("Redis credential outside supported bounds", ErrorKind::invalid_input);
    }
  }
  return std::make_shared<RedisStore>(settings, address, std::move(password), clock);
}

RedisStore::RedisStore(RedisSettings settings, SocketAddress address, std::optional<std::string> password,
                       MonotonicClock clock)
    : settings_(std::move(settings)),
      address_(address),
      password_(std::move(password)),
      clock_(clock),
      inflight_(settings_.max_inflight) {}

RedisStore::~RedisStore() {
  if (password_) wipe(*password_);
}

std::size_t RedisStore::idle_connections() const {
  std::lock_guard lock(idle_lock_);
  return idle_.size();
}

// Takes the most recently returned connection, the one likeliest to be within the reuse limit.
// Removing it under the lock means that no two checks can hold the same connection.
std::optional<RedisStore::IdleConnection> RedisStore::take_idle() {
  std::lock_guard lock(idle_lock_);
  if (idle_.empty()) return std::nullopt;
  IdleConnection last = std::move(idle_.back());
  idle_.pop_back();
  return last;
}

void RedisStore::put_idle(FileHandle socket) {
  const MonotonicInstant now = clock_();
  std::lock_guard lock(idle_lock_);
  idle_.push_back({std::move(socket), now});
}

asio::awaitable<Result<std::uint64_t>> redis_rate_check(RedisStore& store, std::string_view fingerprint,
                                                        std::string_view client_id, std::span<const Rate> limits,
                                                        std::optional<std::size_t> route, std::uint64_t max_clients,
                                                        std::uint64_t idle_seconds) {
  // The script has keys for three limits, in this order: global, client, and client on a route.
  if (limits.empty() || limits.size() > 3) co_return Error("invalid Redis rate limits", ErrorKind::invalid_input);
  const auto executor = co_await asio::this_coro::executor;

  // A pooled connection idle for less than the reuse limit skips the handshake; an older one is
  // closed and replaced.
  std::unique_ptr<Wire> wire;
  if (std::optional<RedisStore::IdleConnection> idle = store.take_idle()) {
    // The cast drops fractions, so 4.9 seconds of idling counts as 4.
    const auto idle_for = std::chrono::duration_cast<std::chrono::seconds>(store.clock_() - idle->returned_at);
    if (idle_for < kRedisIdleReuseLimit) {
      net::AsioHost* host = net::host_for(executor);
      if (host == nullptr) co_return Error("Redis checks run on an io_context's executor");
      Result<net::AsioSocket> socket = net::AsioSocket::adopt(*host, idle->socket.release(), /*join_now=*/false);
      // If adoption fails, wire stays null and the code below opens a new connection instead of
      // failing the check.
      if (socket) wire = std::make_unique<Wire>(std::move(*socket));
    }
  }
  if (!wire) {
    Result<std::unique_ptr<Wire>> opened = co_await open_connection(store.settings_, store.address_, store.password_);
    if (!opened) co_return std::move(opened).error();
    wire = std::move(*opened);
  }

  // Redis Cluster hashes only the text in braces, so all keys of a namespace fall into one slot,
  // as a script that uses several keys requires.
  const std::string prefix = "zorv:{" + store.settings_.namespace_ + "}:" + std::string(fingerprint);
  const std::string global_key = prefix + ":global";
  const std::string client_key = prefix + ":client:" + std::string(client_id);
  const std::string clients_key = prefix + ":clients";
  const std::string cap = std::to_string(max_clients);
  const std::string idle = std::to_string(idle_seconds);
  const std::string count = std::to_string(limits.size());
  // The script reads this text only when there is a third limit, to build that limit's key.
  const std::string route_text = route ? std::to_string(*route) : "none";
  std::vector<std::string> rate_texts;
  for (const Rate& rate : limits) {
    rate_texts.push_back(rate_interval_text(rate.requests_per_second));
    rate_texts.push_back(std::to_string(rate.burst));
  }
  // The order is a contract with the script: "3" is the number of keys, then come cap, idle time,
  // client, count and route as ARGV[1] to ARGV[5]. Interval and burst pairs follow from ARGV[6].
  std::vector<std::string_view> arguments{
      "EVAL", kSharedLimiterScript, "3", global_key, client_key, clients_key, cap, idle, client_id, count, route_text};
  // The views are taken only after rate_texts is complete, because a growing vector moves its
  // strings and would leave earlier views dangling.
  arguments.insert(arguments.end(), rate_texts.begin(), rate_texts.end());
  if (Status sent = co_await send_command(*wire, arguments); !sent) co_return std::move(sent).error();

  Result<std::string> first = co_await read_redis_reply(*wire);
  if (!first) co_return std::move(first).error();
  // Checked before the second read, since a reply of another shape might have no second line and
  // the read would keep waiting.
  if (*first != "*1") co_return Error("invalid Redis rate reply", ErrorKind::invalid_data);
  Result<std::string> second = co_await read_redis_reply(*wire);
  if (!second) co_return std::move(second).error();
  const std::uint64_t wait = KESTRO_CO_TRY(parse_rate_reply(*first, *second));

  // Bytes beyond the reply mean the stream is out of step: such a connection is not kept.
  if (wire->begin == wire->end) {
    // The pool stores the bare descriptor, detached from this thread's loop, so that a later check
    // can adopt it on its own. Every earlier error return skips this step, so a connection with a
    // failed exchange is not reused.
    const int fd = wire->socket.release();
    if (fd >= 0) store.put_idle(FileHandle(fd));
  }
  co_return wait;
}

}  // namespace kestro
