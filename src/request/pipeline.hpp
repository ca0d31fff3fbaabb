// The request pipeline, stage by stage. Every request of every protocol takes this road:
//
//   entry (handle_request)            generation snapshot, client address, admission gate,
//                                     request context, then routing; server, x-request-id,
//                                     alt-svc and the access-log body on the way out
//   routing (route_site_request)      Host normalisation, first site pick, directory chain,
//                                     then the site handler; error documents, response policy,
//                                     Vary, private answers and HEAD on the way back
//   site handler (serve_site_request) limits, Host, site, ACME webroot, HTTPS redirect, path
//                                     safety, access before rewriting, rewriting, path info,
//                                     symbolic links, access after rewriting, rewrite outcomes,
//                                     directories and index files, file checks, then static
//                                     delivery or PHP dispatch
//
// Admission, access checks, rewriting and PHP dispatch join at the seams declared at the end of
// this header; each is one function with one caller.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "admission/protection.hpp"
#include "http/http.hpp"
#include "http/run_blocking.hpp"
#include "operations/operations.hpp"
#include "request/deferred.hpp"
#include "request/request.hpp"
#include "request/static_files.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Records that travel between the stages

// Marks an error-document subrequest: the main request's path-and-query as received, its query
// and the status of the response the document replaces.
struct ErrorRedirect {
  std::string url;
  std::string query;
  std::uint16_t status = 0;
};

// The policy inputs of the directory chain: the chain, the request path they govern and the
// request header names the rewrite conditions consulted (lower case, sorted, no duplicates).
struct ResponsePolicy {
  DirectoryChain chain;
  std::string path;
  std::vector<std::string> vary;
};

// The request's host as routing read it, once: the lower-cased authority text, the selection
// name when it parses, whether more than one Host header came, and the site picked by the name.
struct RoutedHost {
  std::string authority;            // lower case; empty when the request names none
  std::optional<std::string> name;  // none when `authority` does not parse
  bool multiple_hosts = false;
  const SiteEntry* site = nullptr;
};

// What the site handler is given besides the request: what routing resolved for it and, for an
// error-document subrequest, the marker.
struct SiteRequestFacts {
  const DirectoryChain* routed_chain = nullptr;  // the target chain routing loaded, if any
  const ErrorRedirect* error_redirect = nullptr;
  const RoutedHost* host = nullptr;  // routing's reading of the request's host, if made
  const std::string* decoded_path = nullptr;  // the request path as routing decoded and checked it
  // The request's budget of regular-expression work (routing's, shared with its error-document
  // subrequest); null for none.
  MatchBudget* match_budget = nullptr;
  // The request's context, where the site handler writes what it learns: the site, the
  // authenticated user, the PHP back end, and the handler, resolved path and cache outcome of the
  // answer it makes. Never null (an error-document subrequest has one of its own).
  RequestContext* context = nullptr;
};

// A response of the site handler with the response policy of the directory that served it.
struct SiteResponse {
  HttpResponse response;
  std::optional<ResponsePolicy> policy;
  // Set for a streamed PHP response: a response that is discarded for another is cancelled
  // through it first (its exchange ended, its PHP request permit given back).
  StreamingCancel streaming = nullptr;
};

// What rewriting decided for the site handler (with no rules: the request's own path and query,
// its chain, the DirectoryIndex in force).
struct RewriteResult {
  std::string path;   // URL path with a leading '/'
  std::string query;  // empty when none
  DirectoryChain chain;
  // Names set (with a value) or unset (none) for PHP by E= flags.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  std::optional<std::uint16_t> redirect_status;
  std::string redirect_location;
  bool forbidden = false;
  bool gone = false;
  bool not_found = false;
  std::shared_ptr<const std::vector<std::string>> directory_index;  // never null
  bool pass_authorization = false;
  std::vector<std::string> vary;  // request header names consulted, lower case, sorted
  // The request's budget of regular-expression work, for the matches of the steps that follow
  // (Files patterns of header edits and of SetEnv); null for none.
  MatchBudget* match_budget = nullptr;
};

// The shared services a pipeline runs with, owned by the server run.
struct PipelineServices {
  std::shared_ptr<GenerationCell> generations;
  std::shared_ptr<BlockingPool> blocking;  // file work of the site handler runs here
};

