// The request entry: the door every HTTP/1.1 and HTTP/2 request (and, through the same steps,
// HTTP/3) comes in by.
#include <boost/beast/http/field.hpp>

#include "common/log.hpp"
#include "http/head_fields.hpp"
#include "request/deferred.hpp"
#include "request/generation_reader.hpp"
#include "request/missing_paths.hpp"
#include "request/pipeline.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

class RequestPipeline final : public RequestHandler {
 public:
  explicit RequestPipeline(PipelineServices services)
      : services_(std::move(services)), generations_(services_.generations) {}

  boost::asio::awaitable<HttpResponse> handle_request(HttpRequest& request) override {
    co_return co_await Step<HttpResponse>::finish(start_request(request));
  }

  // The pipeline runs as a step: a request whose every stage can be done at once (the file work
  // answered from the kernel's caches, no PHP, no password check, no shared limiter) is answered
  // without waiting, and the protocol may send it without a coroutine of its own.
  Step<HttpResponse> start_request(HttpRequest& request) override {
    // 1. One generation for the whole request.
    const std::shared_ptr<const Generation> generation = generations_.current();

    // 2. The client address.
    if (std::optional<IpAddress> forwarded =
            forwarded_client_ip(generation->trusted_proxies, request.connection, request.fields)) {
      request.connection.client_ip = *forwarded;
      request.connection.client_ip_from_header = true;
    }

    // 3. The admission gate. A rejection gets no id, no server headers and no access-log line.
    std::optional<AdmissionOutcome> admitted = admission_at_once(*generation, request.connection.client_ip, request);
    if (!admitted) admitted.emplace(co_await admission_gate(*generation, request.connection.client_ip, request));
    if (auto* rejected = std::get_if<HttpResponse>(&*admitted)) co_return std::move(*rejected);
    // Held until the response body has been sent or dropped.
    RequestPermit permit = std::get<RequestPermit>(std::move(*admitted));

    const bool head = request.is_head();
    std::optional<std::uint16_t> alt_svc_port;
    if (generation->config.http3 && request.connection.tls) alt_svc_port = request.connection.local_addr.port;

    // 4. The request context, for every admitted request: the steps write what they learn into
    // it. Its request facts are read by the access log alone: without one, only the id and the
    // loop turn are written (a few stores, nothing allocated).
    const bool logged = access_log_enabled();
    Deferred<RequestContext> context;
    if (logged) {
      context.emplace(begin_request_context(new_request_id(), request));
    } else {
      context.emplace().request_id = new_request_id();
      context->handler = initial_log_handler(request.path);
    }
    context->turn = loop_turn(request.connection.loop, request.arrived_before_wait, request_bytes_counted(request));
    const std::string_view request_id = context->request_id.view();

    // 5. Routing. It never fails; an exception escaping it is logged like a failed request. The
    // answer is made in place (no empty answer made first and replaced).
    Deferred<SiteResponse> routed;
    try {
      co_await route_site_request(*generation, request, request_id, *context, *services_.blocking, routed);
    } catch (const std::exception& e) {
      log::error("kestrohttpd", "request failed", {{"request_id", request_id}, {"error", std::string_view(e.what())}});
      routed.emplace(SiteResponse{constant_text_response(500, "Server configuration or routing error\n"),
                                  std::nullopt});
      answer_replaced(*context, request);
    }

    // 6. Finishing, and the access-log body.
    HttpResponse& response = routed->response;
    finish(response, alt_svc_port, head, request_id);
    if (logged) {
      finish_request_context(*context, head, response);
      response.body = wrap_access_log_body(std::move(response.body), std::move(*context));
    }
    response.body = wrap_permit_body(std::move(response.body), std::move(permit));
    co_return std::move(response);
  }

 private:
  // alt-svc, the HEAD body, x-request-id and server. The id is new_request_id's: hexadecimal
  // digits and '-', always a valid header value, so it is not checked byte by byte here as
  // set_request_id_header checks any other id.
  static void finish(HttpResponse& response, std::optional<std::uint16_t> alt_svc_port, bool head,
                     std::string_view request_id) {
    if (alt_svc_port) replace_clean_field(response.head, http::field::alt_svc, "alt-svc", alt_svc_value(*alt_svc_port));
    if (head) response.body.reset();
    replace_clean_field(response.head, http::field::unknown, "x-request-id", request_id);
    replace_clean_field(response.head, http::field::server, "server", kServerHeaderValue);
  }

  PipelineServices services_;
  GenerationReader generations_;
};

}  // namespace

std::string protection_route_path(const HttpRequest& request) {
  std::string_view raw = request.path.empty() ? std::string_view("/") : std::string_view(request.path);
  Result<std::string> decoded = decode_and_check_path(raw);
  return decoded ? std::move(*decoded) : std::string("/");
}

std::optional<IpAddress> forwarded_client_ip(const std::vector<IpNetwork>& trusted, const Connection& connection,
                                             const HttpHeaders& fields) {
  if (trusted.empty()) return std::nullopt;
  const IpAddress peer = connection.peer_addr.ip.canonical();
  bool inside = false;
  for (const IpNetwork& network : trusted) {
    if (network.contains(peer)) {
      inside = true;
      break;
    }
  }
  if (!inside) return std::nullopt;
  auto [first, last] = fields.equal_range("cf-connecting-ip");
  if (first == last || std::next(first) != last) return std::nullopt;
  const std::string_view value = first->value();
  if (!is_log_printable(value)) return std::nullopt;
  if (Result<IpAddress> v4 = parse_ipv4(value)) return *v4;
  if (Result<IpAddress> v6 = parse_ipv6(value)) return v6->canonical();
  return std::nullopt;
}

void set_request_id_header(HttpResponseHead& head, std::string_view id) {
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7f)) return;
  }
  // The check above leaves no CR, LF or NUL.
  replace_clean_field(head, http::field::unknown, "x-request-id", id);
}

std::shared_ptr<RequestHandler> make_request_pipeline(PipelineServices services) {
  return std::make_shared<RequestPipeline>(std::move(services));
}

}  // namespace kestro
