// The admin pipe's request side: the bytes a client sends, cut into reads as the server makes them,
// then the command they name and the reply framing. Any input gives one of the five outcomes, a
// request the server would read stays within its bound, and a reply head announces its body's
// exact length.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "operations/operations.hpp"

using kestro::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sent(reinterpret_cast<const char*>(data), size);
  // The server's reading: pieces of at most 256 bytes until the request is complete or the client
  // has no more.
  std::string request;
  std::size_t offset = 0;
  while (!kestro::control_request_complete(request) && offset < sent.size()) {
    const std::size_t piece = std::min(kestro::kControlReadChunk, sent.size() - offset);
    request.append(sent.substr(offset, piece));
    offset += piece;
  }
  require(request.size() < kestro::kControlRequestLimit + kestro::kControlReadChunk);

  const kestro::ControlRequest command = kestro::classify_control_request(request);
  if (request.find("\r\n\r\n") == std::string::npos) require(command == kestro::ControlRequest::incomplete);
  if (command != kestro::ControlRequest::incomplete && command != kestro::ControlRequest::unknown)
    require(request.starts_with("GET /") || request.starts_with("POST /"));

  kestro::Json body = kestro::Json::object();
  body["error"] = std::string(request);
  const std::string text = kestro::control_reply_body(body);
  const std::string head = kestro::control_reply_head(400, text.size());
  require(head.ends_with("Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n"));
  return 0;
}