// ---------------------------------------------------------------------------------------------
// Entry

// The request handler every protocol calls: the whole pipeline.
std::shared_ptr<RequestHandler> make_request_pipeline(PipelineServices services);

// The client address of a request: the connection's, or the `cf-connecting-ip` value when the
// peer lies in `trusted` and the header is sent exactly once, printable and one whole IP address
// (an IPv4-mapped one taken as IPv4). Nothing else changes it, and nothing is reported.
std::optional<IpAddress> forwarded_client_ip(const std::vector<IpNetwork>& trusted, const Connection& connection,
                                             const HttpHeaders& fields);

// Sets `x-request-id` to `id` when it is a valid header value (tab, 0x20..0xFF but DEL).
void set_request_id_header(HttpResponseHead& head, std::string_view id);

// ---------------------------------------------------------------------------------------------
// Routing

// Routes one request to its site and finishes the site handler's answer: error documents, the
// response policy, Vary, private responses and HEAD. Never fails: a site handler failure becomes
// 403 or 500 "Server configuration or routing error\n". The answer is made in `answer`, which the
// caller keeps until the step ends (no answer passes through the step's own result).
// `request_id` names the request in the "request failed" event; `context` takes the facts of
// routing and of the site handler, and gives routing the request's loop turn.
Step<void> route_site_request(const Generation& generation, HttpRequest& request, std::string_view request_id,
                              RequestContext& context, BlockingPool& blocking, Deferred<SiteResponse>& answer);

// The answer the context describes was replaced by one routing or the entry made itself (a
// failure's, an error document's text or redirect): no handler named but the request's own, no
// resolved path, no cache outcome.
void answer_replaced(RequestContext& context, const HttpRequest& request) noexcept;

// The header names a rewrite condition variable makes a response vary on ("HTTP:X-Name" gives
// "x-name", HTTP_USER_AGENT "user-agent", HTTP_REFERER "referer", HTTP_COOKIE "cookie",
// HTTP_ACCEPT "accept"), lower case; none for other variables.
std::optional<std::string> vary_header_of_variable(std::string_view variable);

// The Vary value for `names` (lower case, sorted, deduplicated) joined with the response's
// existing vary values: "*" when any is "*", else every name once in byte order.
std::string merged_vary_value(std::vector<std::string> names, const HttpResponseHead& head);

// ---------------------------------------------------------------------------------------------
// Site selection

// The request target's path and query as received; "/" when there is none (empty path, an
// authority-form target).
std::string path_or_root(const HttpRequest& request);

// The name sites are selected by: the host of the lower-cased authority text without port,
// brackets or trailing dots, an IP literal in canonical text; none when it does not parse.
std::optional<std::string> selection_name(std::string_view authority);

// The request's host read once, for routing and the site handler: the authority text (the
// target's authority when there is one, else the first Host value when it is a valid header
// text), the selection name and the site that name picks on the request's connection.
RoutedHost route_host(const Generation& generation, const HttpRequest& request);

// Whether a VirtualHost binding accepts the local address and TLS flag, and how well: 0 for a
// wildcard binding, 1 for an address binding.
struct BindingMatch {
  bool matched = false;
  std::uint8_t score = 0;
};
BindingMatch listen_address_matches(const SiteBinding& binding, const SocketAddress& local, bool tls) noexcept;

// The site for a selection name on a connection: by exact host name, or, for an imported
// configuration, by the best-matching binding and then its ServerName patterns with the first
// site of the best address as the default. Null when none.
const SiteEntry* select_site(const Generation& generation, std::string_view name, const Connection& connection);

// ---------------------------------------------------------------------------------------------
// Site handler

// Turns one request into the response of its site. A failure (an I/O or configuration error,
// never a refusal) is turned into 403 or 500 by routing.
Step<Result<SiteResponse>> serve_site_request(const Generation& generation, HttpRequest& request,
                                                                SiteRequestFacts facts, BlockingPool& blocking);

// Request limits: a target over 8192 bytes, more than 128 header values, or more than 32768
// bytes of names and values together.
bool request_over_limits(const HttpRequest& request) noexcept;

