// The in-place installation of a verified release: everything that can fail safely runs while
// the program still runs (lock, download, extraction, attestation, the candidate's version, the
// digests, the records); the swap itself is left to a detached POSIX sh script, apply.sh, which
// waits until this process has exited.
#include "updates/update_install.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>

#include "common/blocking.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "platform/path_entries.hpp"
#include "platform/systemd.hpp"
#include "platform/terminal.hpp"
#include "platform/trust.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace updates {

namespace {

// Prepares a release in a private stage directory while the program runs, then leaves the swap to
// a detached shell script. apply_update_in_place takes the lock, makes the stage and downloads the
// package; finish_installation, on a pool thread, extracts, checks, hashes and records the
// candidate and starts the script. The script waits for the end of a pipe held by this process,
// takes the same lock and compares both digests again before it changes anything. StageGuard
// removes the stage after a failure and keeps it once the script is running, because the script
// works from its files.
constexpr std::string_view kApplyScript = R"APPLY_SH(#!/bin/sh
# Puts a prepared KestroHTTP engine in the place of the installed one, after the program that
# prepared it has exited, and records the outcome in a JSON result file.
#
# Arguments: WAIT_SECONDS SYSTEMCTL LOCK TARGET CANDIDATE BACKUP PACKAGE RESULT OLD_SHA256
# NEW_SHA256 TARGET_JSON BACKUP_JSON [UNIT...]. TARGET_JSON and BACKUP_JSON are the two paths
# written as JSON strings. Descriptor 3 is the read end of a pipe whose write end only the
# preparing program holds: its end of file means that program has exited.
set -u
umask 077
if [ "$#" -lt 12 ]; then
  exit 2
fi
wait_seconds=$1
systemctl=$2
lock=$3
target=$4
candidate=$5
backup=$6
package=$7
result=$8
old_sha256=$9
shift 9
new_sha256=$1
target_json=$2
backup_json=$3
shift 3
target_dir=${target%/*}
result_dir=${result%/*}

# The result document: written whole under a temporary name, flushed, then renamed.
write_result() {
  rm -f -- "$result.tmp" &&
    printf '%s\n' "$1" >"$result.tmp" &&
    sync -- "$result.tmp" &&
    mv -f -T -- "$result.tmp" "$result" &&
    sync -- "$result_dir"
}

# What the stage no longer needs: the package always, the candidate unless it was installed.
clean_stage() {
  rm -f -- "$package" "$candidate"
}

# A failure before anything was changed.
refuse() {
  write_result "{\"applied\":false,\"error\":\"$1\",\"rolled_back\":false}"
  clean_stage
  exit 1
}

sha256_of() {
  sum=$(sha256sum <"$1") || return 1
  printf '%s' "${sum%% *}"
}

is_sha256() {
  case $1 in
    *[!0-9a-f]*) return 1 ;;
  esac
  [ "${#1}" -eq 64 ]
}

case $wait_seconds in
  '' | *[!0-9]*) refuse 'Invalid updater arguments' ;;
esac
if ! is_sha256 "$old_sha256" || ! is_sha256 "$new_sha256"; then
  refuse 'Invalid updater arguments'
fi
for unit do
  case $unit in
    '' | *[!A-Za-z0-9:_.@-]*) refuse 'Invalid updater arguments' ;;
  esac
done

if ! timeout "$wait_seconds" cat <&3 >/dev/null 2>&1; then
  refuse 'Updater parent did not exit'
fi
exec 3<&-

if [ -L "$lock" ] || [ ! -f "$lock" ] || [ ! -r "$lock" ]; then
  refuse 'Installation lock unavailable'
fi
exec 9<"$lock"
if ! flock -n 9; then
  refuse 'Installation lock unavailable'
fi

if [ "$(sha256_of "$target")" != "$old_sha256" ]; then
  refuse 'Installed executable changed'
fi
if [ "$(sha256_of "$candidate")" != "$new_sha256" ]; then
  refuse 'Candidate changed'
fi

# Only the units that still run are stopped and started again.
for unit do
  shift
  if "$systemctl" is-active --quiet -- "$unit" >/dev/null 2>&1; then
    set -- "$@" "$unit"
  fi
done

swapped=0

# A failure inside the swap, given its text and the units: the previous engine goes back in place
# (by a new link renamed over the target, never by copying into it), the units are started again,
# and the outcome is recorded.
fail() {
  error_text=$1
  shift
  rolled_back=false
  if [ "$swapped" -eq 1 ]; then
    restore="$backup.restore"
    if rm -f -- "$restore" &&
      ln -T -- "$backup" "$restore" &&
      mv -f -T -- "$restore" "$target" &&
      sync -- "$target" "$target_dir"; then
      rolled_back=true
    fi
  fi
  for unit do
    timeout 180 "$systemctl" start --no-block -- "$unit" >/dev/null 2>&1
  done
  write_result "{\"applied\":false,\"error\":\"$error_text\",\"rolled_back\":$rolled_back}"
  clean_stage
  exit 1
}

for unit do
  if ! timeout 180 "$systemctl" stop -- "$unit" >/dev/null 2>&1; then
    fail 'Service stop failed' "$@"
  fi
done
if ! chown --reference="$target" -- "$candidate" || ! chmod --reference="$target" -- "$candidate"; then
  fail 'Candidate attributes could not be set' "$@"
fi
if ! ln -T -- "$target" "$backup"; then
  fail 'Backup could not be made' "$@"
fi
if ! mv -f -T -- "$candidate" "$target"; then
  fail 'Executable swap failed' "$@"
fi
swapped=1
sync -- "$target" "$backup" "$target_dir"
if [ "$(sha256_of "$target")" != "$new_sha256" ]; then
  fail 'Installed hash mismatch' "$@"
fi
for unit do
  if ! timeout 180 "$systemctl" start -- "$unit" >/dev/null 2>&1 ||
    ! "$systemctl" is-active --quiet -- "$unit" >/dev/null 2>&1; then
    fail 'Service start failed' "$@"
  fi
done

services=
for unit do
  services="$services${services:+,}\"$unit\""
done
if ! write_result "{\"applied\":true,\"backup\":$backup_json,\"binary_sha256\":\"$new_sha256\",\"executable\":$target_json,\"services_restarted\":[$services]}"; then
  exit 1
fi
rm -f -- "$package"
exit 0
)APPLY_SH";

constexpr std::string_view kLockHeld = "another in-place update holds the installation lock";
// Used both for a failing exit code and for unexpected output of the candidate's version run.
constexpr std::string_view kVersionMismatch = "signed candidate's executable version does not match its catalog";
constexpr std::size_t kVersionCapture = 65536;
constexpr auto kVersionRunLimit = std::chrono::milliseconds(210000);
// Handed to the script as WAIT_SECONDS. If this process has not exited by then, the script records
// "Updater parent did not exit" and leaves the installed engine alone.
constexpr int kParentWaitSeconds = 30;
constexpr auto kSystemctlLimit = std::chrono::seconds(90);

// The environment of every child of the self-update.
std::vector<std::string> update_child_environment() {
  // The script calls sha256sum, flock, sync and others by bare name, so this fixed PATH decides
  // which programs it finds, whatever the operator's own environment holds.
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
}

// A systemd unit name that can stand in the apply script's argument list and its JSON as it is.
bool plain_unit_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The set must match the pattern in the script, which refuses the whole update over one name
    // outside it. It contains no quote or backslash, so the script can put a name between JSON
    // quotes without escaping.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                       c == '_' || c == '.' || c == '@' || c == '-';
    if (!plain) return false;
  }
  return true;
}

std::string parent_directory(const std::string& path) {
  // The path must contain a slash, as a canonical path does. "/usr/bin/engine" gives "/usr/bin";
  // for "/engine" the slash is at 0 and plain cutting would give an empty string, hence the
  // special case.
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The stage of one attempt: removed with what it holds unless the attempt got as far as handing
// over to the apply script.
class StageGuard {
 public:
  // The state directory is held by reference and must outlive the guard, while the stage's own
  // handle is owned by it.
  StageGuard(const DirectoryHandle& state, std::string name, DirectoryHandle stage)
      : state_(state), name_(std::move(name)), stage_(std::move(stage)) {}
  ~StageGuard() {
    if (!keep_) remove();
  }
  StageGuard(const StageGuard&) = delete;
  StageGuard& operator=(const StageGuard&) = delete;

  const DirectoryHandle& handle() const noexcept { return stage_; }
  // To be called once the script has been started, since it still needs the candidate, the package
  // and a place for its result file.
  void keep() noexcept { keep_ = true; }

 private:
  // Only files are ever made in a stage; anything else stays, and so does the stage then.
  void remove() noexcept {
    // Clean-up is best effort, as a destructor has nobody to report to. If the listing fails, no
    // file is removed, and the removal of a directory that still holds files then fails and is
    // ignored.
    Result<platform::DirectoryListing> listing = platform::list_directory(stage_, 64);
    if (listing) {
      for (const platform::DirectoryEntry& entry : listing->entries)
        if (entry.kind != FileKind::directory) (void)remove_file_at(stage_, entry.name);
    }
    stage_.reset();
    (void)remove_directory_at(state_, name_);
  }

  const DirectoryHandle& state_;
  std::string name_;
  DirectoryHandle stage_;
  bool keep_ = false;
};

// What the blocking part of an installation needs.
struct Prepared {
  // The canonical path of the running program's file, and the name that the script renames the
  // candidate over.
  std::string target;
  std::string state_dir;
  std::string lock_path;
  std::string stage_dir;
  std::string package;
  // The extracted executable. It lies in the stage, and so on the file system where the state
  // directory is, which lets the script move it into place by a rename.
  std::string candidate;
};

}  // namespace

std::string_view apply_script_text() noexcept { return kApplyScript; }

Status check_candidate_version(const FileHandle& candidate, const std::string& name, std::string_view version,
                               std::chrono::milliseconds limit) {
  const DirectoryHandle root = KESTRO_TRY(open_directory("/"));
  platform::ChildSpec spec;
  spec.program = name;
  spec.program_handle = &candidate;
  spec.args = {"--version"};
  spec.environment = update_child_environment();
  // The spec only points to `root` and to the candidate's handle, so both must stay alive until
  // the child has been spawned.
  spec.working_directory = &root;
  Result<platform::ChildProcess> child = platform::spawn_child(spec);
  if (!child) return std::move(child).error().context("update command failed to start");
  const platform::BoundedRunResult run =
      KESTRO_TRY(platform::collect_bounded(*child, std::nullopt, platform::BoundedRunLimits{limit, kVersionCapture}));
  // The time limit is tested first, so that a run that was cut short is reported as such and not
  // as a version mismatch.
  if (run.timed_out) return Error("update command timed out", ErrorKind::timed_out);
  if (run.exit_code != 0) return Error(std::string(kVersionMismatch), ErrorKind::invalid_data);
  if (!is_valid_utf8(run.out)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  // The whole trimmed output must match. For version "1.4.2" that is "kestrohttp 1.4.2" with or
  // without a line feed; a second line of text makes it fail.
  if (trim_unicode_whitespace(run.out) != "kestrohttp " + std::string(version))
    return Error(std::string(kVersionMismatch), ErrorKind::invalid_data);
  return ok();
}

Result<std::vector<std::string>> units_running_engine(const std::string& target) {
  std::vector<std::string> units;
  // An empty list is a valid answer: the script then swaps the file without stopping or starting
  // any service.
  if (!platform::systemd_booted()) return units;
  const std::vector<std::string> patterns = {"kestrohttp-*.service", "zorv-web-*.service"};
  const std::vector<std::string> properties = {"Id", "ActiveState", "ExecStart"};
  // A failed query ends the installation and is not taken for an empty list, since a running
  // service would then keep the old engine without a restart.
  const std::vector<platform::UnitProperties> records = KESTRO_TRY(platform::show_units(
      platform::UnitScope::system, patterns, properties, std::chrono::duration_cast<std::chrono::milliseconds>(kSystemctlLimit)));
  for (const platform::UnitProperties& record : records) {
    const std::optional<std::string_view> id = record.value("Id");
    // A unit that is stopped, failed or still starting is left out, so the update does not start a
    // service that was not running. The script asks again just before the swap and drops units
    // that have stopped since.
    if (!id || !plain_unit_name(*id) || record.value("ActiveState") != std::optional<std::string_view>("active"))
      continue;
    const std::vector<std::string_view> starts = record.values("ExecStart");
    if (starts.empty()) continue;
    // The patterns only narrow the query; this comparison decides. The path in the unit's first
    // ExecStart must equal the canonical target character for character.
    const std::optional<std::string> program = platform::exec_property_path(starts.front());
    if (program && *program == target) units.emplace_back(*id);
  }
  return units;
}

namespace {

// Steps after the download, all blocking: extraction through the verified descriptor, the
// executable checks, the digests, the records and the start of the apply script.
Result<Json> finish_installation(const Prepared& prepared, const UpdateArtifact& artifact, const std::string& version,
                                 const VerifiedDownload& download, const DirectoryHandle& stage) {
  KESTRO_TRY(extract_update_package(download.file, artifact.file, prepared.candidate));
  // The expected system and architecture come from the signed catalog entry, and this check comes
  // before the candidate is run for the first time.
  KESTRO_TRY(platform::attest_php_binary(prepared.candidate, artifact.os, artifact.arch));
  // The candidate is opened once: this descriptor is hashed and run, so what ran is what the
  // script checks again and installs.
  const FileHandle candidate = KESTRO_TRY(open_regular_file(prepared.candidate));
  // The script computes this digest again before the swap, to detect a changed candidate, and once
  // more on the target after the rename.
  const std::string new_sha256 = to_hex(KESTRO_TRY(sha256_file(candidate.fd())));
  KESTRO_TRY(check_candidate_version(candidate, prepared.candidate, version, kVersionRunLimit));
  // Lets the script notice that the installed file was replaced between now and the swap; it then
  // refuses and changes nothing.
  const std::string old_sha256 = to_hex(KESTRO_TRY(sha256_file(std::filesystem::path(prepared.target))));

  // The backup is a hard link made by the script, so it has to lie on the target's file system,
  // and its name must be free. For "/opt/engine" at version 1.4.2 the name is
  // "/opt/engine.before-1.4.2-" followed by a nonce, which keeps repeated updates apart.
  const std::string backup = prepared.target + ".before-" + std::string(kVersion) + "-" + KESTRO_TRY(update_nonce());
  const std::string result = prepared.stage_dir + "/result.json";
  const std::string script = prepared.stage_dir + "/apply.sh";
  // These paths go into JSON text, which must be UTF-8, so bad bytes are reported before any
  // record is written.
  for (const std::string* path : {&prepared.target, &prepared.candidate, &prepared.lock_path, &backup, &result,
                                  &prepared.package})
    if (!is_valid_utf8(*path)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_data);

  // A record of the attempt only: the script takes its values from its arguments and does not read
  // this file.
  Json state = Json::object();
  state["backup"] = backup;
  state["candidate"] = prepared.candidate;
  state["lock"] = prepared.lock_path;
  state["new_sha256"] = new_sha256;
  state["old_sha256"] = old_sha256;
  state["parent_pid"] = platform::current_process_id();
  state["result"] = result;
  state["target"] = prepared.target;
  KESTRO_TRY(platform::write_file_durably(stage, "apply.json", sorted_json(state).dump()));
  KESTRO_TRY(platform::write_file_durably(stage, "apply.sh", kApplyScript));

  const std::vector<std::string> units = KESTRO_TRY(units_running_engine(prepared.target));
  platform::ChildSpec spec;
  spec.program = "/bin/sh";
  // After the script's path come twelve arguments whose order is fixed by the script's header, so
  // a change must be made in both places. Target and backup appear twice: plain for file
  // operations, and as quoted JSON strings that the script copies unchanged into its result.
  spec.args = {KESTRO_TRY(path_to_argument_text(script)),
               std::to_string(kParentWaitSeconds),
               std::string(platform::systemctl_program()),
               KESTRO_TRY(path_to_argument_text(prepared.lock_path)),
               KESTRO_TRY(path_to_argument_text(prepared.target)),
               KESTRO_TRY(path_to_argument_text(prepared.candidate)),
               KESTRO_TRY(path_to_argument_text(backup)),
               KESTRO_TRY(path_to_argument_text(prepared.package)),
               KESTRO_TRY(path_to_argument_text(result)),
               old_sha256,
               new_sha256,
               Json(prepared.target).dump(),
               Json(backup).dump()};
  // The units must come last, because the script treats whatever follows the twelve fixed
  // arguments as unit names.
  spec.args.insert(spec.args.end(), units.begin(), units.end());
  spec.environment = update_child_environment();
  const DirectoryHandle root = KESTRO_TRY(open_directory("/"));
  spec.working_directory = &root;
  // The script learns that this process has exited from the end of this pipe: its write end stays
  // open here, close-on-exec, until the process ends.
  platform::PipeEnds parent = KESTRO_TRY(platform::make_pipe_ends());
  // This is the last step that may return an error. Once the script runs, an error return would
  // make StageGuard delete the files it needs. The write end is released afterwards so that its
  // destructor does not close it and signal an exit too early.
  KESTRO_TRY(platform::start_detached(spec, &parent.read));
  (void)parent.write.release();

  Json applied = Json::object();
  // Nothing has been swapped at this point; the final outcome appears later in the file named by
  // "result".
  applied["applied"] = false;
  applied["applying_after_command_exit"] = true;
  applied["backup"] = backup;
  applied["binary_sha256"] = new_sha256;
  applied["download"] = download_receipt_json(download.receipt);
  applied["executable"] = prepared.target;
  applied["result"] = result;
  return sorted_json(applied);
}

}  // namespace

}  // namespace updates

// Both parameters are taken by value, so the coroutine frame owns them across suspensions and the
// blocking step can point to them.
asio::awaitable<Result<Json>> apply_update_in_place(std::string version, UpdateArtifact artifact) {
  using namespace updates;
  Prepared prepared;
  prepared.target = KESTRO_CO_TRY(installed_engine_path());
  prepared.state_dir = KESTRO_CO_TRY(private_update_state_dir(prepared.target));
  const DirectoryHandle state = KESTRO_CO_TRY(platform::open_trusted_directory(prepared.state_dir));
  const FileFacts state_facts = KESTRO_CO_TRY(file_facts(state));
  const FileFacts target_facts = KESTRO_CO_TRY(path_facts(parent_directory(prepared.target)));
  // The script moves the candidate by a rename, which is atomic only within one file system. The
  // target's directory is compared because that is where the new name is made.
  if (state_facts.identity.device != target_facts.identity.device)
    co_return Error("the update state directory and the installed executable are on different file systems",
                    ErrorKind::unsupported);

  prepared.lock_path = prepared.state_dir + "/apply.lock";
  // The lock file is kept between attempts and lies outside the stage, so the clean-up does not
  // touch it; the script opens it by path and refuses if it is absent.
  const FileHandle lock = KESTRO_CO_TRY(open_or_create_file_at(state, "apply.lock"));
  KESTRO_CO_TRY(platform::secure_private_handle(lock));
  KESTRO_CO_TRY(check_update_state_not_symlink(prepared.lock_path));
  // The attempt does not wait for the lock: a second update started meanwhile fails at once,
  // before it makes a stage or downloads anything.
  if (Status locked = try_lock_exclusively(lock); !locked)
    co_return std::move(locked).error().context(std::string(kLockHeld), ErrorKind::other);

  const std::string stage_name = "stage-" + KESTRO_CO_TRY(update_nonce());
  // From here on an early return removes the stage. The guard is declared after `state` and `lock`
  // and so is destroyed before them, which means the clean-up still runs under the lock.
  StageGuard stage(state, stage_name, KESTRO_CO_TRY(platform::create_private_directory_at(state, stage_name)));
  prepared.stage_dir = prepared.state_dir + "/" + stage_name;
  prepared.package = prepared.stage_dir + "/" + artifact.file;
  prepared.candidate = prepared.stage_dir + "/candidate";

  // A single thread serves first the download's blocking work and then finish_installation, which
  // keeps both off the coroutine's own executor.
  asio::thread_pool pool(1);
  DownloadProgressLine progress(co_await asio::this_coro::executor, artifact.file, artifact.bytes, prepared.package);
  // Named arguments: no temporary with a destructor may live inside the co_await expression.
  VerifiedArtifact trusted{artifact.url, artifact.sha256, artifact.bytes};
  std::filesystem::path destination = prepared.package;
  asio::any_io_executor blocking = pool.get_executor();
  Result<VerifiedDownload> download =
      co_await download_verified_artifact_file(std::move(trusted), std::move(destination), std::move(blocking));
  // Called before the error return, so that the progress line is ended after a failure too.
  progress.finish(download.has_value());
  if (!download) co_return std::move(download).error();

  // Plain pointers keep the lambda free of members with destructors, as the rule above demands.
  // They stay valid because this coroutine is suspended, with its locals intact, until the
  // blocking step is done.
  const Prepared* in = &prepared;
  const UpdateArtifact* what = &artifact;
  const std::string* release = &version;
  const VerifiedDownload* verified = &*download;
  const DirectoryHandle* stage_handle = &stage.handle();
  const asio::any_io_executor finishing = pool.get_executor();
  std::optional<Result<Json>> finished = co_await run_blocking(finishing, [in, what, release, verified, stage_handle] {
    return finish_installation(*in, *what, *release, *verified, *stage_handle);
  });
  pool.join();
  // An error here means that the script was not started, so the guard may remove the stage.
  if (!*finished) co_return std::move(*finished).error();
  stage.keep();
  co_return std::move(**finished);
}

}  // namespace kestro
