// Native INI inspection: bounded runs of the pinned PHP, the scanned-file list of its phpinfo
// report, strict reads of operator INI files, and their validation by PHP's own INI parser.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "php_runtime/child_environment.hpp"
#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

using detail::join_path;

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCannotExecute = "cannot execute native PHP INI inspection";
constexpr std::string_view kFailed = "native PHP INI inspection failed; inspect the configured runtime and INI syntax";
constexpr std::string_view kChanged = "PHP INI inspector changed during execution";
constexpr std::string_view kIdentity = "native PHP INI validator version/thread/SAPI does not match the pinned worker";
constexpr std::string_view kInvalidData = "operator PHP INI changed during inspection or contains invalid data";

// Directives the operator may not set inside PATH or HOST sections: they carry the managed policy.
constexpr const char* kReservedDirectives[] = {
    "max_memory_limit", "max_execution_time", "display_errors",    "display_startup_errors", "expose_php",
    "log_errors",       "error_log",          "user_ini.filename", "user_ini.cache_ttl",     "register_argc_argv",
};

// Blank, tab, line feed, form feed and carriage return: what standard error may hold.
bool is_blank_output(std::string_view bytes) {
  // Empty output counts as blank too, because the search then finds nothing.
  return bytes.find_first_not_of(" \t\n\f\r") == std::string_view::npos;
}

// A fresh, empty, private working directory for one run, below the runtime directory's private
// `tmp`, removed with everything PHP left in it when the run ends.
class WorkingDirectory {
 public:
  static Result<WorkingDirectory> create(const std::string& runtime_dir) {
    DirectoryHandle runtime = KESTRO_TRY(platform::open_trusted_directory(runtime_dir));
    // The `tmp` directory is made on first use. EEXIST after a failed lookup means that another
    // run created it in between, which is fine because it is opened and attested below either way.
    auto tmp = platform::entry_facts_at(runtime, "tmp");
    if (!tmp && tmp.error().os_code() == ENOENT) {
      auto made = platform::create_private_directory_at(runtime, "tmp");
      if (!made && made.error().os_code() != EEXIST) return std::move(made).error();
    } else if (!tmp) {
      return std::move(tmp).error();
    }
    WorkingDirectory out;
    out.parent_ = KESTRO_TRY(platform::open_trusted_directory(join_path(runtime_dir, "tmp")));
    KESTRO_TRY(platform::attest_private_handle(out.parent_));
    out.name_ = "inspect-" + random_hex_suffix();
    // Set last on purpose: if an earlier step fails, handle_ is still invalid and the destructor
    // removes nothing.
    out.handle_ = KESTRO_TRY(platform::create_private_directory_at(out.parent_, out.name_));
    return out;
  }

  WorkingDirectory() = default;
  // The moves count on a moved-from handle no longer being valid. Otherwise the destructor of the
  // source object would delete the directory that the new owner is using.
  WorkingDirectory(WorkingDirectory&&) = default;
  WorkingDirectory& operator=(WorkingDirectory&&) = default;
  ~WorkingDirectory() {
    if (!handle_.valid()) return;
    // Entries are removed relative to the open handle, not by path, so renaming a parent directory
    // does not redirect the deletion. Errors are ignored because a destructor has nobody to report
    // them to.
    if (auto listing = platform::list_directory(handle_, 1024)) {
      for (const auto& entry : listing->entries)
        ::unlinkat(handle_.fd(), entry.name.c_str(), entry.kind == FileKind::directory ? AT_REMOVEDIR : 0);
    }
    // Closes the directory first and then removes its name through the parent handle.
    handle_.reset();
    ::unlinkat(parent_.fd(), name_.c_str(), AT_REMOVEDIR);
  }

  const DirectoryHandle& handle() const { return handle_; }

 private:
  DirectoryHandle parent_;
  std::string name_;
  DirectoryHandle handle_;
};

