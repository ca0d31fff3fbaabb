// The doctor command: the probe of each discovered executable, the legacy opt-in, the endpoint
// checks and the "zorv-php-doctor/1" report.
#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "config/validate.hpp"
#include "php_setup/php_setup.hpp"
#include "platform/trust.hpp"

namespace kestro::php_setup {

namespace asio = boost::asio;

namespace {

// Names the same range as supported_php_series and the same recommendation as
// recommended_php_series in to_json, so a change of series has to reach all three.
constexpr std::string_view kUnsupportedSeries = "Select a stable PHP 8.2\u20138.5 worker; PHP 8.5 is recommended";
constexpr std::string_view kNoServingSapi = "CLI PHP cannot serve FastCGI or LSAPI; locate php-fpm, php-cgi or lsphp";
constexpr std::string_view kNoInventory = "Extension inventory unavailable; missing extensions are unknown";

// Copied into every report in this order, whatever the probes and endpoint checks found.
constexpr std::string_view kNotes[] = {
    "CLI and serving-worker installations may differ; verify the application worker separately",
    "WordPress module inventory is a deployment checklist, not an application acceptance test",
    "External endpoints remain supported; --managed-php generates explicit pinned supervision, but this command "
    "does not install PHP binaries or start services",
};

// Both FastCGI SAPIs share the label "fpm". Any other name, "cli" included, gives nothing, which
// the probe turns into the kNoServingSapi diagnostic.
std::optional<std::string> backend_of_sapi(std::string_view sapi) {
  if (sapi == "fpm-fcgi" || sapi == "cgi-fcgi") return "fpm";
  if (sapi == "litespeed") return "lsapi";
  return std::nullopt;
}

// An absent value becomes JSON null instead of a left-out key, so a reader finds the same keys in
// every report.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// A file path may hold any bytes, while JSON text has to be UTF-8, so a path is tested before it
// goes into the document.
Status require_utf8_path(std::string_view path) {
  if (!is_valid_utf8(path)) return Error("path contains invalid UTF-8 characters", ErrorKind::invalid_data);
  return ok();
}

}  // namespace

RuntimeReport probe_php_runtime(const std::string& binary) {
  RuntimeReport report;
  report.binary = binary;

  // The lambda is called on the spot. It gives KESTRO_TRY a function returning Result to leave
  // early from, since the probe itself returns a plain report and has no error path.
  auto banner = [&]() -> Result<PhpVersionBanner> {
    return parse_php_version_banner(KESTRO_TRY(run_php_diagnostic_command(binary, "-v")));
  }();
  // Without a banner the later runs are skipped. The report then holds the path and this one
  // diagnostic, with version, SAPI and backend unset and supported_series false.
  if (!banner) {
    report.diagnostics.push_back(banner.error().message());
    return report;
  }
  report.version = banner->version;
  report.sapi = banner->sapi;
  report.supported_series = is_stable_php_series(banner->version);
  report.backend = backend_of_sapi(banner->sapi);
  // Neither of these findings stops the probe. An executable with the SAPI "cli" gets the second
  // diagnostic and still has its modules and INI files listed.
  if (!report.supported_series) report.diagnostics.emplace_back(kUnsupportedSeries);
  if (!report.backend) report.diagnostics.emplace_back(kNoServingSapi);

  // An LSAPI executable is not asked for its modules or INI files.
  if (banner->sapi != "litespeed") {
    auto inventory = [&]() -> Result<std::vector<std::string>> {
      return parse_module_inventory(KESTRO_TRY(run_php_diagnostic_command(binary, "-m")));
    }();
    if (inventory) {
      report.modules = std::move(*inventory);
      report.module_inventory_complete = true;
    } else {
      // A failed "-m" leaves module_inventory_complete false but does not prevent the "-i" run
      // below. Each failure carries its own prefix, so a reader can tell which run it came from.
      report.diagnostics.push_back("module inventory: " + inventory.error().message());
    }
    if (auto info = run_php_diagnostic_command(binary, "-i")) {
      report.loaded_ini = find_phpinfo_value(*info, "Loaded Configuration File");
      report.scan_ini_directory = find_phpinfo_value(*info, "Scan this dir for additional .ini files");
      report.scanned_ini_files = find_phpinfo_value(*info, "Additional .ini files parsed");
    } else {
      report.diagnostics.push_back("ini inventory: " + info.error().message());
    }
  }

  // An empty missing list means nothing is missing only when module_inventory_complete is true.
  // After a failed "-m", or for "litespeed", where it never ran, the list is empty because nothing
  // is known, and the diagnostic says so.
  if (report.module_inventory_complete) {
    // std::unique drops only neighbouring repeats, so the sort has to come first: Core, date, Core
    // becomes Core, Core, date and then Core, date.
    std::sort(report.modules.begin(), report.modules.end());
    report.modules.erase(std::unique(report.modules.begin(), report.modules.end()), report.modules.end());
    report.missing_wordpress_modules = missing_modules(wordpress_php_modules(), report.modules);
  } else {
    report.diagnostics.emplace_back(kNoInventory);
  }
  return report;
}

Json to_json(const RuntimeReport& runtime) {
  // Keys in ascending byte order.
  Json out = Json::object();
  out["backend"] = optional_text(runtime.backend);
  out["binary"] = runtime.binary;
  out["diagnostics"] = runtime.diagnostics;
  out["loaded_ini"] = optional_text(runtime.loaded_ini);
  out["missing_wordpress_modules"] = runtime.missing_wordpress_modules;
  out["module_inventory_complete"] = runtime.module_inventory_complete;
  out["modules"] = runtime.modules;
  out["sapi"] = optional_text(runtime.sapi);
  // This key goes before scanned_ini_files because '_' (0x5F) is a lower byte than 'n' (0x6E). A
  // new key has to be placed by the same comparison.
  out["scan_ini_directory"] = optional_text(runtime.scan_ini_directory);
  out["scanned_ini_files"] = optional_text(runtime.scanned_ini_files);
  out["supported_series"] = runtime.supported_series;
  out["version"] = optional_text(runtime.version);
  return out;
}

Json to_json(const EndpointReport& endpoint) {
  Json out = Json::object();
  out["backend"] = endpoint.backend;
  out["diagnostic"] = optional_text(endpoint.diagnostic);
  out["endpoint"] = endpoint.endpoint;
  out["reachable"] = endpoint.reachable;
  out["verification"] = endpoint.verification;
  return out;
}

Result<Json> to_json(const PhpDoctorReport& report) {
  // Runs before any of the document is built, so one bad path fails the whole report.
  for (const RuntimeReport& runtime : report.runtimes) KESTRO_TRY(require_utf8_path(runtime.binary));
  if (report.generated_config) KESTRO_TRY(require_utf8_path(*report.generated_config));

  Json out = Json::object();
  Json endpoints = Json::array();
  for (const EndpointReport& endpoint : report.endpoints) endpoints.push_back(to_json(endpoint));
  out["endpoints"] = std::move(endpoints);
  out["engine_version"] = std::string(kVersion);
  out["generated_config"] = optional_text(report.generated_config);
  out["host_architecture"] = report.host_architecture;
  out["host_os"] = std::string(platform::host_os());
  out["managed_required_modules"] = report.managed_required_modules;
  Json notes = Json::array();
  for (std::string_view note : kNotes) notes.push_back(std::string(note));
  out["notes"] = std::move(notes);
  out["recommended_php_series"] = "8.5";
  Json runtimes = Json::array();
  for (const RuntimeReport& runtime : report.runtimes) runtimes.push_back(to_json(runtime));
  out["runtimes"] = std::move(runtimes);
  out["schema"] = "zorv-php-doctor/1";
  out["site_profile"] = report.site_profile;
  out["supported_php_series"] = {"8.2", "8.3", "8.4", "8.5"};
  return out;
}

asio::awaitable<Status> run_php_setup(const Cli& cli) {
  const std::vector<std::string> binaries = KESTRO_CO_TRY(discover_php_binaries(cli.php_binary));

  PhpDoctorReport report;
  // One executable at a time, on a thread of its own: a run blocks for up to two seconds.
  asio::thread_pool blocking(1);
  for (const std::string& binary : binaries) {
    // The lambda borrows `binary`, which outlives the call because the loop waits for each result
    // before moving on. Reports therefore keep discovery order.
    std::optional<RuntimeReport> probed =
        co_await run_blocking(blocking.get_executor(), [&binary] { return probe_php_runtime(binary); });
    report.runtimes.push_back(std::move(*probed));
  }
  // Has to come before the configuration is written, because the writer is handed these runtimes.
  // Only the flag changes: the diagnostics stay as probed, and a runtime without a version is left
  // alone.
  if (cli.allow_legacy_php) {
    for (RuntimeReport& runtime : report.runtimes)
      if (runtime.version && is_legacy_php_series(*runtime.version)) runtime.supported_series = true;
  }

  // An unreachable endpoint comes back as a report and the command goes on. An error here ends it
  // before anything is written or printed.
  auto endpoints = co_await check_doctor_endpoints(cli);
  if (!endpoints) co_return std::move(endpoints).error();
  report.endpoints = std::move(*endpoints);

  if (cli.write_php_config) {
    // Hashing and writing block too.
    std::optional<Status> written = co_await run_blocking(blocking.get_executor(), [&cli, &report] {
      return write_site_configuration(cli, report.runtimes, report.endpoints);
    });
    // A failed write leaves here, so generated_config is set only once the writer has succeeded.
    KESTRO_CO_TRY(std::move(*written));
    report.generated_config = cli.write_php_config->string();
  }

  report.host_architecture = KESTRO_CO_TRY(platform::host_machine());
  // Worked out from the command line alone, so the list is the same whichever runtimes were found.
  report.managed_required_modules = required_php_modules(cli.php_profile, cli.required_php_module);
  report.site_profile = cli.php_profile;
  // The whole document is converted before printing starts, so a conversion error leaves no
  // partial output.
  const Json document = KESTRO_CO_TRY(to_json(report));
  print_json_report(document);
  co_return ok();
}

}  // namespace kestro::php_setup
