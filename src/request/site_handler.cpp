// The site handler: one request of one site, from its limits to the file it names, then static
// delivery or PHP dispatch. Refusals are ordinary short text responses; failures are returned to
// routing. The file-system work between rewriting and delivery is done in one go on the blocking
// pool (locate_target); its refusals are applied afterwards in the order the steps run.
#include <boost/beast/http/field.hpp>

#include <algorithm>

#include "common/ascii_text.hpp"
#include "common/text.hpp"
#include "common/host.hpp"
#include "request/deferred.hpp"
#include "request/missing_paths.hpp"
#include "request/pipeline.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

constexpr std::size_t max_target_bytes = 8192;
constexpr std::size_t max_header_values = 128;
constexpr std::size_t max_header_bytes = 32768;

constexpr std::string_view acme_prefix = "/.well-known/acme-challenge/";
constexpr std::uint64_t max_challenge_bytes = 4096;

// Every refusal's text is a literal: the response refers to it.
SiteResponse refuse(unsigned status, std::string_view body) {
  return SiteResponse{constant_text_response(status, body), std::nullopt};
}
SiteResponse refuse(const Refusal& refusal) { return refuse(refusal.status, refusal.body); }

// A value a response field may carry: tab and 0x20..0xFF but DEL.
bool is_field_value(std::string_view value) noexcept {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7f)) return false;
  }
  return true;
}

std::string_view file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The location of a directory redirect: the path with one leading '/', percent-encoded where a
// byte is not plain URL-path text, then '/', then the query.
std::string directory_location(std::string_view path, std::string_view query) {
  static constexpr char hex[] = "0123456789ABCDEF";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string location = "/";
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    if (plain) {
      location.push_back(c);
    } else {
      location.push_back('%');
      location.push_back(hex[b >> 4]);
      location.push_back(hex[b & 15]);
    }
  }
  location.push_back('/');
  if (!query.empty()) {
    location.push_back('?');
    location.append(query);
  }
  return location;
}

// The symbolic-link rule over the chain's FollowSymLinks settings, root first. Most chains never
// turn it off: those are answered without building the list.
bool symlinks_refused(const SiteEntry& site, const DirectoryChain& chain, std::string_view path) {
  const bool any_off = std::any_of(chain.begin(), chain.end(), [](const ChainEntry& entry) {
    return entry.access_file && entry.access_file->follow_symlinks == false;
  });
  if (!any_off) return false;
  std::vector<FollowSymlinks> settings;
  settings.reserve(chain.size());
  for (const ChainEntry& entry : chain) {
    FollowSymlinks setting = FollowSymlinks::unset;
    if (entry.access_file && entry.access_file->follow_symlinks)
      setting = *entry.access_file->follow_symlinks ? FollowSymlinks::on : FollowSymlinks::off;
    settings.push_back(setting);
  }
  return symlink_rule_refuses(settings, site.root_dir, path);
}

// Whether a file is a PHP source by its lower-case extension: ".php" goes to PHP dispatch, the
// others are refused; none of them reaches static delivery.
bool is_php_source(const std::optional<std::string>& extension) {
  static constexpr std::string_view php[] = {"php", "phtml", "php3", "php4", "php5", "php7", "php8", "phar"};
  return extension && std::find(std::begin(php), std::end(php), *extension) != std::end(php);
}

// Whether `relative` names a PHP backup source. Such a name ends with one of the backup suffixes
// of is_php_backup_source ("~", ".bak", ".orig", ".old", ".save", ".swp") in some letter case;
// their last letters differ, so the last byte tells which one, and most paths end with none.
bool names_php_backup_source(std::string_view relative) {
  if (relative.empty()) return false;
  std::string_view suffix;
  switch (text::ascii_lower(relative.back())) {
    case '~': suffix = "~"; break;
    case 'k': suffix = ".bak"; break;
    case 'g': suffix = ".orig"; break;
    case 'd': suffix = ".old"; break;
    case 'e': suffix = ".save"; break;
    case 'p': suffix = ".swp"; break;
    default: return false;
  }
  return text::iends_with(relative, suffix) && is_php_backup_source(ascii_lower(relative));
}

