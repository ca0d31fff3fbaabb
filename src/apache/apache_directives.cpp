// Applies one directive line of an Apache-style configuration to the import in progress: sections
// open and close scopes, the server's and VirtualHost's own directives fill the import records and
// the Config, rewrite lines outside Directory sections are kept for the server rewrites, and the
// access-file vocabulary is collected as text for the access-file parser. Every other directive is
// refused by name.
#include <algorithm>
#include <limits>

#include "apache/import_internal.hpp"
#include "apache/text.hpp"
#include "common/decimal.hpp"
#include "common/utf8.hpp"
#include "platform/pipe.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

using apache_text::ascii_lower;
using apache_text::starts_with;

// Compared before a new entry is stored, so eight Listen lines pass and the ninth is refused.
constexpr std::size_t max_listens = 8;
constexpr std::size_t max_vhost_addresses = 8;
constexpr std::size_t max_virtual_hosts = 128;
constexpr std::size_t max_aliases = 32;
constexpr std::size_t max_global_scopes = 64;
constexpr std::size_t max_ifmodule = 8;
constexpr std::size_t max_inner_sections = 8;
// 64 * 1024 * 1024 = 67108864 bytes, that is 64 MiB. The upper bound is inclusive.
constexpr std::uint64_t max_request_body = 67108864;
// 8 * 1024^3 = 8589934592 bytes, or 8 GiB. It does not fit in 32 bits, hence the 64-bit type.
constexpr std::uint64_t max_php_buffer_budget = 8589934592;
constexpr std::size_t max_worker_settings = 65536;

// The access-file directives that may stand in a scope's text outside nested sections.
constexpr std::string_view directory_style_names[] = {
    "options",       "directoryindex", "rewriteengine",  "header",         "addtype",           "addcharset",
    "adddefaultcharset", "errordocument", "expiresactive", "expiresdefault", "expiresbytype",   "redirect",
    "redirectmatch", "require",        "authtype",       "authname",       "authuserfile",      "authbasicprovider",
    "cgipassauth",   "acceptpathinfo", "setenv",         "unsetenv",       "order",             "allow",
    "deny",          "rewritecond",    "rewriterule",    "rewritebase"};

// Callers pass words[0] rather than the lower-cased name, so the message shows the directive with
// the spelling used in the configuration.
Error unsupported_directive(const std::string& written) {
  return Error("unsupported Apache directive " + written + "; no directive is silently ignored",
               ErrorKind::unsupported);
}

// One inactive frame anywhere on the stack is enough. An IfModule whose own module is known still
// stays skipped when it sits inside an inactive one.
bool ifmodule_suspended(const ApacheImportState& state) {
  return std::any_of(state.ifmodule_stack.begin(), state.ifmodule_stack.end(), [](const auto& f) { return !f.active; });
}

// The text buffer that directory-style lines of the current scope go to.
std::string& scope_text(ApacheImportState& state) {
  // The innermost scope wins: a Directory inside a VirtualHost collects its own lines, and the
  // VirtualHost buffer receives lines again only after the Directory has closed.
  if (state.current_directory) return state.current_directory->policy.directives;
  if (state.current_vhost) return state.current_vhost->directory_text;
  return state.global_directory_text;
}

// The newline keeps directives apart when the whole buffer is later handed to the access-file
// parser as one text.
void append_line(std::string& buffer, const std::string& line) {
  buffer += line;
  buffer += '\n';
}

// ---------------------------------------------------------------------------------------------
// Addresses

