// Isolated PHP profiles: the process-wide registry and its admission capacity, each managed
// site's view with its table of live profiles, the start of a profile's worker in a fresh
// private directory, the owner marker and the checked removal of that directory, and the end of
// profiles: teardown, the idle sweep and the server's drain.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "common/blocking.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "php_gateway/php_gateway.hpp"
#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using detail::join_path;
using Clock = std::chrono::steady_clock;

namespace {

// Completion errors arrive as tuple values instead of exceptions, so a cancelled timer or closed
// channel is an ordinary outcome for the waits below.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "kestrohttpd::php_profiles";
constexpr std::string_view kNonordinary = "profile cleanup refuses nonordinary or linked entries";
constexpr std::string_view kIdentityChanged = "profile cleanup directory identity changed";
constexpr std::string_view kRecentlyFailed =
    "unchanged local PHP INI profile recently failed; fix configuration or retry after two seconds";

// A profile directory holds a few dozen names at most; more means foreign contents.
constexpr std::size_t kMaxListedEntries = 64;
// What PHP may leave in the private tmp: entries in all, and directory depth.
constexpr std::size_t kMaxTempEntries = 65536;
constexpr int kMaxTempDepth = 16;
// How long a lock held only by a freshly forked process may take to come free.
constexpr std::chrono::milliseconds kForkWindow{1000};

}  // namespace

// The view's start lock is a channel holding one token: receiving it locks (waiters are served in
// turn), sending it back unlocks. The sweep waits on `wake` beside its timer, so a shutdown ends
// it at once.
struct ViewSignals {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // The token is put in here, so the lock starts out free. Each channel has room for one message,
  // which lets a wake sent while the sweep is busy wait until the sweep listens again.
  explicit ViewSignals(const asio::any_io_executor& executor) : start_token(executor, 1), wake(executor, 1) {
    start_token.try_send(boost::system::error_code());
  }
  Channel start_token;
  Channel wake;
};

namespace {

// The start lock held by one start; given back when the start ends, however it ends.
class StartLockHold {
 public:
  // Create it only after the token has been received: the destructor puts a token back without
  // asking. It shares ownership of the signals, so giving the lock back works even if the view is
  // already gone.
  explicit StartLockHold(std::shared_ptr<ViewSignals> signals) : signals_(std::move(signals)) {}
  StartLockHold(const StartLockHold&) = delete;
  StartLockHold& operator=(const StartLockHold&) = delete;
  ~StartLockHold() { signals_->start_token.try_send(boost::system::error_code()); }

 private:
  std::shared_ptr<ViewSignals> signals_;
};

// Admission permits taken by a start: back to the capacity unless kept (a quarantine) or handed
// to the profile.
class PermitHold {
 public:
  // The permits must already be taken when this is built. It keeps a plain pointer, so the
  // capacity has to outlive it.
  PermitHold(ProfileCapacity& capacity, std::uint32_t count) noexcept : capacity_(&capacity), count_(count) {}
  PermitHold(const PermitHold&) = delete;
  PermitHold& operator=(const PermitHold&) = delete;
  ~PermitHold() {
    if (count_ != 0) capacity_->release(count_);
  }
  // Never returned: the capacity stays that much lower for the rest of the process.
  void keep() noexcept { count_ = 0; }
  // Returns the count and leaves zero behind, so the destructor gives nothing back; from then on
  // the receiver owes the permits.
  std::uint32_t hand_over() noexcept { return std::exchange(count_, 0); }

 private:
  ProfileCapacity* capacity_;
  std::uint32_t count_;
};

// Containment counts in both directions: a runtime directory below a public root is exposed, and
// so is one that has a public root inside it.
bool overlaps(std::string_view a, std::string_view b) {
  return path_within(a, b) || path_within(b, a);
}

// Works on the text alone. "/run/php/" gives "/run", "/run" gives "/", and both "/" and a bare
// "php" give an empty string, which callers treat as having no parent.
std::string parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() <= 1) return {};
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path == "/") return {};
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void count_uncertain(PhpProfileRegistry& registry) {
  registry.uncertain_shutdowns.fetch_add(1, std::memory_order_acq_rel);
}

void list_owned(PhpProfileRegistry& registry, const std::string& path) {
  std::lock_guard lock(registry.owned_mutex);
  registry.owned_directories.push_back(path);
}

// A non-null pid counts as still running whatever the status says, and a missing or unknown status
// counts as not stopped. Doubt therefore leads to quarantine, not to removing a directory in use.
bool stopped_document(const Json& document) {
  if (!document.is_object()) return false;
  if (document.contains("pid") && !document["pid"].is_null()) return false;
  const auto status = document.find("status");
  return status != document.end() && status->is_string() &&
         (*status == "stopped" || *status == "failed");
}

