// The configuration reload: the start-up-only guards, the preparation on the blocking pool and the
// commit or rejection as a whole.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app.hpp"
#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "php_gateway/php_gateway.hpp"
#include "php_workers/php_worker.hpp"

namespace kestro {

namespace {

// Replaces the running configuration in two phases. run_reload takes the reload lock, has
// reload_apply load and check the candidate on the blocking pool, then either commits the result
// or records a rejection. Settings that only start-up can apply are turned into texts and compared
// with those stored at start-up; managed workers are matched against their records in the same
// way. The preparation only builds new objects, so a failure at any step leaves the current
// generation and certificates in use. The lock is held from before the load until the outcome is
// returned, so reloads run one after another.
constexpr std::string_view kReloadTarget = "kestrohttpd::reload";

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// A list of texts as written, told apart from any other list by its JSON form.
std::string list_text(const std::vector<std::string>& items) {
  // The JSON form keeps item borders visible: one item "a,b" gives ["a,b"], while two items give
  // ["a","b"], which a plain comma join could not tell apart.
  Json array = Json::array();
  for (const std::string& item : items) array.push_back(item);
  return compact_json(array);
}

// A set value is wrapped in a JSON array, so the text "none" becomes ["none"] and cannot be
// mistaken for an unset value, which is the bare word none.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? compact_json(Json::array({*value})) : "none";
}

// Flattens the protection settings into one text that is compared only for equality. A field left
// out here could be changed in the file without the reload noticing that it needs a restart, so a
// new start-up-only setting has to be added to the items.
std::string protection_text(const Config& config, const TomlDocument* document) {
  const ProtectionSettings& p = config.protection;
  Json routes = Json::array();
  for (const Route& route : p.routes) routes.push_back(to_json(route));
  std::vector<std::string> items = {
      compact_json(Json::array({to_json(p.mode), to_json(p.global_rate), to_json(p.per_ip), routes})),
      protection_toml_text(document),
      p.redis ? "true" : "false",
      list_text(p.allow_cidrs),
      list_text(p.deny_cidrs),
  };
  // The limits carry no names in the text; their position identifies them, so the order has to be
  // the same for the running and the candidate configuration. Both come from this one function.
  for (std::uint64_t limit :
       {p.max_clients, p.idle_seconds, p.max_connections, p.connections_per_ip, p.max_inflight_requests,
        p.inflight_per_ip, p.connection_lifetime_seconds, p.handshake_seconds, p.header_seconds, p.body_seconds,
        p.idle_connection_seconds})
    items.push_back(std::to_string(limit));
  items.push_back(config.use_explicit_listeners ? "true" : "false");
  return joined(items, ":");
}

std::string flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// Pairs a setting's name with a text of its value. The entries come in a fixed order because
// changed_startup_keys compares them by index. Start-up stores the result in the reload state, and
// each reload computes it again for the candidate.
StartupFingerprint startup_settings_fingerprint(const Config& config, const TomlDocument* document) {
  std::vector<std::string> listeners;
  for (const ListenerSpec& spec : build_listener_specs(config))
    listeners.push_back(spec.listen.to_string() + ":" + flag(spec.tls.has_value()));
  const CacheSettings& cache = config.cache;
  return {
      {"listeners", joined(listeners, ",")},
      {"http3", flag(config.http3)},
      {"admin_socket", optional_text(config.admin_socket)},
      {"trusted_proxy_cidrs", list_text(config.trusted_proxy_cidrs)},
      {"max_body_bytes", std::to_string(config.max_body_bytes)},
      {"max_php_output_bytes", std::to_string(config.max_php_output_bytes)},
      {"max_buffered_php_bytes", std::to_string(config.max_buffered_php_bytes)},
      {"php_timeout_seconds", std::to_string(config.php_timeout_seconds)},
      {"max_php_requests", std::to_string(config.max_php_requests)},
      {"php_pool", serialize_php_pool_settings(config.php_pool)},
      {"static_gzip", flag(config.static_gzip)},
      {"acme_root", optional_text(config.acme_root)},
      {"cache", flag(cache.enabled) + ":" + std::to_string(cache.max_bytes) + ":" + std::to_string(cache.max_entries) +
                    ":" + std::to_string(cache.max_file_bytes)},
      {"protection", protection_text(config, document)},
  };
}

// Returns only the names of differing entries, in fingerprint order. If http3 goes from "false" to
// "true" and nothing else differs, the result is the single name "http3", which reload_apply puts
// into its restart message.
std::vector<std::string> changed_startup_keys(const StartupFingerprint& running, const StartupFingerprint& candidate) {
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < running.size() && i < candidate.size(); ++i)
    if (running[i].second != candidate[i].second) changed.push_back(running[i].first);
  return changed;
}

