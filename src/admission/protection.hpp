// Admission control, rate limiting and authentication: the admission controller with its request
// and connection gates, the shared limiter on a Redis server, and Basic credentials checked
// against htpasswd files.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/net.hpp"
#include "apache/apache.hpp"
#include "config/config.hpp"

namespace kestro {

using MonotonicInstant = std::chrono::steady_clock::time_point;
// The monotonic clock that the controller and the shared limiter read. Tests give their own.
using MonotonicClock = MonotonicInstant (*)() noexcept;
inline MonotonicInstant monotonic_now() noexcept {
  return std::chrono::steady_clock::now();
}

// A counting semaphore that is only ever tried, never waited on: a full one is an answer, not a
// queue. Lock-free.
class TrySemaphore {
 public:
  explicit TrySemaphore(std::uint64_t permits) noexcept : available_(permits) {}
  TrySemaphore(const TrySemaphore&) = delete;
  TrySemaphore& operator=(const TrySemaphore&) = delete;

  // Takes one permit when one is free.
  bool try_acquire() noexcept;
  // Gives one permit back.
  void release() noexcept { available_.fetch_add(1, std::memory_order_acq_rel); }
  std::uint64_t available() const noexcept { return available_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> available_;
};

// ---------------------------------------------------------------------------------------------
// The admission controller

class Protection;
struct ClientState;

// The request pipeline's decoding and safety check of a raw request path: gives the decoded text
// or the check's error. Every route prefix must pass it.
using RequestPathCheck = Result<std::string> (*)(std::string_view raw_path);

// Checks the `protection` record: bounds, rates, route prefixes (text rules, then `check_path`),
// the allow and deny networks and the shared limiter's settings. Gives the first failure:
// "invalid protection bounds", "invalid protection rate or state expiry shorter than refill",
// "invalid protection route", "invalid IP address syntax", "Redis rate store requires protection
// observe or enforce", or the path check's or the Redis settings' own error.
Status validate_protection_settings(const ProtectionSettings& settings, RequestPathCheck check_path);

// Builds the server's one admission controller: route prefixes decoded and normalised, the
// settings validated, the lists parsed, the policy fingerprint computed and, with `redis`, the
// shared limiter opened (which reads the Redis password). Called once at start-up; never rebuilt.
Result<std::shared_ptr<Protection>> build_protection(ProtectionSettings settings, RequestPathCheck check_path,
                                                     MonotonicClock clock = monotonic_now);

// The validated settings, with every route prefix in its normalised form.
const ProtectionSettings& protection_settings(const Protection& protection) noexcept;
// 40 lower-case hex digits: the SHA-1 of the policy that shared limits depend on.
const std::string& policy_fingerprint(const Protection& protection) noexcept;
// True when a shared limiter is configured.
bool has_shared_limiter(const Protection& protection) noexcept;

// The status object: 13 members in byte order of their keys (`accepted` ... `tracked_clients`).
Json protection_status_json(const Protection& protection);

// The time limits of every connection, from the protection settings.
struct ConnectionTimeLimits {
  std::chrono::seconds handshake;
  std::chrono::seconds header;
  std::chrono::seconds body;
  std::chrono::seconds idle;
  std::chrono::seconds lifetime;
};
ConnectionTimeLimits connection_time_limits(const Protection& protection) noexcept;

// Why a request was refused: the reason (the `x-zorv-protection` value, a fixed text), the
// seconds of `retry-after` (at least 1) and the status (403, 429 or 503).
struct AdmissionRejection {
  std::string_view reason;
  std::uint64_t retry_after = 1;
  std::uint16_t status = 503;
  friend bool operator==(const AdmissionRejection&, const AdmissionRejection&) = default;
};

// The answer to a refused request: plain_text_response(status, kAdmissionRejectedBody) (an empty
// body for HEAD, its headers unchanged) with these three headers, each replacing any of its name.
// It carries no `server` or `x-request-id` header and writes no access-log line.
inline constexpr std::string_view kAdmissionRejectedBody = "Request admission rejected\n";
struct RejectionHeader {
  std::string_view name;
  std::string value;
};
std::array<RejectionHeader, 3> admission_rejection_headers(const AdmissionRejection& rejection);

// A permit of the controller: a reference to it and, for a tracked client, the client's entry.
// Move-only; destroying it (or release()) gives back what it counts, without taking a lock.
template <class Counted>
class AdmissionPermit {
 public:
  AdmissionPermit() = default;
  AdmissionPermit(AdmissionPermit&& other) noexcept
      : protection_(std::move(other.protection_)), client_(std::exchange(other.client_, nullptr)) {}
  AdmissionPermit& operator=(AdmissionPermit&& other) noexcept {
    if (this != &other) {
      release();
      protection_ = std::move(other.protection_);
      client_ = std::exchange(other.client_, nullptr);
    }
    return *this;
  }
  AdmissionPermit(const AdmissionPermit&) = delete;
  AdmissionPermit& operator=(const AdmissionPermit&) = delete;
  ~AdmissionPermit() { release(); }