// ---------------------------------------------------------------------------------------------
// ACME webroot

struct AcmeAnswer {
  std::optional<Refusal> refusal;
  std::optional<Error> failure;
  std::string body;
};

AcmeAnswer read_challenge(const DirectoryHandle& webroot, std::string_view token) {
  static constexpr Refusal not_found{404, "Challenge not found\n"};
  std::string relative = ".well-known/acme-challenge/";
  relative.append(token);
  Result<OpenedFile> opened = open_file_beneath(webroot, relative);
  if (!opened) return {not_found, std::nullopt, {}};
  if (opened->facts.kind != FileKind::regular || opened->facts.size > max_challenge_bytes)
    return {not_found, std::nullopt, {}};
  Result<std::string> bytes = read_up_to(opened->handle, max_challenge_bytes + 1);
  if (!bytes) return {std::nullopt, std::move(bytes).error(), {}};
  return {std::nullopt, std::nullopt, std::move(*bytes)};
}

bool valid_challenge_token(std::string_view token) noexcept {
  if (token.empty() || token.size() > 256) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Step<Result<SiteResponse>> serve_acme(const Generation& generation, const SiteEntry& site,
                                                        const HttpRequest& request, BlockingPool& blocking) {
  if (request.method != HttpMethod::get && request.method != HttpMethod::head)
    co_return refuse(method_not_allowed);
  const std::string_view token = std::string_view(request.path).substr(acme_prefix.size());
  if (!valid_challenge_token(token)) co_return refuse(403, "Invalid challenge token\n");
  const DirectoryHandle* webroot = site.acme_root ? &*site.acme_root
                                   : generation.acme_root_dir ? &*generation.acme_root_dir
                                                              : nullptr;
  if (!webroot) co_return refuse(404, "ACME webroot not configured\n");
  AcmeAnswer answer =
      co_await wait_for(run_blocking(blocking, [webroot, token] { return read_challenge(*webroot, token); }));
  if (answer.failure) co_return std::move(*answer.failure);
  if (answer.refusal) co_return refuse(*answer.refusal);
  HttpResponse response;
  response.head.result(200);
  response.head.set(http::field::content_type, "text/plain");
  response.head.set(http::field::cache_control, "no-store");
  response.head.set(http::field::content_length, std::to_string(answer.body.size()));
  if (!request.is_head()) response.body = std::make_unique<FullBody>(SharedBytes::from_string(std::move(answer.body)));
  co_return SiteResponse{std::move(response), std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// The file work: path information, symbolic links, directories, index files and the file itself

// Where a refusal of the file work stands among the site handler's steps: before the access
// check after rewriting (path information, symbolic links), after the rewrite outcomes
// (directories, the file), or after the access check of an index file.
enum class Stage : std::uint8_t { before_access, after_outcome, after_index_access };

struct Located {
  RewriteResult outcome;
  std::string path;         // the current URL path
  // The path the access check after rewriting judges, when an index file took the place of
  // `path`; empty while it is `path` itself.
  std::string access_path;
  std::optional<std::string> path_info;
  std::optional<DirectoryChain> chain;  // replaces the outcome's chain after a path-info split
  bool forbidden = false;               // a denied script name after the split
  std::optional<Error> failure;         // before access
  std::optional<Refusal> refusal;
  Stage stage = Stage::before_access;
  bool directory_redirect = false;  // after the outcome
  bool index_chosen = false;        // an index file needs its own access check
  std::string relative;
  std::optional<std::string> extension;  // of `relative`, lower case, once the file is found
  std::optional<OpenedFile> file;
  std::shared_ptr<const ConfinedDocument> document;

  const DirectoryChain& current_chain() const { return chain ? *chain : outcome.chain; }
  DirectoryChain& current_chain() { return chain ? *chain : outcome.chain; }
  Located& refused(Refusal r, Stage s) {
    refusal = r;
    stage = s;
    return *this;
  }
};

constexpr Refusal forbidden{403, "Forbidden\n"};
constexpr Refusal not_found{404, "Not found\n"};
constexpr Refusal config_denied{403, "Configuration document denied\n"};
constexpr Refusal symlink_denied{403, "Symlink following disabled\n"};

// What the blocking hop of the site handler takes: rewriting's inputs.
struct RewriteInputs {
  const HttpRequest* request;
  std::string_view path;
  std::string_view query;
  std::string_view authority;
  const DirectoryChain* chain;  // the chain of the requested path
  const ErrorRedirect* error_redirect;
  MatchBudget* budget;  // the request's budget of regular-expression work, if any
};

// Whether the path a proof found below the root names a PHP configuration file. The requested
// path `relative` was checked before the file was looked up: the proof's path needs a look of
// its own only where it differs (a link on the way).
bool proven_names_php_config_file(const std::string& below_root, std::string_view relative) {
  return below_root != relative && names_php_config_file(below_root);
}

// Leaves `inputs` as they were, so that a try from the caches alone can be made again.
Located locate_target(const SiteEntry& site, const RewriteInputs& inputs) {
  // Every pattern the rewriting and the Files checks match draws on the request's budget.
  const MatchBudgetScope budget(inputs.budget);
  Located at;
  LookupMemo memo;
  // Rewriting.
  Status rewritten = rewrite_request(site, *inputs.request, inputs.path, inputs.query, inputs.authority, inputs.chain,
                                     inputs.error_redirect, memo, at.outcome);
  if (!rewritten) {
    at.failure = std::move(rewritten).error();
    return at;
  }
  at.outcome.match_budget = inputs.budget;
  const RewriteResult& outcome = at.outcome;
  at.path = outcome.path;

  // Path information behind a PHP script.
  if (auto split = split_path_info(site, at.path)) {
    std::optional<bool> accept;
    for (auto level = outcome.chain.rbegin(); level != outcome.chain.rend() && !accept; ++level)
      if (level->access_file && level->access_file->accept_path_info) accept = level->access_file->accept_path_info;
    if (!accept.value_or(false)) {
      at.refused({404, "Path information disabled\n"}, Stage::before_access);
      return at;
    }
    at.path = std::move(split->first);
    at.path_info = std::move(split->second);
    Result<DirectoryChain> chain = load_directory_chain(site, at.path);
    if (!chain) {
      at.failure = std::move(chain).error();
      return at;
    }
    at.chain = std::move(*chain);
    at.forbidden = files_denied(*at.chain, file_name_of(at.path));
  }
  const DirectoryChain& chain = at.current_chain();

  // Symbolic links where the chain turns FollowSymLinks off.
  if (symlinks_refused(site, chain, at.path)) {
    at.refused(symlink_denied, Stage::before_access);
    return at;
  }

  // The target below the root.
  std::string_view relative = at.path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  at.relative = relative;
  if (names_php_config_file(at.relative)) {
    at.refused(config_denied, Stage::after_outcome);
    return at;
  }

  Deferred<Result<OpenedFile>> opened;
  bool directory = at.relative.empty();
  if (!directory && known_missing(site.root_identity, at.relative)) {
    opened.emplace(Error::from_errno(ENOENT));
  } else if (!directory) {
    // The target is opened without being made ready for reading: a PHP script never is read
    // through its handle, and a static file only when its answer does not come from the cache
    // (static delivery prepares it then).
    opened.emplace(open_site_file_memo(memo, site.root_dir, at.relative, false));
    if (*opened) {
      directory = (*opened)->facts.kind == FileKind::directory;
    } else if (Result<FileFacts> facts = file_facts_beneath(site.root_dir, at.relative)) {
      directory = facts->kind == FileKind::directory;
    } else if (facts.error().os_code() == ENOENT) {
      note_missing(site.root_dir, site.root_identity, at.relative);
    }
  }

  Stage file_stage = Stage::after_outcome;
  if (directory) {
    if (!at.path.ends_with('/')) {
      at.directory_redirect = true;
      return at;
    }
    std::optional<std::string> index;
    if (!known_missing_names(site.root_identity, at.relative, outcome.directory_index))
      index = find_directory_index(*outcome.directory_index, at.relative, memo, site.root_dir, &site.root_identity);
    if (!index) {
      at.refused({403, "Directory listing disabled\n"}, Stage::after_outcome);
      return at;
    }
    at.relative = std::move(*index);
    if (names_php_config_file(at.relative)) {
      at.refused(config_denied, Stage::after_outcome);
      return at;
    }
    at.access_path = std::move(at.path);
    at.path = "/" + at.relative;
    if (symlinks_refused(site, chain, at.path)) {
      at.refused(symlink_denied, Stage::after_outcome);
      return at;
    }
    at.index_chosen = true;
    file_stage = Stage::after_index_access;
    if (files_denied(chain, file_name_of(at.relative))) {
      at.refused(forbidden, file_stage);
      return at;
    }
    opened.reset();
  }

  if (!opened) opened.emplace(open_site_file_memo(memo, site.root_dir, at.relative, false));
  if (!*opened) {
    const ErrorKind kind = opened->error().kind();
    at.refused(kind == ErrorKind::not_found ? not_found : forbidden, file_stage);
    return at;
  }
  if ((*opened)->facts.kind != FileKind::regular) {
    at.refused(forbidden, file_stage);
    return at;
  }
  Result<std::shared_ptr<const ConfinedDocument>> document =
      prove_confined_document(site.document_proofs, at.relative, **opened);
  if (!document) {
    at.refused(forbidden, file_stage);
    return at;
  }
  if (proven_names_php_config_file((*document)->below_root, at.relative)) {
    at.refused(config_denied, file_stage);
    return at;
  }
  if (names_php_backup_source(at.relative)) {
    at.refused({403, "PHP backup source denied\n"}, file_stage);
    return at;
  }
  at.stage = file_stage;
  at.extension = lower_extension(at.relative);
  at.file = std::move(**opened);
  at.document = std::move(*document);
  return at;
}

// The answer to an access decision that does not let the request on; none when it does.
std::optional<SiteResponse> access_refusal(const AccessDecision& decision, bool challenge_no_store) {
  switch (decision.kind) {
    case AccessDecision::Kind::allowed:
      return std::nullopt;
    case AccessDecision::Kind::forbidden:
      return refuse(forbidden);
    case AccessDecision::Kind::busy:
      return refuse(429, "Authentication busy\n");
    case AccessDecision::Kind::challenge: {
      SiteResponse answer = refuse(401, "Authentication required\n");
      if (is_field_value(decision.challenge)) answer.response.head.set(http::field::www_authenticate, decision.challenge);
      if (challenge_no_store) answer.response.head.set(http::field::cache_control, "no-store");
      return answer;
    }
  }
  return std::nullopt;
}

// The finishing of a served response: the handler and the path it was resolved to, written into
// the context, and the response policy. "nosniff" is set by the response policy, which routing
// applies to every answer of the site handler.
SiteResponse finish(HttpResponse response, const SiteEntry& site, const RewriteResult& outcome, std::string path,
                    DirectoryChain chain, bool head, RequestContext& context) {
  std::string_view handler = "static";
  if (outcome.redirect_status) {
    handler = "redirect";
  } else if (text::iends_with(path, ".php")) {
    handler = site.php_fpm_socket ? "fastcgi" : "lsapi";
  }
  context.handler = handler;
  if (head) response.body.reset();
  std::string policy_path = path;
  context.resolved_path = std::move(path);
  return SiteResponse{std::move(response), ResponsePolicy{std::move(chain), std::move(policy_path), outcome.vary}};
}

}  // namespace

bool request_over_limits(const HttpRequest& request) noexcept {
  const std::size_t path_and_query =
      std::max<std::size_t>(1, request.path.size() + (request.query ? 1 + request.query->size() : 0));
  std::size_t target = path_and_query;
  if (!request.authority.empty())
    target = request.path.empty() ? request.authority.size()
                                  : request.scheme.size() + 3 + request.authority.size() + path_and_query;
  if (target > max_target_bytes) return true;
  std::size_t values = 0;
  std::size_t bytes = 0;
  for (const auto& field : request.fields) {
    ++values;
    bytes += field.name_string().size() + field.value().size();
  }
  return values > max_header_values || bytes > max_header_bytes;
}

std::optional<std::pair<std::string, std::string>> split_path_info(const SiteEntry& site, std::string_view path) {
  for (std::size_t p = path.find('/', 1); p != std::string_view::npos; p = path.find('/', p + 1)) {
    const std::string_view prefix = path.substr(0, p);
    if (prefix.size() <= 4 || !text::iends_with(prefix, ".php")) continue;
    std::string_view relative = prefix;
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    Result<FileFacts> facts = file_facts_beneath(site.root_dir, relative);
    if (facts && facts->kind == FileKind::regular) return std::pair{std::string(prefix), std::string(path.substr(p))};
  }
  return std::nullopt;
}

bool files_denied(const DirectoryChain& chain, std::string_view name) {
  for (const ChainEntry& entry : chain) {
    if (!entry.access_file) continue;
    if (entry.access_file->deny_all) return true;
    for (const FilesScope& scope : entry.access_file->denied_files) {
      if (!scope) continue;
      // A pattern that cannot be decided within its limits denies.
      Result<bool> matched = scope->regex.matches(name);
      if (!matched || *matched) return true;
    }
  }
  return false;
}

std::optional<std::string> lower_extension(std::string_view relative) {
  const std::string_view name = file_name_of(relative);
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

Step<Result<SiteResponse>> serve_site_request(const Generation& generation, HttpRequest& request,
                                                                SiteRequestFacts facts, BlockingPool& blocking) {
  // 1. Limits.
  if (request_over_limits(request)) co_return refuse(431, "Request too large\n");

  // 2-5. One Host at most, the authority, its host and the site: as routing read them, or read
  // here for a request routing did not see (an error-document subrequest).
  const bool head = request.is_head();
  Deferred<RoutedHost> own_host;
  const RoutedHost& routed_host = facts.host ? *facts.host : own_host.emplace(route_host(generation, request));
  if (routed_host.multiple_hosts) co_return refuse(400, "Multiple Host headers\n");
  const std::string_view authority = routed_host.authority;
  if (!routed_host.name &&
      !(authority.empty() && generation.config.use_explicit_listeners && request.version == 10)) {
    co_return refuse(400, "Invalid Host authority\n");
  }
  const std::string_view host = routed_host.name ? std::string_view(*routed_host.name) : std::string_view();
  const SiteEntry* site = routed_host.site;
  if (!site) co_return refuse(421, "Unknown host\n");
  RequestContext& context = *facts.context;
  context.site = site;

  // 6. The ACME webroot.
  if (request.path.size() > acme_prefix.size() && request.path.starts_with(acme_prefix))
    co_return co_await serve_acme(generation, *site, request, blocking);

  // 7. Plain HTTP to HTTPS.
  if (!request.connection.tls && generation.config.tls && generation.config.tls->redirect_http) {
    std::string location = "https://";
    if (host.find(':') != std::string::npos) {
      location.append("[").append(host).append("]");
    } else {
      location.append(host);
    }
    const std::uint16_t port = generation.config.tls->listen.port;
    if (port != 443) location.append(":").append(std::to_string(port));
    location.append(request.path.empty() ? std::string("/") : path_or_root(request));
    SiteResponse answer = refuse(308, "");
    if (is_field_value(location)) {
      answer.response.head.set(http::field::location, location);
      context.handler = "redirect";
    }
    co_return answer;
  }

  // 8. Path safety.
  std::optional<std::string> own_decoded;
  if (!facts.decoded_path) {
    Result<std::string> checked =
        decode_and_check_path(request.path.empty() ? std::string_view("/") : std::string_view(request.path));
    if (!checked) co_return refuse(forbidden);
    own_decoded = std::move(*checked);
  }
  const std::string& decoded = facts.decoded_path ? *facts.decoded_path : *own_decoded;

  // The request's budget of regular-expression work, shared with routing and its error document.
  MatchBudget* const budget = facts.match_budget;

  // 9. Access before rewriting, for the requested path. Its chain (routing's, when it loaded one)
  // is the one rewriting starts from.
  std::optional<std::string> remote_user;
  std::optional<DirectoryChain> own_chain;
  const DirectoryChain* requested_chain = facts.routed_chain;
  {
    if (!requested_chain) {
      Result<DirectoryChain> loaded =
          co_await file_work_step(blocking, [site, &decoded] { return load_directory_chain(*site, decoded); });
      if (!loaded) co_return std::move(loaded).error();
      requested_chain = &own_chain.emplace(std::move(*loaded));
    }
    const DirectoryChain* chain = requested_chain;
    std::optional<Result<AccessDecision>> decided = access_without_credentials(*chain, decoded, request, budget);
    if (!decided)
      decided.emplace(co_await check_directory_access(generation, *site, *chain, decoded, request, blocking, budget));
    Result<AccessDecision>& decision = *decided;
    if (!decision) co_return std::move(decision).error();
    if (std::optional<SiteResponse> refused = access_refusal(*decision, true)) co_return std::move(*refused);
    remote_user = decision->user;
  }

  // 10-12 and 16-19: rewriting and the file work, in one hop to the blocking pool.
  const RewriteInputs inputs{&request,
                             decoded,
                             request.query ? std::string_view(*request.query) : std::string_view(),
                             authority,
                             requested_chain,
                             facts.error_redirect,
                             budget};
  // The work refers to the frame only: what it captures stays trivially copyable. A hot target is
  // located inline, without a step of its own.
  const auto locate = [site, &inputs] { return locate_target(*site, inputs); };
  std::optional<Located> located = try_file_work_inline(locate);
  if (!located) located.emplace(co_await wait_for(run_blocking(blocking, locate)));
  Located& at = *located;
  if (at.failure) co_return std::move(*at.failure);
  if (at.refusal && at.stage == Stage::before_access) co_return refuse(*at.refusal);
  const RewriteResult& outcome = at.outcome;

  // 13. A forbidden outcome.
  if (outcome.forbidden || at.forbidden) co_return refuse(forbidden);

  // 14. Access after rewriting, when an internal rewrite or a path-information split moved the
  // target: its own directories decide again.
  const DirectoryChain& chain = at.current_chain();
  if (const std::string& checked = at.access_path.empty() ? at.path : at.access_path; checked != decoded) {
    std::optional<Result<AccessDecision>> decided = access_without_credentials(chain, checked, request, budget);
    if (!decided)
      decided.emplace(co_await check_directory_access(generation, *site, chain, checked, request, blocking, budget));
    Result<AccessDecision>& decision = *decided;
    if (!decision) co_return std::move(decision).error();
    if (std::optional<SiteResponse> refused = access_refusal(*decision, true)) co_return std::move(*refused);
    remote_user = decision->user;
  }

  // 15. Outcome refusals and redirects.
  if (outcome.not_found || outcome.gone || outcome.redirect_status) {
    const std::string path = at.access_path.empty() ? at.path : at.access_path;
    if (outcome.not_found)
      co_return finish(constant_text_response(404, "Not found\n"), *site, outcome, path, chain, head, context);
    if (outcome.gone) co_return finish(constant_text_response(410, "Gone\n"), *site, outcome, path, chain, head, context);
    const std::uint16_t status = *outcome.redirect_status;
    if (status < 100 || status > 999) co_return Error("rewrite redirect status out of range");
    HttpResponse answer = constant_text_response(status, "");
    if (is_field_value(outcome.redirect_location) && !outcome.redirect_location.empty())
      answer.head.set(http::field::location, outcome.redirect_location);
    co_return finish(std::move(answer), *site, outcome, path, chain, head, context);
  }

  // 16-18. Directories and index files.
  if (at.refusal && at.stage == Stage::after_outcome) co_return refuse(*at.refusal);
  if (at.directory_redirect) {
    SiteResponse answer = refuse(301, "");
    answer.response.head.set(http::field::location, directory_location(at.path, outcome.query));
    context.handler = "redirect";
    co_return answer;
  }
  if (at.index_chosen) {
    std::optional<Result<AccessDecision>> decided = access_without_credentials(chain, at.path, request, budget);
    if (!decided)
      decided.emplace(co_await check_directory_access(generation, *site, chain, at.path, request, blocking, budget));
    Result<AccessDecision>& decision = *decided;
    if (!decision) co_return std::move(decision).error();
    if (std::optional<SiteResponse> refused = access_refusal(*decision, false)) co_return std::move(*refused);
    if (decision->user) remote_user = decision->user;
  }

  // 19. The file.
  if (at.refusal) co_return refuse(*at.refusal);
  context.authenticated_user = remote_user;
  ResolvedFile file{std::move(*at.file), std::move(at.document), std::move(at.relative), std::move(at.extension),
                    at.path, std::move(at.path_info), std::move(remote_user)};

  // 20. By extension.
  if (file.extension == "php") {
    PhpFacts& php = context.php;
    php.backend = site->php_fpm_socket ? "fastcgi" : "lsapi";
    php.endpoint = site->php_fpm_socket ? *site->php_fpm_socket : site->lsphp_socket.value_or(std::string());
    StreamingCancel streaming;
    Result<HttpResponse> answer = co_await wait_for(dispatch_php(generation, *site, request, std::move(file), outcome,
                                                                 chain, host, facts.error_redirect, blocking, streaming));
    if (!answer) co_return std::move(answer).error();
    // A script's redirect (its Location, which the gateway answers with 302 unless the script set
    // a status) is the back end's own statement of what it answered.
    const bool redirected = answer->head.find(http::field::location) != answer->head.end();
    SiteResponse served =
        finish(std::move(*answer), *site, outcome, std::move(at.path), std::move(at.current_chain()), head, context);
    if (redirected) context.handler = "redirect";
    served.streaming = std::move(streaming);
    co_return served;
  }
  if (is_php_source(file.extension)) co_return refuse(403, "Unsupported PHP extension\n");

  // 21. Static delivery.
  Result<StaticAnswer> delivered =
      co_await deliver_static_file(generation, *site, request, std::move(file), outcome, context, blocking);
  if (!delivered) co_return std::move(delivered).error();
  switch (delivered->finish) {
    case StaticAnswer::Finish::none:
      co_return SiteResponse{std::move(delivered->response), std::nullopt};
    case StaticAnswer::Finish::policy_only:
      co_return SiteResponse{std::move(delivered->response),
                             ResponsePolicy{std::move(at.current_chain()), std::move(at.path), outcome.vary}};
    case StaticAnswer::Finish::full:
      break;
  }
  // The located target is not read again: its chain and path move into the answer.
  co_return finish(std::move(delivered->response), *site, outcome, std::move(at.path), std::move(at.current_chain()),
                   head, context);
}

}  // namespace kestro
