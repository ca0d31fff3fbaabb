// Site routing: the Host normalisation and the best-effort directory chain before the site
// handler, and after it the error documents (text, local subrequest, external URL), the response
// policy, Vary, private responses and HEAD.
#include <boost/beast/http/field.hpp>

#include <set>

#include "common/ascii_text.hpp"
#include "common/host.hpp"
#include "common/log.hpp"
#include "request/missing_paths.hpp"
#include "request/pipeline.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

// The body of an error-document subrequest.
class NoRequestBody final : public RequestBody {
 public:
  boost::asio::awaitable<Result<std::size_t>> read(std::span<std::byte>) override { co_return std::size_t{0}; }
  std::optional<std::uint64_t> content_length() const noexcept override { return 0; }
  bool finished() const noexcept override { return true; }
};

// What routing resolves before the site handler, on the blocking pool: the chain of the target
// directory when the path is safe and its chain loads, else the root chain as the fallback of the
// response policy and the error documents.
struct RoutedChains {
  std::optional<DirectoryChain> target;
  DirectoryChain root;  // loaded only without a target chain
  std::optional<std::string> decoded_path;  // the request path decoded and checked, when it is safe

  // The chain of the error documents and, unless the site handler names another, of the policy.
  const DirectoryChain& policy() const noexcept { return target ? *target : root; }
};

RoutedChains load_routed_chains(const SiteEntry& site, std::string_view raw_path) {
  RoutedChains chains;
  if (Result<std::string> decoded = decode_and_check_path(raw_path.empty() ? std::string_view("/") : raw_path)) {
    if (Result<DirectoryChain> chain = load_directory_chain(site, *decoded)) chains.target.emplace(std::move(*chain));
    chains.decoded_path.emplace(std::move(*decoded));
  }
  if (!chains.target) {
    if (Result<DirectoryChain> root = load_directory_chain(site, "/")) chains.root = std::move(*root);
  }
  return chains;
}

// The error document for `status`: the innermost level first, the last declaration of a level
// first.
const ErrorDocumentTarget* find_error_document(const DirectoryChain& chain, unsigned status) {
  for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
    if (!level->access_file) continue;
    const auto& documents = level->access_file->error_documents;
    for (auto document = documents.rbegin(); document != documents.rend(); ++document)
      if (document->status == status) return &document->target;
  }
  return nullptr;
}

bool is_subrequest_dropped_field(std::string_view name) {
  static constexpr std::string_view dropped[] = {"content-length", "content-type",      "transfer-encoding", "range",
                                                 "if-range",       "if-none-match", "if-modified-since"};
  for (std::string_view d : dropped)
    if (text::iequals(name, d)) return true;
  return false;
}

// A failed site handler's answer, in place of the failure.
void replace_failure(Result<SiteResponse>& served, std::string_view request_id, RequestContext& context,
                     const HttpRequest& request) {
  if (served) return;
  answer_replaced(context, request);
  const Error error = std::move(served).error();
  if (error.has_kind(ErrorKind::pattern_limit)) {
    // A pattern of the site's own rules reached its limits: the request is refused rather than let
    // past a rule that might have refused it, and the warning tells the operator where the pattern
    // stands (the outermost frame of that kind: "{file}:{line}").
    std::string_view location;
    for (const ErrorFrame& frame : error.frames()) {
      if (frame.kind != ErrorKind::pattern_limit) continue;
      location = frame.message;
      break;
    }
    log::warn("kestrohttpd", "regular expression limit reached; request refused",
              {{"request_id", request_id}, {"location", location}, {"error", error_chain_text(error)}});
  } else if (error.has_kind(ErrorKind::refused_request)) {
    // A failure the request alone caused is no fault of the server's: a client could otherwise
    // write an ERROR line at will with every request.
    log::debug("kestrohttpd", "request failed", {{"request_id", request_id}, {"error", error.message()}});
  } else {
    log::error("kestrohttpd", "request failed", {{"request_id", request_id}, {"error", error.message()}});
  }
  const unsigned status = error.has_kind(ErrorKind::permission_denied) ? 403 : 500;
  served = SiteResponse{constant_text_response(status, "Server configuration or routing error\n"), std::nullopt};
}

// Completes once a cancelled streamed PHP answer's exchange has ended (a wait gives a value).
boost::asio::awaitable<bool> streaming_ended(StreamingCancel cancel) {
  co_await await_streaming_cancel(cancel);
  co_return true;
}

