// The worker process: its endpoint, command line, environment and log, started inside a job that
// ends it together with everything it starts.
#include <cstdlib>

#include "php_runtime/child_environment.hpp"
#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

using detail::join_path;

namespace {

// Starts the PHP process of a worker and ends it again. spawn_php_worker checks the executable
// against its pinned digest, derives the command, confirms the endpoint, and prepares the log,
// socket path and temporary directory before launching the job. The runtime directory ties these
// together: it is the child's working directory, so the socket can be passed as a bare name. A
// SpawnedWorker with pid 0 stands for no worker.
constexpr std::uint64_t kLogRotateBytes = 10485760;

// The pinned executable opened once: the digest is taken from this descriptor and the same file
// is what runs.
Result<FileHandle> open_pinned_binary(const PhpWorkerSettings& settings) {
  FileHandle binary = KESTRO_TRY(open_file_for_reading(settings.binary));
  const std::string digest = to_hex(KESTRO_TRY(sha256_file(binary.fd())));
  // Only the pin is folded to lower case, so a pin written AB12 compares as ab12. The digest is
  // taken anew at each spawn, which means an executable replaced while a worker ran is refused at
  // the next restart.
  std::string pin = settings.binary_sha256;
  for (char& c : pin)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (pin != digest) return Error("PHP executable pin changed; restart refused");
  return binary;
}

// php-cgi does not replace an existing socket file; one left by an earlier process is removed.
Status remove_stale_socket(const DirectoryHandle& runtime) {
  // A missing entry is the normal case and counts as success. Anything other than a socket is left
  // in place and reported, so an unrelated file is not deleted.
  auto facts = platform::entry_facts_at(runtime, detail::kSocketName);
  if (!facts) {
    if (facts.error().os_code() == ENOENT) return ok();
    return std::move(facts).error();
  }
  if (!is_socket(*facts)) return Error("worker socket path is occupied by another file");
  return remove_file_at(runtime, detail::kSocketName);
}

// The private `tmp` of a worker whose temporary files stay in its runtime directory: created
// when missing; an existing one must be a private directory of ours.
Status ensure_private_temp(const DirectoryHandle& runtime) {
  auto facts = platform::entry_facts_at(runtime, detail::kTempDirName);
  if (!facts) {
    if (facts.error().os_code() != ENOENT) return std::move(facts).error();
    KESTRO_TRY(platform::create_private_directory_at(runtime, detail::kTempDirName));
    return ok();
  }
  // The check is made on the opened handle, so it judges the very directory that was opened.
  DirectoryHandle temp = KESTRO_TRY(open_directory_at(runtime, detail::kTempDirName));
  return platform::attest_private_handle(temp);
}

}  // namespace

// The result depends on the settings alone, which lets spawn_php_worker compute it again and
// compare. The length limit applies to the path without the unix: prefix.
Result<std::string> allocate_worker_endpoint(const PhpWorkerSettings& settings) {
  const std::string socket = join_path(settings.runtime_dir, detail::kSocketName);
  if (socket.size() > platform::kMaxUnixSocketPath)
    return Error("worker runtime directory path is too long for the worker's Unix socket");
  return "unix:" + socket;
}