// Start-up records this identity for its workers and match_managed_workers computes it again, so
// both sides must go through this function to be comparable. The timeout in the worker settings is
// overwritten with the server-wide one, on a copy, before the identity is taken.
Result<std::string> managed_worker_fingerprint(const PhpWorkerSettings& settings, std::uint64_t php_timeout_seconds,
                                               const std::string& root_path) {
  PhpWorkerSettings identity = settings;
  identity.request_timeout_seconds = php_timeout_seconds;
  return php_worker::managed_view_identity(identity, root_path);
}

// Walks the candidate's sites and the worker records in step. Start-up recorded the workers in
// site order, so the n-th site with a worker must match the n-th record. On a match the running
// worker's endpoint is written into the site's table entry, which lets the new generation use the
// existing process. The table may be partly filled when an error is returned, so the caller must
// then discard it.
Status match_managed_workers(const std::vector<ManagedWorkerRecord>& records, const Config& candidate,
                             SiteTable& table) {
  const Error changed("restart required: managed PHP worker definitions or roots changed", ErrorKind::invalid_input);
  std::size_t next = 0;
  for (std::size_t i = 0; i < candidate.sites.size() && i < table.sites.size(); ++i) {
    const SiteConfig& site = candidate.sites[i];
    if (!site.php_worker) continue;
    SiteEntry& entry = table.sites[i];
    const std::string identity =
        KESTRO_TRY(managed_worker_fingerprint(*site.php_worker, candidate.php_timeout_seconds, entry.root_path));
    // Reordering counts as a change too: with records for A then B, a candidate listing B first
    // compares B with A's record and is refused.
    if (next >= records.size() || records[next].identity != identity) return changed;
    const ManagedWorkerRecord& record = records[next++];
    (record.site->lsapi ? entry.lsphp_socket : entry.php_fpm_socket) = record.site->endpoint;
    entry.managed_php = record.site;
  }
  // Leftover records mean that the candidate dropped a worker: with two records and one matching
  // site, next ends at 1 and the reload is refused.
  if (next != records.size()) return changed;
  return ok();
}

// Lists the chain before its key, first for a listener's main certificate and then for its
// additional ones. Listeners without TLS add nothing, and a file used by several listeners appears
// once for each use.
std::vector<std::string> certificate_file_paths(const Config& config) {
  std::vector<std::string> paths;
  for (const ListenerSpec& spec : build_listener_specs(config)) {
    if (!spec.tls) continue;
    paths.push_back(spec.tls->fullchain);
    paths.push_back(spec.tls->private_key);
    for (const Certificate& certificate : spec.tls->certificates) {
      paths.push_back(certificate.fullchain);
      paths.push_back(certificate.private_key);
    }
  }
  return paths;
}

// ---------------------------------------------------------------------------------------------
// Reload lock