// An optional '+' and digits of a 16-bit port, or nullopt when `text` is not of that shape.
std::optional<std::uint16_t> bare_port(std::string_view text) {
  // The sign is removed only for the shape check; the decimal parser below still receives the
  // original text.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  auto value = parse_unsigned_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// Expects the directive itself in words[0] and one or two arguments after it, which the caller
// checks. Without a protocol word the entry keeps its default protocol, and build_listeners
// settles an Unspecified one from the matching virtual hosts.
Result<ListenEntry> parse_listen(const std::vector<std::string>& words) {
  ListenEntry entry;
  if (words.size() == 3) {
    const std::string proto = ascii_lower(words[2]);
    if (proto == "http") entry.protocol = ListenEntry::Protocol::Http;
    else if (proto == "https") entry.protocol = ListenEntry::Protocol::Https;
    else return Error("Listen protocol must be http or https", ErrorKind::invalid_input);
  }
  if (auto port = bare_port(words[1])) {
    entry.address.ip = IpAddress::v4(0, 0, 0, 0);
    entry.address.port = *port;
  } else {
    entry.address = KESTRO_TRY(parse_socket_address(words[1]));
  }
  // Zero fits the 16-bit range and gets through the bare-port form, so it is refused here for both
  // forms at once.
  if (entry.address.port == 0) return Error("Listen port must be nonzero", ErrorKind::invalid_input);
  return entry;
}

Result<SiteBinding> parse_vhost_address(std::string_view text) {
  SiteBinding binding;
  std::optional<std::string_view> port_text;
  // The prefixes are cut by length, two characters for "*:" and ten for "_default_:". Nothing
  // after the colon leaves an empty port text for the decimal parser to judge.
  if (text.size() > 1 && starts_with(text, "*:")) port_text = text.substr(2);
  else if (text.size() >= 10 && starts_with(text, "_default_:")) port_text = text.substr(10);
  if (port_text) {
    binding.port = static_cast<std::uint16_t>(KESTRO_TRY(parse_unsigned_decimal(*port_text, 65535)));
  } else {
    auto address = parse_socket_address(text);
    if (!address)
      return std::move(address).error().context(
          "VirtualHost requires literal IP:port or *:port; DNS addresses are unsupported");
    binding.port = address->port;
    // An unspecified address is left unset so that later code can recognise a wildcard by the
    // missing address alone.
    if (!address->ip.is_unspecified()) binding.address = address->ip;
  }
  if (binding.port == 0) return Error("VirtualHost port must be nonzero", ErrorKind::invalid_input);
  return binding;
}

// ---------------------------------------------------------------------------------------------
// Sections

Status open_ifmodule(ApacheImportState& state) {
  const auto& w = state.words;
  // The section name and its closing '>' must be exactly two words. The depth limit also counts
  // blocks inside a suspended IfModule, because those are still pushed.
  if (w.size() != 2 || state.ifmodule_stack.size() >= max_ifmodule || w[1].empty() || w[1].back() != '>')
    return Error("malformed IfModule", ErrorKind::invalid_input);
  std::string name = w[1];
  while (!name.empty() && name.back() == '>') name.pop_back();
  // The frame records which sections are open at this moment as well as whether the module is
  // known. close_ifmodule compares that snapshot with the state it finds.
  state.ifmodule_stack.push_back({apache_module_known(name), state.current_vhost.has_value(),
                                  state.current_directory.has_value(), state.in_php_files_match,
                                  state.inner_sections.size()});
  return ok();
}

Status close_ifmodule(ApacheImportState& state) {
  if (state.words.size() != 1) return Error("malformed IfModule close", ErrorKind::invalid_input);
  if (state.ifmodule_stack.empty()) return Error("unmatched IfModule close", ErrorKind::invalid_input);
  // The frame is copied before the pop, since a reference to the last element would no longer be
  // valid afterwards.
  const IfModuleFrame frame = state.ifmodule_stack.back();
  state.ifmodule_stack.pop_back();
  // Sections opened inside the block must be closed inside it, and the other way round. With
  // <IfModule>, <VirtualHost>, </IfModule> the frame holds vhost_open = false while a virtual host
  // is now open, so the close is refused.
  if (frame.vhost_open != state.current_vhost.has_value() ||
      frame.directory_open != state.current_directory.has_value() ||
      frame.php_files_match != state.in_php_files_match || frame.inner_depth != state.inner_sections.size())
    return Error("IfModule crosses an unclosed configuration section", ErrorKind::invalid_input);
  return ok();
}

Status open_vhost(ApacheImportState& state) {
  const auto& w = state.words;
  // The word count guarantees at least one address, so a stored record has at least one binding.
  // build_listeners relies on this when it derives listeners.
  if (state.current_vhost || state.current_directory || !state.inner_sections.empty() || w.size() < 2)
    return Error("nested/malformed VirtualHost", ErrorKind::invalid_input);
  if (w.back().empty() || w.back().back() != '>') return Error("VirtualHost needs closing >", ErrorKind::invalid_input);
  VirtualHostRecord vhost;
  for (std::size_t i = 1; i < w.size(); ++i) {
    std::string_view address = w[i];
    // Only the last word carries the '>'. For "<VirtualHost *:80 *:8080>" the words are "*:80" and
    // "*:8080>", and the second loses its last character before parsing.
    if (i + 1 == w.size()) address.remove_suffix(1);
    vhost.bindings.push_back(KESTRO_TRY(parse_vhost_address(address)));
  }
  if (vhost.bindings.size() > max_vhost_addresses || state.virtual_hosts.size() >= max_virtual_hosts)
    return Error("too many virtual hosts/addresses", ErrorKind::invalid_input);
  // The record stays in current_vhost while its directives are applied and joins virtual_hosts
  // only when the section closes.
  state.current_vhost = std::move(vhost);
  return ok();
}

Status close_vhost(ApacheImportState& state) {
  if (!state.current_vhost) return Error("unmatched VirtualHost close", ErrorKind::invalid_input);
  if (state.words.size() != 1 || state.current_directory || state.in_php_files_match || !state.inner_sections.empty())
    return Error("unclosed section inside VirtualHost", ErrorKind::invalid_input);
  state.virtual_hosts.push_back(std::move(*state.current_vhost));
  // Moving the record out does not empty the optional. Without the reset current_vhost would still
  // have a value, and the next VirtualHost would be refused as nested.
  state.current_vhost.reset();
  return ok();
}

Status open_directory_section(ApacheImportState& state) {
  const auto& w = state.words;
  if (state.current_directory || !state.inner_sections.empty() || w.size() != 2)
    return Error("Directory requires a literal path and balanced scope", ErrorKind::invalid_input);
  if (w[1].empty() || w[1].back() != '>') return Error("Directory needs closing >", ErrorKind::invalid_input);
  const std::string_view path = std::string_view(w[1]).substr(0, w[1].size() - 1);
  // The path has to name one directory, because the import later canonicalises it and compares it
  // with document roots.
  if (path.find_first_of("*?") != std::string_view::npos)
    return Error("Directory glob paths require future migration support", ErrorKind::unsupported);
  DirectoryScope scope;
  // A relative path is resolved against the configuration's base directory here. Whether it exists
  // is checked only after all lines are read, in check_scope.
  scope.policy.path = resolve_config_path(state.base_dir, path);
  // Remembers where the section stood. assemble_site sorts global scopes ahead of a virtual host's
  // own, whatever their depth.
  scope.global = !state.current_vhost;
  state.current_directory = std::move(scope);
  return ok();
}

Status close_directory_section(ApacheImportState& state) {
  if (!state.current_directory) return Error("unmatched Directory close", ErrorKind::invalid_input);
  if (state.words.size() != 1 || !state.inner_sections.empty() || state.in_php_files_match)
    return Error("unclosed section inside Directory", ErrorKind::invalid_input);
  // A scope closed inside a VirtualHost belongs to that host alone; one closed outside is offered
  // to every site when the sites are assembled.
  if (state.current_vhost) {
    state.current_vhost->scopes.push_back(std::move(*state.current_directory));
  } else {
    state.global_scopes.push_back(std::move(*state.current_directory));
  }
  state.current_directory.reset();
  // Tested after the push, so the 65th global scope is the first one refused. Scopes of a virtual
  // host are limited separately, in assemble_site.
  if (state.global_scopes.size() > max_global_scopes)
    return Error("at most 64 global Directory scopes", ErrorKind::invalid_input);
  return ok();
}

// ---------------------------------------------------------------------------------------------
// The PHP handler: SetHandler inside <FilesMatch \.php$>.

Result<std::string> php_handler_endpoint(std::string_view value) {
  if (value.size() < 6 || !starts_with(value, "proxy:"))
    return Error("SetHandler supports only proxy:fcgi or proxy:unix PHP-FPM", ErrorKind::unsupported);
  const std::string_view rest = value.substr(6);
  if (rest.size() > 4 && starts_with(rest, "unix:")) {
    // The part before the first bar is the socket and is returned with its "unix:" prefix. The
    // part after it is checked for form and then dropped.
    const std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos)
      return Error("Unix PHP-FPM handler requires |fcgi://placeholder/", ErrorKind::invalid_input);
    const std::string_view after = rest.substr(bar + 1);
    if (after.size() < 7 || !starts_with(after, "fcgi://")) return Error("handler must use FastCGI", ErrorKind::unsupported);
    std::string_view placeholder = after.substr(7);
    while (!placeholder.empty() && placeholder.back() == '/') placeholder.remove_suffix(1);
    if (placeholder.empty() || placeholder.find('/') != std::string_view::npos)
      return Error("FastCGI placeholder paths are unsupported", ErrorKind::unsupported);
    return std::string(rest.substr(0, bar));
  }
  if (rest.size() > 6 && starts_with(rest, "fcgi://")) {
    std::string authority(rest.substr(7));
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    if (authority.find_first_of("/@") != std::string::npos)
      return Error("FastCGI handler must have no path or user info", ErrorKind::unsupported);
    // Replaces the nine characters of "localhost" and keeps the colon and the port. Other host
    // names are passed on unchanged for the endpoint parser to judge.
    if (authority.size() >= 10 && starts_with(authority, "localhost:")) authority.replace(0, 9, "127.0.0.1");
    return "tcp:" + authority;
  }
  return Error("only PHP FastCGI handlers are supported", ErrorKind::unsupported);
}

