// The stand-in request handler: every request is answered 404 "Not Found\n".
#include <boost/beast/http/field.hpp>

#include "app/app.hpp"

namespace kestro {

namespace {

// Builds a new 404 response for each request without reading the request, so status, headers and
// text stay the same. The ten-byte text is prepared once, when the handler is constructed, and
// each response gets its own FullBody made from that one member.
class NotFoundHandler final : public RequestHandler {
 public:
  boost::asio::awaitable<HttpResponse> handle_request(HttpRequest&) override {
    namespace http = boost::beast::http;
    HttpResponse response;
    response.head.result(http::status::not_found);
    response.head.set(http::field::server, kServerHeaderValue);
    response.head.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body = std::make_unique<FullBody>(body_);
    co_return response;
  }

 private:
  const SharedBytes body_ = SharedBytes::copy_of("Not Found\n");
};

}  // namespace

std::shared_ptr<RequestHandler> make_not_found_handler() {
  return std::make_shared<NotFoundHandler>();
}

}  // namespace kestro
