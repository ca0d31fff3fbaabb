#include "http/stream.hpp"

#include <boost/beast/http/verb.hpp>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>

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

std::optional<std::string_view> finish_http1_request(HttpRequest& request, std::string_view target,
                                                     const Connection& connection, bool length_unknown) {
  // A request whose transfer coding does not end in chunked has no knowable length; reading on
  // would let its body pass as the next request.
  if (length_unknown) return "request transfer coding does not end in chunked";
  request.connection = connection;
  if (!parse_request_target(target, connection.tls, request)) return "request target is none of the four forms";
  return std::nullopt;
}

bool expects_continue(const HttpRequest& request) {
  return request.version >= 11 && ascii_iequals(request.fields[boost::beast::http::field::expect], "100-continue");
}

bool is_field_text(std::string_view value) noexcept {
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

namespace {

// Whether `name` is the literal `text`: a length check and a comparison of a known size.
template <std::size_t N>
bool is_literal(std::string_view name, const char (&text)[N]) noexcept {
  return name.size() == N - 1 && std::memcmp(name.data(), text, N - 1) == 0;
}

}  // namespace

Result<std::optional<std::uint64_t>> framed_content_length(const HttpHeaders& fields) {
  auto [first, last] = fields.equal_range("content-length");
  if (first == last) return std::optional<std::uint64_t>();
  const std::string_view value = first->value();
  if (std::next(first) != last) {
    if (!value.empty() && !is_field_text(value)) return Error("failed to convert header to a str");
    return Error("duplicate Content-Length");
  }
  if (value.empty()) return Error("invalid Content-Length");
  if (!is_field_text(value)) return Error("failed to convert header to a str");
  std::uint64_t length = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return Error("invalid Content-Length");
  }
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return Error("number too large to fit in target type");
    length = length * 10 + digit;
  }
  return std::optional<std::uint64_t>(length);
}

FramedHead::FramedHead(FramedProtocol protocol) noexcept : protocol_(protocol) {
  // HTTP/2 counts the head as HTTP/1.1 would carry it: " HTTP/1.1\r\n" after the request line's
  // method, space and target, and the blank line.
  if (protocol_ == FramedProtocol::http2) bytes_ = 1 + 11 + 2;
}

void FramedHead::add(HttpRequest& request, std::string_view name, std::string_view value) {
  if (too_large_) return;
  const bool http2 = protocol_ == FramedProtocol::http2;
  if (!http2) {
    bytes_ += name.size() + value.size() + 32;
    if (bytes_ > kFieldSectionLimit) {
      too_large_ = true;
      return;
    }
  }
  // The pseudo-fields are told apart by their length first; the decoder refuses unknown ones.
  if (!name.empty() && name.front() == ':') {
    switch (name.size()) {
      case 5:  // :path, split into the path and the query at once
        if (is_literal(name, ":path")) {
          set_origin_target(request, value);
          if (http2) bytes_ += value.size();
        }
        break;
      case 7:
        if (is_literal(name, ":method")) {
          request.method_text = value;
          if (http2) bytes_ += value.size();
        } else if (is_literal(name, ":scheme")) {
          request.scheme = value;
        }
        break;
      case 10:
        if (is_literal(name, ":authority")) {
          request.authority = value;
          if (http2) bytes_ += 6 + value.size() + 2;  // "host: " value CRLF
        }
        break;
      default:
        break;
    }
  } else if (http2 && is_literal(name, "cookie")) {
    // Cookies may come as several fields; HTTP/1.1 semantics want one.
    if (!cookie_.empty()) cookie_ += "; ";
    cookie_ += value;
    bytes_ += name.size() + 2 + value.size() + 2;
  } else {
    if (is_literal(name, "expect")) has_expect_ = true;
    // The header map trims values: a declared length with blanks around it is kept unusable.
    if (is_literal(name, "content-length") && !value.empty() &&
        (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t')) {
      request.fields.insert(name, "invalid");
    } else {
      request.fields.insert(name, value);
    }
    if (http2) bytes_ += name.size() + 2 + value.size() + 2;
  }
  if (http2 && bytes_ > kRequestHeadLimit) {
    too_large_ = true;
    request.fields = HttpHeaders();
    cookie_.clear();
  }
}

FramedHead::Finished FramedHead::finish(HttpRequest& request, const Connection& connection) {
  Finished finished;
  if (too_large_) {
    finished.refusal = HeadRefusal::head_too_large;
    return finished;
  }
  if (protocol_ == FramedProtocol::http3) {
    if (request.method_text == "CONNECT") {
      finished.refusal = HeadRefusal::connect;
      return finished;
    }
    if (request.scheme != "https") {
      finished.refusal = HeadRefusal::bad_scheme;
      return finished;
    }
  }
  if (!cookie_.empty()) request.fields.insert("cookie", cookie_);
  if (has_expect_) {
    if (auto it = request.fields.find(boost::beast::http::field::expect); it != request.fields.end()) {
      expects_continue_ = ascii_iequals(it->value(), "100-continue");
    }
  }
  finish_framed_request(request, connection, protocol_ == FramedProtocol::http2 ? 20 : 30);
  Result<std::optional<std::uint64_t>> declared = framed_content_length(request.fields);
  if (!declared) {
    finished.refusal = HeadRefusal::bad_content_length;
    finished.reason = declared.error().message();
    return finished;
  }
  finished.declared = *declared;
  return finished;
}

}  // namespace kestro
