/*
 * Turns the process arguments into a `Cli` or into a `ParseExit` with a status and the text to
 * print. One option table drives the parser definition, the checks around it, the filling of `Cli`
 * and the help text. `parse_cli` first checks the raw arguments, then lets CLI11 parse them, then
 * checks the matches, and only then copies them into `Cli`; a failure in any of these steps
 * becomes a usage error with status 2. A new option needs a row in the table, a field in `Cli` and
 * an entry in the map that joins the two by id.
 */
#include "cli/options.hpp"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>

#include "common/utf8.hpp"

namespace kestro {

namespace {

using K = OptionKind;

// Used both as the parser's description and as the first line of `help_text`.
constexpr std::string_view kAbout =
    "KestroHTTP C++ web server with Apache-style configuration, caching and PHP integration";

// Row order is the order of the help, of the field filling and of the checks after the parse, so
// it decides which of several errors is reported first. Names in `requires_` and `conflicts` must
// be ids of this table, because `cli_command` looks them up with `at`, which throws on an unknown
// one. Requirements work one way and chain: `--managed-php` needs `--doctor-php`,
// `--write-php-config` and `--php-runtime-dir`, and `--write-php-config` in turn needs
// `--site-root`.
const std::vector<OptionDef> kOptions = {
    {.id = "config", .short_name = 'c', .kind = K::path},
    {.id = "check_update",
     .kind = K::flag,
     .conflicts = {"service_action", "check", "doctor_php", "reload_config", "cache_status", "cache_purge",
                   "check_vhosts", "check_htaccess"},
     .help = "Check the signed KestroHTTP update catalog over verified HTTPS"},
    {.id = "internal_update_job",
     .kind = K::path,
     .conflicts = {"config", "check_update", "auto_install", "schedule_install", "kestrocache", "install_php"},
     .hidden = true},
    {.id = "auto_install",
     .kind = K::flag,
     .requires_ = {"check_update"},
     .conflicts = {"schedule_install"},
     .help = "With --check-update, install the newest verified release immediately"},
    {.id = "schedule_install",
     .kind = K::text,
     .requires_ = {"check_update"},
     .conflicts = {"auto_install"},
     .help = "With --check-update, schedule an in-place update in server-local time"},
    {.id = "install_php",
     .kind = K::optional_text,
     .default_value = "8.5",
     .requires_ = {"php_install_root"},
     .conflicts = {"config", "doctor_php", "check_update", "service_action", "check", "check_vhosts", "check_htaccess",
                   "reload_config", "cache_status", "cache_purge"},
     .help = "Install a signed, platform-qualified PHP bundle; PHP 8.5 is recommended"},
    {.id = "php_install_root",
     .kind = K::path,
     .requires_ = {"install_php"},
     .help = "Private absolute directory for side-by-side PHP runtime slots"},
    {.id = "php_install_sapi",
     .kind = K::choice,
     .choices = {"fpm-fcgi", "cgi-fcgi", "litespeed"},
     .requires_ = {"install_php"},
     .help = "Explicit worker SAPI when multiple signed bundles are available"},
    {.id = "php_runtime_arch",
     .kind = K::choice,
     .choices = {"x86_64", "aarch64"},
     .requires_ = {"install_php"},
     .help = "Explicit runtime architecture; Windows ARM64 may opt into x64 emulation"},
    {.id = "php_runtime_libc",
     .kind = K::choice,
     .choices = {"gnu", "musl"},
     .requires_ = {"install_php"},
     .help = "Explicit PHP libc variant, selected independently from the engine build"},
    {.id = "with_kestrocache",
     .kind = K::flag,
     .requires_ = {"install_php"},
     .help = "Require a signed, ABI-matched KestroCache extension in the PHP bundle"},
    {.id = "kestrocache",
     .kind = K::choice,
     .choices = {"install", "status", "list", "ini"},
     .requires_ = {"kestrocache_root"},
     .conflicts = {"config", "install_php", "doctor_php", "check_update", "service_action", "check", "check_vhosts",
                   "check_htaccess", "reload_config", "cache_status", "cache_purge"},
     .help = "Install or inspect a signed, ABI-matched KestroCache PHP extension"},
    {.id = "kestrocache_root",
     .kind = K::path,
     .requires_ = {"kestrocache"},
     .help = "Private directory for independently versioned KestroCache module slots"},
    {.id = "kestrocache_php",
     .kind = K::path,
     .requires_ = {"kestrocache"},
     .help = "Trusted PHP CLI executable whose architecture and ABI select the module"},
    {.id = "kestrocache_version",
     .kind = K::text,
     .requires_ = {"kestrocache"},
     .help = "Exact catalog version; omitted selects the qualified current preview"},
    {.id = "kestrocache_write_ini",
     .kind = K::path,
     .requires_ = {"kestrocache"},
     .help = "Create a new INI fragment pointing to the verified module"},
    {.id = "allow_legacy_php",
     .kind = K::flag,
     .help = "Explicitly allow a pinned PHP 7.4/8.0/8.1 security-backport runtime"},
    {.id = "config_format",
     .kind = K::choice,
     .default_value = "auto",
     .choices = {"auto", "toml", "apache"},
     .help = "Read native TOML or a bounded Apache-style vhost configuration"},
    {.id = "check_vhosts",
     .kind = K::flag,
     .conflicts = {"check_htaccess", "doctor_php", "cache_status", "cache_purge"},
     .help = "Validate and display virtual-host/listener routing without launching services"},
    {.id = "buffered_logs",
     .kind = K::flag,
     .help = "Use a bounded background log writer; overload drops are counted in private status"},
    {.id = "doctor_php",
     .kind = K::flag,
     .conflicts = {"check", "check_htaccess", "cache_status", "cache_purge"},
     .help = "Discover PHP 8.5 runtimes, extensions and local backend connectivity"},
    {.id = "php_binary",
     .kind = K::path_list,
     .requires_ = {"doctor_php"},
     .help = "Explicit trusted PHP binary; repeat to inspect multiple installations"},
    {.id = "php_endpoint",
     .kind = K::text,
     .requires_ = {"doctor_php"},
     .help = "Local unix:/path or tcp:loopback:port to inspect/use in generated config"},
    {.id = "php_backend",
     .kind = K::choice,
     .default_value = "fpm",
     .choices = {"fpm", "lsapi"},
     .requires_ = {"php_endpoint"},
     .help = "Backend protocol used by --php-endpoint (fpm also accepts PHP-CGI FastCGI)"},
    {.id = "write_php_config",
     .kind = K::path,
     .requires_ = {"doctor_php", "site_root"},
     .help = "Create a new site TOML without overwriting an existing file"},
    {.id = "managed_php",
     .kind = K::flag,
     .requires_ = {"doctor_php", "write_php_config", "php_runtime_dir"},
     .help = "Generate a pinned, supervised PHP runtime rather than an external endpoint"},
    {.id = "worker_kind",
     .kind = K::choice,
     .default_value = "fpm",
     .choices = {"fpm", "lsapi", "cgi"},
     .requires_ = {"managed_php"}},
    {.id = "php_runtime_dir", .kind = K::path, .requires_ = {"managed_php"}},
    {.id = "php_ini", .kind = K::path, .requires_ = {"managed_php"}},
    {.id = "required_php_module", .kind = K::text_list, .requires_ = {"managed_php"}},
    {.id = "php_profile",
     .kind = K::choice,
     .default_value = "generic",
     .choices = {"generic", "wordpress"},
     .requires_ = {"doctor_php"},
     .help = "Pin the required extension set for a generic site or WordPress/WooCommerce"},
    {.id = "development_php_binary", .kind = K::flag, .requires_ = {"managed_php"}},
    {.id = "disable_php_ini_scan",
     .kind = K::flag,
     .requires_ = {"managed_php"},
     .help = "Disable ambient PHP ini scan directories for an explicitly isolated bundle"},
    {.id = "site_root", .kind = K::path, .requires_ = {"doctor_php"}},
    {.id = "site_host", .kind = K::text, .default_value = "localhost", .requires_ = {"write_php_config"}},
    {.id = "check_htaccess",
     .kind = K::path,
     .conflicts = {"check", "cache_status", "cache_purge"},
     .help = "Validate one access file without launching listeners or PHP workers"},
    {.id = "check", .kind = K::flag},
    {.id = "cache_status", .kind = K::flag, .conflicts = {"cache_purge"}},
    {.id = "reload_config",
     .kind = K::flag,
     .conflicts = {"check", "check_vhosts", "cache_status", "cache_purge"},
     .help = "Ask the running server, through the private admin_socket of --config, to validate and commit a new "
             "configuration generation"},
    {.id = "cache_purge", .kind = K::flag},
    {.id = "service_action",
     .kind = K::choice,
     .choices = {"generate", "install", "status", "remove"},
     .conflicts = {"check", "check_vhosts", "doctor_php", "cache_status", "cache_purge", "check_htaccess",
                   "reload_config"}},
    {.id = "service_name", .kind = K::text, .default_value = "kestrohttp-engine", .requires_ = {"service_action"}},
    {.id = "service_user", .kind = K::text, .default_value = "zorvweb", .requires_ = {"service_action"}},
    {.id = "service_output", .kind = K::path, .requires_ = {"service_action"}},
    {.id = "service_run",
     .kind = K::text,
     .conflicts = {"service_action", "check", "check_vhosts", "doctor_php", "cache_status", "cache_purge",
                   "reload_config", "check_htaccess", "check_update"},
     .help = "Internal SCM entry point; install registers this argument on Windows",
     .hidden = true},
};

// Where each option lands in `Cli`.
using Field =
    std::variant<bool Cli::*, std::optional<std::filesystem::path> Cli::*, std::optional<std::string> Cli::*,
                 std::string Cli::*, std::vector<std::filesystem::path> Cli::*, std::vector<std::string> Cli::*>;

// Maps an option id to the member of `Cli` that receives it; the member's type, not the option's
// kind, decides how `cli_from_matches` stores the value. Each id of `kOptions` must have an entry,
// since the filling loop visits the whole table and `at` throws std::out_of_range on a gap, even
// when that option was not given.
const std::map<std::string_view, Field>& cli_fields() {
  static const std::map<std::string_view, Field> fields = {
      {"config", &Cli::config},
      {"check_update", &Cli::check_update},
      {"internal_update_job", &Cli::internal_update_job},
      {"auto_install", &Cli::auto_install},
      {"schedule_install", &Cli::schedule_install},
      {"install_php", &Cli::install_php},
      {"php_install_root", &Cli::php_install_root},
      {"php_install_sapi", &Cli::php_install_sapi},
      {"php_runtime_arch", &Cli::php_runtime_arch},
      {"php_runtime_libc", &Cli::php_runtime_libc},
      {"with_kestrocache", &Cli::with_kestrocache},
      {"kestrocache", &Cli::kestrocache},
      {"kestrocache_root", &Cli::kestrocache_root},
      {"kestrocache_php", &Cli::kestrocache_php},
      {"kestrocache_version", &Cli::kestrocache_version},
      {"kestrocache_write_ini", &Cli::kestrocache_write_ini},
      {"allow_legacy_php", &Cli::allow_legacy_php},
      {"config_format", &Cli::config_format},
      {"check_vhosts", &Cli::check_vhosts},
      {"buffered_logs", &Cli::buffered_logs},
      {"doctor_php", &Cli::doctor_php},
      {"php_binary", &Cli::php_binary},
      {"php_endpoint", &Cli::php_endpoint},
      {"php_backend", &Cli::php_backend},
      {"write_php_config", &Cli::write_php_config},
      {"managed_php", &Cli::managed_php},
      {"worker_kind", &Cli::worker_kind},
      {"php_runtime_dir", &Cli::php_runtime_dir},
      {"php_ini", &Cli::php_ini},
      {"required_php_module", &Cli::required_php_module},
      {"php_profile", &Cli::php_profile},
      {"development_php_binary", &Cli::development_php_binary},
      {"disable_php_ini_scan", &Cli::disable_php_ini_scan},
      {"site_root", &Cli::site_root},
      {"site_host", &Cli::site_host},
      {"check_htaccess", &Cli::check_htaccess},
      {"check", &Cli::check},
      {"cache_status", &Cli::cache_status},
      {"reload_config", &Cli::reload_config},
      {"cache_purge", &Cli::cache_purge},
      {"service_action", &Cli::service_action},
      {"service_name", &Cli::service_name},
      {"service_user", &Cli::service_user},
      {"service_output", &Cli::service_output},
      {"service_run", &Cli::service_run},
  };
  return fields;
}

// Makes the value placeholder of the help and the error messages from an id, keeping the
// underscores: "php_ini" becomes "PHP_INI".
std::string upper(std::string_view id) {
  std::string out(id);
  // The cast to unsigned char is required, since std::toupper is undefined for negative char
  // values other than EOF.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// True for `optional_text` as well, so a caller that insists on a value has to exclude that kind
// itself, as `check_argument_forms` does.
bool takes_value(OptionKind kind) {
  return kind != OptionKind::flag;
}

// The list kinds collect one value per occurrence; `check_after_parse` refuses a second occurrence
// of the other kinds, flags included.
bool repeatable(OptionKind kind) {
  return kind == OptionKind::path_list || kind == OptionKind::text_list;
}

// Path kinds are left out on purpose of the UTF-8 check: a file name may hold arbitrary bytes and
// is passed on unchanged.
bool must_be_text(OptionKind kind) {
  return kind == OptionKind::text || kind == OptionKind::choice || kind == OptionKind::optional_text ||
         kind == OptionKind::text_list;
}

// The parser's definition of the command, with the option objects by id.
struct Command {
  // Owns the option objects that `options` points to. The App stays at one heap address, so the
  // pointers remain valid when a `Command` is moved, but not after `app` is destroyed.
  std::unique_ptr<CLI::App> app;
  std::map<std::string_view, CLI::Option*> options;
};

// Builds a new parser from the table for each parse, in two passes: first the options, then the
// links between them. No variable is bound to an option, so the values stay in the option objects
// as strings until `cli_from_matches` reads them.
Command cli_command() {
  Command command;
  command.app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kCommandName));
  CLI::App& app = *command.app;
  // The parser reports these two flags by throwing CallForHelp and CallForVersion; `parse_cli`
  // catches them and writes the text itself.
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", std::string(kVersionLine));
  for (const OptionDef& def : kOptions) {
    std::string names = long_option_name(def.id);
    // CLI11 takes the names as one comma-separated list, here "-c,--config".
    if (def.short_name) names = std::string("-") + def.short_name + "," + names;
    CLI::Option* opt = def.kind == OptionKind::flag ? app.add_flag(names) : app.add_option(names);
    opt->description(std::string(def.help));
    switch (def.kind) {
      case OptionKind::flag:
        break;
      case OptionKind::optional_text:
        // Accepts zero or one value, so `--install-php` may stand alone; `cli_from_matches` then
        // fills in the default of the row.
        opt->expected(0, 1);
        break;
      case OptionKind::path_list:
      case OptionKind::text_list:
        // Keeps the values of all occurrences in the order given: `--php-binary a --php-binary b`
        // yields both paths.
        opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
      default:
        opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        break;
    }
    // The comparison is exact, including case: "fpm" is accepted for `--worker-kind`, "FPM" is a
    // usage error.
    if (!def.choices.empty())
      opt->check(CLI::IsMember(std::vector<std::string>(def.choices.begin(), def.choices.end())));
    // An empty group name hides the option from the parser's own help. The option is still parsed,
    // and `help_text` has its own test for `hidden`.
    if (def.hidden) opt->group("");
    command.options[def.id] = opt;
  }
  // A second pass is needed because a row may name an option further down: `check_update` excludes
  // `service_action`, which does not exist yet when the first pass reaches `check_update`.
  for (const OptionDef& def : kOptions) {
    CLI::Option* opt = command.options.at(def.id);
    // Checked only when `opt` itself appears on the command line. A default does not count, so
    // `worker_kind` can hold "fpm" without `--managed-php`.
    for (std::string_view other : def.requires_) opt->needs(command.options.at(other));
    // The parser records an exclusion on both options, so either side listing the other refuses the pair.
    for (std::string_view other : def.conflicts) opt->excludes(command.options.at(other));
  }
  return command;
}

// A usage error raised by the checks that follow the parser's own.
CLI::ValidationError usage_error(const std::string& message) {
  // ValidationError derives from CLI::ParseError, so the handler in `parse_cli` treats these
  // errors exactly like the parser's own.
  return CLI::ValidationError(message);
}

// Matches a complete argument against the long and short names. Returns null for plain values,
// unknown options, joined forms such as "-cfile", and for help and version, which have no row in
// the table.
const OptionDef* find_option(std::string_view arg) {
  for (const OptionDef& def : kOptions) {
    if (arg == long_option_name(def.id)) return &def;
    if (def.short_name && arg.size() == 2 && arg[0] == '-' && arg[1] == def.short_name) return &def;
  }
  return nullptr;
}

// The forms the parser would let through but the command line does not have: a flag takes no
// value (`--check=false` is refused, not read as a flag), and a value given as the next argument
// must not look like an option (`--config --check` is a missing value, not a configuration file
// named "--check"; such a value can still be given joined, as `--config=-file`).
void check_argument_forms(std::span<const std::string> args) {
  // Index 0 is the program name.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return;
    // Splits at the first '=', so a value may contain further ones: `--config=a=b` has the name
    // "--config" and the value "a=b".
    if (const size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      const std::string name = arg.substr(0, eq);
      const OptionDef* def = find_option(name);
      // Help and version are compared by name because `find_option` does not know them.
      if (name == "--help" || name == "--version" || (def && def->kind == OptionKind::flag))
        throw usage_error("unexpected value '" + arg.substr(eq + 1) + "' for " + name + "; it takes no value");
      // A joined value is complete in itself, so the next argument is examined as an option of its
      // own.
      continue;
    }
    const OptionDef* def = find_option(arg);
    // Unknown arguments are left for the parser to refuse. An `optional_text` option may lack its
    // value, so whatever follows it is not judged here.
    if (!def || !takes_value(def->kind) || def->kind == OptionKind::optional_text) continue;
    // The last argument, or one followed by an option: the value is missing.
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-'))
      throw usage_error("a value is required for " + arg + " <" + upper(def->id) + "> but none was supplied");
    // Steps over the value just accepted. A lone "-" counts as a value, since the test above
    // refuses only arguments longer than one character that begin with '-'.
    ++i;
  }
}

