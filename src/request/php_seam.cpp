// PHP dispatch: the branch of the site handler that hands a resolved PHP script to its back end.
// It proves the script lies in the site, refuses a site-local php.ini that an external back end
// cannot apply, chooses the back end, collects the body, takes a PHP request permit, builds the
// CGI environment and runs the buffered or the streamed exchange, then turns the answer (or the
// failure) into the HTTP response.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/field.hpp>
#include <map>

#include "admission/protection.hpp"
#include "common/log.hpp"
#include "common/loop_deadlines.hpp"
#include "common/utf8.hpp"
#include "php_gateway/payload_budget.hpp"
#include "php_workers/php_worker.hpp"
#include "request/pipeline.hpp"

namespace kestro {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A held permit of the PHP request limit, given back once: on release() or when dropped.
class PhpPermit {
 public:
  explicit PhpPermit(std::shared_ptr<TrySemaphore> limit) noexcept : limit_(std::move(limit)) {}
  PhpPermit(PhpPermit&& other) noexcept = default;
  PhpPermit& operator=(PhpPermit&&) = delete;
  ~PhpPermit() { release(); }
  void release() noexcept {
    if (limit_) limit_->release();
    limit_.reset();
  }

 private:
  std::shared_ptr<TrySemaphore> limit_;
};

HttpResponse busy_response(std::string_view text) {
  HttpResponse response = plain_text_response(503, text);
  response.head.set(http::field::retry_after, "1");
  return response;
}

// The PHP time limits running on one event loop, soonest first, and the one timer that ends them.
// A limit that passes emits terminal cancellation on its watch's signal.
class PhpLimitClock final : public asio::execution_context::service {
 public:
  using key_type = PhpLimitClock;
  inline static asio::execution_context::id id;

  // One limit, in the frame of the wait it bounds; it leaves the clock when it goes.
  class Watch : public DeadlineLink<Watch> {
   public:
    Watch(const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit)
        : clock_(asio::use_service<PhpLimitClock>(asio::query(executor, asio::execution::context))) {
      clock_.limits_.insert(*this, std::chrono::steady_clock::now() + limit, executor);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() {
      if (listed()) clock_.limits_.remove(*this);
    }
    bool expired() const noexcept { return expired_; }
    asio::cancellation_signal& signal() noexcept { return signal_; }

   private:
    friend class LoopDeadlines<Watch>;
    void deadline_passed() noexcept {
      expired_ = true;
      signal_.emit(asio::cancellation_type::terminal);
    }
    PhpLimitClock& clock_;
    bool expired_ = false;
    asio::cancellation_signal signal_;
  };

  explicit PhpLimitClock(asio::execution_context& context) : asio::execution_context::service(context) {}

 private:
  void shutdown() override { limits_.clear(); }

  LoopDeadlines<Watch> limits_;
};

// Runs `work` under a time limit; none when the limit passed first (the work is then cancelled,
// and what it ends with afterwards does not count). The work runs as a coroutine of its own,
// bound to the limit's signal, to which the caller's own cancellation is passed on.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::seconds limit, asio::awaitable<T> work) {
  const auto executor = co_await asio::this_coro::executor;
  PhpLimitClock::Watch watch(executor, limit);
  std::optional<T> result;
  auto run = [](asio::awaitable<T> w, std::optional<T>& out) -> asio::awaitable<void> {
    out.emplace(co_await std::move(w));
  };
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected())
    caller.assign([&watch](asio::cancellation_type type) { watch.signal().emit(type); });
  auto [failure] = co_await asio::co_spawn(executor, run(std::move(work), result),
                                           asio::bind_cancellation_slot(watch.signal().slot(),
                                                                        asio::as_tuple(asio::use_awaitable)));
  if (caller.is_connected()) caller.clear();
  if (watch.expired()) co_return std::nullopt;
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

std::chrono::seconds seconds_of(std::uint64_t n) {
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(n, 1u << 30)));
}

std::string_view method_text(const HttpRequest& request) {
  if (request.method == HttpMethod::unknown) return request.method_text;
  return http::to_string(request.method);
}

