// The serving INI set: the private php.ini, the private scan directory's fragments, the
// provenance document and the probe script that a worker is started with.
#include "common/utf8.hpp"
#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

using detail::join_path;

namespace {

// Builds the INI files a PHP worker starts from. build_serving_ini_set collects the operator's
// main and scanned files in an OperatorIniSet, has them validated, adds the optional local profile
// and composes the policy text, and then writes the results under the runtime directory.
// Precedence lies in the file names: PHP reads php.ini first and then the scan directory in name
// order, so for one directive a 10-operator file yields to 80-local.ini, and both yield to
// 99-policy.ini.
constexpr std::size_t kMaxOperatorFiles = 128;
constexpr std::uint64_t kMaxOperatorBytes = 8388608;

// A null kestrocache means the extension is not loaded, while an object whose stats are null means
// it is loaded but its statistics were absent or did not decode. The catch keeps a statistics
// failure from failing the whole probe. memory_limit_bytes is null on a PHP without
// ini_parse_quantity, so a reader must accept that.
constexpr std::string_view kProbeScript = R"php(<?php
header('Content-Type: application/json');
$kestrocache = null;
if (extension_loaded('kestrocache')) {
    $stats = null;
    if (function_exists('kestrocache_stats')) {
        try {
            $stats = json_decode((string) kestrocache_stats(), true, 32, JSON_THROW_ON_ERROR);
        } catch (Throwable $e) {
            $stats = null;
        }
    }
    $kestrocache = [
        'version' => (string) (phpversion('kestrocache') ?: ''),
        'functions' => get_extension_funcs('kestrocache') ?: [],
        'stats' => $stats,
    ];
}
$memory = (string) ini_get('memory_limit');
echo json_encode([
    'version' => PHP_VERSION,
    'sapi' => PHP_SAPI,
    'modules' => get_loaded_extensions(),
    'kestrocache' => $kestrocache,
    'loaded_ini' => php_ini_loaded_file() ?: null,
    'scanned_ini_files' => php_ini_scanned_files() ?: null,
    'memory_limit' => $memory,
    'memory_limit_bytes' => function_exists('ini_parse_quantity') ? ini_parse_quantity($memory) : null,
    'max_memory_limit' => (string) ini_get('max_memory_limit'),
]);
)php";

// The trailing dot makes this a match on the whole minor number: 8.5.1 matches, 8.50.1 and a bare
// 8.5 do not. worker_command makes the same test to decide on its -d option, so the two must
// change together.
bool is_eight_five(const PhpWorkerSettings& settings) {
  return settings.expected_version.starts_with("8.5.");
}

std::string memory_text(const PhpWorkerSettings& settings) {
  return std::to_string(settings.memory_limit_mib) + "M";
}

// The operator files gathered for a worker, the main file first.
struct OperatorIniSet {
  std::vector<OperatorIniFile> files;
  // Stays empty when there is no main file; the private php.ini then holds just the memory_limit
  // line.
  std::string main_text;
  std::size_t scan_start = 0;  // files[scan_start...] are the scanned files
};

// Must run before any scanned file is appended, because it sets scan_start to 1 on the assumption
// that the main file sits at index 0.
Status take_main_file(OperatorIniSet& set, const std::string& path, const std::string& document_root) {
  OperatorIniFile main = KESTRO_TRY(read_operator_ini(path, document_root));
  set.main_text = main.text;
  set.files.push_back(std::move(main));
  set.scan_start = 1;
  return ok();
}