Result<WorkerCommand> worker_command(const PhpWorkerSettings& settings) {
  WorkerCommand command;
  const std::string& runtime = settings.runtime_dir;
  command.args = {"-c", KESTRO_TRY(php_path_to_utf8(join_path(runtime, detail::kPhpIniName)))};
  // Before 8.5 the limit is repeated on the command line, where it takes precedence over INI
  // files. For 8.5 the policy file sets max_memory_limit instead, and a -d here would override the
  // operator's own memory_limit.
  if (!settings.expected_version.starts_with("8.5.")) {
    command.args.push_back("-d");
    command.args.push_back("memory_limit=" + std::to_string(settings.memory_limit_mib) + "M");
  }
  command.args.push_back("-b");
  // A relative name, which works because spawn_php_worker makes the runtime directory the child's
  // working directory.
  command.args.push_back(std::string(detail::kSocketName));

  const std::string scan_dir = KESTRO_TRY(php_path_to_utf8(join_path(runtime, detail::kScanDirName)));
  // private_temp wins over disable_ini_scan. With neither set this stays empty, and the parent's
  // TEMP, TMP and TMPDIR are passed on where they exist.
  std::optional<std::string> temp_dir;
  if (settings.private_temp) {
    temp_dir = join_path(runtime, detail::kTempDirName);
  } else if (settings.disable_ini_scan) {
    temp_dir = runtime;
  }
  std::vector<std::string>& env = command.environment;
  env = php_child_environment(runtime, scan_dir, temp_dir);
  if (!temp_dir) {
    for (const char* name : {"TEMP", "TMP", "TMPDIR"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  // An isolated worker's PATH names the system directory: it must still be a trusted one.
  if (settings.disable_ini_scan) KESTRO_TRY(platform::trusted_system_directory());
  // Zero removes php-cgi's request limit, so the process does not exit after a fixed number of
  // requests and look like a crash to the supervisor.
  env.push_back("PHP_FCGI_MAX_REQUESTS=0");
  return command;
}

Result<FileHandle> open_worker_log(const PhpWorkerSettings& settings) {
  DirectoryHandle runtime = KESTRO_TRY(platform::open_trusted_directory(settings.runtime_dir));
  auto log = platform::entry_facts_at(runtime, detail::kWorkerLogName);
  if (log && log->kind == FileKind::symlink) return Error("worker log cannot be a symlink");
  // Rotation happens only here, before a spawn, and keeps one previous log. A log of exactly
  // 10485760 bytes is not rotated, and a log that does not exist yet goes straight to the open
  // below.
  if (log && log->size > kLogRotateBytes) {
    auto previous = platform::entry_facts_at(runtime, detail::kPreviousLogName);
    if (previous) {
      if (previous->kind == FileKind::directory || previous->kind == FileKind::symlink)
        return Error("previous log is not a regular file");
      KESTRO_TRY(remove_file_at(runtime, detail::kPreviousLogName));
    } else if (previous.error().os_code() != ENOENT) {
      return std::move(previous).error();
    }
    KESTRO_TRY(rename_at(runtime, detail::kWorkerLogName, detail::kPreviousLogName));
  }
  return open_append_at(runtime, detail::kWorkerLogName);
}

Result<SpawnedWorker> spawn_php_worker(const PhpWorkerSettings& settings, const std::string& endpoint) {
  FileHandle binary = KESTRO_TRY(open_pinned_binary(settings));
  const WorkerCommand command = KESTRO_TRY(worker_command(settings));
  // The command always binds the socket in this runtime directory, so any other endpoint would
  // have callers waiting on a socket this worker never opens.
  if (endpoint != KESTRO_TRY(allocate_worker_endpoint(settings)))
    return Error("worker endpoint does not belong to its runtime directory", ErrorKind::invalid_input);
  DirectoryHandle runtime = KESTRO_TRY(platform::open_trusted_directory(settings.runtime_dir));
  FileHandle log = KESTRO_TRY(open_worker_log(settings));
  KESTRO_TRY(remove_stale_socket(runtime));
  if (settings.private_temp) KESTRO_TRY(ensure_private_temp(runtime));

  // The spec holds pointers to the local binary, runtime and log handles, which must stay alive
  // until spawn_in_job returns.
  platform::ChildSpec spec;
  spec.program = settings.binary;
  spec.program_handle = &binary;
  spec.args = command.args;
  spec.environment = command.environment;
  spec.working_directory = &runtime;
  spec.output = &log;
  auto job = platform::spawn_in_job(spec);
  if (!job) return std::move(job).error().context("cannot start configured PHP worker");
  if (job->pid() <= 0) return Error("worker has no process identity");
  SpawnedWorker worker;
  worker.pid = static_cast<std::uint32_t>(job->pid());
  worker.process = std::move(*job);
  return worker;
}

// Clearing pid makes a second call do nothing. The supervisor runs this on its blocking executor,
// away from its strand.
void terminate_php_worker_blocking(SpawnedWorker& worker) noexcept {
  if (worker.pid == 0) return;
  worker.process.close();
  worker.pid = 0;
}

}  // namespace kestro::php_worker