// Runs only inside the PHP FilesMatch section. That section can open only in a VirtualHost, and
// close_vhost refuses to end the host while it is open, so current_vhost has a value here.
Status apply_php_handler(ApacheImportState& state) {
  const std::string endpoint = KESTRO_TRY(php_handler_endpoint(state.words[1]));
  // Called for its verdict only; the parsed result is discarded and the endpoint text is what gets
  // stored.
  KESTRO_TRY(state.services->parse_php_endpoint(endpoint));
  VirtualHostRecord& vhost = *state.current_vhost;
  // Naming the same endpoint again is accepted, so one handler may be repeated in several
  // sections. A different endpoint, or an LSAPI socket already set, is a conflict.
  if ((vhost.php_fpm_socket && *vhost.php_fpm_socket != endpoint) || vhost.lsphp_socket)
    return Error("conflicting PHP backends", ErrorKind::invalid_input);
  vhost.php_fpm_socket = endpoint;
  // Keeps the directory the handler was set in, for assemble_site to compare with the document
  // root. A later handler placed directly in the VirtualHost clears it.
  if (state.current_directory) vhost.php_handler_dir = state.current_directory->policy.path;
  else vhost.php_handler_dir.reset();
  return ok();
}

Result<PhpWorkerSettings> read_worker_settings(const ApacheImportState& state, const std::string& written) {
  const std::string path = resolve_config_path(state.base_dir, written);
  FileHandle handle = KESTRO_TRY(open_file_for_reading(path));
  // Asks for one byte more than the limit so that the size test can tell the cases apart: 65536
  // bytes pass, while a longer file yields 65537 and is refused.
  const std::string text = KESTRO_TRY(read_up_to(handle, max_worker_settings + 1));
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  if (text.size() > max_worker_settings) return Error("PHP worker settings exceed 64 KiB", ErrorKind::invalid_input);
  return state.services->parse_php_worker_settings(text);
}

