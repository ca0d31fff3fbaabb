/*
 * Loads a configuration file into a Config and writes parts of it back as TOML or JSON.
 * load_config sends Apache-form files to the importer, handing it the parsers it needs as
 * services, and reads other files as TOML through the record tables of records.cpp. The TOML path
 * also keeps the generic tree of the file, from which protection_toml_text later renders one
 * entry; an Apache import has no such tree. The remaining functions derive the listener list and
 * the text and JSON forms from records already loaded.
 */
#include "config/config.hpp"

#include <sstream>

#include "apache/apache.hpp"
#include "common/utf8.hpp"
#include "config/records.hpp"
#include "config/toml_reader.hpp"
#include "config/validate.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// The extension of the last component of `path`: the text after its last '.', when that '.' is
// not the component's first character. "", "." and ".." components have none.
std::optional<std::string_view> path_extension(std::string_view path) {
  // Empty and "." components never replace `last`, so "a/site.conf/" and "a/site.conf/." both
  // yield "conf".
  std::string_view last;
  size_t start = 0;
  // `<=` gives an empty path or a trailing slash one more round with an empty component; substr
  // accepts a start equal to the size.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view component = path.substr(start, slash - start);
    if (!component.empty() && component != ".") last = component;
    start = slash + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  // Only the last dot counts: "site.conf.bak" gives "bak", ".conf" gives nothing, and "site."
  // gives an empty extension rather than none.
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Loading

Result<LoadedConfig> load_config(const std::string& path, const std::string& format) {
  // The match is case-sensitive, so "site.CONF" under "auto" is read as TOML, as is any format
  // name other than "apache".
  if (format == "apache" || (format == "auto" && path_extension(path) == "conf")) {
    // The text "sites=[]" is the smallest valid configuration, `sites` being the one required key,
    // so the importer starts from a Config of defaults.
    static constexpr ApacheImportServices services{
        [] { return deserialize_config("sites=[]"); }, parse_php_worker_settings, parse_php_endpoint,
        parse_php_streaming_mode};
    Config config = KESTRO_TRY(import_apache_config(path, services));
    return LoadedConfig{std::move(config), nullptr};
  }

  FileHandle file = KESTRO_TRY(open_path_for_reading(path));
  // One byte more than the limit is read to tell a longer file.
  std::string text = KESTRO_TRY(read_up_to(file, max_config_bytes + 1));
  // Encoding is checked before length, so a text that breaks both rules reports the encoding
  // error.
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  // Exactly 1048576 bytes pass; the extra byte requested above makes a longer file show up as
  // 1048577.
  if (text.size() > max_config_bytes) return Error("configuration exceeds 1 MiB", ErrorKind::invalid_input);

  // The generic document is the same parse that the records were read from.
  auto document = std::make_shared<TomlDocument>();
  auto config = detail::read_config_document(text, &document->root);
  // Only parse and record errors get the hint about Apache files; the encoding and size errors
  // above return without it.
  if (!config)
    return std::move(config).error().context("invalid TOML config; use --config-format apache for Apache vhost files");
  return LoadedConfig{std::move(*config), std::move(document)};
}

Result<Config> load_config_for_setup(const std::string& path, const std::string& format) {
  auto loaded = KESTRO_TRY(load_config(path, format));
  return std::move(loaded.config);
}

namespace {

// A deep copy with every table written as a section of its own, so that the text does not
// depend on whether the file used inline tables.
void expand_tables(toml::node& node) {
  if (auto* table = node.as_table()) {
    // Clearing the flag on nested tables too lets toml++ print an array of tables as [[...]]
    // sections instead of inline values.
    table->is_inline(false);
    for (auto&& [key, value] : *table) expand_tables(value);
  } else if (auto* array = node.as_array()) {
    for (auto& value : *array) expand_tables(value);
  }
}

}  // namespace

std::string protection_toml_text(const TomlDocument* document) {
  if (!document) return "";
  const toml::node* protection = document->root.get("protection");
  if (!protection) return "";
  toml::table wrapper;
  // Inserting through a const reference copies the node, so the expansion below leaves the shared
  // document untouched. The wrapper table supplies the `protection` key for the section headers.
  wrapper.insert("protection", *protection);
  expand_tables(*wrapper.get("protection"));
  std::ostringstream out;
  out << toml::toml_formatter(wrapper);
  return out.str();
}

// ---------------------------------------------------------------------------------------------
// Listeners

std::vector<ListenerSpec> build_listener_specs(const Config& config) {
  // The flag decides, not the list: when it is set, an empty explicit list means no listeners.
  if (config.use_explicit_listeners) return config.explicit_listeners;
  std::vector<ListenerSpec> specs;
  specs.push_back(ListenerSpec{config.listen, std::nullopt});
  if (config.tls) specs.push_back(ListenerSpec{config.tls->listen, config.tls});
  return specs;
}

// ---------------------------------------------------------------------------------------------
// Written forms

std::string toml_quote(std::string_view text) {
  auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  bool literal =
      text.find('\\') != std::string_view::npos && text.find("'''") == std::string_view::npos && !text.ends_with('\'');
  // The cast in is_control keeps bytes from 0x80 up out of the control range, so UTF-8 text may
  // still be literal.
  for (char c : text) literal = literal && (c == '\t' || !is_control(c));
  if (literal) {
    // C:\php becomes 'C:\php', while C:\it's needs the triple form because a single quote would
    // end the string early.
    const std::string_view quote = text.find('\'') == std::string_view::npos ? "'" : "'''";
    std::string out(quote);
    out.append(text);
    out.append(quote);
    return out;
  }
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (is_control(c)) {
          static constexpr char kHex[] = "0123456789ABCDEF";
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::off:
      return "off";
    case Mode::observe:
      return "observe";
    case Mode::enforce:
      return "enforce";
  }
  // Reached only by a value outside the enumerators, which is then named as the strictest mode.
  return "enforce";
}

Json to_json(Mode mode) {
  return Json(std::string(mode_name(mode)));
}

Json to_json(const Rate& rate) {
  Json out = Json::object();
  out["requests_per_second"] = rate.requests_per_second;
  out["burst"] = rate.burst;
  return out;
}

Json to_json(const Route& route) {
  Json out = Json::object();
  out["prefix"] = route.prefix;
  out["rate"] = to_json(route.rate);
  return out;
}

Json to_json(const PhpPoolSettings& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["lsapi_enabled"] = s.lsapi_enabled;
  out["max_connections"] = s.max_connections;
  out["max_idle"] = s.max_idle;
  out["idle_timeout_ms"] = s.idle_timeout_ms;
  out["max_connection_age_ms"] = s.max_connection_age_ms;
  out["max_requests_per_connection"] = s.max_requests_per_connection;
  return out;
}

// `local_ini_profile` and `private_temp` are not written, so two settings that differ only there
// give equal JSON although operator== tells them apart.
Json to_json(const PhpWorkerSettings& s) {
  Json out = Json::object();
  out["kind"] = s.kind;
  out["binary"] = s.binary;
  out["binary_sha256"] = s.binary_sha256;
  out["expected_version"] = s.expected_version;
  out["runtime_dir"] = s.runtime_dir;
  out["ini"] = s.ini ? Json(*s.ini) : Json(nullptr);
  out["development_binary"] = s.development_binary;
  out["allow_legacy"] = s.allow_legacy;
  out["disable_ini_scan"] = s.disable_ini_scan;
  out["max_children"] = s.max_children;
  out["required_modules"] = s.required_modules;
  out["startup_seconds"] = s.startup_seconds;
  out["max_restarts"] = s.max_restarts;
  out["restart_window_seconds"] = s.restart_window_seconds;
  out["restart_backoff_seconds"] = s.restart_backoff_seconds;
  out["memory_limit_mib"] = s.memory_limit_mib;
  out["request_timeout_seconds"] = s.request_timeout_seconds;
  return out;
}

}  // namespace kestro
