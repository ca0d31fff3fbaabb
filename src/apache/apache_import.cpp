// The Apache-style import: preprocess the files, apply each line, then cross-check what was
// collected and assemble the listeners and sites of a native Config.
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <tuple>

#include "apache/import_internal.hpp"
#include "apache/text.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// Applies to the list derived from VirtualHost addresses. Explicit Listen lines are counted as
// they are read.
constexpr std::size_t max_listeners = 8;
// Counts the scopes written inside one VirtualHost; global scopes that also apply to the site are
// not included.
constexpr std::size_t max_vhost_scopes = 64;

// Gives "file:line", which is attached as context to errors raised while a line is split or
// applied.
std::string location(const ApacheLine& line) { return line.file + ":" + std::to_string(line.line); }

// A path whose facts cannot be read counts as not being a directory.
bool is_directory(const std::string& path) {
  auto facts = path_facts(path);
  return facts && S_ISDIR(facts->mode);
}

bool is_wildcard(const SiteBinding& binding) { return !binding.address.has_value(); }

bool same_family_and_address(const IpAddress& a, const IpAddress& b) { return a == b; }

// A binding on `address`'s port that a listener there receives.
bool binding_reaches(const SiteBinding& binding, const SocketAddress& address) {
  return binding.port == address.port &&
         (is_wildcard(binding) || address.ip.is_unspecified() || same_family_and_address(*binding.address, address.ip));
}

// Stricter than binding_reaches: a wildcard binding does not count, even though the listener would
// receive it.
bool has_exact_binding_of(const VirtualHostRecord& vhost, const SocketAddress& address) {
  return std::any_of(vhost.bindings.begin(), vhost.bindings.end(), [&](const SiteBinding& b) {
    return !is_wildcard(b) && b.port == address.port && same_family_and_address(*b.address, address.ip);
  });
}

// Keeps the order of the configuration, which matters because the first match can decide the
// protocol and supplies the default certificate. A host appears once however many of its bindings
// match. The pointers refer into `vhosts`, so that vector must not change while they are in use.
std::vector<const VirtualHostRecord*> vhosts_for_listener(const std::vector<VirtualHostRecord>& vhosts,
                                                          const SocketAddress& address) {
  std::vector<const VirtualHostRecord*> out;
  for (const VirtualHostRecord& vhost : vhosts)
    if (std::any_of(vhost.bindings.begin(), vhost.bindings.end(),
                    [&](const SiteBinding& b) { return binding_reaches(b, address); }))
      out.push_back(&vhost);
  return out;
}

bool has_ip_specific_binding(const std::vector<const VirtualHostRecord*>& vhosts, const SocketAddress& address) {
  return std::any_of(vhosts.begin(), vhosts.end(), [&](const VirtualHostRecord* v) {
    return std::any_of(v->bindings.begin(), v->bindings.end(),
                       [&](const SiteBinding& b) { return !is_wildcard(b) && b.port == address.port; });
  });
}

bool listener_accepts_binding(const std::vector<ListenerSpec>& listeners, const SiteBinding& binding) {
  return std::any_of(listeners.begin(), listeners.end(),
                     [&](const ListenerSpec& spec) { return binding_reaches(binding, spec.listen); });
}

// The host's own name wins and the global one fills in. The result is empty when neither is set,
// and both callers treat that as an error.
std::optional<ServerNameSpec> effective_server_name(const VirtualHostRecord& vhost,
                                                    const std::optional<ServerNameSpec>& global) {
  if (vhost.server_name) return vhost.server_name;
  return global;
}

