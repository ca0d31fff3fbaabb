// The shared limiter's client: settings, RESP framing, and checks against a real redis-server
// with a password, started by the tests on loopback.
#include "admission/redis_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "support/redis.hpp"

namespace kestro {
namespace {

namespace asio = boost::asio;
using testing::RedisServer;

constexpr const char* kStorePasswordVariable = "KESTRO_TEST_REDIS_PASSWORD";
// The fixture starts its server with this password and puts the same text in the environment, so
// both ends agree.
constexpr const char* kStorePassword = "s3cret-redis-pass";

// The store takes its clock as a plain function, so the time lives at namespace scope and carries
// over from one test to the next; tests rely on differences only. Moving it affects the client's
// view alone: keys in the Redis server expire in real time.
std::atomic<std::int64_t> fake_ns{1'000'000'000'000};
MonotonicInstant fake_clock() noexcept {
  return MonotonicInstant(std::chrono::nanoseconds(fake_ns.load()));
}
void advance(std::chrono::nanoseconds by) {
  fake_ns += by.count();
}

// Drives one coroutine to its end on the calling thread. Each call has its own io_context, so a
// connection that the store keeps for reuse has to outlive the context of the check that opened
// it. The optional lets T be a type without a default constructor.
template <class T>
T run_sync(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // Returns once no work is left, so the locals that the lambda captures by reference are still
  // alive whenever it runs.
  io.run();
  return std::move(*out);
}

// How often the server has run `command` (INFO commandstats).
long long command_calls(const RedisServer& redis, const std::string& command) {
  std::istringstream lines(redis.cli({"INFO", "commandstats"}));
  // The ":calls=" part keeps "eval" from matching the line for "evalsha". A line reads like
  // "cmdstat_eval:calls=3,usec=..." and std::stoll stops at the comma.
  const std::string prefix = "cmdstat_" + command + ":calls=";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  // Redis lists only commands that have been run, so a missing line means zero.
  return 0;
}

// The ids of the server's client connections whose last command was EVAL: the limiter's.
std::set<std::string> eval_connections(const RedisServer& redis) {
  std::set<std::string> ids;
  std::istringstream lines(redis.cli({"CLIENT", "LIST"}));
  // Each line starts with a field such as "id=7", which is taken whole, up to the first space. The
  // spaces around "cmd=eval" exclude longer command names.
  for (std::string line; std::getline(lines, line);)
    if (line.find(" cmd=eval ") != std::string::npos) ids.insert(line.substr(0, line.find(' ')));
  return ids;
}

TEST(RedisSettingsValidation, Messages) {
  struct Case {
    std::string name;
    void (*edit)(RedisSettings&);
    std::string error;  // empty: valid
  };
  const std::string invalid = "invalid Redis settings";
  const std::string acl = "Redis ACL username needs password_env";
  // The cases about the username's length and characters also set password_env, since a username
  // without one is refused with the same message and would hide what is being tested. The lengths
  // 48 and 49, or 128 and 129, stand on either side of a limit.
  const std::vector<Case> cases = {
      {"defaults", [](RedisSettings&) {}, ""},
      {"IPv6 loopback", [](RedisSettings& s) { s.endpoint = "tcp:[::1]:6379"; }, ""},
      {"not loopback", [](RedisSettings& s) { s.endpoint = "tcp:10.0.0.5:6379"; },
       "Redis requires private Unix or literal-loopback TCP"},
      {"a host name", [](RedisSettings& s) { s.endpoint = "tcp:localhost:6379"; },
       "Redis requires private Unix or literal-loopback TCP"},
      {"port 0", [](RedisSettings& s) { s.endpoint = "tcp:127.0.0.1:0"; },
       "Redis requires private Unix or literal-loopback TCP"},
      {"unix", [](RedisSettings& s) { s.endpoint = "unix:/run/redis.sock"; },
       "Redis requires private Unix or literal-loopback TCP"},
      {"namespace of 48", [](RedisSettings& s) { s.namespace_ = std::string(48, 'n'); }, ""},
      {"namespace of 49", [](RedisSettings& s) { s.namespace_ = std::string(49, 'n'); }, invalid},
      {"empty namespace", [](RedisSettings& s) { s.namespace_ = ""; }, invalid},
      {"namespace with a brace", [](RedisSettings& s) { s.namespace_ = "a}b"; }, invalid},
      {"namespace with - and _", [](RedisSettings& s) { s.namespace_ = "site-a_1"; }, ""},
      {"timeout 9", [](RedisSettings& s) { s.timeout_ms = 9; }, invalid},
      {"timeout 1001", [](RedisSettings& s) { s.timeout_ms = 1001; }, invalid},
      {"timeout 10 and 1000", [](RedisSettings& s) { s.timeout_ms = 10; }, ""},
      {"max_inflight 0", [](RedisSettings& s) { s.max_inflight = 0; }, invalid},
      {"max_inflight 65", [](RedisSettings& s) { s.max_inflight = 65; }, invalid},
      {"database 15", [](RedisSettings& s) { s.database = 15; }, ""},
      {"database 16", [](RedisSettings& s) { s.database = 16; }, invalid},
      {"password_env", [](RedisSettings& s) { s.password_env = "REDIS_PASSWORD_1"; }, ""},
      {"password_env with '-'", [](RedisSettings& s) { s.password_env = "REDIS-PASSWORD"; },
       "invalid Redis password environment name"},
      {"empty password_env", [](RedisSettings& s) { s.password_env = ""; }, "invalid Redis password environment name"},
      {"password_env of 129", [](RedisSettings& s) { s.password_env = std::string(129, 'P'); },
       "invalid Redis password environment name"},
      {"username without password_env", [](RedisSettings& s) { s.username = "limiter"; }, acl},
      {"username of 128", [](RedisSettings& s) { s.username = std::string(128, 'u'), s.password_env = "P"; }, ""},
      {"username of 129", [](RedisSettings& s) { s.username = std::string(129, 'u'), s.password_env = "P"; }, acl},
      {"empty username", [](RedisSettings& s) { s.username = "", s.password_env = "P"; }, acl},
      {"username with LF", [](RedisSettings& s) { s.username = "a\nb", s.password_env = "P"; }, acl},
      {"username with NUL", [](RedisSettings& s) { s.username = std::string("a\0b", 3), s.password_env = "P"; }, acl},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for every case, so no edit leaks into the next one.
    RedisSettings settings = default_redis_settings();
    c.edit(settings);
    Status s = validate_redis_settings(settings);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // Stops the test if bad settings pass, because there would be no error to read on the next
      // line.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // The endpoint check's own error is chained as the cause.
  RedisSettings remote = default_redis_settings();
  remote.endpoint = "tcp:10.0.0.5:6379";
  EXPECT_EQ(validate_redis_settings(remote).error().causes().size(), 1u);
}

// The settings carry the name of a variable, and its value is read when the store is opened, not
// at the first check. This test starts no server, so opening must succeed or fail without one.
TEST(RedisStoreOpen, ReadsThePasswordFromTheEnvironmentOnly) {
  RedisSettings settings = default_redis_settings();
  settings.password_env = kStorePasswordVariable;
  ::unsetenv(kStorePasswordVariable);
  // An unset variable is reported apart from one that is set but empty, which fails the length
  // check below.
  auto missing = open_redis_store(settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Redis password environment variable unavailable");
  EXPECT_FALSE(missing.error().causes().empty());

  // Lengths 0 and 4097 lie just outside the accepted range; 4096 is accepted further down.
  for (const std::string& bad : {std::string(), std::string(4097, 'p')}) {
    ::setenv(kStorePasswordVariable, bad.c_str(), 1);
    auto out_of_bounds = open_redis_store(settings);
    ASSERT_FALSE(out_of_bounds);
    EXPECT_EQ(out_of_bounds.error().message(), "Redis credential outside supported bounds");
  }
  ::setenv(kStorePasswordVariable, "\xff\xfe", 1);
  // The bytes ff and fe never occur in UTF-8. Such a value counts as unavailable, with the same
  // message as an unset variable.
  auto not_unicode = open_redis_store(settings);
  ASSERT_FALSE(not_unicode);
  EXPECT_EQ(not_unicode.error().message(), "Redis password environment variable unavailable");

  ::setenv(kStorePasswordVariable, std::string(4096, 'p').c_str(), 1);
  EXPECT_TRUE(open_redis_store(settings));
  settings.timeout_ms = 0;  // validation runs first
  EXPECT_EQ(open_redis_store(settings).error().message(), "invalid Redis settings");
  ::unsetenv(kStorePasswordVariable);
}

// A command is a RESP array of bulk strings: "*" and the number of arguments, then for each one
// "$", its length in bytes and the bytes themselves. Since lengths are given in advance, arguments
// need no escaping.
TEST(RedisFraming, EncodesCommands) {
  const std::vector<std::string_view> get{"GET", "key"};
  EXPECT_EQ(*encode_redis_command(get), "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n");
  // An empty argument still takes up its place: a length of 0 followed by the closing line break.
  const std::vector<std::string_view> empty{"ECHO", ""};
  EXPECT_EQ(*encode_redis_command(empty), "*2\r\n$4\r\nECHO\r\n$0\r\n\r\n");
  // "*1\r\n$16370\r\n" + 16370 bytes + "\r\n" is exactly 16384 bytes.
  const std::string fits(16370, 'x');
  const std::vector<std::string_view> at_limit{fits};
  ASSERT_TRUE(encode_redis_command(at_limit));
  EXPECT_EQ(encode_redis_command(at_limit)->size(), kRedisCommandLimit);
  // One byte more makes 16385. The limit applies to the encoded command, so the 14 bytes of
  // framing count as well as the argument.
  const std::string over(16371, 'x');
  const std::vector<std::string_view> too_large{over};
  EXPECT_EQ(encode_redis_command(too_large).error().message(), "Redis command too large");
}

// The reader has three outcomes: a complete line, nothing yet, or an error. Bytes that could still
// become a valid line are an error only once the stream has ended.
TEST(RedisFraming, ReadsReplyLines) {
  struct Case {
    std::string bytes;
    bool end_of_stream;
    std::string expected;  // the reply, "<more>" when incomplete, or an error message
    std::size_t left = 0;  // bytes left unconsumed after a reply
  };
  const std::string framing = "invalid Redis framing";
  // A line may have 512 bytes including its CR LF, so 510 characters pass and 511 do not. Without
  // a line break, 512 bytes still wait for more and 513 are refused, which bounds the buffer for a
  // peer that never ends its line. A reply starting with "-" becomes a fixed message, without the
  // server's own text.
  const std::vector<Case> cases = {
      {"+OK\r\n", false, "+OK"},
      {"*1\r\n:0\r\n", false, "*1", 4},
      {":42\r", false, "<more>"},
      {"", false, "<more>"},
      {"", true, framing},
      {"+OK", true, framing},
      {"+OK\n", false, framing},
      {"\n", false, framing},
      {"\r\n", false, ""},
      {std::string(510, 'a') + "\r\n", false, std::string(510, 'a')},
      {std::string(511, 'a') + "\r\n", false, framing},
      {std::string(513, 'a'), false, framing},
      {std::string(512, 'a'), false, "<more>"},
      {"-ERR wrong\r\n", false, "Redis command rejected"},
      {"-WRONGPASS invalid username-password pair\r\n", false, "Redis command rejected"},
      {"+\xff\r\n", false, "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 20));
    // The reader moves this view past what it has consumed, while c.bytes keeps the original for
    // comparing sizes.
    std::string_view buffered = c.bytes;
    auto got = take_redis_reply(buffered, c.end_of_stream);
    if (!got) {
      EXPECT_EQ(got.error().message(), c.expected);
    } else if (!*got) {
      EXPECT_EQ("<more>", c.expected);
      // An incomplete line must leave the view untouched, so that the caller can append more bytes
      // and try again from the start.
      EXPECT_EQ(buffered.size(), c.bytes.size());
    } else {
      EXPECT_EQ(std::string(**got), c.expected);
      // After "*1\r\n:0\r\n" the 4 bytes of ":0\r\n" remain, ready for the next call. A reader
      // that dropped them would lose the number.
      EXPECT_EQ(buffered.size(), c.left);
    }
  }
}

TEST(RedisFraming, RateRepliesAndIntervals) {
  struct Reply {
    std::string first, second;
    std::string expected;  // the wait in decimal, or an error message
  };
  // A valid answer is an array of one integer, the wait in milliseconds, at most 3600000 or one
  // hour. The array header and the type mark are checked before the number, so "*2" with a good
  // number is still a bad reply. A plus sign is accepted, a minus sign is not.
  const std::vector<Reply> replies = {
      {"*1", ":0", "0"},
      {"*1", ":+17", "17"},
      {"*1", ":3600000", "3600000"},
      {"*1", ":3600001", "invalid Redis retry interval"},
      {"*1", ":-5", "invalid digit found in string"},
      {"*1", ":", "cannot parse integer from empty string"},
      {"*1", ":99999999999999999999", "number too large to fit in target type"},
      {"*1", ":1.5", "invalid digit found in string"},
      {"*2", ":0", "invalid Redis rate reply"},
      {"*1", "$1", "invalid Redis rate reply"},
      {":0", "", "invalid Redis rate reply"},
  };
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.first + " " + r.second);
    auto got = parse_rate_reply(r.first, r.second);
    EXPECT_EQ(got ? std::to_string(*got) : got.error().message(), r.expected);
  }
  // The interval is 1000 / rate in milliseconds: 2 per second gives 500, and 5000 per second gives
  // 0.2. Whole numbers are written without a decimal point or an exponent, others with enough
  // digits to keep their precision.
  const std::vector<std::pair<double, std::string>> intervals = {
      {2.0, "500"}, {5000.0, "0.2"}, {3.0, "333.3333333333333"}, {0.1, "10000"}, {1000000.0, "0.001"}, {200.0, "5"},
  };
  for (const auto& [rate, text] : intervals) EXPECT_EQ(rate_interval_text(rate), text) << rate;
}

// GoogleTest builds a new fixture for each test, so every test has its own server with no keys and
// command counts from zero. A test usually takes settings(), opens a store() from them and runs
// check(), which blocks until the reply is in.
class SharedLimiter : public ::testing::Test {
 protected:
  SharedLimiter() : redis_(kStorePassword) {}
  // Has to come before store(), which reads the password while opening.
  void SetUp() override { ::setenv(kStorePasswordVariable, kStorePassword, 1); }
  void TearDown() override { ::unsetenv(kStorePasswordVariable); }

  RedisSettings settings() const {
    RedisSettings s = default_redis_settings();
    s.endpoint = redis_.endpoint();
    s.password_env = kStorePasswordVariable;
    return s;
  }
  std::shared_ptr<RedisStore> store(const RedisSettings& s) {
    // The fake clock lets a test age idle connections without waiting.
    auto opened = open_redis_store(s, fake_clock);
    EXPECT_TRUE(opened) << opened.error().message();
    return *opened;
  }
  // An error result means the check itself failed; a value is the wait in milliseconds, with 0 for
  // admitted. The limits are a parameter by value and so stay alive for the whole run of the
  // coroutine.
  Result<std::uint64_t> check(RedisStore& store, std::string_view client, std::vector<Rate> limits,
                              std::optional<std::size_t> route = std::nullopt, std::uint64_t max_clients = 100,
                              std::string_view fingerprint = kFingerprint) {
    return run_sync(redis_rate_check(store, fingerprint, client, limits, route, max_clients, 300));
  }

  // 40 hexadecimal characters, the same shape as a real policy fingerprint.
  static constexpr std::string_view kFingerprint = "0123456789abcdef0123456789abcdef01234567";
  const std::string client_a = std::string(40, 'a');
  const std::string client_b = std::string(40, 'b');
  RedisServer redis_;
};

TEST_F(SharedLimiter, AdmitsWithinTheBurstAndStoresItsKeys) {
  auto limiter = store(settings());
  // The order matters: the global limit first, then the client's, then the route's if there is
  // one. The global burst of 100 is never reached here, so the client's burst of 2 decides.
  const std::vector<Rate> limits{{1000.0, 100}, {2.0, 2}};
  EXPECT_EQ(*check(*limiter, client_a, limits), 0u);
  EXPECT_EQ(*check(*limiter, client_a, limits), 0u);
  // The burst is used up. At 2 per second the next request is due within 1000 / 2 = 500 ms, less
  // the time that has already passed.
  const std::uint64_t wait = *check(*limiter, client_a, limits);
  EXPECT_GT(wait, 0u);
  EXPECT_LE(wait, 500u);
  // A refused request costs nothing: the next one is refused with a wait no longer than before.
  EXPECT_LE(*check(*limiter, client_a, limits), wait);

  // The braces form a Redis hash tag: keys with the same text inside them share a cluster slot, as
  // a script that touches several keys needs in a cluster.
  const std::string prefix = "zorv:{zorv}:" + std::string(kFingerprint);
  std::string keys = redis_.cli({"--scan", "--pattern", "zorv:*"});
  // The scan prints one key per line. Including the line break in the search makes the key end
  // there; otherwise a client's route key would also satisfy the search for its plain key.
  EXPECT_NE(keys.find(prefix + ":global\n"), std::string::npos) << keys;
  EXPECT_NE(keys.find(prefix + ":client:" + client_a + "\n"), std::string::npos) << keys;
  EXPECT_NE(keys.find(prefix + ":clients\n"), std::string::npos) << keys;
  EXPECT_EQ(redis_.cli({"ZSCORE", prefix + ":clients", client_a}).empty(), false);
  // Every key expires by itself.
  EXPECT_GT(std::stoll(redis_.cli({"PTTL", prefix + ":global"})), 0);

  // The route limit has a key of its own under the client.
  const std::vector<Rate> routed{{1000.0, 100}, {1000.0, 100}, {1.0, 1}};
  // The global and client limits leave plenty of room, so the refusal of the second request can
  // only come from the route's burst of 1. The 2 is the route's index, which becomes the end of
  // its key.
  EXPECT_EQ(*check(*limiter, client_b, routed, 2), 0u);
  EXPECT_GT(*check(*limiter, client_b, routed, 2), 0u);
  keys = redis_.cli({"--scan", "--pattern", "zorv:*"});
  EXPECT_NE(keys.find(prefix + ":client:" + client_b + ":route:2\n"), std::string::npos) << keys;
}

// The count is kept in Redis and not in the store objects: each store spends one of the client's
// two requests, and then both are refused.
TEST_F(SharedLimiter, TwoStoresOnOneNamespaceShareTheLimit) {
  auto first = store(settings());
  auto second = store(settings());
  RedisSettings other_namespace = settings();
  other_namespace.namespace_ = "other";
  auto third = store(other_namespace);
  // At 0.5 per second a request is earned back only after 2 s, long enough that the refusals below
  // do not depend on how fast the test runs.
  const std::vector<Rate> limits{{1000.0, 100}, {0.5, 2}};
  EXPECT_EQ(*check(*first, client_a, limits), 0u);
  EXPECT_EQ(*check(*second, client_a, limits), 0u);
  EXPECT_GT(*check(*first, client_a, limits), 0u);
  EXPECT_GT(*check(*second, client_a, limits), 0u);
  EXPECT_EQ(*check(*third, client_a, limits), 0u);  // another namespace counts apart
  // So does another policy.
  EXPECT_EQ(*check(*first, client_a, limits, std::nullopt, 100, std::string(40, 'f')), 0u);
}

TEST_F(SharedLimiter, CapsDistinctClients) {
  auto limiter = store(settings());
  const std::vector<Rate> limits{{1000.0, 100}, {1000.0, 100}};
  EXPECT_EQ(*check(*limiter, client_a, limits, std::nullopt, 1), 0u);
  // The first client holds the only place, so a new one is told to wait 1000 ms although its own
  // rates have room.
  EXPECT_EQ(*check(*limiter, client_b, limits, std::nullopt, 1), 1000u);
  // The cap holds back newcomers only; a client already counted goes on as before.
  EXPECT_EQ(*check(*limiter, client_a, limits, std::nullopt, 1), 0u);
  // An allow-listed client is one id with the global limit alone.
  EXPECT_EQ(*check(*limiter, "allowlisted", {{1000.0, 100}}, std::nullopt, 2), 0u);
}

TEST_F(SharedLimiter, WrongOrMissingPasswordIsAnError) {
  RedisSettings wrong = settings();
  ::setenv("KESTRO_TEST_WRONG_PASSWORD", "not-the-password", 1);
  wrong.password_env = "KESTRO_TEST_WRONG_PASSWORD";
  // Opening succeeds with a wrong password, because the server sees it only when a check connects.
  auto wrong_store = store(wrong);
  Result<std::uint64_t> refused = check(*wrong_store, client_a, {{10.0, 10}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Redis command rejected");
  // The whole chain of causes is searched, since such errors end up in logs and must not carry the
  // password there.
  EXPECT_EQ(error_chain_text(refused.error()).find("not-the-password"), std::string::npos);
  EXPECT_EQ(wrong_store->idle_connections(), 0u);  // a failed check never returns its connection

  RedisSettings none = settings();
  // Without password_env the store sends no AUTH, and the server refuses the commands that follow.
  // The caller sees the same message as for a wrong password.
  none.password_env.reset();
  auto anonymous = store(none);
  Result<std::uint64_t> noauth = check(*anonymous, client_a, {{10.0, 10}});
  ASSERT_FALSE(noauth);
  EXPECT_EQ(noauth.error().message(), "Redis command rejected");
  ::unsetenv("KESTRO_TEST_WRONG_PASSWORD");
}

TEST_F(SharedLimiter, ReusesFreshConnectionsAndSelectsOncePerConnection) {
  RedisSettings on_db3 = settings();
  // A database other than 0 makes the store send SELECT on each new connection, so the number of
  // SELECTs tells how many connections were opened.
  on_db3.database = 3;
  auto limiter = store(on_db3);
  const std::vector<Rate> limits{{1000.0, 100}, {1000.0, 100}};

  ASSERT_TRUE(check(*limiter, client_a, limits));
  EXPECT_EQ(limiter->idle_connections(), 1u);
  const std::set<std::string> first = eval_connections(redis_);
  ASSERT_EQ(first.size(), 1u);
  advance(std::chrono::seconds(29));
  ASSERT_TRUE(check(*limiter, client_a, limits));  // idle 29 s: reused
  // The same id shows that the connection itself was reused, not merely that there is still one.
  EXPECT_EQ(eval_connections(redis_), first);
  EXPECT_EQ(command_calls(redis_, "select"), 1);

  // Exactly 30 s is already too old, so the limit for reuse lies above 29 s and is not inclusive.
  advance(std::chrono::seconds(30));
  ASSERT_TRUE(check(*limiter, client_a, limits));  // idle 30 s: closed and replaced
  EXPECT_EQ(command_calls(redis_, "select"), 2);
  EXPECT_EQ(limiter->idle_connections(), 1u);
  std::set<std::string> now = eval_connections(redis_);
  // The server may list the closed connection until it notices the close, so this polls for up to
  // 50 * 20 ms, about a second.
  for (int i = 0; i < 50 && now.size() != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = eval_connections(redis_);
  }
  ASSERT_EQ(now.size(), 1u);
  // Redis does not hand out a client id twice while it runs, so a different id means a new
  // connection.
  EXPECT_NE(now, first);
  // These calls come after the counts on purpose: redis-cli sends a SELECT of its own for -n 3,
  // which would be counted too. The keys must be in database 3 and none in database 0.
  EXPECT_NE(redis_.cli({"-n", "3", "--scan", "--pattern", "zorv:*"}), "");
  EXPECT_EQ(redis_.cli({"-n", "0", "--scan", "--pattern", "zorv:*"}), "");
}

TEST_F(SharedLimiter, WithoutPasswordOrDatabaseNoHandshake) {
  // A second server, without a password; the fixture's own is not used in this test.
  RedisServer open_redis;
  RedisSettings plain = default_redis_settings();
  plain.endpoint = open_redis.endpoint();
  auto limiter = store(plain);
  ASSERT_TRUE(check(*limiter, client_a, {{10.0, 10}}));
  EXPECT_EQ(command_calls(open_redis, "auth"), 0);
  EXPECT_EQ(command_calls(open_redis, "select"), 0);
  // One check costs a single EVAL, so all limits are decided together in one script run.
  EXPECT_EQ(command_calls(open_redis, "eval"), 1);
}

TEST_F(SharedLimiter, SurvivesARestartOfRedis) {
  auto limiter = store(settings());
  const std::vector<Rate> limits{{1000.0, 100}, {1000.0, 100}};
  // Leaves an idle connection in the store, which the stop below turns into a dead one.
  ASSERT_TRUE(check(*limiter, client_a, limits));
  redis_.stop();
  Result<std::uint64_t> down = check(*limiter, client_a, limits);
  ASSERT_FALSE(down);
  // The dead connection must not go back to the idle ones, or later checks would pick it up again.
  EXPECT_EQ(limiter->idle_connections(), 0u);
  // With nothing left to reuse, this check has to connect anew, and fails because no server is
  // listening.
  Result<std::uint64_t> refused = check(*limiter, client_a, limits);
  ASSERT_FALSE(refused);
  redis_.start();
  // The same store works again without being reopened. The burst of 100 makes the answer 0 whether
  // or not the earlier count survived the restart.
  Result<std::uint64_t> back = check(*limiter, client_a, limits);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, 0u);
}

}  // namespace
}  // namespace kestro
