// The readers of every configuration record: their keys in declaration order, which keys are
// required, and the reader of each key's value.
#include "config/records.hpp"

#include <array>

namespace kestro {
namespace detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Value forms of this configuration

bool read_socket_address(Reader& r, const toml::node& node, SocketAddress& out) {
  // A node that is not a string fails as a type error, while a string that does not parse fails
  // with the parser's own message. Both are reported at this node, and `out` is assigned only
  // after a successful parse, so a failure leaves the earlier address in place.
  const auto* text = node.as_string();
  if (!text) return r.fail(node, invalid_type_message(node, "socket address"));
  auto parsed = parse_socket_address(text->get());
  if (!parsed) return r.fail(node, parsed.error().message());
  out = *parsed;
  return true;
}

// Differs from a plain read_string call only in the "path string" wording it passes along. Nothing
// here looks at the file system, so a path to a missing file passes this step.
bool read_path(Reader& r, const toml::node& node, std::string& out) {
  return read_string(r, node, out, "path string");
}

// TOML has no null, so the way to leave such a member empty is to omit its key.
bool read_optional_path(Reader& r, const toml::node& node, std::optional<std::string>& out) {
  return read_optional_string(r, node, out, "path string");
}

// A boolean, "auto" or "kestrocache".
bool read_streaming_mode(Reader& r, const toml::node& node, PhpStreamingMode& out) {
  // value_exact accepts a real TOML boolean only, so an integer 1 is not taken for true and falls
  // through to the type error at the end.
  if (auto b = node.value_exact<bool>()) {
    out = *b ? PhpStreamingMode::On : PhpStreamingMode::Off;
    return true;
  }
  if (const auto* s = node.as_string()) {
    // The comparison is exact: "Auto" fails, and so do the strings "on" and "off", which must be
    // written as true and false here. parse_php_streaming_mode has the looser rules of the Apache
    // form.
    if (s->get() == "auto") {
      out = PhpStreamingMode::Auto;
      return true;
    }
    if (s->get() == "kestrocache") {
      out = PhpStreamingMode::KestroCache;
      return true;
    }
    return r.fail(node, "PHP streaming expects true, false, auto or kestrocache");
  }
  return r.fail(node, invalid_type_message(node, "a boolean or the string auto"));
}

bool read_optional_streaming_mode(Reader& r, const toml::node& node, std::optional<PhpStreamingMode>& out) {
  // The mode is read into a local first, so the optional is filled only on success. A site that
  // omits the key stays distinguishable from one that sets false, which stores Off.
  PhpStreamingMode mode{};
  if (!read_streaming_mode(r, node, mode)) return false;
  out = mode;
  return true;
}

// The order must follow the enumerators of Mode, because mode_from_name casts the position to the
// enum: "observe" is at 1 and Mode::observe is 1. The array also supplies the accepted names for
// the unknown-variant error, and mode_name in config.cpp writes the same spellings.
constexpr std::array<std::string_view, 3> mode_names = {"off", "observe", "enforce"};

// Compares byte for byte and leaves `out` alone when no name matches, so the caller can build its
// error from the rejected text.
bool mode_from_name(std::string_view name, Mode& out) {
  for (size_t i = 0; i < mode_names.size(); ++i) {
    if (mode_names[i] == name) {
      out = static_cast<Mode>(i);
      return true;
    }
  }
  return false;
}

// Names a node's type for error messages. It separates inline from section forms, which the node
// type alone does not tell.
const char* toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::array:
      // is_array_of_tables is false for an empty array, so element 0 exists when it is fetched.
      // That element decides the wording: [[x]] sections give "array of tables", while x = [{}]
      // gives "array".
      return node.is_array_of_tables() && !node.as_array()->get(0)->as_table()->is_inline() ? "array of tables"
                                                                                            : "array";
    case toml::node_type::table:
      return node.as_table()->is_inline() ? "inline table" : "table";
    // Dates, times and date-times share this one name.
    default:
      return "datetime";
  }
}