// The listener list without explicit Listen lines: one entry per VirtualHost address.
Result<std::vector<ListenEntry>> derive_listens(const std::vector<VirtualHostRecord>& vhosts) {
  std::vector<ListenEntry> entries;
  for (const VirtualHostRecord& vhost : vhosts) {
    for (const SiteBinding& binding : vhost.bindings) {
      ListenEntry entry;
      entry.address.ip = binding.address.value_or(IpAddress::v4(0, 0, 0, 0));
      entry.address.port = binding.port;
      entry.protocol = vhost.ssl_engine ? ListenEntry::Protocol::Https : ListenEntry::Protocol::Http;
      entries.push_back(entry);
    }
  }
  // The protocol is part of the key. Two plain hosts on *:80 collapse into one entry, while a
  // plain and a TLS host on the same address stay two and are later refused as overlapping.
  auto key = [](const ListenEntry& e) {
    return std::tuple(e.address.ip, e.address.port, e.address.scope_id, e.protocol);
  };
  // std::unique removes only neighbouring duplicates, so the entries have to be sorted first.
  // Derived listeners therefore come in key order, not in the order of the configuration.
  std::sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  entries.erase(std::unique(entries.begin(), entries.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
                entries.end());
  if (entries.size() > max_listeners) return Error("at most eight listeners", ErrorKind::invalid_input);
  return entries;
}

Result<std::vector<ListenerSpec>> build_listeners(const ApacheImportState& state) {
  std::vector<ListenEntry> entries = state.listens;
  if (entries.empty()) entries = KESTRO_TRY(derive_listens(state.virtual_hosts));

  // Overlaps are reported before any entry's own checks: a wildcard entry derived twice (plain and
  // TLS) is an overlap, not a shared listener.
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const SocketAddress& a = entries[j].address;
      const SocketAddress& b = entries[i].address;
      if (a.port == b.port && (a.ip.is_unspecified() || b.ip.is_unspecified() || a.ip == b.ip))
        return Error("overlapping Listen addresses", ErrorKind::invalid_input);
    }

  std::vector<ListenerSpec> specs;
  for (const ListenEntry& entry : entries) {
    const SocketAddress& address = entry.address;
    std::vector<const VirtualHostRecord*> matching = vhosts_for_listener(state.virtual_hosts, address);
    if (matching.empty()) return Error("Listen address has no matching VirtualHost", ErrorKind::invalid_input);
    // Without a protocol on the Listen line the first matching host decides. The check that
    // follows then requires every other matching host to agree.
    const bool tls = entry.protocol == ListenEntry::Protocol::Unspecified ? matching.front()->ssl_engine
                                                                          : entry.protocol == ListenEntry::Protocol::Https;
    if (std::any_of(matching.begin(), matching.end(), [&](const auto* v) { return v->ssl_engine != tls; }))
      return Error("HTTP and TLS VirtualHost cannot share the same listener", ErrorKind::invalid_input);

    ListenerSpec spec;
    spec.listen = address;
    if (!tls) {
      specs.push_back(std::move(spec));
      continue;
    }
    if (!address.ip.is_unspecified()) {
      if (std::any_of(matching.begin(), matching.end(), [&](const auto* v) { return has_exact_binding_of(*v, address); }))
        std::erase_if(matching, [&](const auto* v) { return !has_exact_binding_of(*v, address); });
    } else if (has_ip_specific_binding(matching, address)) {
      return Error(
          "TLS IP-specific vhosts need explicit Listen addresses; wildcard Listen with IP-specific TLS bindings is "
          "unsupported",
          ErrorKind::unsupported);
    }
    TlsConfig tls_config;
    tls_config.listen = address;
    tls_config.ordered_sni = true;
    // Certificates are added in the order of the matching hosts. Each one lists the server name
    // first and then the aliases.
    for (const VirtualHostRecord* vhost : matching) {
      const auto name = effective_server_name(*vhost, state.global_server_name);
      if (!name) return Error("VirtualHost needs ServerName", ErrorKind::invalid_input);
      if (!vhost->certificate_file) return Error("SSLEngine On needs SSLCertificateFile", ErrorKind::invalid_input);
      if (!vhost->certificate_key_file) return Error("SSLEngine On needs SSLCertificateKeyFile", ErrorKind::invalid_input);
      Certificate certificate;
      certificate.hosts.push_back(name->host);
      certificate.hosts.insert(certificate.hosts.end(), vhost->aliases.begin(), vhost->aliases.end());
      certificate.fullchain = *vhost->certificate_file;
      certificate.private_key = *vhost->certificate_key_file;
      tls_config.certificates.push_back(std::move(certificate));
    }
    // The first host's certificate doubles as the listener's default. The list cannot be empty: an
    // empty match was refused above, and the trimming runs only when at least one exact host
    // remains.
    tls_config.fullchain = tls_config.certificates.front().fullchain;
    tls_config.private_key = tls_config.certificates.front().private_key;
    spec.tls = std::move(tls_config);
    specs.push_back(std::move(spec));
  }
  return specs;
}