// A channel of capacity one: holding the lock is having a message in it; waiting senders queue in
// arrival order.
struct ReloadLock::Channel {
  using Type = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Channel(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
  Type channel;
};

ReloadLock::ReloadLock(const boost::asio::any_io_executor& executor)
    : channel_(std::make_unique<Channel>(executor)) {}

// Defined here, where Channel is a complete type, because destroying the unique_ptr needs its full
// definition.
ReloadLock::~ReloadLock() = default;

// Taking the message out frees the single slot, which lets the longest waiting sender complete and
// become the holder. A Held with a null lock_ has nothing to give back.
ReloadLock::Held::~Held() {
  if (lock_) lock_->channel_->channel.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<Result<ReloadLock::Held>> ReloadLock::acquire() {
  // Completes at once while the slot is empty and otherwise suspends the coroutine without
  // blocking its thread.
  auto [ec] = co_await channel_->channel.async_send(boost::system::error_code{}, use_nothrow);
  if (ec) co_return from_error_code(ec);
  co_return Held(this);
}

// ---------------------------------------------------------------------------------------------
// The reload

namespace {

// What a successful preparation hands to the commit.
struct PreparedGeneration {
  std::shared_ptr<const Generation> generation;
  std::vector<TlsRebuild> tls;
};

// Everything that reads files, on the blocking pool; changes nothing that requests see.
Result<PreparedGeneration> reload_apply(const ServerState& state) {
  const ReloadState& reload = *state.reload;
  LoadedConfig loaded = KESTRO_TRY(load_config(reload.config_path, reload.config_format));
  // Checked right after loading, so a candidate that needs a restart is refused before site
  // tables, certificates or generations are built.
  const std::vector<std::string> changed = changed_startup_keys(
      reload.startup_fingerprint, startup_settings_fingerprint(loaded.config, loaded.document.get()));
  if (!changed.empty())
    return Error("restart required: startup-only settings changed: " + joined(changed, ", "),
                 ErrorKind::invalid_input);
  SiteTable sites = KESTRO_TRY(build_site_table(loaded.config));
  KESTRO_TRY(match_managed_workers(state.managed_workers, loaded.config, sites));
  // The rebuilt TLS configurations are only collected here; the listeners' cells are not touched
  // until commit.
  std::vector<TlsRebuild> tls = KESTRO_TRY(rebuild_listener_tls(state.tls_listeners, build_listener_specs(loaded.config)));
  // Holding this pointer keeps the current generation alive while build_generation works with the
  // raw pointer taken from it.
  const std::shared_ptr<const Generation> current = current_generation(*reload.generations);
  std::shared_ptr<const Generation> next =
      KESTRO_TRY(build_generation(std::move(loaded.config), std::move(sites), state.carry, current.get()));
  return PreparedGeneration{std::move(next), std::move(tls)};
}

// Runs only after the whole preparation succeeded and under the reload lock. It publishes the
// certificates, then the generation, and returns the new generation number.
std::uint64_t commit(ServerState& state, PreparedGeneration prepared) {
  ReloadState& reload = *state.reload;
  for (TlsRebuild& rebuilt : prepared.tls) rebuilt.cell->replace(std::move(rebuilt.config));
  // A second reference, because the original is moved into the cell on the next line and the pool
  // comparison below still needs the new generation.
  const std::shared_ptr<const Generation> next = prepared.generation;
  const std::shared_ptr<const Generation> previous = swap_generation(*reload.generations, std::move(prepared.generation));
  // fetch_add returns the value before the increment, so one is added: a counter at 3 becomes 4
  // and 4 is reported.
  const std::uint64_t number = reload.generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  reload.reload_successes.fetch_add(1, std::memory_order_acq_rel);
  // Pools that vanished keep no idle connections; requests still using them finish normally.
  for (const auto& [key, pool] : previous->php_pools)
    if (!next->php_pools.contains(key)) drain_php_pool(*pool);
  return number;
}

// Counts the failure and keeps its text as the last one. The text is built before the mutex is
// taken, so the lock covers only the assignment.
std::string reject(ReloadState& reload, const Error& error) {
  reload.reload_failures.fetch_add(1, std::memory_order_acq_rel);
  std::string text = error_chain_text(error);
  std::lock_guard lock(reload.last_failure_mutex);
  reload.last_failure = text;
  return text;
}

}  // namespace

boost::asio::awaitable<ReloadOutcome> run_reload(std::shared_ptr<ServerState> state, ReloadTrigger trigger) {
  const std::string_view trigger_text = reload_trigger_text(trigger);
  Result<ReloadLock::Held> held = co_await state->reload_lock->acquire();
  if (!held) co_return ReloadOutcome{false, 0, error_chain_text(held.error())};

  std::optional<Result<PreparedGeneration>> prepared;
  try {
    // The coroutine holds the state until the work is done; the work itself must not own it, or the
    // pool could be destroyed from one of its own threads.
    const ServerState* shared = state.get();
    auto work = [shared] { return reload_apply(*shared); };
    std::optional<Result<PreparedGeneration>> done = co_await run_blocking(state->blocking->get_executor(), work);
    prepared = std::move(done);
  } catch (const std::exception& e) {
    // An exception thrown during the preparation becomes an ordinary error here, so it takes the
    // same rejection path as a failed check.
    prepared.emplace(Error(std::string("configuration reload preparation failed: ") + e.what()));
  }

  if (*prepared) {
    const std::uint64_t number = commit(*state, std::move(**prepared));
    log::info(kReloadTarget, "Configuration generation committed",
              {{"event", "config_reload"}, {"trigger", trigger_text}, {"generation", number}});
    co_return ReloadOutcome{true, number, {}};
  }
  std::string text = reject(*state->reload, prepared->error());
  log::error(kReloadTarget, "Configuration reload rejected; current generation retained",
             {{"event", "config_reload"}, {"trigger", trigger_text}, {"error", text}});
  co_return ReloadOutcome{false, 0, std::move(text)};
}

}  // namespace kestro
