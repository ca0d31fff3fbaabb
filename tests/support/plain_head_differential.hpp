// The plain-head reader held against the general parser: whatever head the reader takes, the
// parser (as the server sets it up) takes too, to the same length, into the same record and
// target, with no body and the same keep-alive answer.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "server/http1_parser.hpp"
#include "server/http1_plain_head.hpp"
#include "server/listener.hpp"

namespace kestro {

// What the two made of `bytes`: `taken` when the plain reader took a head, `agrees` false when it
// did and the parser disagrees in anything.
struct PlainHeadComparison {
  bool taken = false;
  bool agrees = true;
  std::string why;
};

inline PlainHeadComparison compare_plain_head(std::string_view bytes) {
  PlainHeadComparison out;
  HttpRequest fast;
  std::string_view fast_target;
  const std::size_t used = parse_plain_request_head(bytes, fast, fast_target);
  if (used == 0) return out;
  out.taken = true;
  const auto disagree = [&out](std::string why) {
    out.agrees = false;
    out.why = std::move(why);
    return out;
  };
  HttpRequest general;
  std::string general_target;
  Http1RequestParser parser(general, general_target);
  parser.header_limit(static_cast<std::uint32_t>(kRequestHeadLimit));
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  const std::size_t parsed = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return disagree("the parser refused: " + ec.message());
  if (parsed != used) return disagree("lengths " + std::to_string(used) + " and " + std::to_string(parsed));
  if (!parser.is_done()) return disagree("the parser expects a body");
  if (parser.chunked() || parser.content_length()) return disagree("the parser found a length");
  if (parser.keep_alive() != (fast.version == 11)) return disagree("keep-alive");
  if (fast.method != general.method || fast.method_text != general.method_text) return disagree("method");
  if (fast.version != general.version) return disagree("version");
  if (fast_target != general_target)
    return disagree("target " + std::string(fast_target) + " and " + general_target);
  if (fast_target.data() < bytes.data() || fast_target.data() + fast_target.size() > bytes.data() + used)
    return disagree("the target lies outside the head");
  if (fast.fields.size() != general.fields.size()) return disagree("field count");
  for (std::size_t i = 0; i < fast.fields.size(); ++i) {
    const auto& a = fast.fields.begin()[i];
    const auto& b = general.fields.begin()[i];
    if (a.name() != b.name() || a.name_string() != b.name_string() || a.value() != b.value())
      return disagree("field " + std::to_string(i) + ": " + std::string(a.line()) + " and " + std::string(b.line()));
  }
  return out;
}

}  // namespace kestro