Result<OperatorIniSet> gather_operator_ini(const PhpWorkerSettings& settings, const std::string& document_root,
                                           const platform::CancelSignal* cancel) {
  OperatorIniSet set;
  if (settings.ini) KESTRO_TRY(take_main_file(set, *settings.ini, document_root));
  // With scanning disabled no PHP process is run, and the set holds the configured main file or
  // nothing at all.
  if (!settings.disable_ini_scan) {
    std::vector<std::string> args;
    // The report run gets the same main file through -c, so the scan list it prints belongs to
    // that configuration.
    if (settings.ini) {
      args.push_back("-c");
      args.push_back(KESTRO_TRY(php_path_to_utf8(*settings.ini)));
    }
    args.push_back("-i");
    const std::string report =
        KESTRO_TRY(inspect_native_ini(settings, settings.binary, args, std::nullopt, /*suppress_scan=*/false, cancel));
    // Without a configured file, the one PHP reports as loaded becomes the main file; "(none)" or
    // an empty value leaves scan_start at 0.
    if (!settings.ini) {
      const auto loaded = platform::phpinfo_value(report, "Loaded Configuration File");
      if (loaded && !loaded->empty() && *loaded != "(none)") KESTRO_TRY(take_main_file(set, *loaded, document_root));
    }
    const std::vector<std::string> names = parse_scanned_ini_files(report);
    // Checked before the loop so that an overlong list is refused without opening its files.
    if (names.size() > kMaxOperatorFiles) return Error("operator PHP scan list exceeds 128 files");
    for (const std::string& name : names) set.files.push_back(KESTRO_TRY(read_operator_ini(name, document_root)));
  }
  std::uint64_t total = 0;
  // The main file counts here too: 128 scanned files pass the earlier check, but with a main file
  // they make 129 and are refused. Exactly 8388608 bytes still pass.
  for (const OperatorIniFile& file : set.files) total += file.text.size();
  if (set.files.size() > kMaxOperatorFiles || total > kMaxOperatorBytes)
    return Error("operator PHP INI aggregate exceeds 128 files or 8 MiB");
  return set;
}

// The local profile: the settings' text when given (empty included), else the php.ini directly in
// the document root, else none.
Result<std::optional<std::string>> local_profile_text(const PhpWorkerSettings& settings,
                                                      const std::string& document_root) {
  // Whether the optional is set matters, not whether its text is empty: an empty profile in the
  // settings keeps the document root's php.ini from being looked up.
  std::optional<std::string> profile = settings.local_ini_profile;
  if (!profile) {
    DirectoryHandle root = KESTRO_TRY(open_directory(KESTRO_TRY(canonical_path(document_root))));
    auto file = KESTRO_TRY(read_root_php_ini(root));
    if (file) profile = (*file)->text;
  }
  if (profile && (profile->size() > kMaxLocalIniBytes || profile->find('\0') != std::string::npos))
    return Error("local PHP INI profile exceeds 64 KiB or contains NUL");
  return profile;
}

// 10-operator-000.ini for the first scanned file; there are at most 128.
std::string operator_scan_name(std::size_t index) {
  // Zero padding makes name order equal numeric order: 7 gives 10-operator-007.ini and 42 gives
  // 10-operator-042.ini, while unpadded 10 would sort before 7. The size test keeps the unsigned
  // subtraction from wrapping.
  std::string number = std::to_string(index);
  return "10-operator-" + std::string(number.size() < 3 ? 3 - number.size() : 0, '0') + number + ".ini";
}

}  // namespace

std::string_view probe_script() {
  return kProbeScript;
}