  void release() noexcept {
    if (protection_) Counted::give_back(*protection_, client_);
    protection_.reset();
    client_ = nullptr;
  }
  bool held() const noexcept { return protection_ != nullptr; }
  bool tracked() const noexcept { return client_ != nullptr; }

 private:
  friend struct AdmissionAccess;
  std::shared_ptr<Protection> protection_;
  ClientState* client_ = nullptr;
};

// What an admitted request holds until its response body has been sent or dropped: one in-flight
// permit and, for a tracked client, one of its in-flight requests.
struct InflightRequest {
  static void give_back(Protection& protection, ClientState* client) noexcept;
};
using RequestPermit = AdmissionPermit<InflightRequest>;

// What an admitted connection holds until it ends: for a tracked client, one of its open
// connections. Untracked permits (mode off, trusted proxies, allow-listed clients) count nothing.
struct OpenConnection {
  static void give_back(Protection& protection, ClientState* client) noexcept;
};
using ConnectionPermit = AdmissionPermit<OpenConnection>;

// The outcome of the request gate.
using AdmissionDecision = std::variant<RequestPermit, AdmissionRejection>;

// The request gate, for the client address the entry settled on (a mapped IPv4 address counts as
// IPv4) and the request's decoded path ("/" when it failed to decode). With a shared limiter it
// waits for Redis (at most `timeout_ms`); otherwise it completes without waiting.
boost::asio::awaitable<AdmissionDecision> admit_request(Protection& protection, IpAddress client,
                                                        std::string_view route_path);
// The same without a coroutine, for a controller without a shared limiter; gives nullopt, having
// done nothing, when one is configured (call admit_request then).
std::optional<AdmissionDecision> try_admit_request(Protection& protection, const IpAddress& client,
                                                   std::string_view route_path);

// The connection gate, for the socket peer and whether it lies in `trusted_proxy_cidrs`. Gives
// the permit to keep with the connection, or nullopt: close (or refuse) the connection at once.
std::optional<ConnectionPermit> admit_connection(Protection& protection, const IpAddress& peer, bool trusted_proxy);
// Counts a connection that was admitted but found no free connection slot.
void count_connection_rejected(Protection& protection) noexcept;

// The pieces of the gates, for tests and for the callers that need one of them.
bool allow_list_contains(const Protection& protection, const IpAddress& client) noexcept;
bool deny_list_contains(const Protection& protection, const IpAddress& client) noexcept;
// Empty segments dropped, "/" in front, a trailing "/" kept, ASCII letters lower-cased.
std::string normalize_route_path(std::string_view path);
// The configured route with the longest prefix matching the normalised path.
std::optional<std::size_t> match_route(const Protection& protection, std::string_view normalized_path) noexcept;
// The bucket check: global bucket, then (unless allow-listed) the client's and the route's.
std::optional<AdmissionRejection> check_request_rate(Protection& protection, const IpAddress& client,
                                                     std::optional<std::size_t> route, MonotonicInstant now);
// "allowlisted", or the SHA-1 of the client address text in hex: the client's id in Redis.
std::string shared_client_id(const IpAddress& client, bool allow_listed);

// ---------------------------------------------------------------------------------------------
// Shared limiter on a Redis server

class RedisStore;

// Checks the `redis` record: endpoint, namespace, time-out, in-flight limit, database, the name of
// the password variable and the ACL user name.
Status validate_redis_settings(const RedisSettings& settings);

// Validates the settings and reads the password from the variable that `password_env` names. Opens
// no connection. Errors: "Redis password environment variable unavailable" (cause chained) and
// "Redis credential outside supported bounds", besides the validation's.
Result<std::shared_ptr<RedisStore>> open_redis_store(const RedisSettings& settings,
                                                     MonotonicClock clock = monotonic_now);

// One shared check of a request against up to three limits (global, client, client on a route)
// and the cap of distinct clients. Gives the wait in milliseconds (0: admitted; at most 3600000)
// or an error. The caller holds one of the store's in-flight permits and bounds the call by the
// store's `timeout_ms`; a call abandoned at the deadline closes the connection it used.
boost::asio::awaitable<Result<std::uint64_t>> redis_rate_check(RedisStore& store, std::string_view fingerprint,
                                                               std::string_view client_id, std::span<const Rate> limits,
                                                               std::optional<std::size_t> route,
                                                               std::uint64_t max_clients, std::uint64_t idle_seconds);

// ---------------------------------------------------------------------------------------------
// Basic credentials and htpasswd files

// The body of the answer when every authentication permit is taken (status 429).
inline constexpr std::string_view kAuthenticationBusyBody = "Authentication busy\n";
// How many password-file checks may run at once in the whole server.
inline constexpr std::uint64_t kAuthPermits = 4;

// The server-wide authentication permits: one TrySemaphore of kAuthPermits, created once at
// start-up and kept across reloads.
std::shared_ptr<TrySemaphore> new_auth_permits();

// One held authentication permit; destroying it gives the permit back.
class AuthPermit {
 public:
  AuthPermit() = default;
  // One permit of `permits`, or nullopt when all are taken.
  static std::optional<AuthPermit> try_take(std::shared_ptr<TrySemaphore> permits);
  AuthPermit(AuthPermit&&) noexcept = default;
  AuthPermit& operator=(AuthPermit&& other) noexcept;
  AuthPermit(const AuthPermit&) = delete;
  AuthPermit& operator=(const AuthPermit&) = delete;
  ~AuthPermit() { release(); }
  void release() noexcept;

