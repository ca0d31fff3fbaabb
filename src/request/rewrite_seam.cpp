// Where rewrite evaluation joins the pipeline: the site's server-level rules and the access files
// of the request's directory chain run in the rewrite engine, which reads the request through the
// facts below and the file system through the site's confined lookups.
#include <algorithm>

#include "request/pipeline.hpp"

namespace kestro {

namespace {

// The request's header fields as the rewrite variables read them.
class RequestHeaders final : public RewriteHeaders {
 public:
  explicit RequestHeaders(const HttpHeaders& fields) : fields_(fields) {}

  std::optional<std::string_view> header_value(std::string_view name, std::size_t index) const override {
    auto [it, end] = fields_.equal_range(name);
    for (; it != end; ++it, --index)
      if (index == 0) return std::string_view(it->value());
    return std::nullopt;
  }

 private:
  const HttpHeaders& fields_;
};

std::string_view protocol_text(int version) noexcept {
  switch (version) {
    case 9: return "HTTP/0.9";
    case 10: return "HTTP/1.0";
    case 20: return "HTTP/2.0";
    case 30: return "HTTP/3.0";
    default: return "HTTP/1.1";
  }
}

// The request target as the client sent it: the absolute form when it named a scheme and an
// authority over HTTP/1, else the path and query.
std::string received_target(const HttpRequest& request) {
  if (request.version < 20 && !request.authority.empty() && !request.path.empty())
    return request.scheme + "://" + request.authority + request.path_and_query();
  if (request.path.empty()) return request.authority;
  return request.path_and_query();
}

// The default index names as this thread hands them out: the same list, counted by an owner of
// the thread's own, so that requests on different threads do not all count references on the one
// shared list (a counter every core would write).
const std::shared_ptr<const std::vector<std::string>>& default_index_of_this_thread() {
  using List = std::shared_ptr<const std::vector<std::string>>;
  thread_local const List local(std::make_shared<const List>(default_directory_index()),
                                default_directory_index().get());
  return local;
}

}  // namespace

Result<RewriteResult> rewrite_request(const SiteEntry& site, const HttpRequest& request, std::string_view path,
                                      std::string_view query, std::string_view authority,
                                      const std::optional<DirectoryChain>& chain, const ErrorRedirect* error_redirect,
                                      LookupMemo& memo) {
  RewriteResult result;
  KESTRO_TRY(rewrite_request(site, request, path, query, authority, chain ? &*chain : nullptr, error_redirect, memo,
                             result));
  return result;
}

Status rewrite_request(const SiteEntry& site, const HttpRequest& request, std::string_view path,
                       std::string_view query, std::string_view authority, const DirectoryChain* chain,
                       const ErrorRedirect* error_redirect, LookupMemo& memo, RewriteResult& result) {
  // A site without server-level rules, on a path whose chain holds no access file, has nothing for
  // the engine to run: the path, the query and the chain stand, with the default index names.
  if (!site.server_rewrites && chain && chain->empty()) {
    result.path = path;
    result.query = query;
    result.directory_index = default_index_of_this_thread();
    return ok();
  }
  const RequestHeaders headers(request.fields);
  const std::string target = received_target(request);
  const std::string client = request.connection.client_ip.to_string();
  RewriteRequestFacts facts;
  facts.headers = &headers;
  facts.target = target;
  facts.protocol = protocol_text(request.version);
  facts.client_address = client;
  facts.remote_port = request.connection.peer_addr.port;
  facts.server_port = request.connection.local_addr.port;
  if (error_redirect) facts.error_redirect = RewriteErrorRedirect{error_redirect->url, error_redirect->query, error_redirect->status};

  RewriteInput input;
  input.path = path;
  input.query = query;
  input.host = authority;
  input.method = request.method_text;
  input.https = request.connection.tls;
  if (chain) input.prior_chain = *chain;
  input.request = &facts;

  SiteRewriteHost host(site, memo);
  RewriteOutcome outcome = KESTRO_TRY(apply_rewrite_rules(host.rewrite_site(), std::move(input), host));

  result.path = std::move(outcome.path);
  result.query = std::move(outcome.query);
  result.chain = std::move(outcome.chain);
  result.environment.reserve(outcome.environment.size());
  for (auto& [name, value] : outcome.environment) result.environment.emplace_back(name, std::move(value));
  if (outcome.redirect_location) {
    result.redirect_status = outcome.redirect_status;
    result.redirect_location = std::move(*outcome.redirect_location);
  }
  result.forbidden = outcome.forbidden;
  result.gone = outcome.gone;
  result.not_found = outcome.not_found;
  result.directory_index =
      outcome.directory_index ? std::move(outcome.directory_index) : default_index_of_this_thread();
  result.pass_authorization = outcome.pass_authorization;
  result.vary = std::move(outcome.condition_headers);
  std::sort(result.vary.begin(), result.vary.end());
  result.vary.erase(std::unique(result.vary.begin(), result.vary.end()), result.vary.end());
  return ok();
}

}  // namespace kestro