// The local-path error document: a GET (HEAD for HEAD) of the document's path with the main
// request's headers, minus its body and conditional fields. The current response stays unless
// the subrequest answers 2xx; the answer it replaces it with is described in `context` by what
// the subrequest's steps wrote into a context of its own.
Step<void> serve_error_subrequest(const Generation& generation, const HttpRequest& main,
                                                    std::string_view document_path, unsigned status,
                                                    const std::optional<std::string>& challenge,
                                                    SiteResponse& current, RequestContext& context,
                                                    BlockingPool& blocking, MatchBudget* budget) {
  static NoRequestBody no_body;
  HttpRequest sub;
  if (!parse_request_target(document_path, main.connection.tls, sub)) co_return;
  if (!decode_and_check_path(sub.path.empty() ? std::string_view("/") : std::string_view(sub.path))) co_return;
  // A streamed PHP answer is cancelled, and its exchange has let go of its PHP request permit,
  // before the document's own request runs: never beside it. Its body is gone either way, so if
  // the document cannot be served, the client is told so.
  if (current.streaming) {
    const StreamingCancel cancel = std::move(current.streaming);
    current.response.body.reset();
    co_await wait_for(streaming_ended(cancel));
    current = SiteResponse{constant_text_response(status, "Error document could not be served\n"), std::nullopt};
    answer_replaced(context, main);
  }
  sub.connection = main.connection;
  sub.method = main.is_head() ? HttpMethod::head : HttpMethod::get;
  sub.method_text = main.is_head() ? "HEAD" : "GET";
  sub.version = main.version;
  for (const auto& field : main.fields)
    if (!is_subrequest_dropped_field(field.name_string())) sub.fields.insert(field.name_string(), field.value());
  sub.body = &no_body;
  const ErrorRedirect redirect{path_or_root(main), main.query.value_or(std::string()),
                               static_cast<std::uint16_t>(status)};

  RequestContext sub_context;
  answer_replaced(sub_context, main);
  Result<SiteResponse> answer = co_await serve_site_request(
      generation, sub, SiteRequestFacts{nullptr, &redirect, nullptr, nullptr, budget, &sub_context}, blocking);
  if (!answer) co_return;
  const unsigned sub_status = answer->response.head.result_int();
  if (sub_status < 200 || sub_status > 299) co_return;
  answer->response.head.result(status);
  if (challenge) answer->response.head.set(http::field::www_authenticate, *challenge);
  current = std::move(*answer);
  context.handler = sub_context.handler;
  context.resolved_path = std::move(sub_context.resolved_path);
  context.cache_status = sub_context.cache_status;
}

}  // namespace

std::optional<std::string> vary_header_of_variable(std::string_view variable) {
  std::string name;
  if (variable.starts_with("HTTP:")) {
    name = variable.substr(5);
  } else if (variable == "HTTP_USER_AGENT") {
    name = "user-agent";
  } else if (variable == "HTTP_REFERER") {
    name = "referer";
  } else if (variable == "HTTP_COOKIE") {
    name = "cookie";
  } else if (variable == "HTTP_ACCEPT") {
    name = "accept";
  } else {
    return std::nullopt;
  }
  for (char& c : name) c = text::ascii_lower(c);
  return name;
}

