// A supervised worker's shared status, its JSON document, the log cuts of the periodic check and
// the restart budget.
#include <algorithm>

#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

namespace {

// Holds what is known about a supervised worker and limits its logs and restarts. The supervisor
// writes to PhpWorkerStatus through set, probe_result and the counters, while readers take flags
// or a JSON document, all under one mutex. An update that throws poisons the object for good. The
// log cut and RestartBudget are separate from that state and are called from the supervisor's
// periodic check and its restart loop.
constexpr std::uint64_t kLogCutBytes = 10485760;

template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// Starts as ready because the launch creates this object only after wait_worker_ready has returned
// facts.
PhpWorkerStatus::PhpWorkerStatus(const PhpWorkerSettings& settings, std::string endpoint, std::uint32_t pid,
                                 const Facts& facts)
    : status_("ready"),
      kind_(settings.kind),
      endpoint_(std::move(endpoint)),
      pid_(pid),
      version_(facts.version),
      sapi_(facts.sapi),
      modules_(facts.modules),
      kestrocache_(attest_kestrocache_capabilities(facts.modules, facts.kestrocache)),
      identity_trust_(settings.development_binary ? "explicit-development" : "installed-binary") {}

// The change runs with the mutex held, so it must not call the locking members of this class. A
// throw may leave fields half changed; poisoning then hides them from readers, and later updates
// are dropped.
template <class F>
void PhpWorkerStatus::update(F&& change) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  try {
    change();
  } catch (...) {
    poisoned_ = true;
  }
}

void PhpWorkerStatus::set(std::string_view state, std::optional<std::uint32_t> pid, const Facts* facts,
                          std::optional<std::string> diagnostic) {
  update([&] {
    status_ = state;
    // Compared before pid_ is overwritten. Losing the process counts as a change too, so going
    // from pid 100 to none and then to 200 adds two. The counter stops at its maximum and does not
    // wrap.
    if (pid != pid_ && pool_generation_ != UINT64_MAX) ++pool_generation_;
    pid_ = pid;
    diagnostic_ = std::move(diagnostic);
    // Capabilities belong to a ready worker and are dropped in other states unless new facts come
    // along. Null facts leave version, sapi and modules as last seen.
    if (state != "ready") kestrocache_.reset();
    if (facts) {
      kestrocache_ = attest_kestrocache_capabilities(facts->modules, facts->kestrocache);
      version_ = facts->version;
      sapi_ = facts->sapi;
      modules_ = facts->modules;
    }
  });
}

void PhpWorkerStatus::set_restarts(std::uint64_t restarts) {
  update([&] { restarts_ = restarts; });
}

void PhpWorkerStatus::add_log_truncations(std::uint64_t count) {
  update([&] { log_truncations_ += count; });
}

// A failed probe leaves the state and capabilities alone: is_ready stays true, but the diagnostic
// makes kestrocache_ready false until a probe succeeds.
void PhpWorkerStatus::probe_result(const Facts* facts) {
  update([&] {
    if (facts) {
      kestrocache_ = attest_kestrocache_capabilities(facts->modules, facts->kestrocache);
      diagnostic_.reset();
    } else {
      diagnostic_ = "readiness probe temporarily unavailable; process remains alive";
    }
  });
}

bool PhpWorkerStatus::is_ready() const {
  std::lock_guard lock(mutex_);
  return !poisoned_ && status_ == "ready";
}

bool PhpWorkerStatus::kestrocache_ready() const {
  std::lock_guard lock(mutex_);
  return !poisoned_ && status_ == "ready" && !diagnostic_ && kestrocache_;
}

std::uint64_t PhpWorkerStatus::pool_generation() const {
  std::lock_guard lock(mutex_);
  return pool_generation_;
}

Json PhpWorkerStatus::document() const {
  std::lock_guard lock(mutex_);
  Json out = Json::object();
  // A poisoned status reports this one key, so readers must not count on the others.
  if (poisoned_) {
    out["status"] = "unavailable";
    return out;
  }
  // Keys in byte order of their names.
  out["diagnostic"] = optional_json(diagnostic_);
  out["endpoint"] = endpoint_;
  out["identity_trust"] = identity_trust_;
  out["kestrocache"] = kestrocache_ ? kestrocache_capabilities_json(*kestrocache_) : Json(nullptr);
  out["kind"] = kind_;
  out["log_truncations"] = log_truncations_;
  out["modules"] = modules_;
  out["pid"] = optional_json(pid_);
  out["pool_generation"] = pool_generation_;
  out["restarts"] = restarts_;
  out["sapi"] = optional_json(sapi_);
  out["schema"] = "zorv-php-worker/1";
  out["status"] = status_;
  out["version"] = optional_json(version_);
  return out;
}

void PhpWorkerStatus::poison_for_test() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

Result<std::uint64_t> truncate_oversized_worker_logs(const PhpWorkerSettings& settings) {
  DirectoryHandle runtime = KESTRO_TRY(open_directory(settings.runtime_dir));
  std::uint64_t cut = 0;
  for (std::string_view name :
       {detail::kWorkerLogName, std::string_view("fpm.log"), std::string_view("php-errors.log")}) {
    auto facts = platform::entry_facts_at(runtime, name);
    // A log that is missing or cannot be examined is skipped, but a failed truncation ends the
    // loop with an error and later names are not reached.
    if (!facts || facts->kind != FileKind::regular || facts->size <= kLogCutBytes) continue;
    KESTRO_TRY(truncate_file_at(runtime, name));
    ++cut;
  }
  return cut;
}

bool RestartBudget::admit(Clock::time_point now, const PhpWorkerSettings& settings) {
  // Clamped because the ages below are signed; a larger value would turn negative and expire the
  // whole history.
  const auto window = static_cast<std::int64_t>(std::min<std::uint64_t>(settings.restart_window_seconds, INT64_MAX));
  std::erase_if(history_, [&](Clock::time_point at) {
    // A recorded time not before now has age 0. With a window of 60 and three restarts allowed,
    // starts at 0, 10 and 20 cause a refusal at 50; at 60 the first has expired and the restart is
    // admitted.
    const auto age = at < now ? std::chrono::duration_cast<std::chrono::seconds>(now - at).count() : 0;
    return age >= window;
  });
  // A refusal is not recorded, so it does not lengthen the wait.
  if (history_.size() >= settings.max_restarts) return false;
  history_.push_back(now);
  return true;
}

}  // namespace kestro::php_worker