// The admission mode: its name, or a table whose one key names it and holds an empty table or
// array.
bool read_mode(Reader& r, const toml::node& node, Mode& out) {
  // Three spellings give the same result: mode = "observe", mode = { observe = {} } and mode = {
  // observe = [] }. The string is the short form; the two tables go through the checks below.
  if (const auto* s = node.as_string()) {
    if (mode_from_name(s->get(), out)) return true;
    return r.fail(node, unknown_variant_message(s->get(), mode_names));
  }
  const auto* table = node.as_table();
  if (!table) return r.fail(node, "wanted string or table");
  // The empty table must be turned away before begin() is dereferenced further down, where an
  // entry has to exist.
  if (table->empty()) return r.fail(node, "wanted exactly 1 element, found 0 elements");
  if (table->size() > 1) return r.fail(node, "wanted exactly 1 element, more than 1 element");
  const auto first = table->begin();  // the entry refers into the iterator
  const auto& [key, value] = *first;
  // The error is placed at the key rather than at the table, so a misspelled mode name is what the
  // message points to. `out` is already set when a check of the value below fails; that does no
  // harm, because the failure makes read_document return an error instead of the record.
  if (!mode_from_name(key.str(), out)) return r.fail_at(r.span_of(key), unknown_variant_message(key.str(), mode_names));
  if (const auto* t = value.as_table()) {
    if (!t->empty()) return r.fail(value, "expected empty table");
    return true;
  }
  if (const auto* a = value.as_array()) {
    if (!a->empty()) return r.fail(value, "expected empty array");
    return true;
  }
  return r.fail(value, std::string("expected table, found ") + toml_type_name(value));
}