// Canonicalises a Directory scope's path in place and checks it: a directory, related to `root`
// when one is given (at, below or above it), with a body the access-file parser accepts.
Status check_scope(DirectoryScope& scope, const char* missing, const char* unsupported,
                   const std::string* root = nullptr) {
  // The canonical form replaces the written path, so the comparisons and the sorting in
  // assemble_site work on canonical paths.
  scope.policy.path = KESTRO_TRY_CTX(canonical_path(scope.policy.path), missing);
  if (!is_directory(scope.policy.path)) return Error("Directory path is not a directory", ErrorKind::invalid_input);
  // With a root of /srv/www, the paths /srv, /srv/www and /srv/www/app are accepted and /var/lib
  // is refused. Global scopes are checked without a root, because one of them may concern only
  // some of the sites.
  if (root && !path_within(scope.policy.path, *root) && !path_within(*root, scope.policy.path))
    return Error("vhost Directory must be at, below or an ancestor of DocumentRoot", ErrorKind::invalid_input);
  // The parsed form is used only to detect errors; the policy keeps its text.
  auto parsed = parse_access_file(scope.policy.directives, nullptr);
  if (!parsed) return std::move(parsed).error().context(unsupported);
  return ok();
}

// A directory that cannot be canonicalised also counts as outside. Only the document root itself
// passes, not a directory below it.
bool php_handler_outside_root(const std::string& dir, const std::string& root) {
  auto canonical = canonical_path(dir);
  return !canonical || !same_path(*canonical, root);
}

std::size_t component_count(const std::string& path) { return path_components(path).size(); }

// The merged server rewrites of one VirtualHost, or null when they would never run.
std::shared_ptr<const AccessFile> merged_rewrites(AccessFile own, const AccessFile& global, RewriteInheritance mode) {
  // Takes `own` by value, so the global rules stay unchanged for the next host. With own rules [A]
  // and global rules [G], Inherit gives [A, G], InheritBefore gives [G, A], and any other mode
  // leaves [A].
  if (mode == RewriteInheritance::Inherit) {
    own.rewrite_rules.insert(own.rewrite_rules.end(), global.rewrite_rules.begin(), global.rewrite_rules.end());
  } else if (mode == RewriteInheritance::InheritBefore) {
    own.rewrite_rules.insert(own.rewrite_rules.begin(), global.rewrite_rules.begin(), global.rewrite_rules.end());
  }
  // Only the host's own engine switch is looked at; inherited rules do not turn the engine on.
  if (!own.rewrite_engine_on || own.rewrite_rules.empty()) return nullptr;
  return std::make_shared<const AccessFile>(std::move(own));
}