 private:
  explicit AuthPermit(std::shared_ptr<TrySemaphore> permits) noexcept : permits_(std::move(permits)) {}
  std::shared_ptr<TrySemaphore> permits_;
};

// The user and password of a Basic `Authorization` header. The password is wiped from memory
// when the record dies.
struct BasicCredentials {
  std::string user;      // 1..256 bytes, no ':' and no control character
  std::string password;  // 0..512 bytes, no control character

  BasicCredentials() = default;
  BasicCredentials(std::string u, std::string p) : user(std::move(u)), password(std::move(p)) {}
  BasicCredentials(BasicCredentials&&) noexcept = default;
  BasicCredentials& operator=(BasicCredentials&&) noexcept = default;
  BasicCredentials(const BasicCredentials&) = default;
  BasicCredentials& operator=(const BasicCredentials&) = default;
  ~BasicCredentials();
};

// Decodes the Basic credentials of a request from the values of its `Authorization` fields (all
// of them, in order). Gives nothing for anything but exactly one value of exactly the accepted
// form: "Basic" in any case, one space, a padded standard base64 token of UTF-8 "user:password".
std::optional<BasicCredentials> parse_basic_authorization(std::span<const std::string_view> authorization_values);

// Checks the form of one stored password hash: bcrypt ($2a$, $2b$, $2y$; cost 4..14), {SHA},
// $apr1$, SHA-256-crypt ($5$) and SHA-512-crypt ($6$). Plaintext, DES and everything else is
// refused with "unsupported htpasswd hash; plaintext and DES are disabled".
Status check_htpasswd_hash_format(std::string_view hash);

// Verifies `password` against one stored hash, comparing in constant time. A mismatch is false;
// an error is a hash that cannot be used.
Result<bool> verify_htpasswd(std::string_view password, std::string_view hash);

// The APR1 (Apache MD5-crypt) digest of `password` with `salt`: "$apr1$" salt "$" 22 characters.
std::string apr1_crypt(std::string_view password, std::string_view salt);

// The body of the answer that asks for credentials (status 401), and the challenge it carries in
// `www-authenticate`: Basic realm="<realm>", charset="UTF-8", the realm with every backslash
// doubled and then every double quote escaped.
inline constexpr std::string_view kAuthenticationRequiredBody = "Authentication required\n";
std::string basic_challenge(std::string_view realm);

// Whether a client may be asked for credentials: over TLS always; over plain HTTP only when the
// peer (a mapped IPv4 address taken as IPv4) is a loopback address, so passwords never cross a
// network in the clear.
bool may_send_credentials(bool tls, const IpAddress& peer) noexcept;

// The canonical path of an AuthUserFile (links resolved; the file must exist, else the operating
// system's error), refused with "AuthUserFile must be outside the public document root" when it
// lies inside `document_root` (canonical). Blocks: run it off the event loop.
Result<std::string> resolve_auth_user_file(const std::string& auth_user_file, std::string_view document_root);

// One accepted line of a password file; both views point into the file's text.
struct HtpasswdEntry {
  std::string_view user;  // 1..256 bytes before the first ':'
  std::string_view hash;  // the rest of the line, of an accepted form
};
struct HtpasswdFile {
  std::vector<HtpasswdEntry> entries;  // in file order; 1..256 of them, no user twice
};

// Checks every line of a password file's text: "user:hash" lines, comments ('#' first) and
// empty lines, LF or CRLF line ends. The first bad line fails the whole file ("invalid AuthUserFile
// entry", "invalid duplicate or excessive AuthUserFile entries", a hash-format error), and so
// does a file without entries ("empty AuthUserFile").
Result<HtpasswdFile> parse_htpasswd(std::string_view text);

// One authentication attempt, moved whole to the blocking pool: the canonical AuthUserFile path,
// the credentials and the permit, which the attempt gives back when it ends.
struct AuthAttempt {
  // A constructor rather than an aggregate: GCC 12 destroys a braced aggregate temporary too early
  // when it is passed to a coroutine inside a co_await expression.
  AuthAttempt(std::string path_in, BasicCredentials credentials_in, AuthPermit permit_in,
              std::optional<std::string> document_root_in = std::nullopt)
      : path(std::move(path_in)),
        credentials(std::move(credentials_in)),
        permit(std::move(permit_in)),
        document_root(std::move(document_root_in)) {}
  std::string path;
  BasicCredentials credentials;
  AuthPermit permit;
  // When set, `path` is the AuthUserFile as configured: run_auth_attempt first resolves it with
  // resolve_auth_user_file against this canonical root, on the blocking pool.
  std::optional<std::string> document_root;
};

// Reads and checks the whole password file (at most 64 KiB and 256 entries, every line of it),
// then verifies the password of the named user; an unknown user is checked against the first
// entry's hash and gives false, so both cost the same. Blocks: run it on the blocking pool.
Result<bool> load_auth_user_file(AuthAttempt attempt);

// Runs load_auth_user_file on `blocking_pool` (after resolve_auth_user_file when the attempt
// carries a document root) and resumes the caller with its result. The attempt runs to its end
// even when the caller goes away. An attempt that did not complete is an error.
boost::asio::awaitable<Result<bool>> run_auth_attempt(boost::asio::any_io_executor blocking_pool, AuthAttempt attempt);

// ---------------------------------------------------------------------------------------------
// The access check: host rules, Require rules and Basic authentication for one request target

// Whether `requirement` holds for `client` and the authenticated `user` (none before
// authentication). Any-of and all-of stop at the first member that decides; a shared node stands
// for the node it refers to.
bool evaluate_requirement(const Requirement& requirement, const IpAddress& client,
                          std::optional<std::string_view> user) noexcept;
// True when the tree holds a `user` or `valid-user` rule anywhere.
bool requires_user_auth(const Requirement& requirement) noexcept;

// What the check decided, and what the request gets for it.
struct AccessOutcome {
  enum class Kind : std::uint8_t {
    Allowed,       // serve it; `user` is the authenticated user, if any (REMOTE_USER, AUTH_TYPE Basic)
    Forbidden,     // 403 "Forbidden\n"
    Unauthorized,  // 401 "Authentication required\n" with `challenge` and cache-control no-store
    Busy,          // 429 "Authentication busy\n"
    Failed,        // the request fails with `error` (logged, never shown to the client)
  };
  Kind kind = Kind::Allowed;
  std::optional<std::string> user;
  std::string challenge;
  std::optional<Error> error;