// Reads a nested record into a local and moves it into the optional only when the whole record was
// read, so the optional is either empty or complete. The required keys of `spec` therefore matter
// only when the table is present at all.
template <class T>
bool read_optional_record(Reader& r, const toml::node& node, const RecordSpec<T>& spec, std::optional<T>& out) {
  T value;
  if (!read_record(r, node, spec, value)) return false;
  out = std::move(value);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Record specifications

template <class T>
T make_default() {
  // T{} applies the member initialisers of model.hpp, so a default changed there needs no second
  // change in the tables below.
  return T{};
}

// `php_streaming`
constexpr FieldSpec<PhpStreamingSettings> streaming_fields[] = {
    {"buffer_bytes", false, false,
     [](Reader& r, const toml::node& n, PhpStreamingSettings& s) { return read_size(r, n, s.buffer_bytes); }},
    {"wait_ms", false, false,
     [](Reader& r, const toml::node& n, PhpStreamingSettings& s) { return read_u64(r, n, s.wait_ms); }},
};
// A spec joins a record name, its field table and the function that makes its defaults. Six specs
// share the name "Settings" (streaming, pool, cache, worker, redis and protection), so that name
// alone does not tell which record is meant.
constexpr RecordSpec<PhpStreamingSettings> streaming_spec{"Settings", streaming_fields,
                                                          make_default<PhpStreamingSettings>};

// `php_pool`
constexpr FieldSpec<PhpPoolSettings> pool_fields[] = {
    {"enabled", false, false,
     [](Reader& r, const toml::node& n, PhpPoolSettings& s) { return read_bool(r, n, s.enabled); }},
    {"lsapi_enabled", false, false,
     [](Reader& r, const toml::node& n, PhpPoolSettings& s) { return read_bool(r, n, s.lsapi_enabled); }},
    {"max_connections", false, false,
     [](Reader& r, const toml::node& n, PhpPoolSettings& s) { return read_size(r, n, s.max_connections); }},
    {"max_idle", false, false,
     [](Reader& r, const toml::node& n, PhpPoolSettings& s) { return read_size(r, n, s.max_idle); }},
    {"idle_timeout_ms", false, false,
     [](Reader& r, const toml::node& n, PhpPoolSettings& s) { return read_u64(r, n, s.idle_timeout_ms); }},
    {"max_connection_age_ms", false, false,
     [](Reader& r, const toml::node& n, PhpPoolSettings& s) { return read_u64(r, n, s.max_connection_age_ms); }},
    {"max_requests_per_connection", false, false,
     [](Reader& r, const toml::node& n, PhpPoolSettings& s) {
       // The width name has to go with the member's type: this member is a uint32_t, so it is read
       // with u32_name.
       return read_uint(r, n, u32_name, s.max_requests_per_connection);
     }},
};
// Each key is optional, so an empty `php_pool` table is valid. The rows are independent of each
// other: nothing here compares, say, max_idle with max_connections. to_json in config.cpp lists
// the same seven keys in the same order and has to be extended along with this table.
constexpr RecordSpec<PhpPoolSettings> pool_spec{"Settings", pool_fields, make_default<PhpPoolSettings>};

// `cache`
constexpr FieldSpec<CacheSettings> cache_fields[] = {
    {"enabled", false, false,
     [](Reader& r, const toml::node& n, CacheSettings& s) { return read_bool(r, n, s.enabled); }},
    {"max_bytes", false, false,
     [](Reader& r, const toml::node& n, CacheSettings& s) { return read_size(r, n, s.max_bytes); }},
    {"max_entries", false, false,
     [](Reader& r, const toml::node& n, CacheSettings& s) { return read_size(r, n, s.max_entries); }},
    {"max_file_bytes", false, false,
     [](Reader& r, const toml::node& n, CacheSettings& s) { return read_size(r, n, s.max_file_bytes); }},
};
// The row order is the declaration order of CacheSettings. Each reader writes straight into its
// own member, so a new key needs both a member in model.hpp and a row here; without the row its
// name is not among the keys of this spec.
constexpr RecordSpec<CacheSettings> cache_spec{"Settings", cache_fields, make_default<CacheSettings>};

// A site's `php_worker`
constexpr FieldSpec<PhpWorkerSettings> worker_fields[] = {
    {"kind", true, true,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_string(r, n, s.kind); }},
    {"binary", true, true,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_path(r, n, s.binary); }},
    {"binary_sha256", true, true,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_string(r, n, s.binary_sha256); }},
    {"expected_version", true, true,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_string(r, n, s.expected_version); }},
    {"runtime_dir", true, true,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_path(r, n, s.runtime_dir); }},
    {"ini", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_optional_path(r, n, s.ini); }},
    {"development_binary", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_bool(r, n, s.development_binary); }},
    {"allow_legacy", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_bool(r, n, s.allow_legacy); }},
    {"disable_ini_scan", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_bool(r, n, s.disable_ini_scan); }},
    {"max_children", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_uint(r, n, u16_name, s.max_children); }},
    {"required_modules", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_string_list(r, n, s.required_modules); }},
    {"startup_seconds", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_u64(r, n, s.startup_seconds); }},
    {"max_restarts", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_uint(r, n, u16_name, s.max_restarts); }},
    {"restart_window_seconds", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_u64(r, n, s.restart_window_seconds); }},
    {"restart_backoff_seconds", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_u64(r, n, s.restart_backoff_seconds); }},
    {"memory_limit_mib", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) {
       // The member has 16 bits, so 65535 is the largest limit it can hold.
       return read_uint(r, n, u16_name, s.memory_limit_mib);
     }},
    {"request_timeout_seconds", false, false,
     [](Reader& r, const toml::node& n, PhpWorkerSettings& s) { return read_u64(r, n, s.request_timeout_seconds); }},
};
// The first five keys are required and the other twelve have defaults. Row positions are visible
// outside, since visit_php_worker_settings_field returns them, so inserting a row in the middle
// renumbers the keys after it. `local_ini_profile` and `private_temp` have no row, which keeps a
// TOML file from setting them.
constexpr RecordSpec<PhpWorkerSettings> worker_spec{"Settings", worker_fields, make_default<PhpWorkerSettings>};

// `Rate`
constexpr FieldSpec<Rate> rate_fields[] = {
    {"requests_per_second", false, false,
     [](Reader& r, const toml::node& n, Rate& s) { return read_f64(r, n, s.requests_per_second); }},
    {"burst", false, false, [](Reader& r, const toml::node& n, Rate& s) { return read_uint(r, n, u32_name, s.burst); }},
};
// Serves three places: the two rates of `protection` and the rate of each route. It has to be
// defined before the tables whose lambdas name it, and the other nested specs follow the same
// order.
constexpr RecordSpec<Rate> rate_spec{"Rate", rate_fields, make_default<Rate>};

// `Route`
constexpr FieldSpec<Route> route_fields[] = {
    {"prefix", true, true, [](Reader& r, const toml::node& n, Route& s) { return read_string(r, n, s.prefix); }},
    {"rate", true, true, [](Reader& r, const toml::node& n, Route& s) { return read_record(r, n, rate_spec, s.rate); }},
};
// `rate` must be written but may be an empty table, because both of its own keys are optional: {
// prefix = "/a", rate = {} } leaves 200 requests per second with a burst of 400.
constexpr RecordSpec<Route> route_spec{"Route", route_fields, make_default<Route>};

