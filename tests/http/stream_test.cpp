// The stream core's classification of a finished framed request head: the refusal it earns (the
// protocol's own rules included), or the body length it declares.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/stream.hpp"

namespace kestro {
namespace {

// Each case feeds its fields one by one into a fresh head and then compares all three results of
// finish, so a refusal that still declared a length would fail too.
TEST(FramedHeadFinish, EachProtocolRefusesWhatItDoesNotServe) {
  struct Case {
    const char* name;
    FramedProtocol protocol;
    std::vector<std::pair<std::string, std::string>> fields;
    // Empty means the head is accepted.
    std::optional<HeadRefusal> refusal;
    std::string reason;
    // Empty both when the head is refused and when an accepted head names no length, as in the
    // last case.
    std::optional<std::uint64_t> declared;
  };
  // A complete request that is acceptable as it stands, so a refusal can only come from what a
  // case changes.
  const std::vector<std::pair<std::string, std::string>> get = {
      {":method", "GET"}, {":scheme", "https"}, {":authority", "t"}, {":path", "/"}};
  // A pseudo-header replaces the one already there, while an ordinary field is appended even when
  // its name is taken. So CONNECT overwrites GET and leaves four fields, but two content-length
  // entries give six and reach the head as a real duplicate.
  auto with = [&](std::vector<std::pair<std::string, std::string>> extra) {
    std::vector<std::pair<std::string, std::string>> fields = get;
    for (auto& field : extra) {
      bool replaced = false;
      for (auto& have : fields) {
        if (have.first == field.first && field.first.front() == ':') {
          have.second = field.second;
          replaced = true;
        }
      }
      if (!replaced) fields.push_back(std::move(field));
    }
    return fields;
  };
  // Leading zeros are allowed, so "007" declares 7, while a sign is not. Two lengths are refused
  // even when they agree. The x-big value alone fills the limit, and the other fields take the
  // head past it.
  const std::vector<Case> cases = {
      {"an ordinary request declares its length", FramedProtocol::http3, with({{"content-length", "007"}}),
       std::nullopt, "", 7},
      {"CONNECT is refused over HTTP/3", FramedProtocol::http3, with({{":method", "CONNECT"}}), HeadRefusal::connect,
       "", std::nullopt},
      {"a scheme other than https is refused over HTTP/3", FramedProtocol::http3, with({{":scheme", "http"}}),
       HeadRefusal::bad_scheme, "", std::nullopt},
      {"two lengths are refused", FramedProtocol::http3, with({{"content-length", "5"}, {"content-length", "5"}}),
       HeadRefusal::bad_content_length, "duplicate Content-Length", std::nullopt},
      {"a length that is no number is refused", FramedProtocol::http2, with({{"content-length", "+5"}}),
       HeadRefusal::bad_content_length, "invalid Content-Length", std::nullopt},
      {"a head over its bound is refused", FramedProtocol::http3,
       with({{"x-big", std::string(FramedHead::kFieldSectionLimit, 'x')}}), HeadRefusal::head_too_large, "",
       std::nullopt},
      {"HTTP/2 leaves CONNECT and the scheme to the handler", FramedProtocol::http2,
       with({{":method", "CONNECT"}, {":scheme", "http"}}), std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    // The protocol is fixed at construction, which is why the same CONNECT is refused as http3 and
    // accepted as http2.
    FramedHead head(c.protocol);
    for (const auto& [name, value] : c.fields) head.add(request, name, value);
    const FramedHead::Finished finished = head.finish(request, Connection{});
    EXPECT_EQ(finished.refusal, c.refusal);
    EXPECT_EQ(finished.reason, c.reason);
    EXPECT_EQ(finished.declared, c.declared);
  }
}

}  // namespace
}  // namespace kestro
