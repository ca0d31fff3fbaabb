// The admission controller: settings validation, construction, the policy fingerprint and the
// status object.
#include "admission/protection.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "admission/controller.hpp"
#include "common/hash.hpp"

namespace kestro {

namespace {

// Each tracked client holds one bucket per route and match_route() scans the whole list, so this
// bounds both memory and time.
constexpr std::size_t kMaxRoutes = 16;
// Applies to the allow list and the deny list separately; each is scanned in turn for a client.
constexpr std::size_t kMaxNetworks = 128;
constexpr std::size_t kMaxPrefixBytes = 1024;

// Both ends are included.
bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return low <= value && value <= high;
}

// The per-client limits are measured against the server-wide ones: with `max_connections` at 100,
// a `connections_per_ip` of 101 is refused.
Status check_bounds(const ProtectionSettings& s) {
  const bool in_bounds =
      within(s.max_clients, 1, 65536) && within(s.max_connections, 1, 4096) &&
      within(s.connections_per_ip, 1, s.max_connections) && within(s.max_inflight_requests, 1, 4096) &&
      within(s.inflight_per_ip, 1, s.max_inflight_requests) && within(s.connection_lifetime_seconds, 1, 3600) &&
      within(s.idle_seconds, 1, 3600) && s.routes.size() <= kMaxRoutes && s.allow_cidrs.size() <= kMaxNetworks &&
      s.deny_cidrs.size() <= kMaxNetworks && within(s.handshake_seconds, 1, 300) &&
      within(s.idle_connection_seconds, 1, 300) && within(s.body_seconds, 1, 300) && within(s.header_seconds, 1, 300);
  if (!in_bounds) return Error("invalid protection bounds", ErrorKind::invalid_input);
  return ok();
}

// A full bucket may take no longer to refill than an idle client is remembered.
bool rate_ok(const Rate& rate, std::uint64_t idle_seconds) {
  const double rps = rate.requests_per_second;
  // The lower bound also keeps the division below, and the one in refill(), away from zero.
  if (!std::isfinite(rps) || !(0.1 <= rps && rps <= 1000000.0)) return false;
  // A burst below 1 could never hold the whole token that a request costs.
  if (rate.burst < 1 || rate.burst > 100000) return false;
  // A burst of 100 at 2 per second refills in 50 s, so it passes with `idle_seconds` at 60 and
  // fails at 30. Without this rule a client could get a full bucket sooner by being forgotten than
  // by waiting.
  return static_cast<double>(rate.burst) / rps <= static_cast<double>(idle_seconds);
}

// `earlier` holds the routes before this one, so each pair is compared once and the later
// duplicate is the one that fails.
Status check_route_text(std::string_view prefix, std::span<const Route> earlier) {
  // The character set is given with its length of 4 because it ends in a NUL byte, which a plain C
  // string would lose.
  const bool valid = !prefix.empty() && prefix.front() == '/' && prefix.size() <= kMaxPrefixBytes &&
                     prefix.find_first_of(std::string_view("#?\\\0", 4)) == std::string_view::npos &&
                     std::none_of(earlier.begin(), earlier.end(), [&](const Route& r) { return r.prefix == prefix; });
  if (!valid) return Error("invalid protection route", ErrorKind::invalid_input);
  return ok();
}

// The shortest text that reads back to the same double, always with a fraction ("5000.0").
void append_float(std::string& out, double value) {
  std::array<char, 64> text{};
  const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  const std::string_view written(text.data(), ec == std::errc() ? static_cast<std::size_t>(end - text.data()) : 0);
  out += written;
  // 5000 is written as "5000" and gets ".0", while 2.5 is left alone.
  if (written.find('.') == std::string_view::npos) out += ".0";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void write_rate_json(const Rate& rate, std::string& out) {
  // Written by hand to fix the order of the members and the form of the number, since the policy
  // fingerprint hashes this text. A rate of 5 with a burst of 10 gives
  // {"requests_per_second":5.0,"burst":10}.
  out += "{\"requests_per_second\":";
  append_float(out, rate.requests_per_second);
  out += ",\"burst\":";
  out += std::to_string(rate.burst);
  out += '}';
}

void write_route_json(const Route& route, std::string& out) {
  out += "{\"prefix\":";
  // Goes through Json so that quotes and control characters in the prefix are escaped.
  out += compact_json(Json(route.prefix));
  out += ",\"rate\":";
  write_rate_json(route.rate, out);
  out += '}';
}

// An array of the mode, the global rate, the per-client rate, the routes in their configured
// order, `max_clients` and `idle_seconds`. A change to this layout changes every fingerprint, and
// with it the value handed to the shared limiter. Settings left out, such as the network lists and
// in-flight limits, do not affect it.
std::string policy_fingerprint_text(const ProtectionSettings& s) {
  std::string text = "[";
  text += compact_json(Json(std::string(mode_name(s.mode))));
  text += ',';
  write_rate_json(s.global_rate, text);
  text += ',';
  write_rate_json(s.per_ip, text);
  text += ",[";
  for (std::size_t i = 0; i < s.routes.size(); ++i) {
    if (i > 0) text += ',';
    write_route_json(s.routes[i], text);
  }
  text += "],";
  text += std::to_string(s.max_clients);
  text += ',';
  text += std::to_string(s.idle_seconds);
  text += ']';
  return text;
}

Status validate_protection_settings(const ProtectionSettings& s, RequestPathCheck check_path) {
  // Bounds come first, so the rate checks below work with an `idle_seconds` already known to be in
  // range.
  KESTRO_TRY(check_bounds(s));
  const Error bad_rate("invalid protection rate or state expiry shorter than refill", ErrorKind::invalid_input);
  if (!rate_ok(s.global_rate, s.idle_seconds) || !rate_ok(s.per_ip, s.idle_seconds)) return bad_rate;
  for (const Route& route : s.routes)
    if (!rate_ok(route.rate, s.idle_seconds)) return bad_rate;
  for (std::size_t i = 0; i < s.routes.size(); ++i) {
    // first(i) leaves out the route itself, which would otherwise count as its own duplicate.
    KESTRO_TRY(check_route_text(s.routes[i].prefix, std::span(s.routes).first(i)));
    // A null `check_path` skips this check, and build_protection() then takes the prefixes
    // undecoded.
    if (check_path) KESTRO_TRY(check_path(s.routes[i].prefix));
  }
  // Only the success of the parse matters here; build_protection() parses the entries again to
  // keep the networks.
  for (const auto* list : {&s.allow_cidrs, &s.deny_cidrs})
    for (const std::string& entry : *list) KESTRO_TRY(parse_cidr(entry));
  if (s.redis) {
    KESTRO_TRY(validate_redis_settings(*s.redis));
    if (s.mode == Mode::off)
      return Error("Redis rate store requires protection observe or enforce", ErrorKind::invalid_input);
  }
  return ok();
}

Result<std::shared_ptr<Protection>> build_protection(ProtectionSettings settings, RequestPathCheck check_path,
                                                     MonotonicClock clock) {
  // Runs before validation so that the stored prefixes have the form in which requests are
  // matched: "/API//v1" becomes "/api/v1".
  for (Route& route : settings.routes) {
    const std::string decoded = check_path ? KESTRO_TRY(check_path(route.prefix)) : route.prefix;
    route.prefix = normalize_route_path(decoded);
  }
  // Prefixes that differed only in case or in repeated slashes now collide.
  KESTRO_TRY(validate_protection_settings(settings, check_path));

  std::vector<ClientNetwork> allow;
  std::vector<ClientNetwork> deny;
  for (const std::string& entry : settings.allow_cidrs) allow.push_back(KESTRO_TRY(parse_cidr(entry)));
  for (const std::string& entry : settings.deny_cidrs) deny.push_back(KESTRO_TRY(parse_cidr(entry)));
  // Computed from the normalised prefixes, so spellings that normalise alike give the same
  // fingerprint. It must come before the settings are moved below.
  std::string fingerprint = to_hex(sha1(policy_fingerprint_text(settings)));

  // Stays null without a `redis` record, which is how the gates tell that there is no shared
  // limiter. It is opened last, after all other settings have passed.
  std::shared_ptr<RedisStore> store;
  if (settings.redis) store = KESTRO_TRY(open_redis_store(*settings.redis, clock));
  return std::make_shared<Protection>(std::move(settings), std::move(allow), std::move(deny), std::move(fingerprint),
                                      std::move(store), clock);
}

// The in-flight limit is read from the `settings` member, because the parameter has been moved
// from by then; `settings` must therefore be initialised before `inflight`.
Protection::Protection(ProtectionSettings settings_in, std::vector<ClientNetwork> allow,
                       std::vector<ClientNetwork> deny, std::string fingerprint, std::shared_ptr<RedisStore> store,
                       MonotonicClock clock_in)
    : settings(std::move(settings_in)),
      allow_list(std::move(allow)),
      deny_list(std::move(deny)),
      policy_fingerprint(std::move(fingerprint)),
      redis(std::move(store)),
      clock(clock_in),
      inflight(settings.max_inflight_requests) {
  const MonotonicInstant now = clock();
  // The global bucket starts full, so a whole burst is admitted right after start-up.
  state.global = TokenBucket{static_cast<double>(settings.global_rate.burst), now};
  state.last_sweep = now;
}

const ProtectionSettings& protection_settings(const Protection& protection) noexcept {
  return protection.settings;
}
const std::string& policy_fingerprint(const Protection& protection) noexcept {
  return protection.policy_fingerprint;
}
bool has_shared_limiter(const Protection& protection) noexcept {
  return protection.redis != nullptr;
}

Json protection_status_json(const Protection& p) {
  std::uint64_t tracked = 0;
  {
    // The lock covers only the table's size. The counters are read one by one without it, so under
    // load the figures need not belong to one instant.
    std::lock_guard lock(p.lock);
    tracked = p.state.clients.size();
  }
  auto load = [](const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); };
  const ProtectionCounters& c = p.counters;
  Json status = Json::object();
  status["accepted"] = load(c.accepted);
  status["connection_rejected"] = load(c.connection_rejected);
  // The semaphore counts free permits: with a limit of 100 and 97 available, 3 requests are in
  // flight.
  status["inflight_requests"] = p.settings.max_inflight_requests - p.inflight.available();
  status["max_clients"] = p.settings.max_clients;
  status["mode"] = std::string(mode_name(p.settings.mode));
  status["observed_rejected"] = load(c.observed_rejected);
  status["overload"] = load(c.overload);
  status["rate_rejected"] = load(c.rate_rejected);
  status["redis_enabled"] = p.redis != nullptr;
  status["redis_errors"] = load(c.redis_errors);
  status["redis_local_fallbacks"] = load(c.redis_local_fallbacks);
  status["state_full"] = load(c.state_full);
  status["tracked_clients"] = tracked;
  return status;
}

ConnectionTimeLimits connection_time_limits(const Protection& protection) noexcept {
  const ProtectionSettings& s = protection.settings;
  auto secs = [](std::uint64_t n) { return std::chrono::seconds(static_cast<std::int64_t>(n)); };
  // Filled by position, in the order of the struct and not of the settings. All five have the same
  // type, so a swap would compile without a word.
  return {secs(s.handshake_seconds), secs(s.header_seconds), secs(s.body_seconds), secs(s.idle_connection_seconds),
          secs(s.connection_lifetime_seconds)};
}

std::array<RejectionHeader, 3> admission_rejection_headers(const AdmissionRejection& rejection) {
  // "no-store" keeps a cache from serving one client's refusal to another.
  return {RejectionHeader{"cache-control", "no-store"},
          RejectionHeader{"retry-after", std::to_string(rejection.retry_after)},
          RejectionHeader{"x-zorv-protection", std::string(rejection.reason)}};
}

// ---------------------------------------------------------------------------------------------
// The client table's hash

namespace {

// `b` must lie in 1..63, as a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

// The four words of a SipHash state; round() is its mixing step, and the order of the operations
// is part of the algorithm.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  // The word goes in before the round on one side and after it on the other, as SipHash
  // prescribes.
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

// Each hash object draws its own random key, so the spread of addresses over the table cannot be
// predicted. Hash values therefore differ between runs and must not be stored or compared across
// objects; a copy keeps the key.
ClientAddressHash::ClientAddressHash() {
  std::array<std::uint8_t, 16> key{};
  random_bytes(key);
  std::memcpy(&k0_, key.data(), 8);
  std::memcpy(&k1_, key.data() + 8, 8);
}

std::size_t ClientAddressHash::operator()(const IpAddress& address) const noexcept {
  // One round per word and three at the end, the SipHash-1-3 pattern.
  SipState s{k0_ ^ 0x736f6d6570736575ULL, k1_ ^ 0x646f72616e646f6dULL, k0_ ^ 0x6c7967656e657261ULL,
             k1_ ^ 0x7465646279746573ULL};
  std::uint64_t words[2];
  // All 16 bytes count, used or not, so equal addresses must have equal tails; client_key() sees
  // to that for IPv4.
  std::memcpy(words, address.bytes.data(), 16);
  s.absorb(words[0]);
  s.absorb(words[1]);
  // The closing word holds the message length in its top byte, 16 address bytes plus one for the
  // family, and the family below. This separates an IPv4 from an IPv6 address with the same bytes.
  s.absorb((std::uint64_t{17} << 56) | static_cast<std::uint64_t>(address.family));
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return static_cast<std::size_t>(s.v0 ^ s.v1 ^ s.v2 ^ s.v3);
}

}  // namespace kestro
