// What the request entry does for the access log: the request's facts before and after the
// handler, and (until the request entry exists) a handler that applies them around another.
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "operations/operations.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

std::optional<std::string_view> header_text(const HttpHeaders& fields, http::field name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->value();
}

// The context exists only while the access log is on. With the log off, the request still gets an
// id and both response headers.
class AccessLogHandler final : public RequestHandler {
 public:
  explicit AccessLogHandler(std::shared_ptr<RequestHandler> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    if (!access_log_enabled()) {
      // Nothing will read the context: none is built and the body goes out as it is.
      const RequestId id = new_request_id();
      HttpResponse response = co_await inner_->handle_request(request);
      response.head.set(http::field::server, kServerHeaderValue);
      response.head.set("x-request-id", id.view());
      co_return response;
    }
    // The inner handler gets the request by non-const reference, so its facts and the HEAD flag
    // are copied before the handler runs.
    RequestContext context = begin_request_context(new_request_id(), request);
    const bool is_head = request.is_head();
    HttpResponse response = co_await inner_->handle_request(request);
    // This has to come before the wrapping below. The wrapper is never null and reports an exact
    // size of 0 when it holds no body, so a 204 looked at afterwards would get an expected length
    // of 0 instead of none.
    finish_request_context(context, is_head, response);
    response.head.set(http::field::server, kServerHeaderValue);
    response.head.set("x-request-id", context.request_id.view());
    // A null body is wrapped too, since the wrapper is what writes the record. The context is
    // moved away here, so the request id header is set first.
    response.body = wrap_access_log_body(std::move(response.body), std::move(context));
    co_return response;
  }

 private:
  std::shared_ptr<RequestHandler> inner_;
};

}  // namespace

RequestContext begin_request_context(RequestId id, const HttpRequest& request) {
  const Connection& connection = request.connection;
  RequestContext context;
  context.request_id = id;
  // Taken before the handler runs and read again when the record is written, so the logged
  // duration covers handling and sending the body. A steady clock keeps wall-clock changes out of
  // it.
  context.started = std::chrono::steady_clock::now();
  context.method = request.method_text;
  // The substitution comes first because the intent and the initial handler below are both derived
  // from the stored path.
  if (request.path.empty()) {
    context.requested_path = "/";
  } else {
    context.requested_path = request.path;
  }
  context.intent = classify_request_intent(context.requested_path);
  std::optional<std::string_view> authority;
  // An empty authority is passed on as no value. As an empty text it would be chosen as the host,
  // and the Host header would never be looked at.
  if (!request.authority.empty()) authority = request.authority;
  context.host = log_host_text(authority, header_text(request.fields, http::field::host));
  context.user_agent = capture_log_header(header_text(request.fields, http::field::user_agent));
  context.client_ip = connection.client_ip;
  context.client_ip_source = connection.client_ip_from_header ? "cloudflare" : "socket";
  context.peer_ip = connection.peer_addr.ip.canonical();
  context.handler = initial_log_handler(context.requested_path);
  return context;
}

void finish_request_context(RequestContext& context, bool is_head, const HttpResponse& response) {
  const unsigned status = response.head.result_int();
  context.status = static_cast<std::uint16_t>(status);
  // HEAD is tested first, so a HEAD response whose body reports 5120 bytes still expects 0.
  if (is_head) {
    context.body_expected_bytes = 0;
  } else if (!response.body) {
    // What the protocol declares for no body: nothing where no body may go, else 0.
    context.body_expected_bytes.reset();
    // With no body, a 404 is logged as "Some(0)" and a 304 as "None".
    if (status >= 200 && status != 204 && status != 304) context.body_expected_bytes = 0;
  } else {
    context.body_expected_bytes = response.body->size_hint().exact_length();
  }
}

std::shared_ptr<RequestHandler> make_access_log_handler(std::shared_ptr<RequestHandler> inner) {
  return std::make_shared<AccessLogHandler>(std::move(inner));
}

}  // namespace kestro