// ---------------------------------------------------------------------------------------------
// Directive rows. Each returns whether it took the line; a row whose preconditions fail leaves
// the line to the directory-style handling.

Result<bool> apply_directive_row(ApacheImportState& state) {
  const std::string& name = state.name;
  const auto& w = state.words;
  const std::size_t n = w.size();
  const bool vhost = state.current_vhost.has_value();
  const bool directory = state.current_directory.has_value();
  const bool nested = !state.inner_sections.empty();
  Config& config = state.config;

  // Reads the first argument without looking at the word count, so a row may call it only after
  // its own test on n.
  auto number = [&](std::uint64_t max) { return parse_unsigned_decimal(w[1], max); };

  // The argument count is part of the match. A ServerName line with extra words is not taken here
  // and, outside nested sections, ends as an unsupported directive.
  if (name == "servername" && n == 2 && !directory) {
    ServerNameSpec spec = KESTRO_TRY(parse_server_name(w[1]));
    if (vhost) state.current_vhost->server_name = std::move(spec);
    else state.global_server_name = std::move(spec);
    return true;
  }
  if (name == "serveralias" && n >= 2 && !directory) {
    if (!vhost) return Error("ServerAlias must be in VirtualHost", ErrorKind::invalid_input);
    auto& aliases = state.current_vhost->aliases;
    for (std::size_t i = 1; i < n; ++i) {
      // The pattern is compiled only to reject a malformed name; the result is not kept. What gets
      // stored is the normalised text, so "Example.COM." becomes "example.com".
      KESTRO_TRY(host_pattern_regex(w[i]));
      if (aliases.size() >= max_aliases)
        return Error("at most 32 ServerAlias entries per virtual host", ErrorKind::invalid_input);
      std::string alias = ascii_lower(w[i]);
      while (!alias.empty() && alias.back() == '.') alias.pop_back();
      aliases.push_back(std::move(alias));
    }
    return true;
  }
  if (name == "documentroot" && n == 2 && !directory) {
    if (!vhost) return Error("DocumentRoot must be in VirtualHost", ErrorKind::invalid_input);
    // Unlike ServerName, where the last line wins, a second DocumentRoot in the same host is an
    // error.
    if (state.current_vhost->document_root) return Error("duplicate DocumentRoot", ErrorKind::invalid_input);
    state.current_vhost->document_root = resolve_config_path(state.base_dir, w[1]);
    return true;
  }
  if (name == "sslengine" && n == 2 && !directory) {
    // The value is parsed before the scope is checked, so a bad argument is reported first even
    // outside a VirtualHost.
    const bool on = KESTRO_TRY(parse_on_off(w[1]));
    if (!vhost) return Error("SSLEngine must be in VirtualHost", ErrorKind::invalid_input);
    state.current_vhost->ssl_engine = on;
    return true;
  }
  if ((name == "sslcertificatefile" || name == "sslcertificatekeyfile") && n == 2 && !directory) {
    if (!vhost) return Error("certificate must be in VirtualHost", ErrorKind::invalid_input);
    auto& field = name == "sslcertificatefile" ? state.current_vhost->certificate_file
                                               : state.current_vhost->certificate_key_file;
    field = resolve_config_path(state.base_dir, w[1]);
    return true;
  }
  if ((name == "allowoverride" || name == "allowoverridelist") && n >= 2 && !nested) {
    const bool list = name == "allowoverridelist";
    if (!directory)
      return Error(list ? "AllowOverrideList must be in Directory" : "AllowOverride must be in Directory",
                   ErrorKind::invalid_input);
    // Drops the directive name, leaving just the arguments for the two parsers.
    const std::vector<std::string> values(w.begin() + 1, w.end());
    DirectoryPolicy& policy = state.current_directory->policy;
    if (list) policy.allow_override_list = KESTRO_TRY(parse_allow_override_list(values));
    else policy.allow_override = KESTRO_TRY(parse_allow_override(values));
    return true;
  }
  // Here the name alone claims the line, so a wrong word count or scope gets its own message and
  // never reaches the generic refusal.
  if (name == "authmerging") {
    if (n != 2 || nested)
      return Error("AuthMerging requires Off, And or Or in a literal Directory section", ErrorKind::invalid_input);
    if (!directory)
      return Error("AuthMerging is currently supported only in literal Directory sections", ErrorKind::unsupported);
    const std::string value = ascii_lower(w[1]);
    AuthMerging& merging = state.current_directory->policy.auth_merging;
    if (value == "off") merging = AuthMerging::Off;
    else if (value == "and") merging = AuthMerging::And;
    else if (value == "or") merging = AuthMerging::Or;
    else return Error("AuthMerging requires Off, And or Or", ErrorKind::invalid_input);
    return true;
  }
  // Inside a Directory or a nested section these names are not taken, and the line becomes text of
  // that scope through apply_directory_style. Outside, the raw line is kept, and
  // compile_server_rewrites parses it once all lines are read.
  if ((name == "rewriteengine" || name == "rewritecond" || name == "rewriterule") && !directory && !nested) {
    append_line(vhost ? state.current_vhost->rewrite_text : state.server_rewrite_text, state.line_text);
    return true;
  }
  if (name == "rewritebase" && !directory) return Error("RewriteBase is per-directory only", ErrorKind::invalid_input);
  if (name == "rewriteoptions" && n == 2 && !directory && !nested) {
    if (!vhost) return Error("RewriteOptions Inherit/InheritBefore requires VirtualHost", ErrorKind::invalid_input);
    const std::string value = ascii_lower(w[1]);
    if (value == "inherit") state.current_vhost->rewrite_options = RewriteInheritance::Inherit;
    else if (value == "inheritbefore") state.current_vhost->rewrite_options = RewriteInheritance::InheritBefore;
    else return Error("unsupported server RewriteOptions; supported: Inherit, InheritBefore", ErrorKind::unsupported);
    return true;
  }
  if (name == "limitrequestbody" && n == 2 && !vhost) {
    // The parser is given the full 64-bit range so that a value such as 67108865 reaches the next
    // test and gets the message that states the limits.
    const std::uint64_t value = KESTRO_TRY(number(std::numeric_limits<std::uint64_t>::max()));
    if (value < 1 || value > max_request_body)
      return Error("LimitRequestBody must be 1..67108864", ErrorKind::invalid_input);
    config.max_body_bytes = value;
    return true;
  }
  if ((name == "kestrohttp3" || name == "zorvhttp3") && n == 2 && !vhost && !directory) {
    config.http3 = KESTRO_TRY(parse_on_off(w[1]));
    return true;
  }
  if ((name == "kestrophpstreaming" || name == "kestrolsapistreaming") && n == 2 && !directory) {
    const PhpStreamingMode mode = KESTRO_TRY(state.services->parse_php_streaming_mode(w[1]));
    const bool fpm = name == "kestrophpstreaming";
    // A value inside a VirtualHost goes to that host's record, one outside goes to the Config. The
    // directive name picks the FastCGI or the LSAPI field in both cases.
    if (vhost) (fpm ? state.current_vhost->php_fpm_streaming : state.current_vhost->php_lsapi_streaming) = mode;
    else (fpm ? config.php_fpm_streaming : config.php_lsapi_streaming) = mode;
    return true;
  }
  if (name == "kestrophpbufferbudget" && n == 2 && !vhost) {
    const std::uint64_t value = KESTRO_TRY(number(std::numeric_limits<std::uint64_t>::max()));
    if (value < 1 || value > max_php_buffer_budget)
      return Error("KestroPHPBufferBudget must be 1..8589934592", ErrorKind::invalid_input);
    config.max_buffered_php_bytes = value;
    return true;
  }
  // Pool settings exist once for the whole server, so these names match only outside every
  // VirtualHost and Directory. A name that matches none of them runs on to the rows below.
  if (!vhost && !directory && n == 2) {
    PhpPoolSettings& pool = config.php_pool;
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    // The comma expression assigns and then yields true, meaning the line was taken. If parsing
    // fails, KESTRO_TRY leaves the function before the assignment.
    if (name == "kestrophpbackendpool") return (pool.enabled = KESTRO_TRY(parse_on_off(w[1])), true);
    if (name == "kestrolsapibackendreuse") return (pool.lsapi_enabled = KESTRO_TRY(parse_on_off(w[1])), true);
    if (name == "kestrophpbackendconnections") return (pool.max_connections = KESTRO_TRY(number(u64)), true);
    if (name == "kestrophpbackendidle") return (pool.max_idle = KESTRO_TRY(number(u64)), true);
    if (name == "kestrophpbackendidletimeout") return (pool.idle_timeout_ms = KESTRO_TRY(number(u64)), true);
    if (name == "kestrophpbackendmaxage") return (pool.max_connection_age_ms = KESTRO_TRY(number(u64)), true);
    // The 32-bit maximum is passed as the limit, so the cast cannot drop any bits.
    if (name == "kestrophpbackendmaxrequests") {
      pool.max_requests_per_connection =
          static_cast<std::uint32_t>(KESTRO_TRY(number(std::numeric_limits<std::uint32_t>::max())));
      return true;
    }
  }
  if ((name == "zorvadminsocket" || name == "kestroadminsocket") && n == 2 && !vhost) {
    if (config.admin_socket) return Error("duplicate ZorvAdminSocket", ErrorKind::invalid_input);
    // Absolute: a path from "/", or the pipe form \\.\pipe\NAME that `admin_socket` names.
    const bool absolute = w[1].starts_with('/') || w[1].starts_with(platform::kPipePrefix);
    if (!absolute) return Error("ZorvAdminSocket must be absolute", ErrorKind::invalid_input);
    config.admin_socket = w[1];
    return true;
  }
  if ((name == "zorvphpworker" || name == "kestrophpworker") && n == 2 && !directory) {
    if (!vhost) return Error("ZorvPHPWorker must be in VirtualHost", ErrorKind::invalid_input);
    VirtualHostRecord& record = *state.current_vhost;
    // A worker cannot be added to a host that already has any PHP backend, nor can a second worker
    // replace the first.
    if (record.php_worker || record.php_fpm_socket || record.lsphp_socket)
      return Error("conflicting PHP configuration", ErrorKind::invalid_input);
    record.php_worker = KESTRO_TRY(read_worker_settings(state, w[1]));
    return true;
  }
  if ((name == "zorvlsapiendpoint" || name == "kestrolsapiendpoint") && n == 2 && !directory) {
    KESTRO_TRY(state.services->parse_php_endpoint(w[1]));
    if (!vhost) return Error("ZorvLSAPIEndpoint must be in VirtualHost", ErrorKind::invalid_input);
    VirtualHostRecord& record = *state.current_vhost;
    if (record.php_fpm_socket || record.lsphp_socket) return Error("conflicting PHP backends", ErrorKind::invalid_input);
    record.lsphp_socket = w[1];
    return true;
  }
  return false;
}

