// The site configuration writer: the four generated texts, the runtime selection and checks of the
// write mode, and the placing of the new files.
#include <filesystem>
#include <utility>

#include "common/hash.hpp"
#include "common/host.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "config/validate.hpp"
#include "php_setup/php_setup.hpp"
#include "php_workers/php_worker.hpp"
#include "platform/platform.hpp"
#include "platform/trust.hpp"

namespace kestro::php_setup {

namespace {

constexpr std::string_view kHostRefused = "--site-host must be a hostname or IPv4 without a port";
constexpr std::string_view kApacheUnquotable = "Apache generated paths/endpoints cannot contain quotes or line breaks";
constexpr std::string_view kNeverOverwritten = "existing configurations are never overwritten";
// Also the search text with which generate_managed_site_toml swaps in kManagedComment, so
// generate_site_toml has to keep writing it verbatim.
constexpr std::string_view kExternalComment = "external PHP 8.2\u20138.5 worker required; PHP 8.5 recommended.";
constexpr std::string_view kManagedComment = "supervised, version-pinned PHP worker; PHP 8.5 recommended.";
// The endpoint a managed site's text is first generated with; its line is then taken out.
constexpr std::string_view kPlaceholderEndpoint = "tcp:127.0.0.1:1";
// Generated configurations are ordinary files the server (often another user) reads.
constexpr mode_t kGeneratedFileMode = 0644;

// Marks the failure as invalid input, which sets refused options apart from the invalid_data
// errors used for text that is not UTF-8.
Error setup_error(std::string_view message) {
  return Error(std::string(message), ErrorKind::invalid_input);
}

// Whether `text` can stand between double quotes in an Apache-style line and come back unchanged
// from the importer: no quote or line break, no "${" (a Define reference) and no final backslash
// (it would escape the closing quote).
bool apache_quotable(std::string_view text) {
  // Only the pair "${" is refused, so a lone dollar sign passes: /srv/a$b is accepted and
  // /srv/a${b} is not. A backslash inside the text passes too; only a final one fails.
  return text.find_first_of("\"\n\r") == std::string_view::npos && text.find("${") == std::string_view::npos &&
         !text.ends_with('\\');
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty string matches at every position and the loop
// would not end.
std::string replace_every(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The selected runtime: the first whose series is supported and whose backend (and, for a managed
// worker, SAPI) fits the options.
const RuntimeReport* select_runtime(const Cli& cli, const std::vector<RuntimeReport>& runtimes) {
  // An lsapi worker forces the lsapi backend; the other worker kinds keep the backend option as
  // given. The SAPI then tells workers of one backend apart: kind "fpm" needs "fpm-fcgi", "lsapi"
  // needs "litespeed", and any other kind needs "cgi-fcgi".
  std::string_view backend = cli.php_backend;
  std::string_view sapi;
  if (cli.managed_php) {
    if (cli.worker_kind == "lsapi") backend = "lsapi";
    sapi = cli.worker_kind == "fpm" ? "fpm-fcgi" : cli.worker_kind == "lsapi" ? "litespeed" : "cgi-fcgi";
  }
  // List order decides between several matches. The result points into `runtimes`, so that vector
  // must outlive it and stay unmodified; null means that nothing fits.
  for (const RuntimeReport& runtime : runtimes) {
    if (!runtime.supported_series || runtime.backend != backend) continue;
    if (cli.managed_php && runtime.sapi != sapi) continue;
    return &runtime;
  }
  return nullptr;
}

// The worker settings of a managed site, checked.
Result<PhpWorkerSettings> managed_worker_settings(const Cli& cli, const RuntimeReport& runtime,
                                                  const std::string& root) {
  PhpWorkerSettings settings;
  settings.kind = cli.worker_kind;
  settings.binary = runtime.binary;
  // Pins the worker to the bytes found now: the digest goes into the settings together with the
  // exact version, so the two describe the same executable.
  settings.binary_sha256 = to_hex(KESTRO_TRY(sha256_file(runtime.binary)));
  if (!runtime.version) return setup_error("PHP version unavailable");
  settings.expected_version = *runtime.version;
  if (!cli.php_runtime_dir) return setup_error("--php-runtime-dir required");
  settings.runtime_dir = cli.php_runtime_dir->string();
  if (cli.php_ini) settings.ini = cli.php_ini->string();
  settings.development_binary = cli.development_php_binary;
  settings.allow_legacy = cli.allow_legacy_php;
  settings.disable_ini_scan = cli.disable_php_ini_scan;
  // A cgi worker gets one child and the other kinds get four.
  settings.max_children = cli.worker_kind == "cgi" ? 1 : 4;
  settings.required_modules = required_php_modules(cli.php_profile, cli.required_php_module);
  settings.startup_seconds = 30;
  // Five restarts are allowed per window of 60 seconds, with a backoff of one second.
  settings.max_restarts = 5;
  settings.restart_window_seconds = 60;
  settings.restart_backoff_seconds = 1;
  settings.memory_limit_mib = 256;
  settings.request_timeout_seconds = 30;
  // Runs last because it judges the complete settings, and takes the site root as well, so every
  // field has to be filled in before this call.
  KESTRO_TRY(validate_php_worker_settings(settings, root));
  return settings;
}

// A generated TOML text read back as the server would: exactly one site, whose PHP endpoints pass.
Status read_back_site_toml(std::string_view text) {
  // Parsing the finished text catches a mistake in the generator or its quoting before a file
  // exists. The endpoint check then looks at the one site as parsed, not at the options it came
  // from.
  const Config config = KESTRO_TRY(deserialize_config(text));
  if (config.sites.size() != 1) return Error("generated configuration must hold exactly one site");
  return validate_site_php_endpoints(config.sites.front());
}

// Where a new file goes: its directory, opened, and its name there.
struct NewFilePlace {
  // Keeping the directory open ties the later write to the directory that was examined, even if
  // its path is renamed in between.
  DirectoryHandle directory;
  std::string name;
};

// Opens the directory of `path` and checks that nothing is at its name yet, without writing.
Result<NewFilePlace> place_for_new_file(const std::string& path) {
  // Splits at the last slash: "site.toml" goes to ".", "/site.toml" to "/", and "/etc/k/site.toml"
  // to "/etc/k". A path ending in a slash leaves an empty name and is refused as a directory, like
  // "." and "..".
  const std::size_t slash = path.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return Error::from_errno(EISDIR);
  DirectoryHandle directory = KESTRO_TRY(open_directory_following(parent));
  auto existing = platform::entry_facts_at(directory, name);
  if (existing) return Error::from_errno(EEXIST);
  // Only ENOENT proves that the name is free. Any other failure, such as a denied lookup, is
  // passed on instead of being taken for absence.
  if (existing.error().os_code() != ENOENT) return std::move(existing).error();
  return NewFilePlace{std::move(directory), std::move(name)};
}

}  // namespace

// Also serves as the common check of host and root, since the Apache generator and both managed
// generators go through it directly or indirectly.
Result<std::string> generate_site_toml(std::string_view root, std::string_view host, std::string_view endpoint,
                                       std::string_view backend) {
  // A colon means a port or an IPv6 literal, and both are refused before parsing.
  if (host.find(':') != std::string_view::npos) return setup_error(kHostRefused);
  const std::string_view parsed = KESTRO_TRY(parse_host_authority(host));
  // The parser must give back exactly what was passed in. A host that it would shorten or alter is
  // refused, so the text written is the text that was checked.
  if (parsed != host) return setup_error(kHostRefused);
  // TOML documents are UTF-8, so a root with other bytes could not be represented in the file.
  if (!is_valid_utf8(root)) return Error("site root must be Unicode", ErrorKind::invalid_data);

  std::string text = "# Generated by KestroHTTP; ";
  text += kExternalComment;
  text += "\n# Endpoint reachability does not attest the serving worker version.\n";
  text += "listen = \"127.0.0.1:8080\"\n\n[[sites]]\n";
  text += "hosts = [" + toml_quote(host) + "]\n";
  text += "root = " + toml_quote(root) + "\n";
  text += "read_htaccess = true\n";
  // The backend decides only the key; the endpoint is written the same way for both. Any backend
  // other than "lsapi" gets the FPM key.
  text += backend == "lsapi" ? "lsphp_socket" : "php_fpm_socket";
  text += " = " + toml_quote(endpoint) + "\n";
  return text;
}

Result<std::string> generate_apache_site(std::string_view root, std::string_view host, std::string_view endpoint,
                                         std::string_view backend) {
  // Called for its checks alone and its text is dropped. ServerName is written without quotes
  // below, so it depends on the host having passed here.
  KESTRO_TRY(generate_site_toml(root, host, endpoint, backend));
  if (!apache_quotable(root) || !apache_quotable(endpoint)) return setup_error(kApacheUnquotable);

  std::string handler;
  if (backend == "lsapi") {
    handler = "    KestroLSAPIEndpoint \"" + std::string(endpoint) + "\"\n";
  } else {
    std::string target;
    if (endpoint.starts_with("tcp:")) {
      // Skips the four characters of "tcp:", because the proxy URL wants the bare host and port.
      target = "proxy:fcgi://" + std::string(endpoint.substr(4)) + "/";
    } else if (endpoint.starts_with("unix:")) {
      target = "proxy:" + std::string(endpoint) + "|fcgi://localhost/";
    } else {
      return setup_error("invalid PHP endpoint");
    }
    handler = "    <FilesMatch \"\\.php$\">\n        SetHandler \"" + target + "\"\n    </FilesMatch>\n";
  }

  const std::string quoted_root = "\"" + std::string(root) + "\"";
  std::string text = "Listen 127.0.0.1:8080\n<VirtualHost *:8080>\n";
  text += "    ServerName " + std::string(host) + "\n";
  text += "    DocumentRoot " + quoted_root + "\n";
  text += "    <Directory " + quoted_root + ">\n";
  text += "        AllowOverride All\n        Require all granted\n        DirectoryIndex index.php index.html\n";
  text += "    </Directory>\n";
  text += handler;
  text += "</VirtualHost>\n";
  return text;
}

std::string managed_admin_pipe(std::string_view runtime_dir) {
  // The name follows from the runtime directory alone, so the same directory spelled the same way
  // gives the same pipe. The 24 hex digits kept are the first 12 bytes of the digest.
  return "\\\\.\\pipe\\zorvweb-php-" + to_hex(sha256(runtime_dir)).substr(0, 24);
}

std::string worker_companion_path(std::string_view output) {
  // Replaces only the last extension: /etc/site.conf and /etc/site both give
  // /etc/site.php-worker.toml. Outputs that differ only in extension therefore share one companion
  // name.
  return std::filesystem::path(output).replace_extension("php-worker.toml").string();
}

Result<std::string> generate_managed_site_toml(std::string_view root, std::string_view host,
                                               const PhpWorkerSettings& settings) {
  // The backend must be "fpm" here, because the loop below recognises the endpoint line by its
  // php_fpm_socket key.
  const std::string external = KESTRO_TRY(generate_site_toml(root, host, kPlaceholderEndpoint, "fpm"));
  // Every line but the endpoint's, joined by line feeds, without a final one.
  std::string text;
  // Relies on the generated text ending in a line feed. Without one, `end` would be npos, `end +
  // 1` would wrap to 0 and the loop would start over.
  for (std::size_t start = 0; start < external.size();) {
    const std::size_t end = external.find('\n', start);
    std::string_view line = std::string_view(external).substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("php_fpm_socket =")) continue;
    if (!text.empty()) text += '\n';
    text += line;
  }
  // In TOML this table belongs to the latest [[sites]] entry, so it has to follow that site's own
  // keys.
  text += "\n\n[sites.php_worker]\n";
  text += KESTRO_TRY(php_worker::worker_settings_to_toml(settings));
  if (!is_valid_utf8(settings.runtime_dir)) return Error("Unicode runtime directory required", ErrorKind::invalid_data);
  // The admin socket is a top-level key. TOML assigns a key to the table header above it, so this
  // line must come before [[sites]].
  text = "admin_socket = " + toml_quote(managed_admin_pipe(settings.runtime_dir)) + "\n" + text;
  return replace_every(std::move(text), kExternalComment, kManagedComment);
}

Result<ManagedApacheSite> generate_managed_apache_site(std::string_view root, std::string_view host,
                                                       const PhpWorkerSettings& settings, std::string_view output) {
  const std::string companion = worker_companion_path(output);
  // The companion path is derived from the output path, so a relative output such as "site.conf"
  // is refused here.
  if (!companion.starts_with('/')) return setup_error("Apache worker companion path must be absolute");
  const std::string external = KESTRO_TRY(generate_apache_site(root, host, kPlaceholderEndpoint, "fpm"));
  // The placeholder endpoint uses tcp, which makes the Apache generator emit a FilesMatch block.
  // That block is cut out whole, including its last line feed, and the KestroPHPWorker line takes
  // its place.
  const std::size_t open = external.find("    <FilesMatch");
  if (open == std::string::npos) return Error("generated handler missing");
  constexpr std::string_view kClose = "    </FilesMatch>\n";
  const std::size_t close = external.find(kClose, open);
  if (close == std::string::npos) return Error("generated handler close missing");

  if (!is_valid_utf8(companion)) return Error("worker companion must be Unicode", ErrorKind::invalid_data);
  // The root was checked by generate_apache_site, but the companion path is new to the text and is
  // put between double quotes as well.
  if (!apache_quotable(companion)) return setup_error("invalid worker companion path");
  if (!is_valid_utf8(settings.runtime_dir)) return Error("Unicode runtime directory required", ErrorKind::invalid_data);
  const std::string pipe = managed_admin_pipe(settings.runtime_dir);

  ManagedApacheSite site;
  // The admin socket line stands before the Listen line and so outside the virtual host, while the
  // worker line lands inside it.
  site.output = "KestroAdminSocket \"" + pipe + "\"\n" + external.substr(0, open) + "    KestroPHPWorker \"" +
                companion + "\"\n" + external.substr(close + kClose.size());
  site.companion = KESTRO_TRY(php_worker::worker_settings_to_toml(settings));
  return site;
}

// Requires cli.write_php_config to be set, since it is dereferenced without a test. Steps 1 to 5
// only read and compute, so a failure there leaves no file behind.
Status write_site_configuration(const Cli& cli, const std::vector<RuntimeReport>& runtimes,
                                const std::vector<EndpointReport>& endpoints) {
  // 1. The runtime.
  const RuntimeReport* runtime = select_runtime(cli, runtimes);
  if (runtime == nullptr)
    return setup_error(
        "no matching qualified PHP worker; select --php-binary and explicitly opt in for pinned legacy runtimes");

  // 2.-3. The site root, canonical, a directory (through links too).
  if (!cli.site_root) return setup_error("--site-root required");
  // The canonical path is used from here on, both in the generated texts and in the worker
  // settings check, so links in the option are already resolved.
  const std::string root = KESTRO_TRY(canonical_path(cli.site_root->string()));
  const FileFacts root_facts = KESTRO_TRY(path_facts(root));
  if (root_facts.kind != FileKind::directory) return setup_error("site root must be a directory");

  // 4. An external site's endpoint answered.
  if (!cli.managed_php) {
    if (!cli.php_endpoint) return setup_error("--php-endpoint required for external PHP configuration");
    // Only the last report counts; an earlier reachable endpoint does not help, and an empty list
    // counts as unreachable.
    if (endpoints.empty() || !endpoints.back().reachable)
      return setup_error("PHP endpoint is unreachable; no configuration written");
  }

  // 5. The texts, all checked before anything is written.
  const std::string output = cli.write_php_config->string();
  const bool apache = cli.config_format == "apache";
  std::string text;
  std::optional<std::string> companion_text;
  if (cli.managed_php) {
    const PhpWorkerSettings settings = KESTRO_TRY(managed_worker_settings(cli, *runtime, root));
    if (apache) {
      ManagedApacheSite site = KESTRO_TRY(generate_managed_apache_site(root, cli.site_host, settings, output));
      text = std::move(site.output);
      companion_text = std::move(site.companion);
    } else {
      text = KESTRO_TRY(generate_managed_site_toml(root, cli.site_host, settings));
    }
  } else if (apache) {
    text = KESTRO_TRY(generate_apache_site(root, cli.site_host, *cli.php_endpoint, cli.php_backend));
  } else {
    text = KESTRO_TRY(generate_site_toml(root, cli.site_host, *cli.php_endpoint, cli.php_backend));
  }
  // Only the TOML format is parsed back; for Apache the checks inside the generators are all that
  // is applied here.
  if (!apache) KESTRO_TRY(read_back_site_toml(text));

  // 6. Nothing may stand at either name; then the output, then the companion.
  auto output_place = place_for_new_file(output);
  if (!output_place) return std::move(output_place).error().context(std::string(kNeverOverwritten));
  std::optional<NewFilePlace> companion_place;
  // Both names are examined before the first write, so a companion that already exists is noticed
  // while the output has not been created yet.
  if (companion_text) companion_place.emplace(KESTRO_TRY(place_for_new_file(worker_companion_path(output))));

  auto written = platform::write_file_durably(output_place->directory, output_place->name, text, kGeneratedFileMode);
  if (!written) {
    // The name was free a moment ago, but something may have been created there since. The write
    // reports that as EEXIST, and it gets the same explanation as the earlier check.
    if (written.error().os_code() == EEXIST) return std::move(written).error().context(std::string(kNeverOverwritten));
    return std::move(written).error();
  }
  if (companion_place) {
    auto companion = platform::write_file_durably(companion_place->directory, companion_place->name, *companion_text,
                                                  kGeneratedFileMode);
    if (!companion) {
      // The output goes again, unless something else has taken its name meanwhile.
      const auto placed = platform::entry_facts_at(output_place->directory, output_place->name);
      // Compares the identity returned by the write with what the name holds now. The removal is
      // best effort, and the companion's error is the one reported.
      if (placed && placed->identity == *written) (void)remove_file_at(output_place->directory, output_place->name);
      return std::move(companion).error();
    }
  }
  return ok();
}

}  // namespace kestro::php_setup
