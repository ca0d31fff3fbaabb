// The site table and the configuration generations built from it, and the cell requests read.
#include <atomic>
#include <bit>

#include "admission/protection.hpp"
#include "apache/apache.hpp"
#include "php_workers/php_worker.hpp"
#include "request/compression.hpp"
#include "request/generation_reader.hpp"
#include "request/request.hpp"

namespace kestro {

namespace {

// Bumped after every swap into any cell: a reader's slot taken before the last bump is read again.
std::atomic<std::uint64_t> swaps{0};

// The slot index a thread uses in every GenerationReader, given back when the thread ends.
std::atomic<std::uint64_t> slots_in_use{0};
// The slots in use are one bit each in a 64-bit word, so the bit numbers 0 to 63 must match the
// indexes of a reader's slots exactly.
static_assert(GenerationReader::kSlots == 64);

// Claims an index lazily, on a thread's first call to index(), and keeps it until the thread ends.
// Two running threads never hold the same index, which is what lets GenerationReader::current use
// its slot without a lock.
class ThreadSlot {
 public:
  ThreadSlot() = default;
  // A copy would clear the same bit a second time, perhaps after another thread had claimed it.
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  // The release here pairs with the acquire in index(): a thread that claims this index next sees
  // all that this thread wrote into the readers' slots.
  ~ThreadSlot() {
    if (index_ >= 0) slots_in_use.fetch_and(~(std::uint64_t{1} << index_), std::memory_order_release);
  }

