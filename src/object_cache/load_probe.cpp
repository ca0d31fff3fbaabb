// The isolated load probe of a KestroCache module and its record.
#include "common/utf8.hpp"
#include "object_cache/object_cache.hpp"

namespace kestro {

// Builds one line of PHP that prints a single JSON object whose keys are the ones read_load_probe
// binds. The required names are pasted as single-quoted PHP strings without escaping, so a name in
// kRequiredKestroCacheFunctions must hold no quote or backslash.
std::string build_load_probe_script() {
  std::string script = "$m=[];foreach([";
  bool first = true;
  for (std::string_view name : kRequiredKestroCacheFunctions) {
    if (!first) script += ',';
    first = false;
    script += '\'';
    script += name;
    script += '\'';
  }
  // A missing kestrocache_stats function, or output that does not decode to an array, becomes an
  // empty array, so the stats fields arrive as null and accept_load_probe refuses them. A false
  // phpversion() likewise turns into null.
  script +=
      "] as $f){if(!function_exists($f)){$m[]=$f;}}$d=function_exists('kestrocache_stats')?json_decode((string)"
      "kestrocache_stats(),true,64):null;$d=is_array($d)?$d:[];echo json_encode(['version'=>PHP_VERSION,'loaded'=>"
      "extension_loaded('kestrocache'),'module_version'=>phpversion('kestrocache')?:null,'missing'=>$m,'backend'=>$d["
      "'configuration']['backend']??null,'transient_owners'=>$d['transient']['owners']??null,"
      "'transient_reserved_bytes'=>$d['transient']['reserved_bytes']??null,'apcu'=>extension_loaded('apcu'),"
      "'opcache'=>extension_loaded('Zend OPcache'),'redis'=>extension_loaded('redis')]);";
  return script;
}

// Refuses what could end or alter the quoted INI value instead of escaping it. The explicit length
// 5 matters: the set begins with NUL, and without the length the view would stop there and be
// empty.
Result<std::string> ini_safe_module_path(std::string_view path, std::string_view os) {
  // PHP expands "${NAME}" even inside a quoted INI value.
  if (!is_valid_utf8(path) || path.find_first_of(std::string_view("\0\n\r\";", 5)) != std::string_view::npos ||
      path.find("${") != std::string_view::npos)
    return Error("KestroCache module path is not INI-safe Unicode", ErrorKind::invalid_input);
  std::string text(path);
  // With os "windows", C:\php\k.dll becomes C:/php/k.dll. Elsewhere a backslash is an ordinary
  // file name character, so replacing it would point at another file.
  if (os == "windows")
    for (char& c : text)
      if (c == '\\') c = '/';
  return text;
}

// The path is checked first because it is pasted into an INI setting below.
Result<LoadProbe> run_load_probe(const Runtime& runtime, const std::string& module, const std::string& home) {
  const std::string ini_path = KESTRO_TRY(ini_safe_module_path(module, runtime.os));
  // The -n switch skips php.ini, so the module is named only by the -d setting here. PHP's own
  // messages go to standard error and stay out of the JSON on standard output.
  const std::vector<std::string> args = {"-n", "-d", "display_errors=stderr", "-d", "display_startup_errors=1",
                                         "-d", "extension=\"" + ini_path + "\"", "-r", build_load_probe_script()};
  const std::string output = KESTRO_TRY(run_php_cli_isolated(PinnedProgram{runtime.php_binary}, args, home));
  auto probe = parse_load_probe(trim_unicode_whitespace(output));
  if (!probe) return std::move(probe).error().context("KestroCache load probe output is not the expected JSON");
  return probe;
}

// Judges what the probe reported and runs nothing itself. The first broken rule decides the
// message, beginning with whether the expected PHP ran at all.
Status accept_load_probe(const LoadProbe& probe, const Runtime& runtime, std::string_view expected_module_version) {
  if (probe.version != runtime.php_version) return Error("load probe ran a different PHP version");
  if (!probe.loaded || !probe.module_version || *probe.module_version != expected_module_version)
    return Error("kestrocache did not load with the signed catalog version");
  if (!probe.missing.empty()) return Error("loaded kestrocache lacks required native functions");
  // An empty backend compares unequal to the text, so a null report is refused here too.
  if (probe.backend != "process_local")
    return Error("kestrocache_stats() did not report an authoritative supported backend");
  // Both counts must be present and zero: an empty value is not equal to 0, so null does not pass
  // as "none".
  if (probe.transient_owners != 0 || probe.transient_reserved_bytes != 0)
    return Error("isolated CLI load probe reported unexpected active admissions");
  return ok();
}

Status read_load_probe(json_record::ValueReader& in, LoadProbe& p) {
  // Each entry is tied to a member of p, so the reader fills the caller's record directly.
  const json_record::Field fields[] = {
      json_record::field("version", p.version),
      json_record::field("loaded", p.loaded),
      json_record::field("module_version", p.module_version),
      json_record::field("missing", p.missing),
      json_record::field("backend", p.backend),
      json_record::field("transient_owners", p.transient_owners),
      json_record::field("transient_reserved_bytes", p.transient_reserved_bytes),
      json_record::field("apcu", p.apcu),
      json_record::field("opcache", p.opcache),
      json_record::field("redis", p.redis),
  };
  return in.record("LoadProbe", fields);
}

Result<LoadProbe> parse_load_probe(std::string_view document) {
  LoadProbe probe;
  KESTRO_TRY(json_record::read_document(document, [&](json_record::ValueReader& in) { return read_load_probe(in, probe); }));
  return probe;
}

Json write_load_probe_json(const LoadProbe& p) {
  // An empty value is written as an explicit null, so all ten keys appear in the record whatever
  // the probe found.
  auto or_null = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json out = Json::object();
  out["version"] = p.version;
  out["loaded"] = p.loaded;
  out["module_version"] = or_null(p.module_version);
  out["missing"] = p.missing;
  out["backend"] = or_null(p.backend);
  out["transient_owners"] = or_null(p.transient_owners);
  out["transient_reserved_bytes"] = or_null(p.transient_reserved_bytes);
  out["apcu"] = p.apcu;
  out["opcache"] = p.opcache;
  out["redis"] = p.redis;
  return out;
}

Json load_probe_to_json_value(const LoadProbe& probe) { return sorted_json(write_load_probe_json(probe)); }

}  // namespace kestro