// Lines no row took: access-file text of the current scope.
Status apply_directory_style(ApacheImportState& state) {
  // Section tags and directives both go into this buffer as written, so that the access-file
  // parser sees the nested structure again.
  std::string& buffer = scope_text(state);
  const std::string& name = state.name;
  if (starts_with(name, "</")) {
    // Turns "</files>" into "files", the form in which the opening tag was stored. Sections must
    // close in reverse order of opening, so only the last entry is compared.
    std::string_view closed = std::string_view(name).substr(2);
    while (!closed.empty() && closed.back() == '>') closed.remove_suffix(1);
    if (state.inner_sections.empty() || state.inner_sections.back() != closed)
      return Error("mismatched section close", ErrorKind::invalid_input);
    state.inner_sections.pop_back();
    append_line(buffer, state.line_text);
    return ok();
  }
  if (starts_with(name, "<")) {
    // The two Require sections take no argument, so their first word already ends in '>'. The
    // Files forms are followed by a pattern and appear without it.
    const bool nested_kind = name == "<files" || name == "<filesmatch" || name == "<requireall>" || name == "<requireany>";
    if (!nested_kind || state.inner_sections.size() >= max_inner_sections)
      return Error("unsupported Apache section " + state.words[0], ErrorKind::unsupported);
    std::string section = name.substr(1);
    while (!section.empty() && section.back() == '>') section.pop_back();
    state.inner_sections.push_back(std::move(section));
    append_line(buffer, state.line_text);
    return ok();
  }
  // The name list applies only at the top level of a scope. Inside a nested section every name is
  // accepted here, and the access-file parser decides once all lines are read.
  if (state.inner_sections.empty() &&
      std::find(std::begin(directory_style_names), std::end(directory_style_names), name) ==
          std::end(directory_style_names))
    return unsupported_directive(state.words[0]);
  append_line(buffer, state.line_text);
  return ok();
}

}  // namespace

