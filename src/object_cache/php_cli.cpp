// Isolated runs of the operator's PHP CLI and its inspection into a Runtime record.
#include <fcntl.h>
#include <unistd.h>

#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "object_cache/object_cache.hpp"
#include "platform/phpinfo.hpp"
#include "platform/trust.hpp"

namespace kestro {

namespace {

// Used twice by resolve_php_binary, for the path as given and for the canonical path, so both
// refusals read alike.
constexpr std::string_view kBinaryPath = "PHP binary must be an explicit absolute trusted Unicode path";
// One text for three mismatches: build_runtime_record tests them in a single condition and does
// not tell which one failed.
constexpr std::string_view kRecordDisagrees = "PHP thread mode, debug flag or extension build ID disagree between -r and -i";

bool php_path_text_allowed(std::string_view path) {
  // The length 5 must be given: the set begins with a NUL, so a view made from the bare literal
  // would be empty and forbid nothing. A quote or semicolon is refused because the path later goes
  // into INI texts, where both have a meaning of their own.
  return path.starts_with('/') && is_valid_utf8(path) &&
         path.find_first_of(std::string_view("\0\n\r\";", 5)) == std::string_view::npos;
}

// Both bounds are inclusive, so a minimum of 1 refuses the empty text. The length is tested first,
// which lets check_exact_php85_patch convert the digits without an overflow check.
bool ascii_digits(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Printable ASCII without the space, cut to `limit` characters.
std::string printable_ascii(std::string_view text, std::size_t limit) {
  std::string out;
  for (char c : text) {
    // The limit counts characters kept, not characters read: with a limit of 2, "a b c" gives
    // "ab".
    if (out.size() == limit) break;
    // Bytes of multi-byte UTF-8 characters fail this test whether char is signed (they are
    // negative) or unsigned (they are above 126), so the result is plain ASCII.
    if (c >= 33 && c <= 126) out += c;
  }
  return out;
}

// What the inventory script prints, eight keys.
struct Inventory {
  std::string version;
  std::string sapi;
  bool zts = false;
  // PHP's own spelling, such as "Darwin"; build_runtime_record maps it to the name used in
  // PhpBinaryFacts.
  std::string os_family;
  // In bytes; build_runtime_record accepts 8 and nothing else.
  std::uint64_t int_size = 0;
  bool debug = false;
  std::string machine;
  // True makes build_runtime_record refuse the binary.
  bool kestrocache = false;
};

// The field table writes straight into the local record, so after a failed read the half-filled
// values are dropped with it. Whitespace around the output is trimmed first, so a trailing newline
// does no harm. The values themselves are judged later, in build_runtime_record.
Result<Inventory> parse_inventory(std::string_view text) {
  Inventory inventory;
  const json_record::Field fields[] = {
      json_record::field("version", inventory.version),   json_record::field("sapi", inventory.sapi),
      json_record::field("zts", inventory.zts),           json_record::field("os_family", inventory.os_family),
      json_record::field("int_size", inventory.int_size), json_record::field("debug", inventory.debug),
      json_record::field("machine", inventory.machine),   json_record::field("kestrocache", inventory.kestrocache),
  };
  auto read = json_record::read_document(trim_unicode_whitespace(text), [&](json_record::ValueReader& in) {
    return in.record("Inventory", fields);
  });
  if (!read) return std::move(read).error().context("PHP CLI inventory is not the expected JSON");
  return inventory;
}

// A phpinfo row that must be there with 1 to 64 bytes.
Result<std::string> phpinfo_field(std::string_view phpinfo, std::string_view key) {
  std::optional<std::string> value = platform::phpinfo_value(phpinfo, key);
  // A missing row, an empty one and an overlong one give the same error. Callers then apply their
  // own, narrower test to the value.
  if (!value || value->empty() || value->size() > 64)
    return Error("PHP -i field " + std::string(key) + " is unavailable", ErrorKind::invalid_data);
  return std::move(*value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Isolated runs

Result<std::string> run_php_cli_isolated(const PinnedProgram& php, const std::vector<std::string>& args,
                                         const std::string& home) {
  // The child's search path is the trusted system directory's: no run without it.
  KESTRO_TRY(platform::trusted_system_directory());
  // These texts only set the wording of failures; the run and its limit are the business of
  // run_pinned_php_within.
  PinnedRunTexts texts;
  texts.cannot_execute = "cannot execute the selected PHP CLI";
  texts.startup_diagnostic = "PHP diagnostic failed or emitted a startup/loader diagnostic";
  return run_pinned_php_within(php, args, home, std::nullopt, kPinnedRunLimit, texts);
}

// ---------------------------------------------------------------------------------------------
// Inspection

Result<ResolvedPhpBinary> resolve_php_binary(const std::string& php) {
  // Tested before the open: c_str() ends at the first NUL, so a path holding one would otherwise
  // open a different file from the one named.
  if (!php_path_text_allowed(php)) return Error(std::string(kBinaryPath));
  // Never blocks: a FIFO is opened, then refused as no regular file.
  const int fd = ::open(php.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error().context("PHP binary is unavailable");
  ResolvedPhpBinary binary;
  binary.file = FileHandle(fd);
  // The path is asked of the open handle, not resolved again from the text, so path, file kind and
  // hash all describe one and the same file.
  auto canonical = final_path(binary.file);
  if (!canonical) return std::move(canonical).error().context("PHP binary is unavailable");
  binary.path = std::move(*canonical);
  // The canonical path is what the record, receipts and INI texts carry.
  if (!php_path_text_allowed(binary.path)) return Error(std::string(kBinaryPath));
  // Opening a directory read-only succeeds, so the kind has to be tested on the handle.
  if (KESTRO_TRY(file_facts(binary.file)).kind != FileKind::regular)
    return Error("PHP binary must resolve to a regular file");
  // inspect_php_cli keeps this hash and compares it with the file at the canonical path once the
  // runs are over.
  binary.sha256 = to_hex(KESTRO_TRY(sha256_file(binary.file.fd())));
  return binary;
}

// Tries both architectures and wants exactly one to be accepted. None means the file suits
// neither; two means it passes for both and so names no single architecture. A refusal of one
// candidate is the normal case, which is why the errors of the attestation are dropped.
Result<std::string> detect_php_binary_arch(const std::string& path, std::string_view os) {
  std::vector<std::string> found;
  for (std::string_view candidate : {"x86_64", "aarch64"})
    if (platform::attest_php_binary(path, os, candidate)) found.emplace_back(candidate);
  if (found.size() != 1) return Error("PHP binary is not one thin native x86_64/aarch64 executable for this OS");
  return found.front();
}

// Takes the output of -v and returns the full version, such as "8.5.3", but only for SAPI "cli".
// The version is checked inside that branch, so a LiteSpeed binary gets its own advice whatever
// its version is.
Result<std::string> parse_php_cli_identity(std::string_view text) {
  const std::optional<PhpBanner> banner = find_php_banner(text);
  if (!banner) return Error("PHP -v identity line missing", ErrorKind::invalid_data);
  if (banner->version.empty()) return Error("PHP version missing", ErrorKind::invalid_data);
  if (!banner->sapi) return Error("PHP SAPI missing", ErrorKind::invalid_data);
  if (*banner->sapi == "cli") {
    // Called for its refusal alone; the patch number it returns is not used.
    KESTRO_TRY(check_exact_php85_patch(banner->version));
    return std::string(banner->version);
  }
  if (*banner->sapi == "litespeed")
    return Error(
        "LSPHP does not implement ordinary CLI -r diagnostics; supply the matching ordinary PHP CLI (LSAPI serving "
        "validation is a separate qualified step)",
        ErrorKind::invalid_data);
  // The SAPI name is output of the program under inspection, so it is filtered and cut to 32
  // characters before it enters a message.
  return Error("selected PHP binary is SAPI " + printable_ascii(*banner->sapi, 32) +
                   "; installation diagnostics require the ordinary CLI",
               ErrorKind::invalid_data);
}

// Refuses what it can before PHP is started: path, file kind, header and architecture. Then come
// three isolated runs (-v, -r, -i), each with -n so that no php.ini takes part. Once the file is
// found unchanged, the three texts and the file facts go to build_runtime_record, which starts no
// process itself.
Result<Runtime> inspect_php_cli(const std::string& php, const std::string& home) {
  const ResolvedPhpBinary binary = KESTRO_TRY(resolve_php_binary(php));
  // The header read is that of the opened file, whatever the path names meanwhile.
  const std::string opened = "/proc/self/fd/" + std::to_string(binary.file.fd());
  PhpBinaryFacts facts;
  facts.path = binary.path;
  facts.sha256 = binary.sha256;
  facts.os = std::string(platform::host_os());
  facts.runtime_arch = KESTRO_TRY(detect_php_binary_arch(opened, facts.os));
  facts.hardware_arch = std::string(KESTRO_TRY(platform::native_host_arch()));
  // Stops a foreign binary before its first run. It also means that execution_mode_for can only
  // answer "native" for a record built through this function.
  if (facts.runtime_arch != facts.hardware_arch)
    return Error("PHP binary architecture differs from this host; implicit emulation is refused");

  const std::string version = KESTRO_TRY(run_php_cli_isolated(binary.program(), {"-n", "-v"}, home));
  // The returned version is dropped on purpose: the call ends the inspection before two more runs
  // if this is no CLI or the wrong version. build_runtime_record parses the same text again for
  // the value.
  KESTRO_TRY(parse_php_cli_identity(version));
  // With display_errors=stderr PHP messages stay out of standard output, where they would break
  // the JSON that parse_inventory reads.
  const std::string inventory = KESTRO_TRY(run_php_cli_isolated(
      binary.program(), {"-n", "-d", "display_errors=stderr", "-r", std::string(kInventoryScript)}, home));
  const std::string phpinfo = KESTRO_TRY(run_php_cli_isolated(binary.program(), {"-n", "-i"}, home));

  // By path: a file renamed over the canonical path during the runs is not the one that ran.
  if (to_hex(KESTRO_TRY(sha256_file(binary.path))) != binary.sha256)
    return Error("PHP binary changed during inspection", ErrorKind::invalid_data);
  return build_runtime_record(version, inventory, phpinfo, facts);
}

// Builds the record only if three outputs and the file facts tell one story: the version must
// match between -v and the inventory, thread mode and debug flag between the inventory and -i, and
// OS and architecture with the facts. Any contradiction ends in an error, never in a partly filled
// record.
Result<Runtime> build_runtime_record(std::string_view version_text, std::string_view inventory_text,
                                     std::string_view phpinfo_text, const PhpBinaryFacts& facts) {
  Runtime runtime;
  runtime.php_version = KESTRO_TRY(parse_php_cli_identity(version_text));
  const Inventory inventory = KESTRO_TRY(parse_inventory(inventory_text));
  std::string family;
  // PHP's family names are brought to the spelling of facts.os for the comparison below; for
  // example "Darwin" becomes "macos". Another family is refused here.
  if (inventory.os_family == "Windows") family = "windows";
  else if (inventory.os_family == "Linux") family = "linux";
  else if (inventory.os_family == "Darwin") family = "macos";
  else return Error("unsupported PHP_OS_FAMILY", ErrorKind::invalid_data);
  // The versions are compared as whole strings: "8.5.3" from -v against "8.5.4" in the inventory
  // is refused.
  if (inventory.version != runtime.php_version || inventory.sapi != "cli" || family != facts.os ||
      inventory.int_size != 8)
    return Error("PHP CLI inventory differs from its -v identity, this host OS or a 64-bit runtime",
                 ErrorKind::invalid_data);
  // The inventory ran with -n, so a module reported here did not come from a php.ini line.
  if (inventory.kestrocache)
    return Error("PHP already provides kestrocache without any ini file; a second copy is refused",
                 ErrorKind::invalid_data);

  runtime.php_api = KESTRO_TRY(phpinfo_field(phpinfo_text, "PHP API"));
  runtime.zend_module_api = KESTRO_TRY(phpinfo_field(phpinfo_text, "PHP Extension"));
  runtime.zend_extension_api = KESTRO_TRY(phpinfo_field(phpinfo_text, "Zend Extension"));
  // These three rows must be pure digits of at most 12 characters, tighter than the 64 bytes
  // phpinfo_field allows. The extension build row is not a number and is tested by
  // extension_build_matches.
  for (const std::string* api : {&runtime.php_api, &runtime.zend_module_api, &runtime.zend_extension_api})
    if (!ascii_digits(*api, 1, 12)) return Error("PHP -i API metadata is malformed", ErrorKind::invalid_data);
  const std::string thread_safety = KESTRO_TRY(phpinfo_field(phpinfo_text, "Thread Safety"));
  // Both words are spelled out because the comparison with "enabled" below would otherwise turn an
  // unknown word into a non-thread-safe build. The debug row is handled in the same way.
  if (thread_safety != "enabled" && thread_safety != "disabled")
    return Error("PHP -i thread safety is malformed", ErrorKind::invalid_data);
  const std::string debug = KESTRO_TRY(phpinfo_field(phpinfo_text, "Debug Build"));
  if (debug != "yes" && debug != "no") return Error("PHP -i debug build flag is malformed", ErrorKind::invalid_data);
  runtime.php_extension_build = KESTRO_TRY(phpinfo_field(phpinfo_text, "PHP Extension Build"));

  const bool zts = thread_safety == "enabled";
  runtime.debug = debug == "yes";
  if (zts != inventory.zts || runtime.debug != inventory.debug ||
      !extension_build_matches(runtime.php_extension_build, runtime.zend_module_api, zts))
    return Error(std::string(kRecordDisagrees), ErrorKind::invalid_data);
  // Unlike the rows above, this one may be absent, and the check is then skipped. If it is present
  // with an unknown spelling, normalize_php_arch returns nullopt, which equals no architecture, so
  // the record is refused.
  if (const auto arch = platform::phpinfo_value(phpinfo_text, "Architecture")) {
    if (normalize_php_arch(*arch) != facts.runtime_arch)
      return Error("PHP -i architecture differs from the binary header", ErrorKind::invalid_data);
  }
  runtime.execution_mode = KESTRO_TRY(execution_mode_for(facts.os, facts.hardware_arch, facts.runtime_arch));

  runtime.php_binary = facts.path;
  runtime.php_binary_sha256 = facts.sha256;
  // A literal is enough here, as for int_size below: both values were required of the inventory
  // above.
  runtime.sapi = "cli";
  runtime.thread_safety = zts ? "ZTS" : "NTS";
  runtime.os = facts.os;
  runtime.runtime_arch = facts.runtime_arch;
  runtime.hardware_arch = facts.hardware_arch;
  // This value comes from platform::build_arch(), not from PHP or the facts, and is not compared
  // with runtime_arch here.
  runtime.engine_arch = std::string(platform::build_arch());
  runtime.int_size = 8;
  // The one inventory string copied without being matched against an expected value, hence the
  // filter and the cut.
  runtime.machine = printable_ascii(inventory.machine, 32);
  return runtime;
}

// Equal architectures are native on any OS. The one mixed pair accepted is an x86_64 PHP on
// Windows with aarch64 hardware; the reverse pair, or the same pair on another OS, is an error.
Result<std::string> execution_mode_for(std::string_view os, std::string_view hardware_arch,
                                       std::string_view runtime_arch) {
  if (hardware_arch == runtime_arch) return std::string("native");
  if (os == "windows" && hardware_arch == "aarch64" && runtime_arch == "x86_64")
    return std::string("windows-arm64-x64-emulation");
  return Error("PHP binary architecture differs from this host; implicit emulation is refused");
}

// Folds ASCII capitals by hand, so the locale has no say: "AMD64" becomes "amd64" and yields
// "x86_64". Unknown names give nullopt, not the input text.
std::optional<std::string> normalize_php_arch(std::string_view text) {
  std::string lower;
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "x64" || lower == "amd64" || lower == "x86_64") return "x86_64";
  if (lower == "arm64" || lower == "aarch64") return "aarch64";
  return std::nullopt;
}

// Returns the patch number: "8.5.12" leaves "12", which becomes 1 * 10 + 2 = 12. "8.5.0" is
// accepted as 0.
Result<std::uint32_t> check_exact_php85_patch(std::string_view text) {
  const Error refused("KestroCache artifacts require an exact stable PHP 8.5 patch version", ErrorKind::invalid_data);
  if (!text.starts_with("8.5.")) return refused;
  const std::string_view patch = text.substr(4);
  // Suffixes such as "0RC1" or "1-dev" fail the digit test, and "03" fails the leading-zero test,
  // so each patch has one spelling. Four digits give at most 9999, far inside 32 bits.
  if (!ascii_digits(patch, 1, 4) || (patch.size() > 1 && patch.front() == '0')) return refused;
  std::uint32_t number = 0;
  for (char c : patch) number = number * 10 + static_cast<std::uint32_t>(c - '0');
  return number;
}

// With module API "123" and no thread safety the build must start with "API123,NTS". That text
// alone passes, and so does "API123,NTS,VS17" with a suffix after a comma.
bool extension_build_matches(std::string_view build, std::string_view module_api, bool zts) {
  const std::string expected = "API" + std::string(module_api) + (zts ? ",TS" : ",NTS");
  if (build.size() > 64 || !build.starts_with(expected)) return false;
  const std::string_view rest = build.substr(expected.size());
  if (rest.empty()) return true;
  // Refuses "API123,NTSX", where no comma separates the suffix, and "API123,NTS,", where nothing
  // follows the comma.
  if (rest.size() < 2 || rest.front() != ',') return false;
  for (char c : rest.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ','))
      return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The Runtime record in JSON

Json write_runtime_json(const Runtime& r) {
  // The keys are the ones read_runtime reads back, so a field added here has to be added there
  // too.
  Json out = Json::object();
  out["php_binary"] = r.php_binary;
  out["php_binary_sha256"] = r.php_binary_sha256;
  out["php_version"] = r.php_version;
  out["sapi"] = r.sapi;
  out["thread_safety"] = r.thread_safety;
  out["php_api"] = r.php_api;
  out["zend_module_api"] = r.zend_module_api;
  out["zend_extension_api"] = r.zend_extension_api;
  out["php_extension_build"] = r.php_extension_build;
  out["debug"] = r.debug;
  out["os"] = r.os;
  out["runtime_arch"] = r.runtime_arch;
  out["hardware_arch"] = r.hardware_arch;
  out["engine_arch"] = r.engine_arch;
  out["execution_mode"] = r.execution_mode;
  out["int_size"] = r.int_size;
  out["machine"] = r.machine;
  return out;
}

// The sorted form, used in the status report; the receipt stores the order of write_runtime_json.
Json runtime_to_json_value(const Runtime& runtime) { return sorted_json(write_runtime_json(runtime)); }

// Fills r in place, so a failed read can leave it partly written and callers must drop it. The
// cross-checks of build_runtime_record are not repeated: a record read back has the right shape,
// no more.
Status read_runtime(json_record::ValueReader& in, Runtime& r) {
  const json_record::Field fields[] = {
      json_record::field("php_binary", r.php_binary),
      json_record::field("php_binary_sha256", r.php_binary_sha256),
      json_record::field("php_version", r.php_version),
      json_record::field("sapi", r.sapi),
      json_record::field("thread_safety", r.thread_safety),
      json_record::field("php_api", r.php_api),
      json_record::field("zend_module_api", r.zend_module_api),
      json_record::field("zend_extension_api", r.zend_extension_api),
      json_record::field("php_extension_build", r.php_extension_build),
      json_record::field("debug", r.debug),
      json_record::field("os", r.os),
      json_record::field("runtime_arch", r.runtime_arch),
      json_record::field("hardware_arch", r.hardware_arch),
      json_record::field("engine_arch", r.engine_arch),
      json_record::field("execution_mode", r.execution_mode),
      json_record::field("int_size", r.int_size),
      json_record::field("machine", r.machine),
  };
  return in.record("Runtime", fields);
}

// For a document that is nothing but a runtime record; parse_receipt_json calls read_runtime
// directly for the nested one.
Result<Runtime> parse_runtime(std::string_view document) {
  Runtime runtime;
  KESTRO_TRY(json_record::read_document(document, [&](json_record::ValueReader& in) { return read_runtime(in, runtime); }));
  return runtime;
}

}  // namespace kestro