std::string merged_vary_value(std::vector<std::string> names, const HttpResponseHead& head) {
  std::set<std::string> set(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
  std::string existing;
  for (const auto& field : head) {
    if (field.name() != http::field::vary) continue;
    if (!existing.empty()) existing += ", ";
    existing.append(field.value());
  }
  text::any_piece(existing, ',', [&set](std::string_view piece) {
    piece = text::trim(piece);
    if (!piece.empty()) {
      std::string lower(piece);
      for (char& c : lower) c = text::ascii_lower(c);
      set.insert(std::move(lower));
    }
    return false;
  });
  if (set.contains("*")) return "*";
  std::string value;
  for (const std::string& name : set) {
    if (!value.empty()) value += ", ";
    value += name;
  }
  return value;
}

void answer_replaced(RequestContext& context, const HttpRequest& request) noexcept {
  context.handler = initial_log_handler(request.path);
  context.resolved_path.reset();
  context.cache_status = "BYPASS";
}

Step<void> route_site_request(const Generation& generation, HttpRequest& request, std::string_view request_id,
                              RequestContext& context, BlockingPool& blocking, Deferred<SiteResponse>& answer) {
  missing_paths_new_request(context.turn);
  // One pass over the fields (a request has few) instead of a lookup for each name.
  std::size_t host_count = 0;
  bool has_authorization = false;
  for (const auto& field : request.fields) {
    if (field.name() == http::field::host) ++host_count;
    if (field.name() == http::field::authorization) has_authorization = true;
  }
  // 2-5. Request facts, selection name and a first pick of the site. The site handler goes on
  // from the same reading of the host. An authority in the target is read before any Host
  // header, so the reading stands whatever step 1 does to the Host headers.
  const bool head = request.is_head();
  const RoutedHost host = route_host(generation, request);

  // 1. An authority in the target replaces a single Host header. The host reading above has a
  // name exactly when the authority parses (case plays no part in whether it does).
  if (!request.authority.empty() && host_count <= 1 && host.name) {
    if (host_count == 0) {
      request.fields.insert(http::field::host, request.authority);
    } else {
      request.fields.set(http::field::host, request.authority);
    }
  }
  const SiteEntry* site = host.site;

  // 6-8. The directory chain, best effort. Inline when the kernel's caches answer, without a step
  // of its own; the chains stay where they were made.
  const auto load = [site, &request] { return load_routed_chains(*site, request.path); };
  std::optional<RoutedChains> loaded = site ? try_file_work_inline(load) : std::optional<RoutedChains>(std::in_place);
  if (!loaded) loaded.emplace(co_await wait_for(run_blocking(blocking, load)));
  const RoutedChains& chains = *loaded;

  // 9. The site handler. Its failure is answered in its place. Every match of the request's
  // rewriting and access-file patterns, its error document's included, draws on one budget.
  MatchBudget match_budget;
  Result<SiteResponse> served =
      co_await serve_site_request(generation, request,
                                  SiteRequestFacts{chains.target ? &*chains.target : nullptr, nullptr, &host,
                                                   chains.decoded_path ? &*chains.decoded_path : nullptr,
                                                   &match_budget, &context},
                                  blocking);
  replace_failure(served, request_id, context, request);
  SiteResponse& response = *served;

  // 10-11. Error documents.
  const unsigned status = response.response.head.result_int();
  if (status >= 400 && status <= 599) {
    std::optional<std::string> challenge;
    if (auto it = response.response.head.find(http::field::www_authenticate); it != response.response.head.end())
      challenge = std::string(it->value());
    if (const ErrorDocumentTarget* document = find_error_document(chains.policy(), status)) {
      using Kind = ErrorDocumentTarget::Kind;
      switch (document->kind) {
        case Kind::Default:
          break;
        case Kind::Text:
          response = SiteResponse{plain_text_response(status, document->text), std::nullopt};
          answer_replaced(context, request);
          break;
        case Kind::Url:
          if (status != 401) {
            response = SiteResponse{constant_text_response(302, ""), std::nullopt};
            answer_replaced(context, request);
            if (!has_line_break(document->text) && is_valid_header_value(document->text)) {
              response.response.head.set(http::field::location, document->text);
              context.handler = "redirect";
            }
          }
          break;
        case Kind::LocalPath:
          co_await serve_error_subrequest(generation, request, document->text, status, challenge, response, context,
                                          blocking, &match_budget);
          break;
      }
    }
    if (challenge) {
      response.response.head.set(http::field::www_authenticate, *challenge);
      response.response.head.set(http::field::cache_control, "no-store");
    }
  }

  // 12. The response policy of the directory that served the request, else of the routed chain.
  const DirectoryChain& policy_chain = response.policy ? response.policy->chain : chains.policy();
  {
    const MatchBudgetScope budget(&match_budget);
    apply_response_policy(response.response, policy_chain,
                          response.policy ? std::string_view(response.policy->path) : std::string_view(request.path));
  }

  // 13. Vary: the policy's names and every header a rewrite condition of the chain consults.
  std::vector<std::string> vary;
  if (response.policy) vary = std::move(response.policy->vary);
  for (const ChainEntry& entry : policy_chain) {
    if (!entry.access_file) continue;
    for (const RewriteRule& rule : entry.access_file->rewrite_rules)
      for (const RewriteCond& condition : rule.conditions)
        for (const ConditionPart& part : condition.parts)
          if (part.kind == ConditionPart::Kind::Variable)
            if (std::optional<std::string> header = vary_header_of_variable(part.text)) vary.push_back(std::move(*header));
  }
  if (!vary.empty()) response.response.head.set(http::field::vary, merged_vary_value(std::move(vary), response.response.head));

  // 14. Answers to authorised requests and challenges are private.
  if (has_authorization || response.response.head.result_int() == 401)
    response.response.head.set(http::field::cache_control, "private, no-store");

  // 15. HEAD keeps the head only.
  if (head) response.response.body.reset();
  response.policy.reset();
  response.streaming.reset();
  answer.emplace(std::move(response));
}

}  // namespace kestro