// The executable opened once: what is hashed is what runs.
struct OpenedProgram {
  // Must stay open for the whole run: the child specification points at it, and program_unchanged
  // reads it again afterwards.
  FileHandle file;
  FileIdentity identity;
  std::string digest;
};

Result<OpenedProgram> open_program(const std::string& executable) {
  OpenedProgram program{KESTRO_TRY(open_file_for_reading(executable)), {}, {}};
  // Identity and digest both come from the open descriptor, so they describe the same file even if
  // the path is replaced meanwhile.
  const FileFacts facts = KESTRO_TRY(file_facts(program.file));
  program.identity = facts.identity;
  program.digest = to_hex(KESTRO_TRY(sha256_file(program.file.fd())));
  return program;
}

// The digest of the opened program read again, and the path still naming that file.
Status program_unchanged(const OpenedProgram& program, const std::string& executable) {
  // Hashing moved the file offset, so it is set back to the start; otherwise the second digest
  // would not cover the whole file.
  if (::lseek(program.file.fd(), 0, SEEK_SET) < 0) return Error::last_os_error();
  const std::string after = to_hex(KESTRO_TRY(sha256_file(program.file.fd())));
  FileFacts now = KESTRO_TRY(path_facts(executable));
  // The two tests catch different changes: the digest shows bytes edited in place, and the
  // identity shows another file put at the path, even one with equal content.
  if (after != program.digest || now.identity != program.identity) return Error(std::string(kChanged));
  return ok();
}

// The run itself; `expected_digest`, when given, must be the program's digest before it starts.
Result<std::string> run_native_php(const PhpWorkerSettings& settings, const std::string& executable,
                                   const std::vector<std::string>& args, std::optional<std::string_view> input,
                                   bool suppress_scan, std::optional<std::string_view> expected_digest,
                                   const platform::CancelSignal* cancel) {
  OpenedProgram program = KESTRO_TRY(open_program(executable));
  // Covers the time between a caller hashing the executable and this function opening it. Without
  // an expected digest, only a change during the run is noticed.
  if (expected_digest && *expected_digest != program.digest) return Error(std::string(kChanged));

  std::optional<std::string> no_scan;
  // Only the path is built here; nothing in this function creates `validator-no-scan`.
  if (suppress_scan) no_scan = KESTRO_TRY(php_path_to_utf8(join_path(settings.runtime_dir, "validator-no-scan")));
  // The PATH the child gets names the system directory: it must still be a trusted one.
  KESTRO_TRY(platform::trusted_system_directory());
  std::vector<std::string> environment = php_child_environment(settings.runtime_dir, no_scan, settings.runtime_dir);

  auto working = WorkingDirectory::create(settings.runtime_dir);
  if (!working) return std::move(working).error().context(std::string(kCannotExecute));
  // The specification borrows pointers to the open program and the working directory, so both
  // locals have to outlive the spawn.
  platform::ChildSpec spec;
  spec.program = executable;
  spec.program_handle = &program.file;
  spec.args = args;
  spec.environment = std::move(environment);
  spec.working_directory = &working->handle();
  // Depends on whether input was given, not on its length: an empty but present input still gets a
  // pipe.
  spec.stdin_pipe = input.has_value();
  auto child = platform::spawn_child(spec);
  if (!child) return std::move(child).error().context(std::string(kCannotExecute));

  platform::BoundedRunLimits limits;
  limits.timeout = 10s;
  // One byte above the limit is captured so that output of exactly the permitted size can be told
  // from output that is too long.
  limits.max_capture = kMaxNativeOutputBytes + 1;
  platform::BoundedRunResult run = KESTRO_TRY(platform::collect_bounded(*child, input, limits, cancel));
  // Cancellation and timeout are tested before the exit code, so a run that was cut short is
  // reported as such and not as an INI failure. The timeout message spells out the ten seconds set
  // above and must change with them.
  if (run.cancelled) return Error("native PHP INI inspection was cancelled", ErrorKind::interrupted);
  if (run.timed_out) return Error("native PHP INI inspection exceeded ten seconds", ErrorKind::timed_out);
  // Any text on standard error fails the run even when the exit code is 0, so a PHP warning is
  // enough to reject the result.
  if (run.out.size() > kMaxNativeOutputBytes || run.err.size() > kMaxNativeOutputBytes || run.exit_code != 0 ||
      !is_blank_output(run.err))
    return Error(std::string(kFailed));
  // The output is used only after the program has proved to be the same as before the run.
  KESTRO_TRY(program_unchanged(program, executable));
  if (!is_valid_utf8(run.out))
    return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data)
        .context("native PHP INI inspection is not UTF-8");
  return std::move(run.out);
}