Result<SiteConfig> assemble_site(const ApacheImportState& state, VirtualHostRecord& vhost, const AccessFile& global_rules,
                                 const std::vector<ListenerSpec>& listeners) {
  SiteConfig site;
  site.vhost_rewrites = merged_rewrites(KESTRO_TRY(compile_server_rewrites(vhost.rewrite_text)), global_rules,
                                        vhost.rewrite_options);

  const auto name = effective_server_name(vhost, state.global_server_name);
  if (!name) return Error("VirtualHost needs explicit or global ServerName", ErrorKind::invalid_input);
  if (!vhost.document_root) return Error("VirtualHost needs DocumentRoot", ErrorKind::invalid_input);
  site.root = KESTRO_TRY_CTX(canonical_path(*vhost.document_root), "DocumentRoot must exist");
  if (!is_directory(site.root)) return Error("DocumentRoot is not a directory", ErrorKind::invalid_input);
  // A handler set inside a Directory is accepted only when that directory is the document root,
  // since the endpoint is stored for the site as a whole.
  if (vhost.php_handler_dir && php_handler_outside_root(*vhost.php_handler_dir, site.root))
    return Error(
        "directory-specific PHP worker overrides are unsupported; configure SetHandler at DocumentRoot scope",
        ErrorKind::unsupported);

  for (DirectoryScope& scope : vhost.scopes)
    KESTRO_TRY(check_scope(scope, "Directory path must exist", "unsupported Directory policy", &site.root));
  if (vhost.scopes.size() > max_vhost_scopes)
    return Error("at most 64 Directory scopes per vhost", ErrorKind::invalid_input);

  std::vector<DirectoryScope> scopes;
  // Keeps the global scopes at, below or above this root and ignores the rest. Their paths are
  // already canonical because the import checks them before it assembles any site. They are
  // copied, as other sites may need them too.
  for (const DirectoryScope& scope : state.global_scopes)
    if (path_within(scope.policy.path, site.root) || path_within(site.root, scope.policy.path)) scopes.push_back(scope);
  scopes.insert(scopes.end(), vhost.scopes.begin(), vhost.scopes.end());
  // Global scopes come first, then shallower paths before deeper ones: a global /srv/www/app
  // precedes the host's own /srv. The stable sort keeps the written order between scopes of equal
  // rank.
  std::stable_sort(scopes.begin(), scopes.end(), [](const DirectoryScope& a, const DirectoryScope& b) {
    if (a.global != b.global) return a.global;
    return component_count(a.policy.path) < component_count(b.policy.path);
  });
  for (const DirectoryScope& scope : scopes) {
    // Only scopes strictly above the root get past this line, and those must not contain rewrite
    // rules.
    if (same_path(scope.policy.path, site.root) || !path_within(site.root, scope.policy.path)) continue;
    const AccessFile body = KESTRO_TRY(parse_access_file(scope.policy.directives, nullptr));
    if (!body.rewrite_rules.empty())
      return Error(
          "rewrite rules in an ancestor Directory need separate prefix semantics; use a DocumentRoot Directory",
          ErrorKind::unsupported);
  }
  for (DirectoryScope& scope : scopes) site.directory_policies.push_back(std::move(scope.policy));

  // The global text goes first, so the host's own directives follow the defaults. The joined text
  // is parsed as a whole before it is stored.
  std::string directives = state.global_directory_text + vhost.directory_text;
  if (auto parsed = parse_access_file(directives, nullptr); !parsed)
    return std::move(parsed).error().context("unsupported VirtualHost policy");
  site.rewrite_rules = std::move(directives);

  // The TLS flag is written into the host's bindings before they are copied into the site below.
  // Every binding needs a listener; one address that nothing listens on is enough to refuse the
  // host.
  for (SiteBinding& binding : vhost.bindings) {
    binding.tls = vhost.ssl_engine;
    if (!listener_accepts_binding(listeners, binding))
      return Error("VirtualHost has no matching Listen", ErrorKind::invalid_input);
  }
  site.bindings = vhost.bindings;
  site.hosts.push_back(name->host);
  site.hosts.insert(site.hosts.end(), vhost.aliases.begin(), vhost.aliases.end());
  site.server_name_scheme = name->scheme;
  site.lsphp_socket = vhost.lsphp_socket;
  site.php_fpm_socket = vhost.php_fpm_socket;
  site.php_worker = vhost.php_worker;
  site.php_fpm_streaming = vhost.php_fpm_streaming;
  site.php_lsapi_streaming = vhost.php_lsapi_streaming;
  // Set explicitly, so imported sites do not depend on the default of SiteConfig.
  site.read_htaccess = false;
  return site;
}

// No private key of a TLS listener may lie where a site serves files from.
Status check_private_keys(const Config& config) {
  // Every TLS key is compared with every site, including plain HTTP ones, because a key lying
  // under any root could be served from there.
  for (const ListenerSpec& spec : config.explicit_listeners) {
    if (!spec.tls) continue;
    for (const Certificate& certificate : spec.tls->certificates) {
      const std::string key = KESTRO_TRY_CTX(canonical_path(certificate.private_key), "cannot inspect TLS private key");
      for (const SiteConfig& site : config.sites)
        if (path_within(key, site.root))
          return Error("SSLCertificateKeyFile must be outside every served DocumentRoot", ErrorKind::invalid_input);
    }
  }
  return ok();
}

}  // namespace

