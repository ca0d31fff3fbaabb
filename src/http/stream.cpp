#include "http/stream.hpp"

#include <array>
#include <boost/beast/http/verb.hpp>
#include <cstddef>

namespace kestro {

void set_origin_target(HttpRequest& request, std::string_view path_and_query) {
  const std::size_t query = path_and_query.find('?');
  request.path = path_and_query.substr(0, query);
  if (query != std::string_view::npos) {
    request.query.emplace(path_and_query.substr(query + 1));
  } else {
    request.query.reset();
  }
}

void finish_framed_request(HttpRequest& request, const Connection& connection, int version) {
  request.connection = connection;
  request.method = boost::beast::http::string_to_verb(request.method_text);
  request.version = version;
}

boost::asio::awaitable<bool> drain_unread_body(RequestBody& body) {
  std::array<std::byte, 4096> sink;
  std::uint64_t dropped = 0;
  while (!body.finished()) {
    Result<std::size_t> n = co_await body.read(sink);
    if (!n) co_return false;
    dropped += *n;
    if (dropped > kUnreadBodyDrainLimit) co_return false;
  }
  co_return true;
}

}  // namespace kestro
