// Proof that an installed slot holds the signed build: its binaries run and compared.
#include <unistd.h>

#include <map>

#include "common/ascii_text.hpp"
#include "common/hash.hpp"
#include "common/utf8.hpp"
#include "php_runtime/runtime_checks.hpp"
#include "platform/trust.hpp"

namespace kestro {
namespace {

constexpr std::string_view kCliMetadata = "CLI PHP metadata or selected ini does not match the installed runtime";

// The lines of a run's output: split at LF, a CR before the LF belonging to the break.
std::vector<std::string_view> output_lines(std::string_view text) {
  // The returned views point into `text`, so the caller must keep that buffer alive while it uses
  // them. "a\r\n\nb\r" gives "a", "" and "b\r": the last CR stays because no LF follows it. A
  // final LF adds no empty line, and empty input gives no lines.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // With no LF left, `end` is npos and substr takes the whole remainder; the break below then
    // ends the loop before `end + 1` could wrap to 0.
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Accepts 1 to 80 bytes of ASCII letters, digits, space, '-' and '_'. "Zend OPcache" passes, while
// "cache.so" fails on its dot.
bool inventory_name(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

// A binary of the slot opened once: attested, run and hashed through this descriptor.
struct SlotBinary {
  std::string path;
  FileHandle file;
  // The result points at this object's own `file`, so the SlotBinary must stay alive and in place
  // for as long as the program is used.
  PinnedProgram program() const { return {path, &file}; }
};

Result<SlotBinary> open_slot_binary(const std::string& slot_dir, std::string_view relative) {
  SlotBinary binary;
  binary.path = KESTRO_TRY(resolve_catalog_entrypoint(slot_dir, relative));
  binary.file = KESTRO_TRY(open_regular_file(binary.path));
  return binary;
}

// The /proc path leads to the file already open, so replacing the entry at `binary.path` does not
// change which file is attested.
Status attest_opened_binary(const SlotBinary& binary, const Artifact& artifact) {
  return platform::attest_php_binary("/proc/self/fd/" + std::to_string(binary.file.fd()), artifact.os, artifact.arch);
}

Result<std::string> opened_binary_sha256(const SlotBinary& binary) {
  // The offset belongs to the open file and may have moved in earlier use, so it is put back to 0
  // before hashing.
  if (::lseek(binary.file.fd(), 0, SEEK_SET) < 0) return Error::last_os_error();
  return to_hex(KESTRO_TRY(sha256_file(binary.file.fd())));
}

bool blank(const std::optional<std::string>& text) { return !text || trim_unicode_whitespace(*text).empty(); }

}  // namespace

// The first line that starts with "PHP " decides and later ones are not looked at; other output
// before it is skipped. "PHP 8.3.1 (cli) (built: x)" gives version "8.3.1" and SAPI "cli".
std::optional<PhpBanner> find_php_banner(std::string_view output) {
  std::optional<std::string_view> banner;
  for (std::string_view line : output_lines(output)) {
    if (line.starts_with("PHP ")) {
      banner = line;
      break;
    }
  }
  if (!banner) return std::nullopt;
  PhpBanner pieces;
  // The second piece between runs of white space.
  std::string_view rest = banner->substr(3);
  while (std::size_t n = unicode_space_length(rest)) rest.remove_prefix(n);
  // The version ends at white space or at the end of the line, so a bare "PHP " line gives an
  // empty version, which the caller has to refuse.
  std::size_t end = 0;
  while (end < rest.size() && unicode_space_length(rest.substr(end)) == 0) ++end;
  pieces.version = rest.substr(0, end);
  const auto open = banner->find('(');
  // When there is no '(', `close` takes over its npos and the SAPI stays unset. "()" does set it,
  // to empty text.
  const auto close = open == std::string_view::npos ? open : banner->find(')', open + 1);
  if (close != std::string_view::npos) pieces.sapi = banner->substr(open + 1, close - open - 1);
  return pieces;
}

Result<PhpVersionDiagnostic> parse_php_version_diagnostic(std::string_view output) {
  const std::optional<PhpBanner> banner = find_php_banner(output);
  if (!banner) return Error("PHP version diagnostic missing", ErrorKind::invalid_data);
  if (banner->version.empty()) return Error("PHP version missing", ErrorKind::invalid_data);
  // Only the success of this parse matters; the version is returned as the text the banner held.
  KESTRO_TRY(parse_exact_php_version(banner->version));
  if (!banner->sapi) return Error("PHP SAPI missing", ErrorKind::invalid_data);
  return PhpVersionDiagnostic{std::string(banner->version), std::string(*banner->sapi)};
}

// Keeps the trimmed, non-empty lines between the two headings. "[PHP Modules]\nCore\n\n[Zend
// Modules]\nX" gives just "Core". A heading with nothing under it gives an empty list, not an
// error.
Result<std::vector<std::string>> parse_worker_module_inventory(std::string_view output) {
  std::vector<std::string> modules;
  bool inside = false;
  bool seen = false;
  for (std::string_view line : output_lines(output)) {
    line = trim_unicode_whitespace(line);
    if (!seen) {
      // `seen` never goes back to false, so once "[Zend Modules]" has closed the section, a second
      // "[PHP Modules]" line cannot reopen it.
      seen = inside = line == "[PHP Modules]";
      continue;
    }
    if (!inside) continue;
    if (line == "[Zend Modules]") {
      inside = false;
      continue;
    }
    if (!line.empty()) modules.emplace_back(line);
  }
  if (!seen) return Error("PHP worker module inventory missing", ErrorKind::invalid_data);
  return modules;
}

// Used for the lists of both the CLI and the worker. Catalog modules must all be loaded, compared
// without regard to case, but modules beyond the catalog are accepted as long as their names are
// well formed.
Status check_module_inventory(const std::vector<std::string>& modules, const Artifact& artifact,
                              bool require_kestrocache) {
  if (modules.size() > 256) return Error("invalid runtime PHP module inventory", ErrorKind::invalid_data);
  for (const std::string& name : modules)
    if (!inventory_name(name)) return Error("invalid runtime PHP module inventory", ErrorKind::invalid_data);
  auto loaded = [&](std::string_view wanted) {
    for (const std::string& name : modules)
      if (text::iequals(name, wanted)) return true;
    return false;
  };
  for (const std::string& wanted : artifact.modules) {
    // A catalog may list kestrocache while the caller does not ask for it; its absence is then no
    // error.
    if (!require_kestrocache && text::iequals(wanted, "kestrocache")) continue;
    if (!loaded(wanted)) return Error("PHP runtime is missing catalog module " + wanted, ErrorKind::invalid_data);
  }
  // Asked for again on its own, because the catalog's module list need not name it.
  if (require_kestrocache && !loaded("kestrocache")) return Error("KestroCache did not load", ErrorKind::invalid_data);
  return ok();
}

// Both binaries are opened and attested before either is run, and the same descriptors are hashed
// at the end. Any failed step returns its error at once, so a report exists only when all checks
// have passed.
Result<Json> verify_installed_runtime(const std::string& slot_dir, const std::string& ini_path,
                                      const Artifact& artifact, bool require_kestrocache) {
  const std::optional<std::string> ca_bundle = KESTRO_TRY(verify_ca_bundle(slot_dir, artifact));
  const SlotBinary cli = KESTRO_TRY(open_slot_binary(slot_dir, artifact.entrypoints.cli));
  const SlotBinary worker = KESTRO_TRY(open_slot_binary(slot_dir, artifact.entrypoints.worker));
  KESTRO_TRY(attest_opened_binary(cli, artifact));
  KESTRO_TRY(attest_opened_binary(worker, artifact));
  KESTRO_TRY(resolve_catalog_entrypoint(slot_dir, artifact.notice_file));
  if (!is_valid_utf8(ini_path)) return Error("PHP ini path must be Unicode", ErrorKind::invalid_input);
  auto run = [&](const SlotBinary& binary, std::vector<std::string> args) {
    // The ini option goes in front, so {"-v"} runs as `-c <ini_path> -v` and every run is pointed
    // at the same ini file.
    args.insert(args.begin(), {"-c", ini_path});
    return run_pinned_php(binary.program(), args, slot_dir);
  };

  // The CLI: its banner, its facts, its phpinfo.
  const PhpVersionDiagnostic cli_banner = KESTRO_TRY(parse_php_version_diagnostic(KESTRO_TRY(run(cli, {"-v"}))));
  if (cli_banner.version != artifact.php_version || cli_banner.sapi != "cli")
    return Error("installed CLI PHP identity differs from its signed artifact", ErrorKind::invalid_data);
  const Facts facts = KESTRO_TRY(parse_facts(KESTRO_TRY(run(cli, {"-r", std::string(kFactsScript)}))));
  // Any thread_safety text other than "ZTS" expects a build without thread safety. The test of
  // `loaded_ini` must come before it is dereferenced below.
  if (facts.version != artifact.php_version || facts.sapi != "cli" || facts.zts != (artifact.thread_safety == "ZTS") ||
      !facts.loaded_ini)
    return Error(std::string(kCliMetadata), ErrorKind::invalid_data);
  const std::string loaded_ini = KESTRO_TRY(canonical_path(*facts.loaded_ini));
  // Scanned ini files must be absent or blank, since PHP would apply their settings on top of the
  // ini being checked.
  if (!same_path(loaded_ini, ini_path) || !blank(facts.scanned_ini_files))
    return Error(std::string(kCliMetadata), ErrorKind::invalid_data);
  KESTRO_TRY(verify_ca_configuration(facts.curl_cainfo, facts.openssl_cafile, ca_bundle));
  KESTRO_TRY(check_module_inventory(facts.modules, artifact, require_kestrocache));
  if (require_kestrocache) {
    const Extension* signed_cache = nullptr;
    for (const Extension& extension : artifact.extensions) {
      if (text::iequals(extension.name, "kestrocache")) {
        signed_cache = &extension;
        break;
      }
    }
    if (!signed_cache) return Error("missing signed KestroCache metadata", ErrorKind::invalid_data);
    if (facts.kestrocache_version != signed_cache->version)
      return Error("KestroCache module version differs from the signed artifact", ErrorKind::invalid_data);
  }
  KESTRO_TRY(verify_phpinfo_abi(KESTRO_TRY(run(cli, {"-i"})), artifact));

  // The worker: its banner, its phpinfo, its modules.
  const PhpVersionDiagnostic worker_banner = KESTRO_TRY(parse_php_version_diagnostic(KESTRO_TRY(run(worker, {"-v"}))));
  if (worker_banner.version != artifact.php_version || worker_banner.sapi != artifact.sapi)
    return Error("installed worker identity differs from its signed artifact", ErrorKind::invalid_data);
  // Reached only once the worker's identity matches, so a litespeed worker of the wrong version is
  // reported as invalid data rather than as unsupported.
  if (artifact.sapi == "litespeed")
    return Error("native LSAPI runtime installation is not qualified on this OS", ErrorKind::unsupported);
  const std::string worker_info = KESTRO_TRY(run(worker, {"-i"}));
  KESTRO_TRY(verify_phpinfo_abi(worker_info, artifact));
  KESTRO_TRY(verify_phpinfo_ca_configuration(worker_info, ca_bundle));
  const std::vector<std::string> worker_modules = KESTRO_TRY(parse_worker_module_inventory(KESTRO_TRY(run(worker, {"-m"}))));
  KESTRO_TRY(check_module_inventory(worker_modules, artifact, require_kestrocache));

  // Hashing the open descriptors ties the digests to the files that were attested, even if the
  // paths have since come to name others.
  const std::string cli_sha256 = KESTRO_TRY(opened_binary_sha256(cli));
  const std::string worker_sha256 = KESTRO_TRY(opened_binary_sha256(worker));
  std::map<std::string, Json> report;
  report["php_version"] = artifact.php_version;
  report["worker_sapi"] = worker_banner.sapi;
  report["thread_safety"] = artifact.thread_safety;
  report["php_api"] = artifact.php_api;
  report["zend_module_api"] = artifact.zend_module_api;
  report["zend_extension_api"] = artifact.zend_extension_api;
  report["cli_modules"] = facts.modules;
  report["worker_modules"] = worker_modules;
  report["cli_binary"] = cli.path;
  report["cli_sha256"] = cli_sha256;
  report["worker_binary"] = worker.path;
  report["worker_sha256"] = worker_sha256;
  report["ini"] = ini_path;
  report["ca_bundle"] = ca_bundle ? Json(*ca_bundle) : Json(nullptr);
  report["curl_cainfo"] = facts.curl_cainfo;
  report["openssl_cafile"] = facts.openssl_cafile;
  report["signed_ca_configuration_attested"] = ca_bundle.has_value();
  report["kestrocache_loaded"] = require_kestrocache;
  // Constant because this point is reached only after verify_phpinfo_abi has accepted both the CLI
  // and the worker.
  report["abi_attested"] = true;
  // Always false: the runs above only query the binaries, and none of them serves a request.
  report["serving_readiness"] = false;
  Json object = Json::object();
  // The values are moved out, so `report` must not be read after this loop.
  for (auto& [key, value] : report) object[key] = std::move(value);
  return object;
}

}  // namespace kestro