// The script path and path information of a path that runs through a PHP script: the first
// prefix ending in ".php" (before a further '/') that is a regular file below the root. Blocking.
std::optional<std::pair<std::string, std::string>> split_path_info(const SiteEntry& site, std::string_view path);

// True when a level of the chain denies every file or has a denied Files pattern matching `name`.
bool files_denied(const DirectoryChain& chain, std::string_view name);

// The lower-case extension of the last segment of a relative path; none for "..", a segment
// without '.' or one whose only '.' comes first.
std::optional<std::string> lower_extension(std::string_view relative);

// ---------------------------------------------------------------------------------------------
// Seams: where admission, access checks, rewriting, static delivery and PHP dispatch join

// The admission gate, between the client address and the request context: the permit the
// admitted request holds until its response body has ended or is dropped, or the answer to a
// rejection (no request id, no server headers, no access-log line). A gate with protection routes
// takes the request's route from protection_route_path.
using AdmissionOutcome = std::variant<RequestPermit, HttpResponse>;
Step<AdmissionOutcome> admission_gate(const Generation& generation, const IpAddress& client,
                                                        const HttpRequest& request);
// The gate's outcome when it is known at once (no wait for a shared limiter), without a step of
// its own; none when admission_gate has to wait for it.
std::optional<AdmissionOutcome> admission_at_once(const Generation& generation, const IpAddress& client,
                                                  const HttpRequest& request);

// The answer to a refused request: "Request admission rejected\n" with `cache-control`,
// `retry-after` and `x-zorv-protection`; for HEAD the same headers and no body.
HttpResponse admission_rejection_response(const AdmissionRejection& rejection, bool head);

// The body to send with the permit of its request: a body that has already ended is sent as it
// is and the permit released at once; any other is wrapped so that the permit is released when
// the body ends, fails or is dropped.
std::unique_ptr<ResponseBody> wrap_permit_body(std::unique_ptr<ResponseBody> body, RequestPermit permit);

// The path a request is sorted into a protection route by: its decoded path when it passes the
// path check, else "/". The request is not refused for it here.
std::string protection_route_path(const HttpRequest& request);

// The access check of a directory chain for a request path (before rewriting, after it, and for
// an index file).
struct AccessDecision {
  enum class Kind : std::uint8_t { allowed, forbidden, challenge, busy };
  Kind kind = Kind::allowed;
  std::optional<std::string> user;       // allowed: the authenticated user, if any
  std::string challenge;                 // challenge: the whole www-authenticate value
};
// Password checks run on `blocking`.
// access_without_credentials gives the decision at once, without a step, where no credentials
// need checking (no Require rule of the chain asks for a user, or the host rules settle it); none
// where they do, or where its patterns would hold the event loop too long, and
// check_directory_access then decides (its walk on the blocking pool in the second case). The
// Files patterns of the chain draw on `budget` (none when null).
std::optional<Result<AccessDecision>> access_without_credentials(const DirectoryChain& chain, std::string_view path,
                                                                 const HttpRequest& request,
                                                                 MatchBudget* budget = nullptr);
Step<Result<AccessDecision>> check_directory_access(const Generation& generation, const SiteEntry& site,
                                                            const DirectoryChain& chain, std::string_view path,
                                                            const HttpRequest& request, BlockingPool& blocking,
                                                            MatchBudget* budget = nullptr);

// Rewriting: the outcome for the decoded path and the query. `chain` is the chain routing loaded
// when it did (else it is loaded here); the memo is shared with the file lookups that follow.
// Blocking: it runs on the blocking pool together with the file work of the site handler.
Result<RewriteResult> rewrite_request(const SiteEntry& site, const HttpRequest& request, std::string_view path,
                                      std::string_view query, std::string_view authority,
                                      const std::optional<DirectoryChain>& chain, const ErrorRedirect* error_redirect,
                                      LookupMemo& memo);
// The same, written into `result` (a fresh RewriteResult), which is left as it was on a failure;
// `chain` is null where the caller loaded none.
Status rewrite_request(const SiteEntry& site, const HttpRequest& request, std::string_view path,
                       std::string_view query, std::string_view authority, const DirectoryChain* chain,
                       const ErrorRedirect* error_redirect, LookupMemo& memo, RewriteResult& result);