// `protection.redis`
constexpr FieldSpec<RedisSettings> redis_fields[] = {
    {"endpoint", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_string(r, n, s.endpoint); }},
    {"username", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_optional_string(r, n, s.username); }},
    {"password_env", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_optional_string(r, n, s.password_env); }},
    {"database", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_uint(r, n, u8_name, s.database); }},
    {"namespace", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_string(r, n, s.namespace_); }},
    {"timeout_ms", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_u64(r, n, s.timeout_ms); }},
    {"max_inflight", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_size(r, n, s.max_inflight); }},
    {"fail_closed", false, false,
     [](Reader& r, const toml::node& n, RedisSettings& s) { return read_bool(r, n, s.fail_closed); }},
};
// The key is `namespace`, but the member is `namespace_` because the plain word is reserved in
// C++. `database` is read as an 8-bit number, so it cannot exceed 255. The password itself has no
// key here; only `password_env` does.
constexpr RecordSpec<RedisSettings> redis_spec{"Settings", redis_fields, default_redis_settings};

// `protection`
constexpr FieldSpec<ProtectionSettings> protection_fields[] = {
    {"mode", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_mode(r, n, s.mode); }},
    {"global_rate", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_record(r, n, rate_spec, s.global_rate); }},
    {"per_ip", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_record(r, n, rate_spec, s.per_ip); }},
    {"routes", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) {
       // Each element goes through route_spec and from there through rate_spec. All levels get the
       // same Reader, so a failure deep inside a route still reaches read_document as that
       // reader's one error.
       return read_record_list(r, n, route_spec, s.routes);
     }},
    {"max_clients", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_size(r, n, s.max_clients); }},
    {"idle_seconds", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_u64(r, n, s.idle_seconds); }},
    {"max_connections", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_size(r, n, s.max_connections); }},
    {"connections_per_ip", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_size(r, n, s.connections_per_ip); }},
    {"max_inflight_requests", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_size(r, n, s.max_inflight_requests); }},
    {"inflight_per_ip", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_size(r, n, s.inflight_per_ip); }},
    {"connection_lifetime_seconds", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) {
       return read_u64(r, n, s.connection_lifetime_seconds);
     }},
    {"handshake_seconds", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_u64(r, n, s.handshake_seconds); }},
    {"header_seconds", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_u64(r, n, s.header_seconds); }},
    {"body_seconds", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_u64(r, n, s.body_seconds); }},
    {"idle_connection_seconds", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_u64(r, n, s.idle_connection_seconds); }},
    {"allow_cidrs", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_string_list(r, n, s.allow_cidrs); }},
    {"deny_cidrs", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) { return read_string_list(r, n, s.deny_cidrs); }},
    {"redis", false, false,
     [](Reader& r, const toml::node& n, ProtectionSettings& s) {
       // Presence of the table is what fills the optional: an empty `redis` table yields settings
       // with all defaults, while leaving the table out keeps `redis` empty.
       return read_optional_record(r, n, redis_spec, s.redis);
     }},
};
// Counts go through read_size and durations in seconds through read_u64. The CIDR lists are taken
// as plain strings, so a malformed range is not noticed by this table.
constexpr RecordSpec<ProtectionSettings> protection_spec{"Settings", protection_fields,
                                                         make_default<ProtectionSettings>};

// `Certificate`
constexpr FieldSpec<Certificate> certificate_fields[] = {
    {"hosts", true, true,
     [](Reader& r, const toml::node& n, Certificate& s) { return read_string_list(r, n, s.hosts); }},
    {"fullchain", true, true,
     [](Reader& r, const toml::node& n, Certificate& s) { return read_path(r, n, s.fullchain); }},
    {"private_key", true, true,
     [](Reader& r, const toml::node& n, Certificate& s) { return read_path(r, n, s.private_key); }},
};
// All three keys are required, so a certificate cannot borrow its key file from the surrounding
// `tls` table. The two paths are only stored; neither file is opened while reading.
constexpr RecordSpec<Certificate> certificate_spec{"Certificate", certificate_fields, make_default<Certificate>};