  static AccessOutcome allowed(std::optional<std::string> user = std::nullopt);
  static AccessOutcome forbidden();
  static AccessOutcome unauthorized(std::string challenge);
  static AccessOutcome busy();
  static AccessOutcome failed(Error error);
};

inline constexpr std::string_view kForbiddenBody = "Forbidden\n";

// The answer to an outcome other than Allowed and Failed: plain_text_response(status, body) plus
// these headers (none for Forbidden and Busy).
struct AccessAnswer {
  std::uint16_t status = 403;
  std::string_view body;
  std::vector<RejectionHeader> headers;
};
AccessAnswer access_answer(const AccessOutcome& outcome);

// The first half of the check: walks a request target's directory chain, from the site root
// down, gathering host-rule refusals, the merged AuthType, AuthName and AuthUserFile, and the
// Require groups that apply to the target's file name. It points into the access files it is
// given, which must outlive it.
class AccessWalk {
 public:
  // `path`: the request's decoded path, of which only the text after the last '/' is used.
  // `client`: the request's client address.
  AccessWalk(std::string_view path, const IpAddress& client);

  // Takes in the next level's access file. False when the walk has settled (its host rules
  // refused the client, or a file-name pattern failed to match): add no more levels then.
  bool add(const AccessFile& file);

  // The outcome the walk settled on early, if any.
  const std::optional<AccessOutcome>& settled() const noexcept { return settled_; }
  // Whether every group holds for the client and `user`.
  bool groups_hold(std::optional<std::string_view> user) const noexcept;
  // Whether any group asks for a user.
  bool asks_for_user() const noexcept;