std::string_view http_version_text(int version) noexcept {
  switch (version) {
    case 9:
      return "HTTP/0.9";
    case 10:
      return "HTTP/1.0";
    case 20:
      return "HTTP/2.0";
    case 30:
      return "HTTP/3.0";
    default:
      return "HTTP/1.1";
  }
}

// The directory environment: the rewrite environment, then every SetEnv and UnsetEnv of the chain
// (root first, in the order written) whose file pattern, if any, matches the script's name; the
// result in byte order of the names.
std::map<std::string, std::string> collect_directory_env(const DirectoryChain& chain, std::string_view path,
                                                         const RewriteResult& outcome) {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : outcome.environment) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const ChainEntry& level : chain) {
    if (!level.access_file) continue;
    for (const EnvSetting& setting : level.access_file->env) {
      if (setting.files) {
        Result<bool> matched = setting.files->regex.matches(file_name);
        if (!matched || !*matched) continue;
      }
      if (setting.value) {
        env[setting.name] = *setting.value;
      } else {
        env.erase(setting.name);
      }
    }
  }
  return env;
}

// True when a php.ini lies in the script's directory or one above it, up to the root. Names the
// memo of missing paths knows absent are not looked up; those found missing are noted there.
bool local_php_ini_present(const SiteEntry& site, std::string_view script) {
  std::string_view directory = script;
  const std::size_t slash = directory.rfind('/');
  directory = slash == std::string_view::npos ? std::string_view() : directory.substr(0, slash);
  std::string candidate;
  for (std::size_t end = 0;;) {
    candidate.assign(directory.substr(0, end));
    if (!candidate.empty()) candidate.push_back('/');
    candidate.append("php.ini");
    if (!known_missing(site.root_identity, candidate)) {
      Result<FileFacts> facts = file_facts_beneath(site.root_dir, candidate);
      if (facts) return true;
      if (facts.error().os_code() == ENOENT) note_missing(site.root_dir, site.root_identity, candidate);
    }
    if (end >= directory.size()) return false;
    end = directory.find('/', end + 1);
    if (end == std::string_view::npos) end = directory.size();
  }
}

// True when the memo of missing paths knows every local INI file of a managed site's script
// absent: no php.ini and no .user.ini in the script's directory or one above it. A name the memo
// does not know is looked up, and noted there when it is missing, so that the next request finds
// it known; the memo vouches only for names below real directories it watches, and forgets them
// as soon as a file appears or a directory on the way changes.
bool local_ini_files_known_missing(const SiteEntry& site, std::string_view script) {
  std::string_view directory = script;
  const std::size_t slash = directory.rfind('/');
  directory = slash == std::string_view::npos ? std::string_view() : directory.substr(0, slash);
  bool all_known = true;
  std::string candidate;
  for (std::size_t end = 0;;) {
    for (std::string_view name : {std::string_view("php.ini"), std::string_view(".user.ini")}) {
      candidate.assign(directory.substr(0, end));
      if (!candidate.empty()) candidate.push_back('/');
      candidate.append(name);
      if (known_missing(site.root_identity, candidate)) continue;
      all_known = false;
      Result<FileFacts> facts = file_facts_beneath(site.root_dir, candidate);
      // A file there (or a failed lookup): the chain is read in full anyway.
      if (facts || facts.error().os_code() != ENOENT) return false;
      note_missing(site.root_dir, site.root_identity, candidate);
    }
    if (end >= directory.size()) return all_known;
    end = directory.find('/', end + 1);
    if (end == std::string_view::npos) end = directory.size();
  }
}

// What the blocking part of dispatch finds: the script's canonical path, its name below the root,
// whether a local php.ini applies to it (a site without a managed worker) and whether the memo
// knows every local INI file of it absent (a site with one).
// Both paths are views of the opened document, which the dispatch holds throughout.
struct ScriptIdentity {
  std::string_view canonical;
  std::string_view below_root;
  bool config_file = false;  // the name is that of a PHP configuration file
  bool utf8 = false;         // the name below the root is valid UTF-8
  bool local_php_ini = false;
  bool local_ini_known_missing = false;
};