Result<std::string> format_provenance_json(const std::vector<Json>& entries) {
  Json array = Json::array();
  for (const Json& entry : entries) array.push_back(entry);
  // The replace handler substitutes invalid UTF-8, where the default handler would throw, so an
  // odd byte in an entry does not break the document.
  return array.dump(2, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> policy_ini_text(const PhpWorkerSettings& settings, const std::string& document_root) {
  const std::string runtime = KESTRO_TRY(php_path_to_utf8(settings.runtime_dir));
  const std::string mib = memory_text(settings);
  std::string out = "; Private final parser file: scope resets at file boundary, not [PHP].\n";
  out += detail::managed_policy_lines(settings, runtime);
  out += "user_ini.filename=.user.ini\n";
  out += "user_ini.cache_ttl=0\n";
  out += "register_argc_argv=0\n";
  // For a limit of 256, version 8.5.1 gets max_memory_limit=256M, a ceiling under which other INI
  // files may still choose memory_limit; an 8.4 worker gets memory_limit=256M itself.
  out += (is_eight_five(settings) ? "max_memory_limit=" : "memory_limit=") + mib + "\n";
  // Order matters from here on: an INI section header governs the lines after it, so moving a
  // directive across these calls may change its scope.
  out += KESTRO_TRY(root_path_policy_section(settings, document_root));
  out += KESTRO_TRY(root_path_policy_section(settings, settings.runtime_dir));
  out += "open_basedir=\"" + runtime + "\"\n";
  out += "auto_prepend_file=\"\"\n";
  out += "auto_append_file=\"\"\n";
  return out;
}

Status build_serving_ini_set(const PhpWorkerSettings& settings, const std::string& document_root,
                             const platform::CancelSignal* cancel) {
  // Everything is gathered and checked before the first write.
  OperatorIniSet set = KESTRO_TRY(gather_operator_ini(settings, document_root, cancel));
  KESTRO_TRY(validate_operator_ini(settings, document_root, set.files, cancel));
  const std::optional<std::string> profile = KESTRO_TRY(local_profile_text(settings, document_root));
  if (profile) {
    constexpr std::string_view name = "localized PHP INI profile";
    KESTRO_TRY(check_no_extension_directives(name, *profile));
    // A profile of whitespace alone skips the validation run but is still written as 80-local.ini.
    if (!trim_unicode_whitespace(*profile).empty())
      KESTRO_TRY(
          validate_operator_ini(settings, document_root, {OperatorIniFile{std::string(name), *profile}}, cancel));
  }
  // Composed ahead of the writes because path conversion can fail.
  const std::string policy = KESTRO_TRY(policy_ini_text(settings, document_root));
  std::vector<std::pair<std::string, std::string>> sources;
  for (const OperatorIniFile& file : set.files) sources.emplace_back(file.path, file.text);
  const std::string provenance =
      KESTRO_TRY(format_provenance_json(KESTRO_TRY(operator_ini_provenance_entries(sources))));

  const std::string scan_dir = KESTRO_TRY(prepare_private_scan_dir(settings));
  // A byte order mark is stripped because a line is put before this text, which would leave the
  // mark in the middle of the file. The default memory_limit goes first so that a value in the
  // operator's text replaces it.
  std::string_view main = set.main_text;
  while (main.starts_with("\xEF\xBB\xBF")) main.remove_prefix(3);
  KESTRO_TRY(write_managed_runtime_file(join_path(settings.runtime_dir, detail::kPhpIniName),
                                        "memory_limit=" + memory_text(settings) + "\n" + std::string(main)));
  // The main file is skipped, as it already became php.ini. With a main file and two scanned ones,
  // scan_start is 1 and indexes 1 and 2 become names 000 and 001, keeping PHP's reported order.
  for (std::size_t i = set.scan_start; i < set.files.size(); ++i)
    KESTRO_TRY(
        write_managed_runtime_file(join_path(scan_dir, operator_scan_name(i - set.scan_start)), set.files[i].text));
  if (profile) KESTRO_TRY(write_managed_runtime_file(join_path(scan_dir, "80-local.ini"), *profile));
  // The 99 prefix has to sort after the other names in this directory, or an operator or local
  // value could override the policy.
  KESTRO_TRY(write_managed_runtime_file(join_path(scan_dir, "99-policy.ini"), policy));
  KESTRO_TRY(write_managed_runtime_file(join_path(settings.runtime_dir, "operator-ini-provenance.json"), provenance));
  KESTRO_TRY(write_managed_runtime_file(join_path(settings.runtime_dir, detail::kProbeName), kProbeScript));
  return ok();
}

}  // namespace kestro::php_worker