// `tls`
constexpr FieldSpec<TlsConfig> tls_fields[] = {
    {"listen", true, true,
     [](Reader& r, const toml::node& n, TlsConfig& s) { return read_socket_address(r, n, s.listen); }},
    {"fullchain", true, true,
     [](Reader& r, const toml::node& n, TlsConfig& s) { return read_path(r, n, s.fullchain); }},
    {"private_key", true, true,
     [](Reader& r, const toml::node& n, TlsConfig& s) { return read_path(r, n, s.private_key); }},
    {"redirect_http", false, false,
     [](Reader& r, const toml::node& n, TlsConfig& s) { return read_bool(r, n, s.redirect_http); }},
    {"certificates", false, false,
     [](Reader& r, const toml::node& n, TlsConfig& s) {
       // The list is optional and starts empty, in which case the listener has just the pair given
       // by `fullchain` and `private_key`.
       return read_record_list(r, n, certificate_spec, s.certificates);
     }},
};
// `listen` is required here, whereas the top-level `listen` has a default. `ordered_sni` has no
// row, so it stays false after a TOML read.
constexpr RecordSpec<TlsConfig> tls_spec{"TlsConfig", tls_fields, make_default<TlsConfig>};

// An entry of `sites`. In the positional form `lsphp_socket` counts as required.
constexpr FieldSpec<SiteConfig> site_fields[] = {
    {"hosts", true, true,
     [](Reader& r, const toml::node& n, SiteConfig& s) { return read_string_list(r, n, s.hosts); }},
    {"root", true, true, [](Reader& r, const toml::node& n, SiteConfig& s) { return read_path(r, n, s.root); }},
    {"lsphp_socket", false, true,
     [](Reader& r, const toml::node& n, SiteConfig& s) { return read_optional_string(r, n, s.lsphp_socket); }},
    {"php_fpm_socket", false, false,
     [](Reader& r, const toml::node& n, SiteConfig& s) { return read_optional_string(r, n, s.php_fpm_socket); }},
    {"php_fpm_streaming", false, false,
     [](Reader& r, const toml::node& n, SiteConfig& s) {
       // The site's mode is optional, unlike the top-level key of the same name, which is read by
       // read_streaming_mode into a plain value that starts as Off.
       return read_optional_streaming_mode(r, n, s.php_fpm_streaming);
     }},
    {"php_lsapi_streaming", false, false,
     [](Reader& r, const toml::node& n, SiteConfig& s) {
       return read_optional_streaming_mode(r, n, s.php_lsapi_streaming);
     }},
    {"php_worker", false, false,
     [](Reader& r, const toml::node& n, SiteConfig& s) {
       // A site without this table has no worker; one with it must give the five required worker
       // keys, or the whole document fails.
       return read_optional_record(r, n, worker_spec, s.php_worker);
     }},
    {"rewrite_rules", false, false,
     [](Reader& r, const toml::node& n, SiteConfig& s) { return read_optional_string(r, n, s.rewrite_rules); }},
    {"acme_root", false, false,
     [](Reader& r, const toml::node& n, SiteConfig& s) { return read_optional_path(r, n, s.acme_root); }},
    {"read_htaccess", false, false,
     [](Reader& r, const toml::node& n, SiteConfig& s) { return read_bool(r, n, s.read_htaccess); }},
};
// `lsphp_socket` is the one row in all these tables whose two flags differ. The members after
// `read_htaccess` in SiteConfig have no row, so they keep their defaults after a TOML read.
// Nothing here stops a site from naming several PHP back ends at once.
constexpr RecordSpec<SiteConfig> site_spec{"SiteConfig", site_fields, make_default<SiteConfig>};

