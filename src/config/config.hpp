// The configuration model: the records read from the native TOML file (or built by the Apache
// importer), loading, validation and the listener list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/net.hpp"
#include "config/model.hpp"

namespace kestro {

struct TomlDocument;  // the generic TOML value of a whole file (config/)

// An Apache-form streaming value (On, Off, Auto, KestroCache in any ASCII case). Error: "PHP
// streaming requires On, Off, Auto or KestroCache".
Result<PhpStreamingMode> parse_php_streaming_mode(std::string_view text);

// Parses a TOML text whose top-level table is a `php_worker` record (the same keys, forms and
// messages as a site's `php_worker` table). Errors are rendered with their position.
Result<PhpWorkerSettings> parse_php_worker_settings(std::string_view text);

// The member number (0..16, declaration order) of the worker key `key`, compared byte for byte;
// any other text fails with the unknown-key error listing the 17 keys.
Result<size_t> visit_php_worker_settings_field(std::string_view key);

// ---------------------------------------------------------------------------------------------
// Loading

// The loaded configuration and, after a TOML read, the generic document of the whole file.
struct LoadedConfig {
  Config config;
  std::shared_ptr<const TomlDocument> document;  // null after an Apache-style import
};

// The largest native configuration file: "configuration exceeds 1 MiB" beyond it.
inline constexpr std::size_t max_config_bytes = 1048576;

// Reads the file at `path` in the form `format` ("auto", "toml" or "apache").
Result<LoadedConfig> load_config(const std::string& path, const std::string& format);
// load_config without the document.
Result<Config> load_config_for_setup(const std::string& path, const std::string& format);
// Reads a Config from TOML text held in memory.
Result<Config> deserialize_config(std::string_view text);

// The `protection` entry of a generic document rendered back to TOML text ("" when the document
// or the entry is absent).
std::string protection_toml_text(const TomlDocument* document);

// The listeners the server opens: a copy of `explicit_listeners` when `use_explicit_listeners`
// is set; otherwise the plain listener on `listen`, then the TLS listener of `tls` if present.
std::vector<ListenerSpec> build_listener_specs(const Config& config);

// ---------------------------------------------------------------------------------------------
// Written forms (TOML values, JSON reports and fingerprints)

// One TOML string value, the way written configurations hold texts: a text with a backslash, no
// control character but tab, no run of three single quotes and no single quote at its end is a
// literal string ('...', or '''...''' when it holds a single quote), so Windows-style paths
// keep their backslashes as typed; any other text is a basic string ("...") with TOML's escapes.
std::string toml_quote(std::string_view text);

// "off", "observe" or "enforce".
std::string_view mode_name(Mode mode);
// The mode as its name.
Json to_json(Mode mode);
// {"requests_per_second": number, "burst": integer}
Json to_json(const Rate& rate);
// {"prefix": string, "rate": rate}
Json to_json(const Route& route);
// The seven `php_pool` keys in declaration order.
Json to_json(const PhpPoolSettings& settings);
// The 17 `php_worker` keys in declaration order (`ini` null when absent).
Json to_json(const PhpWorkerSettings& settings);

}  // namespace kestro