// Shared by the global rewrite text and that of each VirtualHost. It parses with the access-file
// parser and then refuses the constructs that are not supported at server level.
Result<AccessFile> compile_server_rewrites(std::string_view text) {
  AccessFile file = KESTRO_TRY_CTX(parse_access_file(text, nullptr), "invalid server/vhost rewrite rules");
  file.origin = "server/vhost rewrite rules";
  for (const RewriteRule& rule : file.rewrite_rules) {
    for (const RewriteCond& condition : rule.conditions)
      if (condition.pattern == "-f" || condition.pattern == "-d" || condition.pattern == "-s")
        return Error("server file tests/look-ahead are unsupported; REQUEST_FILENAME is a URI before mapping",
                     ErrorKind::unsupported);
    if (rule.end) return Error("server END requires separate qualification; use L", ErrorKind::unsupported);
    const std::string& s = rule.substitution;
    // Accepted are absolute http or https URLs, "-", any rule with a redirect, and an absolute
    // path with passthrough. "/index.php" alone is refused; with PT or a redirect it passes.
    const bool accepted = apache_text::starts_with(s, "http://") || apache_text::starts_with(s, "https://") ||
                          s == "-" || rule.redirect.has_value() || (apache_text::starts_with(s, "/") && rule.passthrough);
    if (!accepted)
      return Error(
          "internal server rewrites require an absolute URL-path and PT; filesystem substitutions are unsupported",
          ErrorKind::unsupported);
  }
  return file;
}

// Works in phases that depend on each other: preprocess, apply every line, check that all sections
// are closed, build the listeners, canonicalise the global scopes, assemble the sites, and check
// the keys last. An error in any phase ends the import without a Config.
Result<Config> import_apache_config(const std::string& path, const ApacheImportServices& services) {
  // The base directory comes from the canonical path, so relative paths do not depend on how the
  // configuration file was named by the caller.
  const std::string canonical = KESTRO_TRY(canonical_path(path));
  const std::string parent = std::filesystem::path(canonical).parent_path().string();
  if (parent.empty()) return Error("configuration has no parent", ErrorKind::invalid_input);

  ApachePreprocessState pre;
  pre.base_dir = parent;
  KESTRO_TRY(preprocess_apache_file(pre, path));

  ApacheImportState state;
  state.config = KESTRO_TRY(services.default_config());
  // Only a pointer is kept. It stays valid because the state does not outlive this call.
  state.services = &services;
  state.config.use_explicit_listeners = true;
  // Taken from the preprocessor after it has run, not from `parent`, so the lines are applied with
  // the base directory it ended with.
  state.base_dir = pre.base_dir;
  for (const ApacheLine& line : pre.lines) {
    state.words = KESTRO_TRY_CTX(split_directive_args(line.text), location(line));
    // A line without words is skipped here, which is what lets the code below and
    // apply_apache_directive read words[0].
    if (state.words.empty()) continue;
    state.name = apache_text::ascii_lower(state.words[0]);
    state.line_text = line.text;
    KESTRO_TRY_CTX(apply_apache_directive(state), location(line));
  }
  if (state.current_vhost || state.current_directory || state.in_php_files_match || !state.inner_sections.empty() ||
      !state.ifmodule_stack.empty())
    return Error("unclosed Apache configuration section", ErrorKind::invalid_input);
  if (state.virtual_hosts.empty())
    return Error("Apache configuration needs at least one VirtualHost", ErrorKind::invalid_input);
  // Checked once on its own, so a mistake in the defaults is reported as global rather than blamed
  // on the first VirtualHost that receives the text.
  if (auto parsed = parse_access_file(state.global_directory_text, nullptr); !parsed)
    return std::move(parsed).error().context("unsupported global directory-style defaults");

  Config& config = state.config;
  // The listeners must exist before the sites, since assemble_site checks each binding against
  // them.
  config.explicit_listeners = KESTRO_TRY(build_listeners(state));

  for (DirectoryScope& scope : state.global_scopes)
    KESTRO_TRY(check_scope(scope, "global Directory path must exist", "unsupported global Directory policy"));
  const AccessFile global_rules = KESTRO_TRY(compile_server_rewrites(state.server_rewrite_text));

  for (VirtualHostRecord& vhost : state.virtual_hosts)
    config.sites.push_back(KESTRO_TRY(assemble_site(state, vhost, global_rules, config.explicit_listeners)));
  // At least one listener exists here: there is a VirtualHost, each one has a binding, and without
  // Listen lines every binding yields an entry.
  config.listen = config.explicit_listeners.front().listen;

  // Runs last because it needs the canonical roots of all the sites.
  KESTRO_TRY(check_private_keys(config));
  // `config` is a reference into the local state, so without the move the whole Config would be
  // copied into the result.
  return std::move(config);
}

}  // namespace kestro