std::string_view trim(std::string_view text) {
  return trim_unicode_whitespace(text);
}

// Changes ASCII letters only, so the result does not depend on the locale and UTF-8 bytes pass
// through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The CLI companion and its digest.
struct Companion {
  std::string path;
  // Passed on to run_native_php as the expected digest, which binds the later run to the file
  // validated here.
  std::string digest;
};

// Derives the CLI's name from the worker's, resolves it, and puts it through the same settings
// check as the worker itself.
Result<Companion> locate_cli_companion(const PhpWorkerSettings& settings, const std::string& public_root) {
  const std::string& binary = settings.binary;
  const size_t slash = binary.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(binary) : std::string_view(binary).substr(slash + 1);
  if (name.empty() || !is_valid_utf8(name)) return Error("PHP executable name is unavailable");
  if (slash == std::string::npos) return Error("PHP executable has no parent");
  const std::string parent = slash == 0 ? "/" : binary.substr(0, slash);
  // php-cgi pairs with php, and a versioned php-cgi8.2 with php8.2.
  constexpr std::string_view cgi = "php-cgi";
  // The rest of the name after "php-cgi" is kept as a suffix. Any other name falls back to plain
  // "php" in the same directory: /usr/sbin/php-fpm8.2 leads to /usr/sbin/php.
  const std::string companion_name = name.starts_with(cgi) ? "php" + std::string(name.substr(cgi.size())) : "php";
  auto canonical = canonical_path(join_path(parent, companion_name));
  if (!canonical)
    return std::move(canonical).error().context(
        "matching PHP CLI companion is required for native operator INI validation");

  std::string_view arch;
  // The worker's own header settles the architecture, by trying both candidates. The companion
  // must then match that same one, so an x86_64 worker cannot be paired with an aarch64 CLI.
  for (std::string_view candidate : {std::string_view("x86_64"), std::string_view("aarch64")}) {
    if (platform::attest_php_binary(binary, platform::host_os(), candidate)) {
      arch = candidate;
      break;
    }
  }
  if (arch.empty()) return Error("native PHP worker header is unsupported");
  KESTRO_TRY(platform::attest_php_binary(*canonical, platform::host_os(), arch));

  Companion out{*canonical, to_hex(KESTRO_TRY(sha256_file(*canonical)))};
  // Works on a copy so that the caller's settings keep naming the worker. Path and digest are
  // replaced together because they have to describe the same file, and the local INI profile is
  // left out of this check.
  PhpWorkerSettings copy = settings;
  copy.binary = out.path;
  copy.binary_sha256 = out.digest;
  copy.local_ini_profile.reset();
  KESTRO_TRY(validate_php_worker_settings(copy, public_root));
  return out;
}

// A JSON text nested deeper than this is not a validator report.
constexpr int kMaxReportDepth = 16;