// Checks the matches of a successful parse: repetition and UTF-8 row by row, then the need for
// `--config`. The first violation throws, so only one problem is reported at a time.
void check_after_parse(const Command& command) {
  for (const OptionDef& def : kOptions) {
    const CLI::Option* opt = command.options.at(def.id);
    // For a flag the count is the number of occurrences, so `--check --check` is refused too.
    if (!repeatable(def.kind) && opt->count() > 1)
      throw usage_error("the option " + long_option_name(def.id) + " cannot be used multiple times");
    if (must_be_text(def.kind))
      for (const std::string& value : opt->results())
        if (!is_valid_utf8(value))
          throw usage_error("invalid UTF-8 was detected in the value of " + long_option_name(def.id));
  }
  // `requires_` can only tie a given option to others; "needed unless one of these is given" has
  // to be tested here. `--check` alone therefore fails, while `--doctor-php` alone passes. The
  // message spells out the exempt options by hand and must be kept in step with
  // `kConfigOptionalWith`.
  if (command.options.at("config")->count() == 0) {
    bool exempt = false;
    for (std::string_view id : kConfigOptionalWith) exempt = exempt || command.options.at(id)->count() > 0;
    if (!exempt)
      throw usage_error(
          "the following required argument was not provided: --config <CONFIG> (needed unless one of --check-htaccess, "
          "--doctor-php, --check-update, --install-php, --kestrocache or --internal-update-job is given)");
  }
}

}  // namespace