bool closing(const ManagedPhpView& view) {
  return view.closing.load(std::memory_order_acquire) || view.registry->closed.load(std::memory_order_acquire);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registry and capacity

Error profile_busy_error() {
  // Also returned when the view or registry is closing. Its error kind is what matters:
  // obtain_php_profile does not record such a failure against the INI profile.
  return Error(std::string(kProfileBusyMessage), ErrorKind::profile_capacity_busy);
}

bool is_profile_busy(const Error& error) noexcept {
  return error.kind() == ErrorKind::profile_capacity_busy;
}

// One start waiting for permits: woken through its signal once they are its own.
struct ProfileCapacity::Waiter {
  // Room for one message means that a grant made before the waiter begins to listen is not lost.
  Waiter(const asio::any_io_executor& executor, std::uint32_t permits) : signal(executor, 1), count(permits) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
  std::uint32_t count;
  bool granted = false;  // under the capacity's mutex
};

// Takes the full count or nothing: with 2 free, a request for 3 leaves both. A failed exchange
// reloads `current`, so the loop tests the newest value again.
bool ProfileCapacity::try_take(std::uint32_t count) noexcept {
  std::uint32_t current = available_.load(std::memory_order_acquire);
  while (current >= count) {
    if (available_.compare_exchange_weak(current, current - count, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// The caller must hold mutex_. The queue keeps weak references, so a waiter that no longer exists
// is dropped without taking permits. If the first waiter wants 4, the second 1 and 2 are free,
// neither is served.
void ProfileCapacity::grant_waiters() {
  while (!waiters_.empty()) {
    std::shared_ptr<Waiter> first = waiters_.front().lock();
    if (first && !try_take(first->count)) return;  // first come, first served: nobody overtakes it
    waiters_.erase(waiters_.begin());
    if (!first) continue;
    first->granted = true;
    first->signal.try_send(boost::system::error_code());
  }
}

// Waiters queue in the order they came and are woken as permits free; one that gives up leaves
// the queue, and a grant that raced its time-out stands.
asio::awaitable<bool> ProfileCapacity::acquire(std::uint32_t count, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor, count);
  {
    std::lock_guard lock(mutex_);
    // Even with permits free, a newcomer joins the queue behind earlier waiters; taking them here
    // would overtake the first one.
    if (waiters_.empty() && try_take(count)) co_return true;
    waiters_.push_back(waiter);
  }
  asio::steady_timer limit_timer(executor, limit);
  // Which of the two finished is deliberately ignored. The `granted` flag, read under the mutex,
  // decides, because a grant may arrive at the same moment as the time-out.
  co_await (waiter->signal.async_receive(use_nothrow) || limit_timer.async_wait(use_nothrow));
  std::lock_guard lock(mutex_);
  if (waiter->granted) co_return true;
  std::erase_if(waiters_, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == waiter; });
  // A waiter that gave up at the front may have held back the ones behind it.
  grant_waiters();
  co_return false;
}

// Adding and granting happen under one lock, so no waiter can join the queue between the two steps
// and miss the permits.
void ProfileCapacity::release(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  available_.fetch_add(count, std::memory_order_acq_rel);
  grant_waiters();
}

std::shared_ptr<PhpProfileRegistry> new_php_profile_registry(WorkerExecutors executors, ProfileTimings timings,
                                                             SupervisorTimings supervisor_timings) {
  return std::make_shared<PhpProfileRegistry>(std::move(executors), timings, supervisor_timings);
}

Json php_profiles_status_json(const PhpProfileRegistry& registry) {
  Json document = Json::object();
  document["closed"] = registry.closed.load(std::memory_order_acquire);
  document["maximum_extra_profiles"] = kMaxExtraProfiles;
  document["uncertain_shutdowns"] = registry.uncertain_shutdowns.load(std::memory_order_acquire);
  // The cap keeps the unsigned subtraction below from wrapping round. The used figure includes
  // permits kept for quarantined directories, not just live profiles.
  const std::uint32_t available = std::min(registry.capacity.available(), kMaxExtraProfiles);
  document["used_extra_profiles"] = kMaxExtraProfiles - available;
  return document;
}

// A directory leaves the owned list only after its removal succeeded, so quarantined ones still
// block a public root that would expose them.
Status check_profile_outside_public_roots(PhpProfileRegistry& registry, const std::vector<std::string>& public_roots) {
  std::lock_guard lock(registry.owned_mutex);
  for (const std::string& owned : registry.owned_directories)
    for (const std::string& root : public_roots)
      if (overlaps(owned, root)) return Error("public roots cannot expose an owned PHP profile runtime");
  return ok();
}

// ---------------------------------------------------------------------------------------------
// Owner marker and clean-up

bool is_profile_runtime_name(std::string_view name) noexcept {
  // Besides the names of a worker's runtime set: previous.log (the rotated worker log), the
  // worker's socket and the private tmp.
  static constexpr std::string_view kNames[] = {
      "ini.d",          "php.ini",          "pool.conf",       "probe.php", "operator-ini-provenance.json",
      "worker.log",     "worker.log.1",     "previous.log",    "php-errors.log", "php-errors.log.1",
      "fpm.log",        "fpm.log.1",        "supervisor.lock", "profile-owner.json", "php-cgi.sock",
      "tmp"};
  // Names must match exactly. A new file in a worker's runtime directory has to be added to the
  // list above, or the clean-up refuses the whole directory and quarantines it.
  for (std::string_view known : kNames)
    if (name == known) return true;
  return false;
}

bool is_profile_scan_name(std::string_view name) noexcept {
  return detail::is_generated_scan_name(name);
}

void forget_owned_directory(std::vector<std::string>& owned, std::string_view path) {
  std::erase_if(owned, [path](const std::string& entry) { return same_path(entry, path); });
}

// The directory must exist already. The result keeps handles to it and to its parent, its identity
// and the exact marker bytes, which is what remove_owned_directory later compares. If this fails
// the directory is not listed as owned; start_profile then does that itself.
Result<OwnedProfileDirectory> write_profile_owner_marker(const std::string& path,
                                                         std::shared_ptr<PhpProfileRegistry> registry,
                                                         std::string_view token) {
  const std::string parent_path = parent_of(path);
  if (parent_path.empty()) return Error("profile directory has no parent");
  DirectoryHandle parent = KESTRO_TRY(open_directory(parent_path));
  const std::string name = last_component(path);
  if (name.empty() || name == "." || name == "..") return Error("profile directory has no name");
  const FileFacts facts = KESTRO_TRY(platform::entry_facts_at(parent, name));
  if (facts.kind != FileKind::directory) return Error(std::string(kNonordinary));
  DirectoryHandle directory = KESTRO_TRY(open_directory_at(parent, name));
  const FileIdentity identity = KESTRO_TRY(file_facts(directory)).identity;

  // Keys in byte order: owner_pid, schema, token.
  Json marker = Json::object();
  marker["owner_pid"] = platform::current_process_id();
  marker["schema"] = kProfileOwnerSchema;
  marker["token"] = std::string(token);
  std::string bytes = compact_json(marker);
  KESTRO_TRY(create_new_file_at(directory, kProfileOwnerMarkerName, bytes));

  list_owned(*registry, path);
  return OwnedProfileDirectory{path,
                               name,
                               std::move(bytes),
                               std::move(registry),
                               std::move(directory),
                               std::move(parent),
                               identity};
}

namespace {

// The name of an operating-system error's kind, as the quarantine event records it.
std::string_view io_kind_name(int code) {
  switch (code) {
    case ENOENT:
      return "NotFound";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EEXIST:
      return "AlreadyExists";
    case EWOULDBLOCK:
      return "WouldBlock";
    case ENOTDIR:
      return "NotADirectory";
    case EISDIR:
      return "IsADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EBUSY:
      return "ResourceBusy";
    case ELOOP:
      return "FilesystemLoop";
    case EROFS:
      return "ReadOnlyFilesystem";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    default:
      return "Uncategorized";
  }
}

// The failure's top-level text without control characters (C0, DEL and C1), cut after 160
// characters.
std::string quarantine_operation(std::string_view text) {
  // The limit counts characters, not bytes, and dropped control characters do not use it up. The
  // lead byte gives the length of a sequence: 0x41 is one byte, 0xC3 two, 0xE2 three.
  std::string out;
  std::size_t characters = 0;
  for (std::size_t at = 0; at < text.size() && characters < 160;) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps a sequence cut off at the end of the text from reaching past it.
    length = std::min(length, text.size() - at);
    const std::string_view piece = text.substr(at, length);
    at += length;
    if (length == 1 && (lead < 0x20 || lead == 0x7F)) continue;
    // C1 controls take two bytes in UTF-8, from C2 80 to C2 9F: C2 85 is dropped, while C2 A0 is
    // kept.
    if (length == 2 && lead == 0xC2 && static_cast<unsigned char>(piece[1]) >= 0x80 &&
        static_cast<unsigned char>(piece[1]) <= 0x9F)
      continue;
    out.append(piece);
    ++characters;
  }
  return out;
}

void warn_quarantine(const Error& failure) {
  // The first frame that carries a system error code supplies the kind and number; a refusal found
  // by a check has none and is logged as None.
  const ErrorFrame* io = nullptr;
  for (const ErrorFrame& frame : failure.frames()) {
    if (frame.os_code != 0) {
      io = &frame;
      break;
    }
  }
  const std::string operation = quarantine_operation(failure.message());
  const std::string io_kind = io ? "Some(" + std::string(io_kind_name(io->os_code)) + ")" : std::string("None");
  const std::string os_error = io ? "Some(" + std::to_string(io->os_code) + ")" : std::string("None");
  log::warn(kLogTarget, "owned PHP profile cleanup failed; directory and admission remain quarantined",
            {{"operation", operation}, {"io_kind", io_kind}, {"os_error", os_error}});
}

Status in_step(Status status, std::string_view context) {
  if (status) return status;
  return std::move(status).error().context(std::string(context));
}

// Removes everything below `directory`, never following a link, depth first.
Status empty_directory(const DirectoryHandle& directory, int depth, std::size_t& budget) {
  const platform::DirectoryListing listing = KESTRO_TRY(platform::list_directory(directory, kMaxTempEntries));
  // `budget` is shared by the whole recursion, so it limits the total and not each directory.
  // Starting from 65536, a tmp with 100 entries leaves 65436 for everything beneath it. The test
  // comes before this directory's first removal.
  if (listing.more || listing.entries.size() > budget) return Error::from_errno(E2BIG);
  budget -= listing.entries.size();
  for (const platform::DirectoryEntry& entry : listing.entries) {
    const FileFacts facts = KESTRO_TRY(platform::entry_facts_at(directory, entry.name));
    if (facts.kind == FileKind::directory) {
      // The tmp itself is depth 0, so sixteen nested levels are emptied and a directory below them
      // is refused.
      if (depth >= kMaxTempDepth) return Error::from_errno(ELOOP);
      {
        // The inner block closes the child's handle before the directory is removed by name.
        DirectoryHandle child = KESTRO_TRY(open_directory_at(directory, entry.name));
        KESTRO_TRY(empty_directory(child, depth + 1, budget));
      }
      KESTRO_TRY(remove_directory_at(directory, entry.name));
    } else {
      KESTRO_TRY(remove_file_at(directory, entry.name));
    }
  }
  return ok();
}

// The exclusive lock of supervisor.lock. A process this server forks holds copies of its
// descriptors until it executes its program or closes them, a moment later; a lock refused for
// that moment is tried again for a short while before the refusal counts.
Result<FileHandle> lock_exclusively_after_forks(const DirectoryHandle& directory) {
  // Success and errors other than EWOULDBLOCK return at once. The sleep blocks its thread for up
  // to about a second in total, so this belongs on the blocking pool, where both callers of
  // cleanup_php_profile run it.
  const Clock::time_point deadline = Clock::now() + kForkWindow;
  for (;;) {
    auto lock = lock_file_exclusively_at(directory, "supervisor.lock");
    if (lock || lock.error().os_code() != EWOULDBLOCK || Clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Opens the name afresh, so the answer describes what the name leads to now, not what a held
// handle refers to.
Result<FileIdentity> identity_of_entry(const DirectoryHandle& parent, const std::string& name) {
  DirectoryHandle opened = KESTRO_TRY(open_directory_at(parent, name));
  return KESTRO_TRY(file_facts(opened)).identity;
}

// The checked removal; the first failure is returned and nothing is removed before every check
// has passed.
Status remove_owned_directory(OwnedProfileDirectory& owned) {
  // 1-3. The same directory, by name and by the held handle.
  const FileFacts entry = KESTRO_TRY(platform::entry_facts_at(owned.parent, owned.name));
  if (entry.kind != FileKind::directory) return Error(std::string(kNonordinary));
  if (KESTRO_TRY(identity_of_entry(owned.parent, owned.name)) != owned.identity)
    return Error(std::string(kIdentityChanged));
  // The name and the handle must both match the recorded identity: the checks read through the
  // handle, but the directory is finally removed by name.
  if (KESTRO_TRY(file_facts(owned.directory)).identity != owned.identity) return Error(std::string(kIdentityChanged));
  // 4. Still private.
  KESTRO_TRY(platform::attest_private_path(owned.path));
  // 5. Still our marker, byte for byte.
  {
    const FileFacts marker = KESTRO_TRY(platform::entry_facts_at(owned.directory, kProfileOwnerMarkerName));
    if (marker.kind != FileKind::regular) return Error(std::string(kNonordinary));
    FileHandle file = KESTRO_TRY(open_file_at(owned.directory, kProfileOwnerMarkerName));
    // The read is bounded, yet a marker with extra bytes appended still comes out longer than the
    // expected text and is refused.
    const std::string bytes = KESTRO_TRY(read_up_to(file, 1025));
    if (bytes != owned.marker) return Error("profile cleanup ownership marker changed");
  }
  // 6. No supervisor holds the directory, and none can claim it while it is emptied.
  FileHandle lock;
  if (platform::entry_facts_at(owned.directory, "supervisor.lock")) {
    const FileFacts facts = KESTRO_TRY(platform::entry_facts_at(owned.directory, "supervisor.lock"));
    if (facts.kind != FileKind::regular) return Error(std::string(kNonordinary));
    // The lock is held from here until the other runtime files are gone, so a supervisor cannot
    // take the directory over halfway through.
    lock = KESTRO_TRY(lock_exclusively_after_forks(owned.directory));
  }
  // 7. Classify everything.
  const platform::DirectoryListing listing = KESTRO_TRY(platform::list_directory(owned.directory, kMaxListedEntries));
  if (listing.more) return Error("profile cleanup refuses unknown runtime contents");
  std::vector<std::string> runtime_names;
  std::vector<std::string> scan_names;
  std::optional<DirectoryHandle> scan;
  std::optional<DirectoryHandle> temp;
  for (const platform::DirectoryEntry& listed : listing.entries) {
    const std::string& name = listed.name;
    if (!is_valid_utf8(name)) return Error("unexpected profile cleanup filename");
    const FileFacts facts = KESTRO_TRY(platform::entry_facts_at(owned.directory, name));
    if (name == detail::kScanDirName) {
      if (facts.kind != FileKind::directory) return Error(std::string(kNonordinary));
      scan = KESTRO_TRY(open_directory_at(owned.directory, name));
      const platform::DirectoryListing scanned = KESTRO_TRY(platform::list_directory(*scan, kMaxListedEntries * 4));
      if (scanned.more) return Error("profile cleanup refuses unknown scan contents");
      for (const platform::DirectoryEntry& file : scanned.entries) {
        if (!is_valid_utf8(file.name)) return Error("unexpected profile scan filename");
        // One foreign name is enough to refuse the clean-up, and since this is still the
        // classifying pass, the files stay where they are.
        if (!is_profile_scan_name(file.name)) return Error("profile cleanup refuses unknown scan contents");
        const FileFacts scanned_facts = KESTRO_TRY(platform::entry_facts_at(*scan, file.name));
        if (scanned_facts.kind != FileKind::regular) return Error(std::string(kNonordinary));
        scan_names.push_back(file.name);
      }
      continue;
    }
    if (!is_profile_runtime_name(name)) return Error("profile cleanup refuses unknown runtime contents");
    if (name == detail::kTempDirName) {
      if (facts.kind != FileKind::directory) return Error(std::string(kNonordinary));
      temp = KESTRO_TRY(open_directory_at(owned.directory, name));
      // The contents of the tmp are not classified, since PHP may use any names there. Instead the
      // directory itself must prove to be private before it is emptied.
      KESTRO_TRY(platform::attest_private_handle(*temp));
      continue;
    }
    // The socket name must be a socket and each other name a regular file, so a link or directory
    // under a familiar name is refused.
    const bool fitting = name == detail::kSocketName ? is_socket(facts) : facts.kind == FileKind::regular;
    if (!fitting) return Error(std::string(kNonordinary));
    runtime_names.push_back(name);
  }

  // 8. The scan directory.
  if (scan) {
    for (const std::string& name : scan_names)
      KESTRO_TRY(in_step(remove_file_at(*scan, name), "profile cleanup: scan-file unlink"));
    // Closes the handle before the directory it refers to is removed.
    scan.reset();
    KESTRO_TRY(in_step(remove_directory_at(owned.directory, detail::kScanDirName),
                       "profile cleanup: empty scan-directory removal"));
  }
  // Whatever PHP left in its private tmp.
  if (temp) {
    std::size_t budget = kMaxTempEntries;
    KESTRO_TRY(in_step(empty_directory(*temp, 0, budget), "profile cleanup: temporary-file removal"));
    temp.reset();
    KESTRO_TRY(in_step(remove_directory_at(owned.directory, detail::kTempDirName),
                       "profile cleanup: temporary-file removal"));
  }
  // 9-11. The runtime files, the lock, the marker last.
  bool lock_listed = false;
  for (const std::string& name : runtime_names) {
    if (name == "supervisor.lock") {
      lock_listed = true;
      continue;
    }
    // The marker stays until the other files are gone, so a removal that fails halfway leaves a
    // directory that can still be recognised as owned.
    if (name == kProfileOwnerMarkerName) continue;
    KESTRO_TRY(in_step(remove_file_at(owned.directory, name), "profile cleanup: runtime-file unlink"));
  }
  lock.reset();
  if (lock_listed)
    KESTRO_TRY(in_step(remove_file_at(owned.directory, "supervisor.lock"),
                       "profile cleanup: stopped supervisor-lock unlink"));
  KESTRO_TRY(in_step(remove_file_at(owned.directory, kProfileOwnerMarkerName), "profile cleanup: owner-marker unlink"));
  // 12-13. The directory itself, if its name still leads to it.
  owned.directory.reset();
  // Removal goes by name, and the name could have been moved to another directory since the first
  // check, so the identity is compared once more immediately before.
  if (KESTRO_TRY(identity_of_entry(owned.parent, owned.name)) != owned.identity)
    return Error("profile cleanup parent entry changed before removal");
  KESTRO_TRY(in_step(remove_directory_at(owned.parent, owned.name),
                     "profile cleanup: empty owned runtime-directory removal"));
  return ok();
}

}  // namespace

// Without a directory there is nothing to do, which counts as success. On failure the path stays
// in the owned list, and the caller must count the uncertain end and keep the permit. It blocks,
// so coroutines call it through run_blocking.
bool cleanup_php_profile(std::optional<OwnedProfileDirectory> directory) {
  if (!directory) return true;
  Status removed = remove_owned_directory(*directory);
  if (!removed) {
    warn_quarantine(removed.error());
    return false;
  }
  {
    std::lock_guard lock(directory->registry->owned_mutex);
    forget_owned_directory(directory->registry->owned_directories, directory->path);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Teardown

namespace {

// Counts an uncertain shutdown unless the teardown confirmed its end: a task that never ran
// (its runtime was gone) or ended early counts too.
struct UnconfirmedEnd {
  std::shared_ptr<PhpProfileRegistry> registry;
  bool confirmed = false;
  ~UnconfirmedEnd() {
    if (!confirmed && registry) count_uncertain(*registry);
  }
};

// Stopping comes first, then removal, then the permits. An early return leaves `end` unconfirmed,
// so its destructor counts an uncertain shutdown, and the permits are not given back.
asio::awaitable<void> cleanup_profile_task(std::optional<OwnedProfileDirectory> directory,
                                           std::shared_ptr<PhpProfileRegistry> registry, PhpWorker worker,
                                           std::uint32_t permits) {
  UnconfirmedEnd end{registry};
  bool stopped = false;
  try {
    stopped = co_await watch_profile_worker(worker);
  } catch (...) {
    stopped = false;
  }
  if (!stopped) co_return;  // quarantined: the directory stays, the permits are kept
  auto removed = co_await run_blocking(registry->executors.blocking,
                                       [&directory] { return cleanup_php_profile(std::move(directory)); });
  if (!*removed) co_return;
  end.confirmed = true;
  // Released last, so whoever gets these permits, the drain included, knows that the worker has
  // stopped and its directory is gone.
  registry->capacity.release(permits);
}

}  // namespace

ProfileTeardown::ProfileTeardown(std::optional<OwnedProfileDirectory> owned, std::shared_ptr<PhpProfileRegistry> owner,
                                 PhpWorker profile_worker, std::uint32_t held_permits)
    : directory(std::move(owned)),
      registry(std::move(owner)),
      worker(std::move(profile_worker)),
      permits(held_permits) {}

// Runs when the last reference to a profile goes, be it the table's or a request's. A destructor
// cannot wait, so the work moves to a detached task that owns the directory, worker and permits
// and keeps the registry alive.
ProfileTeardown::~ProfileTeardown() {
  if (!registry || !worker) return;
  const asio::any_io_executor executor = registry->executors.tasks;
  asio::co_spawn(executor,
                 cleanup_profile_task(std::move(directory), registry, std::move(*worker), permits),
                 asio::detached);
}

// The exit alone is not taken as proof: the status document must also report a stopped state
// without a pid. A worker without a status counts as not stopped.
asio::awaitable<bool> watch_profile_worker(PhpWorker& worker) {
  co_await await_worker_exit(worker);
  if (!worker.status) co_return false;
  co_return stopped_document(php_worker_status(*worker.status));
}

// ---------------------------------------------------------------------------------------------
// Views

ManagedPhpView::~ManagedPhpView() {
  // Covers a view that is dropped without an explicit shutdown. Requests still holding a handle
  // keep their profile alive beyond this point.
  shutdown_php_profiles(*this);
}

// Builds the text of a JSON array of settings and document root. Its digest goes into the
// directory names and owner tokens of this view's profiles. The root is checked first because JSON
// strings must be UTF-8.
Result<std::string> managed_view_identity(const PhpWorkerSettings& settings, const std::string& document_root) {
  if (!is_valid_utf8(document_root)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_data);
  std::string identity = "[";
  KESTRO_TRY(worker_settings_to_json(settings, identity));
  identity += ",";
  identity += compact_json(Json(document_root));
  identity += "]";
  return identity;
}

Result<std::shared_ptr<ManagedPhpView>> build_managed_php_view(
    PhpWorkerSettings settings, std::string document_root, std::vector<std::string> public_roots,
    PhpPoolSettings pool_settings, std::string baseline_key, std::string endpoint,
    std::shared_ptr<const PhpWorkerStatus> status, std::shared_ptr<PhpPool> pool,
    std::shared_ptr<PhpProfileRegistry> registry) {
  // The identity and the lsapi flag are read from `settings` before it is moved into the view.
  std::string identity = KESTRO_TRY(managed_view_identity(settings, document_root));
  auto view = std::make_shared<ManagedPhpView>();
  view->settings_identity = std::move(identity);
  view->baseline.endpoint = std::make_shared<const std::string>(std::move(endpoint));
  view->baseline.status = std::move(status);
  view->baseline.pool = std::move(pool);
  view->baseline.lsapi = settings.kind == "lsapi";
  view->settings = std::move(settings);
  view->document_root = std::move(document_root);
  view->public_roots = std::move(public_roots);
  view->baseline_key = std::move(baseline_key);
  view->pool_settings = std::move(pool_settings);
  view->signals = std::make_shared<ViewSignals>(registry->executors.tasks);
  view->registry = registry;
  {
    std::lock_guard lock(registry->views_mutex);
    std::erase_if(registry->views, [](const std::weak_ptr<ManagedPhpView>& weak) { return weak.expired(); });
    registry->views.push_back(view);
  }
  // The task receives a weak reference, and the registry keeps one too, so neither prevents the
  // view from being destroyed.
  asio::co_spawn(registry->executors.tasks, sweep_php_profiles_task(view), asio::detached);
  return view;
}

// The handle carries the profile pointer itself. That extra reference is how eviction and the
// sweep see that a request is using the profile.
ManagedPhpHandle profile_handle(const ManagedPhpView& view, const std::shared_ptr<PhpProfile>& profile) {
  return ManagedPhpHandle{profile->endpoint, profile->status, profile->pool, profile, view.settings.kind == "lsapi"};
}

// Refreshing the time and taking the reference happen under the table's lock, the same one the
// sweep holds, so a row cannot be retired between being found and being handed out. An empty
// result means that a start is needed.
std::optional<ManagedPhpHandle> admit_profile_request(ManagedPhpView& view, std::string_view key) {
  std::lock_guard lock(view.table_mutex);
  for (ProfileEntry& row : view.table) {
    if (row.key != key) continue;
    row.last_used = Clock::now();
    return profile_handle(view, row.profile);
  }
  return std::nullopt;
}

// Call it with the table's lock held. Rows not in use come before those in use, and within each
// group the one unused for longest wins: an idle row used at 10:05 goes before a busy one used at
// 10:00. If all are busy, one is still chosen, and its worker lives until its requests let go.
std::optional<std::size_t> choose_profile_to_evict(const std::vector<ProfileEntry>& rows) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool in_use = rows[i].profile.use_count() > 1;
    if (!chosen) {
      chosen = i;
      continue;
    }
    const bool chosen_in_use = rows[*chosen].profile.use_count() > 1;
    if (std::pair(in_use, rows[i].last_used) < std::pair(chosen_in_use, rows[*chosen].last_used)) chosen = i;
  }
  return chosen;
}

// The caller holds failures_mutex. An entry ends at the moment `until` is reached, not after it.
void prune_recent_failures(std::vector<FailedProfile>& failures, Clock::time_point now) {
  std::erase_if(failures, [now](const FailedProfile& failed) { return failed.until <= now; });
}

namespace {

// Drains the pools of retired profiles and lets the references go, outside any lock.
void retire(std::vector<std::shared_ptr<PhpProfile>>& profiles) {
  for (std::shared_ptr<PhpProfile>& profile : profiles) {
    // The pool is drained before the reference goes, since dropping the last one begins the
    // worker's teardown.
    if (profile->pool) drain_php_pool(*profile->pool);
    profile.reset();
  }
  profiles.clear();
}

// Steps 8 to 24 of a start, once the start lock is held and the rows of the same directory are
// gone: the permit, the directory, its marker, the worker, the pool and the row.
asio::awaitable<Result<ManagedPhpHandle>> start_profile(const LocalIniProfile& profile,
                                                         const std::shared_ptr<ManagedPhpView>& view) {
  PhpProfileRegistry& registry = *view->registry;
  if (!co_await registry.capacity.acquire(1, registry.timings.capacity_wait)) co_return profile_busy_error();
  PermitHold permit(registry.capacity, 1);
  // The wait for the permit may have been long, so a shutdown that came in the meantime is noticed
  // before a directory is made.
  if (closing(*view)) co_return profile_busy_error();

  // A copy is changed, so the view's settings remain those of the baseline worker. A profile gets
  // a single child and a private tmp, along with the php.ini texts of its own chain.
  PhpWorkerSettings settings = view->settings;
  settings.max_children = 1;
  settings.local_ini_profile = join_ini_texts(profile).value_or(std::string());
  settings.private_temp = true;
  const std::uint64_t sequence = registry.next_sequence.fetch_add(1, std::memory_order_acq_rel);
  const std::string digest = to_hex(sha256(view->settings_identity));

  const std::string runtime_parent = parent_of(settings.runtime_dir);
  if (runtime_parent.empty()) co_return Error("profile runtime has no parent");
  // The new directory is a sibling of the configured runtime directory. Process 4242 with sequence
  // 7 gives a name like "p4242-1a2b3c4d-7": the pid separates processes, the sequence separates
  // starts within one registry.
  const std::string name =
      "p" + std::to_string(platform::current_process_id()) + "-" + digest.substr(0, 8) + "-" + std::to_string(sequence);
  const std::string& parent_path = runtime_parent;
  const asio::any_io_executor blocking = registry.executors.blocking;

  // The directory work runs on the blocking pool; `keep` says the permit is never to come back.
  struct Prepared {
    Result<OwnedProfileDirectory> owned = Error("profile directory not prepared");
    bool keep = false;
  };
  auto prepared = co_await run_blocking(blocking, [&]() -> Prepared {
    Prepared out;
    auto resolved = nearest_existing_ancestor(join_path(parent_path, name));
    if (!resolved) {
      out.owned = std::move(resolved).error();
      return out;
    }
    // The worker is launched with the very path that the checks below examine, not with the
    // configured spelling.
    settings.runtime_dir = *resolved;
    for (const std::string& root : view->public_roots) {
      if (overlaps(*resolved, root)) {
        out.owned = Error("isolated PHP profile runtime must remain outside every public root");
        return out;
      }
    }
    const std::string fresh_parent = parent_of(*resolved);
    const std::string fresh_name = last_component(*resolved);
    auto parent = open_directory(fresh_parent);
    if (!parent) {
      out.owned = std::move(parent).error();
      return out;
    }
    auto existing = platform::entry_facts_at(*parent, fresh_name);
    if (existing) {
      out.owned = Error("isolated PHP profile runtime must be a fresh private directory");
      return out;
    }
    // Only "no such entry" allows creation. Another error leaves open whether something is there,
    // so it ends the start.
    if (existing.error().os_code() != ENOENT) {
      out.owned = std::move(existing).error();
      return out;
    }
    auto created = platform::create_private_directory_at(*parent, fresh_name);
    if (!created) {
      // Made but not secured: removed again, or else owned and quarantined.
      if (platform::entry_facts_at(*parent, fresh_name)) {
        if (!remove_directory_at(*parent, fresh_name)) {
          list_owned(registry, *resolved);
          count_uncertain(registry);
          out.keep = true;
        }
        out.owned = std::move(created).error();
      } else {
        out.owned = std::move(created).error().context("cannot create fresh private PHP profile directory");
      }
      return out;
    }
    out.owned = write_profile_owner_marker(*resolved, view->registry, digest + ":" + std::to_string(sequence));
    if (!out.owned) {
      list_owned(registry, *resolved);
      count_uncertain(registry);
      out.keep = true;
    }
    return out;
  });
  // Must come before the return below, or leaving the function would give back a permit whose
  // directory is still there.
  if (prepared->keep) permit.keep();
  if (!prepared->owned) co_return std::move(prepared->owned).error();
  std::optional<OwnedProfileDirectory> owned = std::move(*prepared->owned);

  // A failure from here on removes the directory again, or quarantines it.
  auto clean_or_quarantine = [&]() -> asio::awaitable<void> {
    // Removal failed means that the directory remains, so the permit is withheld along with it and
    // the shutdown is counted as uncertain.
    auto removed = co_await run_blocking(blocking, [&owned] { return cleanup_php_profile(std::move(owned)); });
    if (!*removed) {
      count_uncertain(registry);
      permit.keep();
    }
  };

  Result<PhpWorker> launched = co_await launch_verified_php_worker(settings, view->document_root, registry.executors,
                                                                    registry.supervisor_timings);
  if (!launched) {
    co_await clean_or_quarantine();
    co_return std::move(launched).error();
  }
  // Endpoint and status are copied out now, because the worker itself is moved into the teardown
  // further down.
  auto endpoint = std::make_shared<const std::string>(launched->endpoint);
  std::shared_ptr<PhpWorkerStatus> status = launched->status;

  std::shared_ptr<PhpPool> pool;
  if (view->pool_settings.enabled) {
    auto made = new_php_pool(registry.executors.tasks, *endpoint, view->pool_settings, 1, false, true);
    if (!made) {
      // The worker is already running here, so its end has to be confirmed before its directory
      // may be touched. Without that confirmation the directory and permit are both left in
      // quarantine.
      co_await await_worker_exit(*launched);
      if (stopped_document(php_worker_status(*status))) {
        co_await clean_or_quarantine();
      } else {
        count_uncertain(registry);
        permit.keep();
      }
      co_return std::move(made).error();
    }
    pool = std::move(*made);
  }

  // From this point the profile owns the directory, worker and permit. Dropping its last reference
  // stops the worker and cleans up, so later exits need no clean-up code.
  std::shared_ptr<PhpProfile> started(
      new PhpProfile{ProfileTeardown(std::move(owned), view->registry, std::move(*launched), permit.hand_over()),
                     std::move(endpoint), std::move(status), std::move(pool)});
  // A shutdown during the launch has already emptied the table, so the finished profile is dropped
  // here instead of being entered.
  if (closing(*view)) {
    if (started->pool) drain_php_pool(*started->pool);
    started.reset();
    co_return profile_busy_error();
  }
  // Made before the row is inserted, so the profile already counts as in use when the sweep or an
  // eviction first sees it.
  ManagedPhpHandle handle = profile_handle(*view, started);
  {
    std::lock_guard lock(view->table_mutex);
    view->table.push_back(ProfileEntry{profile.key, profile.directory, Clock::now(), std::move(started)});
  }
  co_return handle;
}

void record_failure(ManagedPhpView& view, const std::string& key) {
  std::lock_guard lock(view.failures_mutex);
  // The list is bounded: when it is full, the oldest entry makes room for the new one.
  if (view.recent_failures.size() >= kMaxProfileFailures) view.recent_failures.erase(view.recent_failures.begin());
  view.recent_failures.push_back(FailedProfile{key, Clock::now() + view.registry->timings.failure_refusal});
}

}  // namespace

asio::awaitable<Result<ManagedPhpHandle>> obtain_php_profile(LocalIniProfile profile,
                                                             std::shared_ptr<ManagedPhpView> view) {
  const std::string key = profile.key;
  std::shared_ptr<ViewSignals> signals = view->signals;
  // Starts within one view take turns. When two requests need the same profile, the second waits
  // here, then finds the first one's row through admit_profile_request below instead of launching
  // a second worker.
  auto [locked] = co_await signals->start_token.async_receive(use_nothrow);
  if (locked) co_return Error("local PHP profile start lock is gone");
  StartLockHold hold(signals);

  {
    std::lock_guard lock(view->failures_mutex);
    prune_recent_failures(view->recent_failures, Clock::now());
    for (const FailedProfile& failed : view->recent_failures)
      if (failed.key == key) co_return Error(std::string(kRecentlyFailed));
  }
  if (closing(*view)) co_return profile_busy_error();
  if (auto handle = admit_profile_request(*view, key)) co_return std::move(*handle);

  // Rows of an earlier INI state of this directory go first, then the least useful row when the
  // table is full; they stay removed even if this start fails.
  std::vector<std::shared_ptr<PhpProfile>> removed;
  {
    std::lock_guard lock(view->table_mutex);
    for (auto row = view->table.begin(); row != view->table.end();) {
      // A row with the wanted key would have been admitted above, so a row for this directory
      // belongs to a different INI state.
      if (row->directory == profile.directory) {
        removed.push_back(std::move(row->profile));
        row = view->table.erase(row);
      } else {
        ++row;
      }
    }
    // Making room at the limit, not past it, keeps the table within kMaxProfileRows once the new
    // row is added.
    if (view->table.size() >= kMaxProfileRows) {
      if (auto evicted = choose_profile_to_evict(view->table)) {
        removed.push_back(std::move(view->table[*evicted].profile));
        view->table.erase(view->table.begin() + static_cast<std::ptrdiff_t>(*evicted));
      }
    }
  }
  // Done before the start and outside the table's lock. The teardown of these profiles gives
  // permits back, which may be just what the start is about to wait for.
  retire(removed);

  Result<ManagedPhpHandle> started = co_await start_profile(profile, view);
  // A busy refusal says nothing about the INI files, so it is not remembered and the next request
  // may try again at once.
  if (!started && !is_profile_busy(started.error())) record_failure(*view, key);
  co_return started;
}

namespace {

using StartChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Result<ManagedPhpHandle>>)>;

// The channel has room for the one answer and is shared, so sending neither waits nor fails when
// the request has gone away.
asio::awaitable<void> profile_start_task(LocalIniProfile profile, std::shared_ptr<ManagedPhpView> view,
                                         std::shared_ptr<StartChannel> reply) {
  auto result = std::make_shared<Result<ManagedPhpHandle>>(co_await obtain_php_profile(std::move(profile), view));
  reply->try_send(boost::system::error_code(), std::move(result));
}

}  // namespace

// The cheap answers come first: refuse while closing, use the baseline worker when the chain is
// the same, then a live profile. Only when these miss is a worker started. The table is looked at
// again under the start lock, since another request may have filled it by then.
asio::awaitable<Result<ManagedPhpHandle>> managed_php_backend(std::shared_ptr<ManagedPhpView> view,
                                                              LocalIniProfile profile) {
  if (closing(*view)) co_return profile_busy_error();
  if (profile.key == view->baseline_key) co_return view->baseline;
  if (auto handle = admit_profile_request(*view, profile.key)) co_return std::move(*handle);

  // The start runs as a task of its own: it finishes, and its profile enters the table, even when
  // this request goes away.
  auto reply = std::make_shared<StartChannel>(co_await asio::this_coro::executor, 1);
  // The strand keeps the steps of one start from running at the same time on different threads,
  // including the waits it races against each other.
  const auto strand = asio::make_strand(view->registry->executors.tasks);
  asio::co_spawn(strand, profile_start_task(std::move(profile), view, reply), [reply](std::exception_ptr failure) {
    if (failure)
      reply->try_send(boost::system::error_code(),
                      std::make_shared<Result<ManagedPhpHandle>>(Error("local PHP profile creation task failed")));
  });
  auto [ec, result] = co_await reply->async_receive(use_nothrow);
  if (ec || !result) co_return Error("local PHP profile creation task failed");
  co_return std::move(*result);
}

// ---------------------------------------------------------------------------------------------
// Sweep and shutdown

asio::awaitable<void> sweep_php_profiles_task(std::weak_ptr<ManagedPhpView> weak) {
  std::shared_ptr<ViewSignals> signals;
  ProfileTimings timings;
  {
    std::shared_ptr<ManagedPhpView> view = weak.lock();
    if (!view) co_return;
    // The signals and timings are copied and the strong reference is given up, so the sleeping
    // task does not keep the view alive. Each round takes a new reference and ends when there is
    // none.
    signals = view->signals;
    timings = view->registry->timings;
  }
  asio::steady_timer tick(co_await asio::this_coro::executor);
  Clock::time_point next = Clock::now();  // the first tick completes at once
  for (;;) {
    tick.expires_at(next);
    co_await (tick.async_wait(use_nothrow) || signals->wake.async_receive(use_nothrow));
    // Missed ticks are delayed, not made up.
    next = std::max(next + timings.sweep_period, Clock::now());
    std::shared_ptr<ManagedPhpView> view = weak.lock();
    if (!view || view->closing.load(std::memory_order_acquire)) co_return;
    std::vector<std::shared_ptr<PhpProfile>> retired;
    {
      std::lock_guard lock(view->table_mutex);
      for (auto row = view->table.begin(); row != view->table.end();) {
        const Clock::time_point now = Clock::now();
        const bool idle = row->last_used <= now && now - row->last_used >= timings.idle_limit;
        // A count of 1 is the table's own reference. New references are taken from a row under
        // this same lock, so the count cannot rise between the test and the removal.
        if (idle && row->profile.use_count() == 1) {
          retired.push_back(std::move(row->profile));
          row = view->table.erase(row);
        } else {
          ++row;
        }
      }
    }
    retire(retired);
  }
}

void shutdown_php_profiles(ManagedPhpView& view) {
  // The flag is set before the wake and before the table is emptied, so the woken sweep sees it
  // and ends, and new requests are refused. A second call, for instance from the destructor after
  // a drain, finds an empty table.
  view.closing.store(true, std::memory_order_release);
  if (view.signals) view.signals->wake.try_send(boost::system::error_code());
  std::vector<std::shared_ptr<PhpProfile>> taken;
  {
    std::lock_guard lock(view.table_mutex);
    for (ProfileEntry& row : view.table) taken.push_back(std::move(row.profile));
    view.table.clear();
  }
  retire(taken);
}

asio::awaitable<Status> drain_php_profiles(PhpProfileRegistry& registry) {
  registry.closed.store(true, std::memory_order_release);
  std::vector<std::shared_ptr<ManagedPhpView>> views;
  {
    // Strong references are collected under the lock and used after it is released, so the
    // shutdowns run without holding views_mutex.
    std::lock_guard lock(registry.views_mutex);
    for (const std::weak_ptr<ManagedPhpView>& weak : registry.views)
      if (auto view = weak.lock()) views.push_back(std::move(view));
  }
  for (const std::shared_ptr<ManagedPhpView>& view : views) shutdown_php_profiles(*view);
  views.clear();

  // Taking every permit is the proof that the profiles are gone, since a live or quarantined one
  // withholds its own. If the maximum were 8 and one permit had been kept, this would wait out
  // shutdown_wait and fail.
  const bool drained = co_await registry.capacity.acquire(kMaxExtraProfiles, registry.timings.shutdown_wait);
  // Given back before the status is read; otherwise the log would show the whole capacity as used
  // by the drain itself.
  if (drained) registry.capacity.release(kMaxExtraProfiles);
  const std::string profiles = compact_json(php_profiles_status_json(registry));
  if (drained) {
    log::info("kestrohttpd", "isolated PHP profiles drained", {{"profiles", profiles}});
    co_return ok();
  }
  log::error("kestrohttpd", "isolated PHP profile shutdown was not confirmed", {{"profiles", profiles}});
  co_return Error("isolated PHP profile shutdown did not confirm every owned worker stopped");
}

}  // namespace kestro::php_worker