Result<nlohmann::json> parse_report(std::string_view text) {
  bool too_deep = false;
  // Returning false makes the JSON library discard values, but parsing goes on and may still end
  // normally with parts dropped. The flag turns that outcome into an error instead of a shortened
  // document.
  nlohmann::json::parser_callback_t limit = [&too_deep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
    if (depth > kMaxReportDepth) too_deep = true;
    return !too_deep;
  };
  try {
    nlohmann::json document = nlohmann::json::parse(text, limit);
    if (too_deep) return Error("invalid JSON document: nested too deeply", ErrorKind::invalid_data);
    return document;
  } catch (const nlohmann::json::exception& e) {
    // The library reports malformed text by exception; it is converted here so that callers see
    // only a Result.
    return Error(e.what(), ErrorKind::invalid_data);
  }
}

}  // namespace

Result<std::string> inspect_native_ini(const PhpWorkerSettings& settings, const std::string& executable,
                                       const std::vector<std::string>& args, std::optional<std::string_view> input,
                                       bool suppress_scan, const platform::CancelSignal* cancel) {
  // No expected digest is given, so whatever file is at the path when the run starts is accepted,
  // provided it stays the same until the end.
  return run_native_php(settings, executable, args, input, suppress_scan, std::nullopt, cancel);
}