  const IpAddress& client() const noexcept { return client_; }
  const AuthSettings& auth() const noexcept { return auth_; }
  bool has_groups() const noexcept { return !group_ends_.empty(); }

 private:
  bool add_group(const AccessFile& file, bool scoped);
  bool file_matches(const FilesScope& files);

  std::string_view file_name_;
  IpAddress client_;
  AuthSettings auth_;
  // The groups: members_[group_ends_[g - 1] .. group_ends_[g]) form group g, an any-of.
  std::vector<const Requirement*> members_;
  std::vector<std::size_t> group_ends_;
  std::optional<AccessOutcome> settled_;
};

// Walks every level of `chain` (any range whose entries have an `access_file` pointer).
template <class Chain>
AccessWalk walk_access_chain(const Chain& chain, std::string_view path, const IpAddress& client) {
  AccessWalk walk(path, client);
  for (const auto& level : chain)
    if (level.access_file && !walk.add(*level.access_file)) break;
  return walk;
}

// What the check needs of the request besides its directory chain. The views must stay valid
// until the check has finished.
struct AccessRequest {
  // A constructor rather than an aggregate (see AuthAttempt).
  AccessRequest(std::span<const std::string_view> authorization_in, std::string_view document_root_in,
                const IpAddress& peer_in, bool tls_in)
      : authorization(authorization_in), document_root(document_root_in), peer(peer_in), tls(tls_in) {}
  std::span<const std::string_view> authorization;  // the values of the Authorization fields
  std::string_view document_root;                   // the site's canonical root
  IpAddress peer;                                   // the socket peer (not a forwarded address)
  bool tls = false;
};

// The whole decision after the walk: a target no rule restricts, or whose rules admit the client
// without a user, is Allowed without touching credentials; otherwise Forbidden unless a rule asks
// for a user; then the configuration (AuthType Basic, AuthName), the plain-HTTP rule, the
// credentials (none: Unauthorized), the AuthUserFile, an authentication permit (none free: Busy)
// and the password check on `blocking_pool`; a verified user whom the rules admit is Allowed,
// any other verified user Forbidden, a wrong password or unknown user Unauthorized.
boost::asio::awaitable<AccessOutcome> check_access(AccessWalk walk, AccessRequest request,
                                                   std::shared_ptr<TrySemaphore> auth_permits,
                                                   boost::asio::any_io_executor blocking_pool);

}  // namespace kestro