const std::vector<OptionDef>& option_table() {
  return kOptions;
}

// The parser definition, `find_option`, the error messages and the help all derive the name here,
// which keeps them in agreement: "check_update" becomes "--check-update".
std::string long_option_name(std::string_view id) {
  std::string out = "--";
  for (char c : id) out += c == '_' ? '-' : c;
  return out;
}

namespace {

// Reads the parser's matches into `Cli`, field by field in table order. Fields that always hold a
// value take their default when the option was not given.
Cli cli_from_matches(const Command& command) {
  Cli cli;
  for (const OptionDef& def : kOptions) {
    const CLI::Option* opt = command.options.at(def.id);
    const std::vector<std::string>& values = opt->results();
    const bool given = opt->count() > 0;
    // The visitor is compiled once for each member type in `Field`, and the type of the field
    // picks the branch.
    std::visit(
        [&](auto member) {
          auto& field = cli.*member;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, bool>) {
            // A flag is true by its presence alone; `check_argument_forms` has already refused
            // forms such as `--check=false`.
            field = given;
          } else if constexpr (std::is_same_v<T, std::string>) {
            // Overwrites the initialiser in `Cli` even when the option is absent, so the default
            // in the table is the one that takes effect: without `--site-host` the field becomes
            // the "localhost" of its row.
            field = given && !values.empty() ? values.back() : std::string(def.default_value);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>> ||
                               std::is_same_v<T, std::vector<std::filesystem::path>>) {
            // Leaves the list empty when the option was not given; for the path list each string
            // is converted to a path.
            field.assign(values.begin(), values.end());
          } else {
            // An option that was not given stays nullopt, and the dispatcher relies on that to
            // tell which mode was selected.
            if (!given) return;
            // An option with an optional value stands for its default when the value is left out.
            std::string value = values.empty() ? std::string() : values.back();
            // A bare `--install-php` becomes "8.5" here, whereas without the option the field
            // stays empty and no installation is selected.
            if (value.empty() && def.kind == OptionKind::optional_text) value = def.default_value;
            // `value_type` is std::string or a path, so this one branch serves both optional
            // types.
            field = typename T::value_type(value);
          }
        },
        cli_fields().at(def.id));
  }
  return cli;
}

