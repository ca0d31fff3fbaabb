// The readiness probe's reply: the request it answers, how the reply is read, every check on it
// and the attestation of the object-cache extension.
#include <algorithm>
#include <set>

#include "common/utf8.hpp"
#include "php_workers/php_worker.hpp"
#include "php_workers/worker_files.hpp"

namespace kestro::php_worker {

using detail::join_path;

namespace {

// The parser reports the outermost container at depth 0, so 128 nested levels pass and the 129th
// is refused.
constexpr int kMaxReplyDepth = 128;
constexpr std::size_t kMaxModules = 256;
constexpr std::size_t kMaxModuleName = 80;
// A directory with more entries than this can't be compared in full, so check_scanned_ini_files
// refuses it.
constexpr std::size_t kMaxScanListing = 256;
// Compared for exact equality in proves_extension, so moving to another extension version means
// changing this constant, and the function list below if that differs too.
constexpr std::string_view kAttestedVersion = "0.3.4-dev";
constexpr std::string_view kProcessLocal = "process_local";
// proves_extension wants exactly these 14 names, in any order; one extra or missing name withholds
// the capabilities.
constexpr std::string_view kKestroCacheFunctions[] = {
    "kestrocache_set",      "kestrocache_add",          "kestrocache_get",
    "kestrocache_get_many", "kestrocache_exists",       "kestrocache_exists_many",
    "kestrocache_delete",   "kestrocache_purge_tag",    "kestrocache_clear_namespace",
    "kestrocache_ticket",   "kestrocache_fill",         "kestrocache_stats",
    "kestrocache_remember", "kestrocache_context_pack",
};

using nlohmann::json;

// Folds only A-Z, independent of locale. Sizes are compared first because std::equal takes no end
// for `b` and would otherwise read past it.
bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Parses JSON refusing objects that repeat a key and values nested deeper than kMaxReplyDepth.
Result<json> parse_strict(std::string_view text) {
  // One set of seen keys per open object, innermost last. Arrays add none, so the same key in two
  // sibling objects is not a duplicate.
  std::vector<std::set<std::string>> keys;
  std::string problem;
  // The callback notes only the first problem and returns true throughout, since returning false
  // would make the parser drop values instead of failing.
  json::parser_callback_t check = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (depth >= kMaxReplyDepth && problem.empty()) problem = "nested too deeply";
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys.empty() && parsed.is_string() && !keys.back().insert(parsed.get<std::string>()).second &&
            problem.empty())
          problem = "duplicate field `" + parsed.get<std::string>() + "`";
        break;
      default:
        break;
    }
    return true;
  };
  try {
    // Syntax errors throw and are turned into an Error below, so they win over a problem noted
    // earlier in the same text.
    json document = json::parse(text, check);
    if (!problem.empty()) return Error(problem, ErrorKind::invalid_data);
    return document;
  } catch (const json::exception& e) {
    return Error(e.what(), ErrorKind::invalid_data);
  }
}

Error shape_error(std::string what) {
  return Error(std::move(what), ErrorKind::invalid_data);
}

