// The HTTP/1 request parser: reads a request head straight into a request record (method,
// version, header fields) and the target into a string of the caller's, then the body into the
// room the reader gives it.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <string>

#include "http/http.hpp"

namespace kestro {

class Http1RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `request` takes the method, the method's text, the version and the fields (its fields must be
  // empty), `target` the request target. Both outlive the parser.
  Http1RequestParser(HttpRequest& request, std::string& target) noexcept : request_(request), target_(target) {}

  // Where the next body bytes go: `size` bytes at `data`. The parser stops with
  // error::need_buffer once they are filled (or when none were given).
  void set_output(void* data, std::size_t size) noexcept {
    out_ = static_cast<char*>(data);
    room_ = size;
  }
  // The room left of what set_output() gave.
  std::size_t output_left() const noexcept { return room_; }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view method_text, string_view target, int version,
                       error_code& ec) override {
    ec = {};
    request_.method = method;
    // The record is filled again for every request of a connection: most repeat the method.
    if (std::string_view(request_.method_text) != method_text) request_.method_text.assign(method_text);
    request_.version = version;
    target_.assign(target.data(), target.size());
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(boost::beast::http::field name, string_view name_text, string_view value,
                     error_code& ec) override {
    ec = {};
    request_.fields.insert(name, name_text, value);
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(string_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  // Copies what fits of `body` to the output room; need_buffer when not all of it did.
  std::size_t take(string_view body, error_code& ec) noexcept {
    if (!out_) {
      ec = boost::beast::http::error::need_buffer;
      return 0;
    }
    const std::size_t n = body.size() < room_ ? body.size() : room_;
    if (n > 0) std::memcpy(out_, body.data(), n);
    out_ += n;
    room_ -= n;
    if (n == body.size()) {
      ec = {};
    } else {
      ec = boost::beast::http::error::need_buffer;
    }
    return n;
  }

  HttpRequest& request_;
  std::string& target_;
  char* out_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace kestro