// Case is ignored, so "ON" and "off" are accepted; words such as "1" or "true" are errors.
Result<bool> parse_on_off(std::string_view text) {
  const std::string value = ascii_lower(text);
  if (value == "on") return true;
  if (value == "off") return false;
  return Error("expected On or Off", ErrorKind::invalid_input);
}

// The caller must have split the line into at least one word and set the name in lower case and
// the raw line text. The tests below run in a fixed order: module blocks, sections, the PHP
// handler section, directive rows, and finally access-file text.
Status apply_apache_directive(ApacheImportState& state) {
  const std::string& name = state.name;
  const auto& w = state.words;
  // IfModule tags come before the suspension test. Otherwise the tag that ends an inactive block
  // would itself be skipped, and the rest of the configuration with it.
  if (name == "</ifmodule>") return close_ifmodule(state);
  if (name == "<ifmodule") return open_ifmodule(state);
  if (ifmodule_suspended(state)) return ok();

  if (name == "listen" && (w.size() == 2 || w.size() == 3) && !state.current_vhost) {
    if (state.listens.size() >= max_listens) return Error("at most eight listeners", ErrorKind::invalid_input);
    state.listens.push_back(KESTRO_TRY(parse_listen(w)));
    return ok();
  }
  if (name == "</virtualhost>") return close_vhost(state);
  if (name == "<virtualhost") return open_vhost(state);
  if (name == "</directory>") return close_directory_section(state);
  if (name == "<directory") return open_directory_section(state);

  // Only this exact pattern selects the PHP handler section. Any other FilesMatch goes on to
  // apply_directory_style and is kept as access-file text.
  if (name == "<filesmatch" && w.size() == 2 && w[1] == "\\.php$>") {
    if (state.in_php_files_match || !state.inner_sections.empty() || !state.current_vhost)
      return Error("invalid PHP handler scope", ErrorKind::invalid_input);
    state.in_php_files_match = true;
    return ok();
  }
  // While the handler section is open nothing reaches the buffers: its tags and SetHandler are
  // consumed here, and other directives are refused.
  if (state.in_php_files_match) {
    if (name == "</filesmatch>") {
      if (w.size() != 1) return Error("malformed FilesMatch close", ErrorKind::invalid_input);
      state.in_php_files_match = false;
      return ok();
    }
    if (name != "sethandler" || w.size() != 2)
      return Error("PHP FilesMatch currently supports SetHandler only", ErrorKind::unsupported);
    return apply_php_handler(state);
  }

  // False means that no row claimed the line, not that it failed; errors have already left through
  // KESTRO_TRY.
  if (KESTRO_TRY(apply_directive_row(state))) return ok();
  return apply_directory_style(state);
}

}  // namespace kestro