// The whole configuration.
constexpr FieldSpec<Config> config_fields[] = {
    {"http3", false, false, [](Reader& r, const toml::node& n, Config& c) { return read_bool(r, n, c.http3); }},
    {"listen", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_socket_address(r, n, c.listen); }},
    {"max_body_bytes", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_size(r, n, c.max_body_bytes); }},
    {"max_php_output_bytes", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_size(r, n, c.max_php_output_bytes); }},
    {"max_buffered_php_bytes", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_size(r, n, c.max_buffered_php_bytes); }},
    {"php_fpm_streaming", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_streaming_mode(r, n, c.php_fpm_streaming); }},
    {"php_lsapi_streaming", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_streaming_mode(r, n, c.php_lsapi_streaming); }},
    {"php_streaming", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_record(r, n, streaming_spec, c.php_streaming); }},
    {"php_timeout_seconds", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_u64(r, n, c.php_timeout_seconds); }},
    {"max_php_requests", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_size(r, n, c.max_php_requests); }},
    {"php_pool", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_record(r, n, pool_spec, c.php_pool); }},
    {"sites", true, true,
     [](Reader& r, const toml::node& n, Config& c) { return read_record_list(r, n, site_spec, c.sites); }},
    {"cache", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_record(r, n, cache_spec, c.cache); }},
    {"admin_socket", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_optional_path(r, n, c.admin_socket); }},
    {"trusted_proxy_cidrs", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_string_list(r, n, c.trusted_proxy_cidrs); }},
    {"tls", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_optional_record(r, n, tls_spec, c.tls); }},
    {"acme_root", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_optional_path(r, n, c.acme_root); }},
    {"static_gzip", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_bool(r, n, c.static_gzip); }},
    {"protection", false, false,
     [](Reader& r, const toml::node& n, Config& c) { return read_record(r, n, protection_spec, c.protection); }},
};
// `sites` is the only required key, and an empty list satisfies it; load_config relies on that for
// the base configuration it gives the Apache importer. `explicit_listeners` and
// `use_explicit_listeners` have no row, so after a TOML read build_listener_specs works from
// `listen` and `tls`.
constexpr RecordSpec<Config> config_spec{"Config", config_fields, make_default<Config>};

// Reads the record of `spec` from the root table of `text`; every failure comes back rendered.
template <class T>
Result<T> read_document(std::string_view text, const RecordSpec<T>& spec, toml::table* keep_root) {
  // Both stages need this object: the parser reads from it, and a record error is rendered against
  // it. It is therefore made first and lives until the function returns.
  SourceText source(text);
  auto parsed = parse_toml(source);
  // A syntax error ends here, before any record is looked at. It is passed on unchanged, while
  // record errors still need the rendering done below.
  if (!parsed) return std::move(parsed).error();
  Reader reader(source);
  // The reader is given the address of the parsed table, so that table must stay in place until
  // read_record has finished.
  reader.set_root(&*parsed);
  T out;
  // The field readers only return false; the message and its position wait in the reader, and this
  // is where they become an Error.
  if (!read_record(reader, *parsed, spec, out)) return Error(source.render(reader.error()), ErrorKind::invalid_data);
  // The move comes last because it empties the tree the reader worked on. On failure this line is
  // not reached, so the caller's table is left as it was.
  if (keep_root) *keep_root = std::move(*parsed);
  return out;
}

}  // namespace

// The specs and read_document are local to this source file, so this function is how load_config
// reaches them. A null `keep_root` drops the tree after the read.
Result<Config> read_config_document(std::string_view text, toml::table* keep_root) {
  return read_document(text, config_spec, keep_root);
}

}  // namespace detail

// Errors come back without the hint about Apache files that load_config adds.
Result<Config> deserialize_config(std::string_view text) {
  return detail::read_config_document(text, nullptr);
}

Result<PhpStreamingMode> parse_php_streaming_mode(std::string_view text) {
  // Only the letters A to Z are folded, independent of the locale, so "KESTROCACHE" and
  // "KestroCache" both compare as "kestrocache". Spaces are not trimmed: " on" fails.
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "on") return PhpStreamingMode::On;
  if (lower == "off") return PhpStreamingMode::Off;
  if (lower == "auto") return PhpStreamingMode::Auto;
  if (lower == "kestrocache") return PhpStreamingMode::KestroCache;
  return Error("PHP streaming requires On, Off, Auto or KestroCache", ErrorKind::invalid_input);
}

// Applies the spec used for a site's `php_worker` to the root table, so the text holds the keys
// directly, without a [php_worker] header. The five required keys must be present here too.
Result<PhpWorkerSettings> parse_php_worker_settings(std::string_view text) {
  return detail::read_document(text, detail::worker_spec, nullptr);
}

Result<size_t> visit_php_worker_settings_field(std::string_view key) {
  // The loop bound comes from the table itself, so a new row is found without a change here.
  // "kind" gives 0, "ini" gives 5 and "request_timeout_seconds" gives 16.
  for (size_t i = 0; i < std::size(detail::worker_fields); ++i)
    if (detail::worker_fields[i].name == key) return i;
  // The names in the message are taken from the same spec that was searched, so the list cannot
  // drift from the accepted keys.
  auto names = detail::field_names(detail::worker_spec);
  return Error(detail::unknown_field_message(key, names), ErrorKind::invalid_data);
}

}  // namespace kestro