std::string usage_error_text(const std::string& message) {
  return "error: " + message + "\n\nUsage: " + std::string(kCommandName) +
         " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

}  // namespace

// Never prints or exits; the caller decides what to do with a `ParseExit`. The form check runs
// before the parser, so its errors win over a help request: `--config --help` is reported as a
// missing value and does not print the help.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args) {
  Command command = cli_command();
  std::vector<const char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers refer to the strings in `args`, which have to stay unchanged until the parse is
  // done.
  for (const std::string& a : args) argv.push_back(a.c_str());
  // The parser takes the first entry as the program name, so an empty argument list still needs
  // one. `data()` is used as a C string here, which requires `kCommandName` to be null-terminated.
  if (argv.empty()) argv.push_back(kCommandName.data());
  // CallForHelp and CallForVersion also derive from ParseError, so their handlers must come first
  // or both requests would end as usage errors. They are thrown before `check_after_parse` runs,
  // which is why `--help` works without `--config`.
  try {
    check_argument_forms(args);
    command.app->parse(static_cast<int>(argv.size()), argv.data());
    check_after_parse(command);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, help_text(), {}};
  } catch (const CLI::CallForVersion&) {
    return ParseExit{0, std::string(kVersionLine) + "\n", {}};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, {}, usage_error_text(e.what())};
  }
  return cli_from_matches(command);
}