// Handles both shapes of phpinfo output, the HTML table and the plain "key => value" lines. A
// report without the key gives an empty list.
std::vector<std::string> parse_scanned_ini_files(std::string_view report) {
  constexpr std::string_view key = "Additional .ini files parsed";
  std::string value;
  if (report.find("<td") != std::string_view::npos) {
    value = platform::phpinfo_value(report, key).value_or(std::string());
  } else {
    bool collecting = false;
    while (!report.empty()) {
      const size_t end = report.find('\n');
      std::string_view line = report.substr(0, end);
      report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // In plain output the list may run over several lines. "Additional .ini files parsed =>
      // /etc/a.ini," followed by "/etc/b.ini" is collected until a blank line or the next line
      // with an arrow, and gives two files.
      const size_t arrow = line.find(" => ");
      if (arrow != std::string_view::npos) {
        if (collecting) break;
        if (trim(line.substr(0, arrow)) == key) {
          // Four is the length of " => ".
          value.append(line.substr(arrow + 4));
          collecting = true;
        }
      } else if (collecting) {
        if (trim(line).empty()) break;
        // Lines are joined without a separator, because the comma that divides the entries is
        // already part of the text.
        value.append(line);
      }
    }
  }
  std::vector<std::string> out;
  std::string_view rest = value;
  for (;;) {
    const size_t comma = rest.find(',');
    // Without a comma left, substr takes the whole remainder, so the last entry is handled before
    // the loop ends. Empty entries, as after a trailing comma, and the "(none)" placeholder are
    // dropped.
    std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty() && entry != "(none)") out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

Result<OperatorIniFile> read_operator_ini(const std::string& path, const std::string& public_root) {
  // Opened once; the checks and the read all use this descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  FileHandle file(fd);
  // Asks for the path of the open descriptor, so the comparison with the public root concerns the
  // file actually opened and not a link that led to it.
  const std::string canonical = KESTRO_TRY(final_path(file));
  const std::string root = KESTRO_TRY(canonical_path(public_root));
  if (path_within(canonical, root))
    return Error("operator PHP INI may not be discovered from the public document root");

  const FileFacts before = KESTRO_TRY(file_facts(file));
  // The file was opened with O_NONBLOCK, so a FIFO without a writer does not hang the open and
  // gets refused here by its kind.
  if (before.kind != FileKind::regular || before.size > kMaxOperatorIniBytes)
    return Error("operator PHP INI must be an ordinary file of at most 1 MiB");
  // Reading one byte past the limit reveals a file that grew beyond it after the first size check.
  std::string text = KESTRO_TRY(read_up_to(file, kMaxOperatorIniBytes + 1));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  const FileFacts after = KESTRO_TRY(file_facts(file));
  // Size and modification time must be equal before and after the read, and the text must be as
  // long as the size says. A file rewritten while being read is rejected rather than used half old
  // and half new. NUL bytes are refused as well.
  if (text.size() > kMaxOperatorIniBytes || text.find('\0') != std::string::npos || after.size != before.size ||
      text.size() != before.size || after.modified_ns != before.modified_ns)
    return Error(std::string(kInvalidData), ErrorKind::invalid_data);
  return OperatorIniFile{canonical, std::move(text)};
}

// Reports whether any section is a PATH or HOST section, and fails on headers that this simple
// scan could read differently from PHP. Lines that do not start with a bracket are skipped.
Result<bool> scan_ini_sections(std::string_view path, std::string_view text) {
  bool scoped = false;
  size_t line_number = 0;
  auto section_error = [&](std::string_view what) {
    return Error("operator PHP INI " + std::string(path) + ":" + std::to_string(line_number) + " has " +
                 std::string(what));
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Counted before any line is skipped, so errors give the real line number, starting at 1.
    ++line_number;
    while (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = trim(line);
    if (line.empty() || line.front() != '[') continue;
    // The first closing bracket ends the name. In "[a[b]]" the name is therefore "a[b", which the
    // test below refuses because of its inner bracket.
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return section_error("an incomplete section");
    const std::string_view name = line.substr(1, close - 1);
    const std::string_view after = trim(line.substr(close + 1));
    // Only a comment may follow the bracket: "[PHP] ; note" passes and "[PHP] x" fails.
    // "[PATH=${ROOT}]" is refused because its real name is known only after PHP expands it.
    if (name.empty() || name.find_first_of("\"$'[]{}") != std::string_view::npos ||
        (!after.empty() && after.front() != '#' && after.front() != ';'))
      return section_error("an ambiguous/quoted/dynamic section; use literal sections");
    const std::string upper = ascii_upper(trim(name));
    // Matches by prefix and without regard to case, so "[path=/srv/www]" counts. A section such as
    // "[PATHS]" counts too, which merely makes the validator look at more directives.
    if (upper.size() >= 4 && (upper.starts_with("PATH") || upper.starts_with("HOST"))) scoped = true;
  }
  return scoped;
}

// Builds the PHP code run by validate_operator_ini. Each file must parse, but only files marked as
// scoped are searched for reserved directives. A directive outside any section is wrapped in an
// array so that one loop handles both forms. Bad syntax throws, which ends PHP with a nonzero exit
// code and so fails the run.
std::string validator_script(bool reserve_memory_limit) {
  std::string reserved;
  for (const char* name : kReservedDirectives) {
    if (!reserved.empty()) reserved += ",";
    // The names are pasted into single-quoted PHP strings, so they may not contain a quote. They
    // must also be lower case, because the script lowers each directive before comparing.
    reserved += "'" + std::string(name) + "'";
  }
  std::string script =
      "$files=json_decode(file_get_contents('php://stdin'),true,512,JSON_THROW_ON_ERROR);"
      "$reserved=[" +
      reserved + "];";
  if (reserve_memory_limit) script += "$reserved[]='memory_limit';";
  script +=
      "$bad=[];"
      "foreach($files as $file){"
      "$parsed=parse_ini_string($file['text'],true,INI_SCANNER_NORMAL);"
      "if($parsed===false){throw new RuntimeException('Invalid operator INI syntax');}"
      "if(!$file['scoped']){continue;}"
      "foreach($parsed as $section=>$entries){"
      "if(!is_array($entries)){$entries=[$section=>$entries];}"
      "foreach($entries as $directive=>$value){"
      "if(in_array(strtolower((string)$directive),$reserved,true)){"
      "$bad[]=['file'=>$file['name'],'section'=>(string)$section,'directive'=>(string)$directive];}}}}"
      "echo json_encode(['version'=>PHP_VERSION,'zts'=>(bool)PHP_ZTS,'sapi'=>PHP_SAPI,'violations'=>$bad],"
      "JSON_THROW_ON_ERROR);";
  return script;
}

// Checks first who answered and then what was found, so violations from an unexpected PHP build
// are never considered.
Status check_validator_report(std::string_view report, std::string_view expected_version) {
  nlohmann::json document = KESTRO_TRY(parse_report(report));
  // Yields null for a missing key and also when the report is not an object, so a bare list or
  // number fails the identity test below.
  auto field = [&](const char* key) -> const nlohmann::json* {
    if (!document.is_object()) return nullptr;
    auto it = document.find(key);
    return it == document.end() ? nullptr : &*it;
  };
  const nlohmann::json* version = field("version");
  const nlohmann::json* zts = field("zts");
  const nlohmann::json* sapi = field("sapi");
  // The validator must report the exact pinned version, a build without thread safety and the
  // "cli" SAPI. A field that is absent or has the wrong type counts as a mismatch.
  if (!version || !version->is_string() || version->get_ref<const std::string&>() != expected_version || !zts ||
      !zts->is_boolean() || zts->get<bool>() || !sapi || !sapi->is_string() ||
      sapi->get_ref<const std::string&>() != "cli")
    return Error(std::string(kIdentity));

  const nlohmann::json* violations = field("violations");
  // Only an empty array means success. A missing field or one of another type falls through to the
  // error.
  if (violations && violations->is_array() && violations->empty()) return ok();
  nlohmann::json shown = violations ? *violations : nlohmann::json();
  if (shown.is_array()) {
    for (nlohmann::json& v : shown) {
      if (!v.is_object()) continue;
      nlohmann::json row = nlohmann::json::object();
      // Each row is rebuilt with just these three keys, with null for a missing one, so the
      // message keeps a fixed form whatever else the report contains.
      for (const char* key : {"directive", "file", "section"}) row[key] = v.contains(key) ? v[key] : nlohmann::json();
      v = std::move(row);
    }
  }
  return Error("operator PATH/HOST INI sections may not override managed memory/time/error/log/user-INI policy: " +
               shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

Result<std::string> find_cli_companion(const PhpWorkerSettings& settings, const std::string& public_root) {
  // Performs the full validation of the companion but returns only its path. The digest is
  // dropped, so a caller that runs this path has no pin to compare against.
  return KESTRO_TRY(locate_cli_companion(settings, public_root)).path;
}

Status validate_operator_ini(const PhpWorkerSettings& settings, const std::string& public_root,
                             const std::vector<OperatorIniFile>& files, const platform::CancelSignal* cancel) {
  // Without operator files there is nothing to validate, and no CLI companion is needed either.
  if (files.empty()) return ok();
  nlohmann::json input = nlohmann::json::array();  // object keys in alphabetical order
  for (const OperatorIniFile& file : files) {
    // Every file is scanned before the companion is looked up, so an ambiguous section is reported
    // without starting a process.
    const bool scoped = KESTRO_TRY(scan_ini_sections(file.path, file.text));
    if (!is_valid_utf8(file.path)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_data);
    input.push_back(nlohmann::json{{"name", file.path}, {"scoped", scoped}, {"text", file.text}});
  }
  const Companion companion = KESTRO_TRY(locate_cli_companion(settings, public_root));
  // The trailing dot keeps the match to one series: "8.5.1" fits and "8.50.1" does not. Other
  // series also get memory_limit reserved, while for 8.5 the max_memory_limit entry of the common
  // list remains.
  const bool eight_five = settings.expected_version.size() >= 4 && settings.expected_version.starts_with("8.5.");
  const std::string script = validator_script(!eight_five);
  // The file texts travel through standard input and not as arguments, which keeps them clear of
  // argument length limits.
  const std::string json = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // With -n PHP loads no php.ini, so the files under test cannot influence the process that judges
  // them. The digest from locate_cli_companion makes the run fail if the CLI was replaced after
  // its validation.
  const std::string report =
      KESTRO_TRY(run_native_php(settings, companion.path, {"-n", "-d", "memory_limit=128M", "-r", script}, json,
                                /*suppress_scan=*/true, companion.digest, cancel));
  return check_validator_report(report, settings.expected_version);
}

}  // namespace kestro::php_worker