// The script's canonical path is the kernel's path of the script the site handler opened and
// proved to lie below the root: every link resolved, with no second lookup by name to race.
Result<ScriptIdentity> identify_script(const SiteEntry& site, const ConfinedDocument& document) {
  ScriptIdentity identity;
  identity.canonical = document.final_path;
  if (!path_within(identity.canonical, site.root_path))
    return Error("PHP path leaves site root", ErrorKind::permission_denied);
  identity.below_root = document.below_root;
  identity.config_file = names_php_config_file(identity.below_root);
  identity.utf8 = is_valid_utf8(identity.below_root);
  if (identity.config_file || !identity.utf8) return identity;
  if (site.managed_php) {
    identity.local_ini_known_missing = local_ini_files_known_missing(site, identity.below_root);
  } else {
    identity.local_php_ini = local_php_ini_present(site, identity.below_root);
  }
  return identity;
}

// What a streamed response holds for its request until the exchange and the body are done.
struct StreamHolds {
  PhpPermit permit;
  PhpPayloadCharge body_charge;
  std::shared_ptr<php_worker::PhpProfile> profile;
};

// The streaming mode of a request to `kind`: the site's effective mode, kestrocache resolved by
// the managed worker's object-cache readiness. HEAD goes buffered: PHP sends it no body.
PhpStreamingMode streaming_mode(const SiteEntry& site, PhpBackendKind kind, bool kestrocache_ready, bool head) {
  if (head) return PhpStreamingMode::Off;
  const PhpStreamingMode mode = kind == PhpBackendKind::fastcgi ? site.php_fpm_streaming : site.php_lsapi_streaming;
  if (mode == PhpStreamingMode::KestroCache) return kestrocache_ready ? PhpStreamingMode::Auto : PhpStreamingMode::Off;
  return mode;
}

// The HTTP response of a streamed PHP answer: no body for 204 and 304, and a content-length only
// when PHP ended within the automatic wait.
HttpResponse convert_streamed(PhpStreamedResponse answer) {
  HttpResponse response;
  response.head.result(answer.status);
  for (const PhpHeaderMap::Field& field : answer.headers.fields()) response.head.insert(field.name, field.value);
  if (answer.status != 204 && answer.status != 304) response.body = std::move(answer.body);
  return response;
}

// The HTTP response of a buffered PHP answer. The body keeps its share of the payload budget
// until the protocol has sent it.
HttpResponse convert_response(PhpResponse answer, bool head) {
  HttpResponse response;
  response.head.result(answer.status);
  for (const PhpHeaderMap::Field& field : answer.headers.fields()) response.head.insert(field.name, field.value);
  const bool bodiless = answer.status == 204 || answer.status == 304;
  if (bodiless) return response;
  // A HEAD answer states the length PHP declared, or none: PHP sends no body for HEAD, and a zero
  // length would misstate the body a GET gets.
  if (head) {
    if (answer.declared_length) response.head.set(http::field::content_length, std::to_string(*answer.declared_length));
    return response;
  }
  response.head.set(http::field::content_length, std::to_string(answer.body.size()));
  if (!answer.body.empty()) {
    auto [budget, charged] = answer.payload_charge.release();
    response.body = std::make_unique<FullBody>(make_response_body(std::move(answer.body), std::move(budget), charged));
  }
  return response;
}

}  // namespace