  // The thread's index; -1 while all are taken.
  int index() noexcept {
    if (index_ >= 0) return index_;
    std::uint64_t used = slots_in_use.load(std::memory_order_relaxed);
    // Takes the lowest clear bit: with used at binary 0111, countr_one gives 3 and the exchange
    // sets bit 3. A failed exchange reloads used, so the next turn picks again from the current
    // bits; the loop ends without an index once all 64 are set.
    while (~used != 0) {
      const int free = std::countr_one(used);
      if (slots_in_use.compare_exchange_weak(used, used | (std::uint64_t{1} << free), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
        index_ = free;
        break;
      }
    }
    return index_;
  }

 private:
  // -1 means nothing claimed, and then the destructor has no bit to give back.
  int index_ = -1;
};

thread_local ThreadSlot thread_slot;

// Opens and parses what a site needs up front, so a missing directory or a bad directive fails the
// build instead of a request.
Result<SiteEntry> build_site_entry(const Config& config, const SiteConfig& site, ValidatedSite validated) {
  const bool imported = config.use_explicit_listeners;
  SiteEntry entry;
  entry.hosts = std::move(validated.hosts);
  entry.root_path = std::move(validated.root_path);
  entry.root_dir = KESTRO_TRY(open_directory(entry.root_path));
  // Taken from the opened handle, not from the path, so it describes the directory that root_dir
  // refers to even if the path is replaced later.
  entry.root_identity = KESTRO_TRY(file_facts(entry.root_dir)).identity;
  for (const DirectoryPolicy& policy : site.directory_policies)
    entry.directory_policies.push_back(KESTRO_TRY(open_directory_policy_target(policy, entry.root_path)));
  // When the path has no UTF-8 form, root_text stays null.
  if (auto text = php_path_to_utf8(entry.root_path)) entry.root_text = std::make_shared<const std::string>(*text);
  if (imported) {
    for (const std::string& name : entry.hosts) entry.server_name_patterns.push_back(KESTRO_TRY(host_pattern_regex(name)));
  }
  entry.php_fpm_streaming = site.php_fpm_streaming.value_or(config.php_fpm_streaming);
  entry.php_lsapi_streaming = site.php_lsapi_streaming.value_or(config.php_lsapi_streaming);
  if (site.rewrite_rules) {
    auto parsed = KESTRO_TRY(parse_access_file(*site.rewrite_rules, nullptr));
    parsed.origin = "rewrite_rules";
    entry.base_access_file = std::make_shared<const AccessFile>(std::move(parsed));
  }
  // The caches start empty with each new entry, so nothing parsed for an earlier site table is
  // reused here.
  entry.access_file_cache = new_bounded_cache(access_file_cache_max_bytes, access_file_cache_max_entries);
  entry.ini_cache = new_bounded_cache(ini_cache_max_bytes, ini_cache_max_entries);
  entry.document_proofs = new_document_proofs(entry.root_path);
  if (site.acme_root) entry.acme_root = KESTRO_TRY(open_directory(*site.acme_root));

  entry.bindings = site.bindings;
  entry.server_scheme = site.server_name_scheme;
  if (site.server_name_scheme) entry.server_scheme_shared = std::make_shared<const std::string>(*site.server_name_scheme);
  entry.server_rewrites = site.vhost_rewrites;
  entry.lsphp_socket = site.lsphp_socket;
  entry.php_fpm_socket = site.php_fpm_socket;
  entry.read_htaccess = site.read_htaccess;
  entry.listener_bound = imported;
  entry.imported_from_apache = imported;  // only the Apache-style import sets explicit listeners

  // A trial load for the site root: the chain is dropped, but an error in reading or parsing it
  // fails the build. It must come last, since it uses the root handle, the policies, the base
  // access file, the cache and read_htaccess set above.
  KESTRO_TRY(load_directory_chain(entry, "/"));
  return entry;
}

}  // namespace

// Entry i of the table belongs to config.sites[i]. The functions below pair sites, workers and
// pools by that position, so the order must not change.
Result<SiteTable> build_site_table(const Config& config) {
  ValidatedSites validated = KESTRO_TRY(validate_config(config));
  SiteTable table;
  table.host_count = validated.host_count;
  table.sites.reserve(config.sites.size());
  for (std::size_t i = 0; i < config.sites.size(); ++i) {
    table.sites.push_back(KESTRO_TRY(build_site_entry(config, config.sites[i], std::move(validated.sites[i]))));
  }
  return table;
}

// Must run before build_generation, which copies the sockets into the pool inputs. A managed
// endpoint replaces the configured socket of its own kind; the other socket is left as it was.
void attach_managed_php_workers(SiteTable& table, const php_worker::ManagedPhpWorkers& workers) {
  for (std::size_t i = 0; i < table.sites.size(); ++i) {
    std::shared_ptr<const php_worker::ManagedPhpSite> managed = workers.site(i);
    if (!managed) continue;
    SiteEntry& entry = table.sites[i];
    (managed->lsapi ? entry.lsphp_socket : entry.php_fpm_socket) = managed->endpoint;
    entry.managed_php = std::move(managed);
  }
}

// Holds what outlives a single generation. build_generation copies these shared handles, so
// generations built from one carry draw on the same budgets, permits and gzip cache. Their sizes
// come from the config given here, not from the one a later generation is built with.
GenerationCarry new_generation_carry(const Config& config, std::shared_ptr<Protection> protection) {
  return GenerationCarry{new_payload_budget(config.max_buffered_php_bytes),
                         new_bounded_cache(config.cache.max_bytes, config.cache.max_entries), std::move(protection),
                         new_auth_permits(), std::make_shared<TrySemaphore>(config.max_php_requests), {},
                         new_compression_permits(), nullptr};
}

Result<std::shared_ptr<const Generation>> build_generation(Config config, SiteTable sites,
                                                           const GenerationCarry& carry,
                                                           const Generation* previous) {
  auto generation = std::make_shared<Generation>();
  if (config.acme_root) generation->acme_root_dir = KESTRO_TRY(open_directory_following(*config.acme_root));
  generation->trusted_proxies = KESTRO_TRY(parse_trusted_proxy_cidrs(config.trusted_proxy_cidrs));
  std::vector<PhpSiteBackendInput> backends;
  backends.reserve(sites.sites.size());
  for (std::size_t i = 0; i < sites.sites.size(); ++i) {
    const SiteEntry& entry = sites.sites[i];
    PhpSiteBackendInput input{entry.php_fpm_socket, entry.lsphp_socket, false, std::nullopt};
    // The table may be longer than config.sites; such extra entries count as having no managed
    // worker.
    if (i < config.sites.size() && config.sites[i].php_worker) {
      input.managed_worker = true;
      input.worker_max_children = config.sites[i].php_worker->max_children;
    }
    backends.push_back(std::move(input));
  }
  PhpSiteBackends pools = KESTRO_TRY(build_site_php_backend(carry.php_executor, config.php_pool, backends,
                                                            previous ? &previous->php_pools : nullptr));
  // The pools must be in place before the next step, which passes each entry's php_pool into its
  // managed view.
  for (std::size_t i = 0; i < sites.sites.size(); ++i) sites.sites[i].php_pool = std::move(pools.site_pools[i]);
  if (carry.php_profiles) KESTRO_TRY(resolve_managed_php_backend(config, sites.sites, carry.php_profiles, previous));
  generation->php_pools = std::move(pools.table);
  generation->php_profiles = carry.php_profiles;
  generation->php_requests = carry.php_requests;
  // Moved only now, because the pools and the managed views above still read config and sites.
  generation->config = std::move(config);
  generation->sites = std::move(sites.sites);
  generation->php_payload_budget = carry.php_payload_budget;
  generation->gzip_cache = carry.gzip_cache;
  generation->protection = carry.protection;
  generation->auth_permits = carry.auth_permits;
  generation->compression_permits = carry.compression_permits;
  return std::shared_ptr<const Generation>(std::move(generation));
}

// Gives each site with a php_worker its managed view, either kept from the previous generation or
// built anew. Sites without one are skipped, and the first failure ends the whole step.
Status resolve_managed_php_backend(const Config& config, std::vector<SiteEntry>& sites,
                                   const std::shared_ptr<php_worker::PhpProfileRegistry>& registry,
                                   const Generation* previous) {
  std::vector<std::string> roots;
  roots.reserve(sites.size());
  for (const SiteEntry& entry : sites) roots.push_back(entry.root_path);
  KESTRO_TRY(php_worker::check_profile_outside_public_roots(*registry, roots));
  for (std::size_t i = 0; i < sites.size() && i < config.sites.size(); ++i) {
    if (!config.sites[i].php_worker) continue;
    SiteEntry& entry = sites[i];
    // A copy, because the global PHP timeout is written into it before the identity is computed
    // from it.
    PhpWorkerSettings settings = *config.sites[i].php_worker;
    settings.request_timeout_seconds = config.php_timeout_seconds;
    std::optional<std::string> baseline_key;
    if (entry.managed_php) baseline_key = entry.managed_php->baseline_key;
    if (previous) {
      const std::string identity = KESTRO_TRY(php_worker::managed_view_identity(settings, entry.root_path));
      bool kept = false;
      for (const SiteEntry& old : previous->sites) {
        if (!old.managed_view || old.managed_view->settings_identity != identity) continue;
        // The view is kept only if the full list of roots is equal, order included. If the roots
        // go from A, B to A, B, C, a view with the same settings identity is rebuilt, but with the
        // old view's baseline key in place of the entry's own.
        if (old.managed_view->public_roots == roots) {
          entry.managed_view = old.managed_view;
          kept = true;
        } else {
          baseline_key = old.managed_view->baseline_key;
        }
        break;
      }
      if (kept) continue;
    }
    if (!baseline_key) return Error("managed PHP baseline INI identity unavailable");
    // The FPM socket wins when both are set.
    const std::optional<std::string>& endpoint = entry.php_fpm_socket ? entry.php_fpm_socket : entry.lsphp_socket;
    if (!endpoint) return Error("managed PHP endpoint unavailable");
    if (!entry.managed_php || !entry.managed_php->status) return Error("managed PHP view unavailable");
    entry.managed_view = KESTRO_TRY(php_worker::build_managed_php_view(
        std::move(settings), entry.root_path, roots, config.php_pool, *baseline_key, *endpoint,
        entry.managed_php->status, entry.php_pool, registry));
  }
  return ok();
}

void close_php_pools(const Generation& generation) {
  for (const auto& [key, pool] : generation.php_pools) close_php_pool(*pool);
}

std::shared_ptr<GenerationCell> new_generation_cell(std::shared_ptr<const Generation> first) {
  return std::make_shared<GenerationCell>(std::move(first));
}

// The lock covers just the copying of the pointer; the returned reference keeps the generation
// alive after a later swap.
std::shared_ptr<const Generation> current_generation(const GenerationCell& cell) {
  std::shared_lock lock(cell.mutex_);
  return cell.current_;
}

// Returns the generation that was replaced, so its last reference is never dropped under the lock.
// A null next changes nothing, not even the count.
std::shared_ptr<const Generation> swap_generation(GenerationCell& cell, std::shared_ptr<const Generation> next) {
  if (!next) return nullptr;
  {
    std::unique_lock lock(cell.mutex_);
    cell.current_.swap(next);
  }
  // Counted after the pointer is in place. Were it counted first, a reader could record the new
  // count beside the old generation and go on serving that one until another swap.
  swaps.fetch_add(1, std::memory_order_acq_rel);
  return next;
}

// The count is shared by all cells, so a swap in one cell merely makes readers of another load
// their own cell once more.
std::uint64_t generation_swaps() noexcept {
  return swaps.load(std::memory_order_acquire);
}

GenerationReader::GenerationReader(std::shared_ptr<GenerationCell> cell)
    : cell_(std::move(cell)), slots_(std::make_unique<Slot[]>(kSlots)) {}

GenerationReader::~GenerationReader() = default;

// The usual path takes no lock: it compares the swap count with the slot's and hands out the
// slot's generation. A slot recorded at 4 is reloaded once the count reads 5. A slot keeps its
// generation alive until it is reloaded or the reader is destroyed.
std::shared_ptr<const Generation> GenerationReader::current() {
  const int index = thread_slot.index();
  // With all 64 indexes taken, a further thread reads the cell under its lock, and tries for an
  // index again on its next call.
  if (index < 0) return current_generation(*cell_);
  // Read before the cell: a swap that ends after this read moves the count past what the slot
  // records, and the thread's next request reads the cell again.
  const std::uint64_t seen = generation_swaps();
  Slot& slot = slots_[static_cast<std::size_t>(index)];
  if (!slot.held || slot.swaps != seen) {
    // The extra shared_ptr layer gives each slot a reference count of its own, so threads do not
    // contend for the generation's count on every request. Requests still holding the old outer
    // pointer keep the old generation alive.
    slot.held = std::make_shared<const std::shared_ptr<const Generation>>(current_generation(*cell_));
    slot.swaps = seen;
  }
  // Shares the slot's count, which only this thread moves (but for a reference let go elsewhere).
  return std::shared_ptr<const Generation>(slot.held, slot.held->get());
}

}  // namespace kestro