// The file the site handler resolved, handed to static delivery or PHP dispatch.
struct ResolvedFile {
  OpenedFile file;
  std::shared_ptr<const ConfinedDocument> document;  // never null
  std::string relative;                   // below the root, no leading '/'
  std::optional<std::string> extension;   // lower case
  std::string path;                       // the current URL path (SCRIPT_NAME for PHP)
  std::optional<std::string> path_info;
  std::optional<std::string> remote_user;
};

// Whether the bytes of `request` were received through the receives its connection's loop counts
// (LoopFigures::bytes_received): TLS over TCP, and HTTP/2 in cleartext too.
inline bool request_bytes_counted(const HttpRequest& request) noexcept {
  return request.version == 20 || (request.connection.tls && request.version != 30);
}

// Static delivery of a resolved regular file. `finish` says how much of the site handler's
// finishing the response takes: all of it (target, policy, nosniff), only the response policy
// (multipart ranges, on-the-fly gzip), or none (the refusals). `file` is the caller's, taken apart
// here and not moved into the step: the caller awaits the step at once and keeps it till then.
struct StaticAnswer {
  enum class Finish : std::uint8_t { full, policy_only, none };
  HttpResponse response;
  Finish finish = Finish::full;
};
// The shared cache's part in an answer (HIT, MISS or BYPASS) goes into `context` with the
// response that tells it.
Step<Result<StaticAnswer>> deliver_static_file(const Generation& generation, const SiteEntry& site,
                                               const HttpRequest& request, ResolvedFile&& file,
                                               const RewriteResult& outcome, RequestContext& context,
                                               BlockingPool& blocking);

// The response policy of a directory chain for the request path it governs: charsets, expiry and
// header edits.
void apply_response_policy(HttpResponse& response, const DirectoryChain& chain, std::string_view path);

// PHP dispatch of a resolved script: `chain` governs the script's directory, `server_name` is the
// host the site was selected by. Refusals and back-end failures are answers; a failure is an
// error of the request (a script outside the root, paths that are no UTF-8).
boost::asio::awaitable<Result<HttpResponse>> dispatch_php(const Generation& generation, const SiteEntry& site,
                                                          HttpRequest& request, ResolvedFile file,
                                                          const RewriteResult& outcome, const DirectoryChain& chain,
                                                          std::string_view server_name,
                                                          const ErrorRedirect* error_redirect, BlockingPool& blocking,
                                                          StreamingCancel& streaming);

// ---------------------------------------------------------------------------------------------
// Blocking work

// Runs the file work `work` inline when the kernel can answer all of it from its caches (see
// CachedFileWork) and gives its value; none when it would have waited for the disk, whose
// attempt is dropped. `work` must leave its inputs as it found them, so that it can be run again.
template <class Work>
std::optional<std::invoke_result_t<Work&>> try_file_work_inline(Work& work) {
  // The work's value is made in place inside the optional, not moved there (and an empty optional
  // is never made first: the compiler fills a large one's payload with zeros).
  struct InPlace {
    Work& work;
    operator std::invoke_result_t<Work&>() const { return work(); }
  };
  CachedFileWork cached;
  std::optional<std::invoke_result_t<Work&>> value(std::in_place, InPlace{work});
  if (cached.would_block()) value.reset();
  return value;
}

// Runs the file work `work` inline when the kernel can answer all of it from its caches, else,
// from the start again, on the blocking pool. A hot file therefore costs no trip to the pool, a
// cold one exactly one. `work` may be called twice, so it must leave its inputs as it found them;
// what it returns from a refused attempt is dropped.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_file_work(BlockingPool& pool, Work work) {
  static_assert(std::is_trivially_destructible_v<Work>, "file work captures only what needs no destructor");
  if (auto value = try_file_work_inline(work)) co_return std::move(*value);
  co_return co_await run_blocking(pool, std::move(work));
}

// run_file_work as a step: done at once for a hot file, a wait for the blocking pool otherwise.
template <class Work>
Step<std::invoke_result_t<Work&>> file_work_step(BlockingPool& pool, Work work) {
  static_assert(std::is_trivially_destructible_v<Work>, "file work captures only what needs no destructor");
  if (auto value = try_file_work_inline(work)) co_return std::move(*value);
  co_return co_await wait_for(run_blocking(pool, std::move(work)));
}

}  // namespace kestro