boost::asio::awaitable<Result<HttpResponse>> dispatch_php(const Generation& generation, const SiteEntry& site,
                                                          HttpRequest& request, ResolvedFile file,
                                                          const RewriteResult& outcome, const DirectoryChain& chain,
                                                          std::string_view server_name,
                                                          const ErrorRedirect* error_redirect,
                                                          BlockingPool& blocking, StreamingCancel& streaming) {
  const Config& config = generation.config;
  const bool head = request.is_head();

  // 1-2. The script's identity and the local INI files.
  Result<ScriptIdentity> identity =
      co_await run_file_work(blocking, [&site, &file] { return identify_script(site, *file.document); });
  if (!identity) co_return std::move(identity).error();
  if (identity->config_file) co_return plain_text_response(403, "Configuration document denied\n");
  if (!identity->utf8) co_return Error("PHP path must be UTF-8");

  PhpExchangeTarget target;
  target.pool = site.php_pool;
  bool capabilities = false;
  // The managed back end chosen for the request; an isolated profile stays alive while it is held.
  php_worker::ManagedPhpHandle managed;
  if (site.managed_php) {
    // 3. The site's managed worker or an isolated profile: the script's local INI files decide
    // which, the worker's state whether it serves now. Files known absent need no lookup.
    Result<php_worker::LocalIniProfile> found = Error("local PHP INI files not looked for");
    if (identity->local_ini_known_missing) {
      found = php_worker::local_ini_profile_without_files(identity->below_root);
    } else {
      found = co_await run_blocking(blocking, [&site, &identity] {
        return php_worker::find_local_php_ini(*site.ini_cache, site.root_dir, identity->below_root);
      });
    }
    if (!found) co_return std::move(found).error();
    if (site.managed_view) {
      Result<php_worker::ManagedPhpHandle> chosen =
          co_await php_worker::managed_php_backend(site.managed_view, std::move(*found));
      if (!chosen) {
        if (php_worker::is_profile_busy(chosen.error()))
          co_return busy_response("Local PHP profiles busy; retry shortly\n");
        co_return std::move(chosen).error();
      }
      managed = std::move(*chosen);
      if (!php_worker::worker_status_is_ready(*managed.status))
        co_return plain_text_response(php_worker::kManagedPhpUnavailableStatus, php_worker::kManagedPhpUnavailableBody);
      target.kind = managed.lsapi ? PhpBackendKind::lsapi : PhpBackendKind::fastcgi;
      target.endpoint = *managed.endpoint;
      target.pool = managed.pool;
      target.pool_generation = php_worker::worker_pool_generation(*managed.status);
      capabilities = php_worker::worker_kestrocache_ready(*managed.status);
    } else {
      // Without a profile registry (a generation built by hand) only the site's worker serves.
      auto routed = php_worker::route_managed_php_request(*site.managed_php, *found);
      if (auto* refused = std::get_if<php_worker::ManagedPhpRefusal>(&routed))
        co_return plain_text_response(refused->status, refused->body);
      const php_worker::ManagedPhpRoute& route = std::get<php_worker::ManagedPhpRoute>(routed);
      target.kind = route.lsapi ? PhpBackendKind::lsapi : PhpBackendKind::fastcgi;
      target.endpoint = route.endpoint;
      target.pool_generation = route.pool_generation;
      capabilities = route.capabilities;
    }
    target.managed_worker = true;
  } else if (identity->local_php_ini) {
    // 4. The back end of a site without a managed worker.
    co_return plain_text_response(
        503, "Local php.ini requires a managed PHP worker profile; external backends cannot apply it safely\n");
  } else if (site.lsphp_socket) {
    target.kind = PhpBackendKind::lsapi;
    target.endpoint = *site.lsphp_socket;
  } else if (site.php_fpm_socket) {
    target.kind = PhpBackendKind::fastcgi;
    target.endpoint = *site.php_fpm_socket;
  } else {
    co_return plain_text_response(503, "PHP backend not configured\n");
  }
  const PhpStreamingMode mode = streaming_mode(site, target.kind, capabilities, head);
  target.pass_authorization = outcome.pass_authorization;
  target.output_limit = config.max_php_output_bytes;
  target.budget = generation.php_payload_budget;

  // 9. The body, before the permit: a slow upload holds no PHP permit. A request whose body has
  // ended already (most GETs) has nothing to wait for.
  std::optional<std::variant<CollectedPhpBody, PhpBodyError>> collected;
  if (request.body->finished()) {
    collected.emplace(CollectedPhpBody{nullptr, PhpPayloadCharge(target.budget)});
  } else {
    collected = co_await within(seconds_of(config.protection.body_seconds),
                                collect_php_request_body(*request.body, config.max_body_bytes, target.budget));
  }
  if (!collected) co_return plain_text_response(408, "Body timeout\n");
  if (auto* refused = std::get_if<PhpBodyError>(&*collected)) {
    switch (*refused) {
      case PhpBodyError::TooLarge:
        co_return plain_text_response(413, "Body too large\n");
      case PhpBodyError::Malformed:
        co_return plain_text_response(400, "Malformed request body\n");
      case PhpBodyError::BudgetExhausted:
        co_return busy_response("PHP payload buffers busy\n");
    }
  }
  CollectedPhpBody body = std::get<CollectedPhpBody>(std::move(*collected));
  const std::string body_length = std::to_string(body.body ? body.body->size() : 0);

  // 8. The permit of the PHP request limit, without waiting.
  if (!generation.php_requests || !generation.php_requests->try_acquire())
    co_return plain_text_response(503, "PHP busy\n");
  PhpPermit permit(generation.php_requests);

  // 10. The CGI environment.
  std::string script_filename = KESTRO_CO_TRY(php_path_to_utf8(identity->canonical));
  PhpText document_root;
  if (site.root_text) {
    document_root = PhpText(site.root_text);
  } else {
    document_root = PhpText(KESTRO_CO_TRY(php_path_to_utf8(site.root_path)));
  }
  const bool tls = request.connection.tls;
  PhpRequest php;
  PhpEnv& env = php.env;
  env.reserve(24);
  env.push_back({PhpText::fixed("SCRIPT_FILENAME"), PhpText(std::move(script_filename))});
  env.push_back({PhpText::fixed("SCRIPT_NAME"), PhpText(file.path)});
  env.push_back({PhpText::fixed("QUERY_STRING"), PhpText(outcome.query)});
  env.push_back({PhpText::fixed("REQUEST_METHOD"), PhpText(std::string(method_text(request)))});
  env.push_back({PhpText::fixed("REQUEST_URI"), PhpText(error_redirect ? error_redirect->url : path_or_root(request))});
  env.push_back({PhpText::fixed("DOCUMENT_ROOT"), std::move(document_root)});
  env.push_back({PhpText::fixed("SERVER_PROTOCOL"), PhpText::fixed(http_version_text(request.version))});
  env.push_back({PhpText::fixed("SERVER_SOFTWARE"), PhpText::fixed(kServerHeaderValue)});
  env.push_back({PhpText::fixed("SERVER_NAME"), PhpText(std::string(server_name))});
  env.push_back({PhpText::fixed("SERVER_PORT"), PhpText(std::to_string(request.connection.local_addr.port))});
  if (site.server_scheme_shared) {
    env.push_back({PhpText::fixed("REQUEST_SCHEME"), PhpText(site.server_scheme_shared)});
  } else {
    env.push_back({PhpText::fixed("REQUEST_SCHEME"), PhpText::fixed(tls ? "https" : "http")});
  }
  env.push_back({PhpText::fixed("REMOTE_ADDR"), PhpText(request.connection.client_ip.to_string())});
  env.push_back({PhpText::fixed("REMOTE_PORT"), PhpText(std::to_string(request.connection.peer_addr.port))});
  env.push_back({PhpText::fixed("HTTPS"), PhpText::fixed(tls ? "on" : "off")});
  env.push_back({PhpText::fixed("CONTENT_LENGTH"), PhpText(body_length)});
  env.push_back({PhpText::fixed("REDIRECT_STATUS"),
                 error_redirect ? PhpText(std::to_string(error_redirect->status)) : PhpText::fixed("200")});
  if (file.path_info) env.push_back({PhpText::fixed("PATH_INFO"), PhpText(*file.path_info)});
  std::map<std::string, std::string> directory_env;
  {
    const MatchBudgetScope budget(outcome.match_budget);
    directory_env = collect_directory_env(chain, file.path, outcome);
  }
  for (auto& [name, value] : directory_env)
    env.push_back({PhpText(name), PhpText(std::move(value))});
  // The object-cache capabilities variable comes only from a managed worker that reports the
  // extension, never from an access file or a rewrite; an external back end never gets it.
  strip_capabilities_env(env);
  if (capabilities)
    env.push_back({PhpText::fixed(kKestroCacheCapabilitiesName), PhpText::fixed(php_worker::kKestroCacheCapabilitiesValue)});
  if (file.remote_user) {
    env.push_back({PhpText::fixed("REMOTE_USER"), PhpText(*file.remote_user)});
    env.push_back({PhpText::fixed("AUTH_TYPE"), PhpText::fixed("Basic")});
  }
  if (error_redirect) {
    const std::string_view url = error_redirect->url;
    env.push_back({PhpText::fixed("REDIRECT_URL"), PhpText(std::string(url.substr(0, url.find('?'))))});
    env.push_back({PhpText::fixed("REDIRECT_QUERY_STRING"), PhpText(error_redirect->query)});
  }
  if (auto type = request.fields.find(http::field::content_type); type != request.fields.end()) {
    const std::string_view value = type->value();
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b < 0x7f);
    });
    if (plain) env.push_back({PhpText::fixed("CONTENT_TYPE"), PhpText(std::string(value))});
  }

  // 11. The headers PHP sees: no authorization unless passing it is allowed, the body's length.
  std::size_t fields = 1;  // and the body's length
  for ([[maybe_unused]] const auto& field : request.fields) ++fields;
  php.headers.reserve(fields);
  for (const auto& field : request.fields) php.headers.append(field.name_string(), std::string(field.value()));
  std::optional<std::string> authorization;
  if (outcome.pass_authorization) authorization = copy_authorization_header(php.headers);
  php.headers.erase("authorization");
  if (authorization) php.headers.set("authorization", std::move(*authorization));
  php.headers.set("content-length", body_length);
  php.body = std::move(body.body);

  // 12. Bounds.
  if (!php_env_within_bounds(env)) co_return plain_text_response(500, "PHP environment exceeds configured bounds\n");

  // 13-14, streamed: the permit and the body's charge stay with the response until its exchange
  // and its body are done; the PHP time limit is an absolute deadline for the whole exchange.
  if (mode == PhpStreamingMode::On || mode == PhpStreamingMode::Auto) {
    PhpStreamOptions options;
    options.automatic = streaming_wait_duration(config.php_streaming, mode);
    options.deadline = std::chrono::steady_clock::now() + seconds_of(config.php_timeout_seconds);
    options.holds = std::make_shared<StreamHolds>(
        StreamHolds{std::move(permit), std::move(body.payload_charge), std::move(managed.profile)});
    Result<PhpStreamedResponse> streamed = Error("PHP streaming did not start");
    if (target.kind == PhpBackendKind::fastcgi) {
      streamed = co_await stream_php_fastcgi(std::move(php), target, std::move(options));
    } else {
      streamed = co_await stream_php_lsapi(std::move(php), target, std::move(options));
    }
    if (streamed) {
      streaming = std::move(streamed->ended);
      co_return convert_streamed(std::move(*streamed));
    }
    const Error& error = streamed.error();
    if (is_payload_budget_exhausted(error)) co_return busy_response("PHP payload buffers busy\n");
    if (error.has_kind(ErrorKind::timed_out)) co_return plain_text_response(504, "PHP timeout\n");
    log::error("kestrohttpd", "PHP streaming backend failure", {{"error", error_chain_text(error)}});
    co_return plain_text_response(502, "PHP backend failure\n");
  }

  // 13-14. The buffered exchange under the PHP time limit; the permit and the body's charge go
  // back as soon as it has ended. A pooled exchange runs here, under a limit that ends whatever it
  // waits for; one on a connection of its own runs in a coroutine bound to the limit.
  std::optional<Result<PhpResponse>> answer;
  if (target.pool) {
    PhpTimeLimit limit(co_await asio::this_coro::executor, seconds_of(config.php_timeout_seconds));
    target.limit = &limit;
    Result<PhpResponse> exchanged = co_await php_exchange_buffered(std::move(php), target);
    target.limit = nullptr;
    if (!limit.expired()) answer.emplace(std::move(exchanged));
  } else {
    answer = co_await within(seconds_of(config.php_timeout_seconds), php_exchange_buffered(std::move(php), target));
  }
  permit.release();
  body.payload_charge.reset();
  if (!answer) co_return plain_text_response(504, "PHP timeout\n");
  if (!*answer) {
    const Error& error = answer->error();
    if (is_payload_budget_exhausted(error)) co_return busy_response("PHP payload buffers busy\n");
    log::error("kestrohttpd", "PHP backend failure", {{"error", error.message()}});
    co_return plain_text_response(502, "PHP backend failure\n");
  }

  // 15. The response.
  co_return convert_response(std::move(**answer), head);
}

}  // namespace kestro
