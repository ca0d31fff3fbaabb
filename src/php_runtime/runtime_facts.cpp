// What an installed PHP reports about itself: the facts document and the ABI rows of phpinfo.
#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/json_record.hpp"
#include "common/utf8.hpp"
#include "php_runtime/runtime_checks.hpp"
#include "platform/phpinfo.hpp"

namespace kestro {

// Each field entry ties a JSON key to a member of the local `facts`, so the reader fills the
// result in place. On a read error KESTRO_TRY returns first and the partly filled value is
// dropped.
Result<Facts> parse_facts(std::string_view output) {
  Facts facts;
  const json_record::Field fields[] = {
      json_record::field("version", facts.version),
      json_record::field("sapi", facts.sapi),
      json_record::field("zts", facts.zts),
      json_record::field("modules", facts.modules),
      json_record::field("loaded_ini", facts.loaded_ini),
      json_record::field("scanned_ini_files", facts.scanned_ini_files),
      json_record::field("curl_cainfo", facts.curl_cainfo),
      json_record::field("openssl_cafile", facts.openssl_cafile),
      json_record::field("kestrocache_version", facts.kestrocache_version),
  };
  KESTRO_TRY(json_record::read_document(output, [&](json_record::ValueReader& in) { return in.record("Facts", fields); }));
  return facts;
}

Status verify_phpinfo_abi(std::string_view report, const Artifact& artifact) {
  // The rows point at the artifact's own strings, which outlive the loop; values are compared as
  // exact text, not as numbers.
  const std::pair<std::string_view, const std::string*> rows[] = {
      {"PHP API", &artifact.php_api},
      {"PHP Extension", &artifact.zend_module_api},
      {"Zend Extension", &artifact.zend_extension_api},
  };
  for (const auto& [row, expected] : rows) {
    auto value = platform::phpinfo_value(report, row);
    // A missing row and a differing value give the same refusal, which names the row.
    if (!value || *value != *expected)
      return Error("PHP runtime ABI field " + std::string(row) + " differs from the signed catalog");
  }
  auto thread_safety = platform::phpinfo_value(report, "Thread Safety");
  if (!thread_safety) return Error("PHP thread-safety metadata unavailable");
  // Any catalog value other than "ZTS" expects "disabled".
  const std::string_view expected = artifact.thread_safety == "ZTS" ? "enabled" : "disabled";
  if (*thread_safety != expected) return Error("PHP runtime thread safety differs from the signed catalog");
  return ok();
}

Result<std::string> ini_path_text(std::string_view path, std::string_view os) {
  if (!is_valid_utf8(path)) return Error("PHP ini paths must be Unicode", ErrorKind::invalid_input);
  std::string text(path);
  // Replacing single bytes cannot damage a multi-byte UTF-8 character, since none contains the
  // backslash byte. C:\php\ext becomes C:/php/ext.
  if (os == "windows") std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::vector<std::string> serving_probe_modules(const Artifact& artifact) {
  std::vector<std::string> modules;
  for (const std::string& name : artifact.modules) {
    // The cap counts names kept, not names seen: of 32 modules with KestroCache among them, the
    // other 31 are all returned.
    if (modules.size() == 31) break;
    if (!text::iequals(name, "kestrocache")) modules.push_back(name);
  }
  return modules;
}

}  // namespace kestro