// Reads the members of `object` named in `allowed`; any other member is an error.
Status only_fields(const json& object, std::initializer_list<std::string_view> allowed) {
  // Callers must have checked that `object` is an object, as items() would walk an array too. A
  // missing name is not noticed here; the field readers report that.
  for (const auto& [key, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return shape_error("unknown field `" + key + "`");
  }
  return ok();
}

// A null counts as a wrong type here, unlike in optional_string_field.
Result<std::string> string_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return shape_error(std::string("missing field `") + key + "`");
  if (!it->is_string()) return shape_error(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

// Absent or null gives nothing.
Result<std::optional<std::string>> optional_string_field(const json& object, const char* key) {
  // An empty string is kept as a value and is not the same as nothing.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return shape_error(std::string("invalid type for `") + key + "`, expected a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

// One item that is not a string fails the whole list. Order and repeats are kept, which the
// exact-once count in proves_extension depends on; an empty array is valid.
Result<std::vector<std::string>> string_list_field(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return shape_error(std::string("missing field `") + key + "`");
  if (!it->is_array()) return shape_error(std::string("invalid type for `") + key + "`, expected an array");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const json& item : *it) {
    if (!item.is_string()) return shape_error(std::string("invalid type in `") + key + "`, expected strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Checks shape only and stops at the first error. Because unknown fields are refused, a field
// added to the probe's reply must be added to the list here as well.
Result<Facts> read_facts(std::string_view body) {
  const json document = KESTRO_TRY(parse_strict(body));
  if (!document.is_object()) return shape_error("expected a JSON object");
  KESTRO_TRY(only_fields(document, {"version", "sapi", "modules", "kestrocache", "loaded_ini", "scanned_ini_files",
                                    "memory_limit", "memory_limit_bytes", "max_memory_limit"}));
  Facts facts;
  facts.version = KESTRO_TRY(string_field(document, "version"));
  facts.sapi = KESTRO_TRY(string_field(document, "sapi"));
  facts.modules = KESTRO_TRY(string_list_field(document, "modules"));
  // Absent or null leaves facts.kestrocache empty. That is no error:
  // attest_kestrocache_capabilities then just yields nothing.
  if (auto it = document.find("kestrocache"); it != document.end() && !it->is_null()) {
    if (!it->is_object()) return shape_error("invalid type for `kestrocache`, expected an object or null");
    KESTRO_TRY(only_fields(*it, {"version", "functions", "stats"}));
    KestroCacheProbe probe;
    probe.version = KESTRO_TRY(string_field(*it, "version"));
    probe.functions = KESTRO_TRY(string_list_field(*it, "functions"));
    // The field has to be present, but its type is left open; a null or a number is accepted here
    // and fails later in proves_extension.
    auto stats = it->find("stats");
    if (stats == it->end()) return shape_error("missing field `stats`");
    probe.stats = *stats;
    facts.kestrocache = std::move(probe);
  }
  facts.loaded_ini = KESTRO_TRY(optional_string_field(document, "loaded_ini"));
  facts.scanned_ini_files = KESTRO_TRY(optional_string_field(document, "scanned_ini_files"));
  facts.memory_limit = KESTRO_TRY(string_field(document, "memory_limit"));
  if (auto it = document.find("memory_limit_bytes"); it != document.end() && !it->is_null()) {
    // Non-negative integers are stored as unsigned, so 9223372036854775808 would turn negative in
    // the conversion and is refused first. Larger numbers that fit no 64-bit type are parsed as
    // floating point and fail is_number_integer. A value of -1 passes here.
    if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
      facts.memory_limit_bytes = it->get<std::int64_t>();
    } else {
      return shape_error("invalid type for `memory_limit_bytes`, expected a 64-bit integer or null");
    }
  }
  // Absent and null both become an empty string, which can't equal a limit such as "256M", so the
  // 8.5 branch of check_serving_facts rejects it.
  facts.max_memory_limit = KESTRO_TRY(optional_string_field(document, "max_memory_limit")).value_or(std::string());
  return facts;
}

// Unsigned values are read as unsigned so that very large ones don't look negative. A
// floating-point 5.0 is not accepted.
bool positive_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
  return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

// Takes a null pointer as "not equal", so the result of member() can be passed straight in.
bool is_string_equal(const json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Gives null for a value that isn't an object as well as for a missing key, which lets lookups be
// chained on unchecked JSON. The pointer refers into `object` and must not outlive it.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The extension has to agree with itself: its reported version, its function list and its own
// stats must all match the constants above. Any mismatch gives false, with no reason reported.
bool proves_extension(const KestroCacheProbe& probe) {
  if (probe.version != kAttestedVersion) return false;
  // Equal sizes plus each expected name found exactly once leave no room for an unknown or
  // repeated name.
  if (probe.functions.size() != std::size(kKestroCacheFunctions)) return false;
  for (std::string_view name : kKestroCacheFunctions)
    if (std::count(probe.functions.begin(), probe.functions.end(), name) != 1) return false;
  const json& stats = probe.stats;
  if (!is_string_equal(member(stats, "version"), probe.version)) return false;
  if (!is_string_equal(member(stats, "scope"), kProcessLocal)) return false;
  const json* configuration = member(stats, "configuration");
  if (!configuration || !is_string_equal(member(*configuration, "backend"), kProcessLocal)) return false;
  // The pid only has to be a positive integer; it is not compared with a known process.
  const json* pid = member(stats, "pid");
  return pid && positive_integer(*pid);
}

}  // namespace

// Only the version comes from the argument; the other values are fixed, and the scope and backend
// match what proves_extension demanded of the stats.
Json kestrocache_capabilities_json(const KestroCacheCapabilities& capabilities) {
  Json out = Json::object();
  out["adaptive_delivery"] = true;
  out["backend"] = kProcessLocal;
  out["full_page_bypass"] = false;
  out["persistent_worker"] = true;
  out["schema"] = "kestrohttp-kestrocache-capabilities/1";
  out["scope"] = kProcessLocal;
  out["shared_worker_cache"] = false;
  out["version"] = capabilities.version;
  return out;
}

// Only the two paths vary. SCRIPT_FILENAME carries the real file, while SCRIPT_NAME and
// REQUEST_URI show the fixed probe name. If either path can't be converted, no parameters are
// returned.
Result<std::vector<std::pair<std::string, std::string>>> probe_request_params(const std::string& document_root,
                                                                              const std::string& probe_path) {
  const std::string script = KESTRO_TRY(php_path_to_utf8(probe_path));
  const std::string root = KESTRO_TRY(php_path_to_utf8(document_root));
  return std::vector<std::pair<std::string, std::string>>{
      {"SCRIPT_FILENAME", script},
      {"SCRIPT_NAME", std::string(kProbeScriptName)},
      {"REQUEST_METHOD", "GET"},
      {"QUERY_STRING", ""},
      {"REQUEST_URI", std::string(kProbeScriptName)},
      {"DOCUMENT_ROOT", root},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_NAME", "localhost"},
      {"SERVER_PORT", "0"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_PORT", "0"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"SERVER_SOFTWARE", "KestroHTTP private worker verification"},
  };
}

// Puts one stable message on top and keeps the precise parse or shape error as its cause. The
// values themselves are judged afterwards by check_serving_facts and
// attest_kestrocache_capabilities.
Result<Facts> parse_probe_facts(std::string_view body) {
  auto facts = read_facts(body);
  if (!facts) return Error("managed PHP returned invalid readiness metadata").caused_by(facts.error());
  return facts;
}

// Compares the files now in the scan directory with those PHP says it scanned. Both sides become
// canonical paths, and both an extra and a missing file are failures.
Status check_scanned_ini_files(const PhpWorkerSettings& settings, const std::optional<std::string>& scanned) {
  const std::string scan_dir = join_path(settings.runtime_dir, detail::kScanDirName);
  DirectoryHandle directory = KESTRO_TRY(open_directory(scan_dir));
  const platform::DirectoryListing listing = KESTRO_TRY(platform::list_directory(directory, kMaxScanListing));
  constexpr std::string_view differ =
      "serving PHP scanned files differ from the exact private operator/local/policy fragments";
  // A truncated listing would make the comparison below meaningless.
  if (listing.more) return Error(std::string(differ));
  std::vector<std::string> expected;
  for (const platform::DirectoryEntry& entry : listing.entries)
    expected.push_back(KESTRO_TRY(private_scan_file_path(scan_dir, entry)));

  std::vector<std::string> reported;
  // No report is treated as an empty list, which matches only an empty directory.
  std::string_view rest = scanned ? std::string_view(*scanned) : std::string_view();
  // PHP separates the names with a comma and a newline, so "/s/a.ini,\n/s/b.ini" gives two pieces,
  // the second trimmed of its newline. Empty pieces are skipped, and the piece after the last
  // comma is handled before the loop ends.
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) reported.push_back(KESTRO_TRY(canonical_path(std::string(piece))));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Directory order and PHP's order need not agree, so both are sorted; repeats still count, as
  // these are vectors.
  std::sort(expected.begin(), expected.end());
  std::sort(reported.begin(), reported.end());
  if (expected != reported) return Error(std::string(differ));
  return ok();
}

// Returns the first mismatch, starting with version and SAPI, so later messages can assume the
// expected PHP answered.
Status check_serving_facts(const PhpWorkerSettings& settings, const Facts& facts) {
  if (facts.version != settings.expected_version || facts.sapi != "cgi-fcgi")
    return Error("serving PHP version or SAPI does not match the configured identity");
  KESTRO_TRY(check_scanned_ini_files(settings, facts.scanned_ini_files));
  // Both bounds are inclusive: 256 modules and names of 80 bytes pass.
  if (facts.modules.size() > kMaxModules || std::any_of(facts.modules.begin(), facts.modules.end(),
                                                        [](const std::string& m) { return m.size() > kMaxModuleName; }))
    return Error("invalid serving-worker module inventory");
  // Case is ignored, so a required "pdo" is met by a reported "PDO".
  for (const std::string& required : settings.required_modules) {
    if (std::none_of(facts.modules.begin(), facts.modules.end(),
                     [&](const std::string& m) { return equal_ascii_ci(m, required); }))
      return Error("serving PHP is missing required module " + required);
  }
  if (!facts.loaded_ini) return Error("serving worker did not load the generated site ini");
  const std::string loaded = KESTRO_TRY(canonical_path(*facts.loaded_ini));
  const std::string generated = KESTRO_TRY(canonical_path(join_path(settings.runtime_dir, detail::kPhpIniName)));
  if (!same_path(loaded, generated)) return Error("serving PHP loaded a different ini file");

  const std::string managed = std::to_string(settings.memory_limit_mib) + "M";
  // Before 8.5 the limit is compared as text: with 256 MiB, "256M" and "256m" pass but "268435456"
  // does not. The trailing dot in the prefix keeps a version like "8.50" out of the other branch.
  if (!settings.expected_version.starts_with("8.5.")) {
    if (!equal_ascii_ci(facts.memory_limit, managed))
      return Error("serving PHP memory limit differs from managed policy");
  } else {
    // From 8.5 the ceiling is max_memory_limit, and memory_limit may be lower. For 256 MiB the
    // ceiling is 268435456 bytes; -1, PHP's value for unlimited, fails the lower bound. The cast
    // comes before the multiplication so that 4096 MiB doesn't overflow 32 bits.
    const std::int64_t ceiling = static_cast<std::int64_t>(settings.memory_limit_mib) * 1048576;
    if (!equal_ascii_ci(facts.max_memory_limit, managed) || !facts.memory_limit_bytes ||
        *facts.memory_limit_bytes < 1 || *facts.memory_limit_bytes > ceiling)
      return Error("serving PHP did not load the managed startup-only memory ceiling");
  }
  return ok();
}

// An empty result means "not proven" and is not an error. The module list and the probe must both
// show the extension, so neither is enough alone.
std::optional<KestroCacheCapabilities> attest_kestrocache_capabilities(const std::vector<std::string>& modules,
                                                                       const std::optional<KestroCacheProbe>& probe) {
  const bool loaded = std::any_of(modules.begin(), modules.end(),
                                  [](const std::string& m) { return equal_ascii_ci(m, "kestrocache"); });
  if (!loaded || !probe || !proves_extension(*probe)) return std::nullopt;
  return KestroCacheCapabilities{probe->version};
}

}  // namespace kestro::php_worker