// Returns only when the arguments are valid. Otherwise it prints the text and ends the process
// with the status of the `ParseExit`, so it suits the program entry, while code that must get
// control back calls `parse_cli`.
Cli parse_command_line(std::span<const std::string> args) {
  auto parsed = parse_cli(args);
  if (Cli* cli = std::get_if<Cli>(&parsed)) return std::move(*cli);
  const ParseExit& exit = std::get<ParseExit>(parsed);
  std::fputs(exit.out.c_str(), stdout);
  std::fputs(exit.err.c_str(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // std::exit does not unwind the stack, so destructors of local objects in the callers do not
  // run.
  std::exit(exit.status);
}

namespace {

// Appends `text` wrapped at `width` columns, each line indented by `indent` blanks.
void append_wrapped(std::string& out, std::string_view text, size_t indent, size_t width) {
  // Reading word by word also folds runs of blanks and line breaks into single spaces.
  std::istringstream words{std::string(text)};
  std::string word;
  size_t column = 0;
  while (words >> word) {
    // `column` includes the indent, and the 1 is the blank before the word. At width 100 and
    // column 95, a word of 4 letters ends exactly at 100 and stays, while one of 5 would reach 101
    // and moves to the next line. A word wider than the line is not split.
    if (column > 0 && column + 1 + word.size() > width) {
      out += '\n';
      column = 0;
    }
    if (column == 0) {
      out.append(indent, ' ');
      column = indent;
    } else {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
  }
  // Ends the last line. Empty text would leave just this line break, which is why `help_text`
  // skips empty paragraphs.
  out += '\n';
}

}  // namespace

std::string help_text() {
  constexpr size_t kWidth = 100;
  constexpr size_t kIndent = 10;
  std::string out = std::string(kAbout) + "\n\nUsage: " + std::string(kCommandName) + " [OPTIONS]\n\nOptions:\n";
  auto entry = [&](const std::string& names, const std::vector<std::string>& paragraphs) {
    out += "  " + names + "\n";
    for (const std::string& text : paragraphs)
      if (!text.empty()) append_wrapped(out, text, kIndent, kWidth);
  };
  for (const OptionDef& def : kOptions) {
    if (def.hidden) continue;
    // Four blanks take the place of "-c, ", so the long names line up whether or not there is a
    // short one.
    std::string names = def.short_name ? std::string("-") + def.short_name + ", " : std::string("    ");
    names += long_option_name(def.id);
    // Square brackets mark a value that may be left out, as in "--install-php [INSTALL_PHP]";
    // angle brackets mark a required one, as in "--config <CONFIG>".
    if (def.kind == OptionKind::optional_text)
      names += " [" + upper(def.id) + "]";
    else if (takes_value(def.kind))
      names += " <" + upper(def.id) + ">";
    std::vector<std::string> paragraphs{std::string(def.help)};
    // The default of an `optional_text` option applies only when the option is given without a
    // value, so listing it as a default would wrongly suggest that it holds when the option is
    // absent.
    if (def.kind != OptionKind::optional_text && !def.default_value.empty())
      paragraphs.push_back("[default: " + std::string(def.default_value) + "]");
    if (!def.choices.empty()) {
      std::string values = "[possible values: ";
      for (size_t i = 0; i < def.choices.size(); ++i) values += (i ? ", " : "") + std::string(def.choices[i]);
      paragraphs.push_back(values + "]");
    }
    entry(names, paragraphs);
  }
  // These two are not rows of the table, so they are added by hand after it.
  entry("-h, --help", {"Print help"});
  entry("-V, --version", {"Print version"});
  return out;
}

}  // namespace kestro
