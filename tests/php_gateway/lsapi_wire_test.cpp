// The LSAPI request packet and the response-header block, in both byte orders.
#include <gtest/gtest.h>

#include "php_gateway/gateway_test.hpp"
#include "php_gateway/wire.hpp"
#include "support/fake_lsapi.hpp"

namespace kestro {
namespace {

namespace fake = testing::lsapi_fake;
using testing::to_text;

// Checks the LSAPI wire format from both sides: requests are encoded and then compared byte for
// byte or read back by the fake decoder, while response-header payloads and packet headers are fed
// to the parsers. The encoding tests start from the same four variables, change the request and
// pass it to encode_lsapi_request. The parsing tests take their bytes from the fake's builders or
// lay them out by hand with le32, which puts the lowest byte first whatever the host's order.
// Failures are told apart by exact message, so rewording an error breaks these tables.
std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Callers rely on this order: one case erases QUERY_STRING by its index 2, and the duplicate test
// expects SCRIPT_NAME at index 1. Encoded, the entries take 29 + 23 + 21 + 23 = 96 bytes, so a
// changed name or value here also shifts the expected offsets and the packet-limit arithmetic.
PhpRequest four_variables() {
  PhpRequest request;
  request.env.push_back({PhpText::fixed("SCRIPT_FILENAME"), "/s/i.php"});
  request.env.push_back({PhpText::fixed("SCRIPT_NAME"), "/i.php"});
  request.env.push_back({PhpText::fixed("QUERY_STRING"), "a=1"});
  request.env.push_back({PhpText::fixed("REQUEST_METHOD"), "GET"});
  return request;
}

// A packet the fake cannot decode is reported with its reason and becomes an empty request, so the
// caller's own checks still run.
fake::Request decoded(const PhpRequest& request) {
  auto encoded = encode_lsapi_request(request);
  EXPECT_TRUE(encoded) << encoded.error().message();
  std::string why;
  auto r = fake::decode_request(to_text(*encoded), &why);
  EXPECT_TRUE(r) << why;
  return r.value_or(fake::Request{});
}

TEST(LsapiEncode, KnownRequestGivesTheseBytes) {
  PhpRequest request = four_variables();
  request.headers.append("host", "h");
  request.headers.append("cookie", "c=1");
  request.headers.append("content-length", "2");
  request.body = testing::body_of("xy");
  auto encoded = encode_lsapi_request(request);
  ASSERT_TRUE(encoded);

  // 339 is 48 fixed bytes, 96 of variables, 4 + 4 zeros, 152 of index and 35 of header text; the 2
  // body bytes have their own field and are left out. 68, 93, 117 and 140 locate the four values
  // from the packet's first byte: the first entry starts at 48, and 4 length bytes plus 16 for the
  // name and its NUL give 68.
  std::string expected = std::string("LS\x01\x00", 4) + le32(339) + le32(35) + le32(2) + le32(68) + le32(93) +
                         le32(117) + le32(140) + le32(0) + le32(4) + le32(0) + le32(0);
  // The two lengths in front of an entry are big-endian, unlike the fields above, and count the
  // closing NUL: 0x10 is 15 + 1, 9 is 8 + 1. The explicit size is needed because the literal
  // starts with a NUL and would otherwise give an empty string.
  expected += std::string("\x00\x10\x00\x09" "SCRIPT_FILENAME\0/s/i.php\0", 29);
  expected += std::string("\x00\x0c\x00\x07" "SCRIPT_NAME\0/i.php\0", 23);
  expected += std::string("\x00\x0d\x00\x04" "QUERY_STRING\0a=1\0", 21);
  expected += std::string("\x00\x0f\x00\x04" "REQUEST_METHOD\0GET\0", 23);
  expected += std::string(4, '\0');  // end of the environment list
  expected += std::string(4, '\0');  // up to a multiple of 8 (152)
  // 25 slots, with a 16-bit length and a 32-bit offset for each; those of headers the request
  // lacks stay zero.
  std::string lengths(50, '\0'), offsets(100, '\0');
  auto slot = [&](int k, std::uint16_t length, std::uint32_t offset) {
    // Sets the low byte alone, which is enough for lengths below 256.
    lengths[2 * k] = static_cast<char>(length);
    offsets.replace(4 * static_cast<std::size_t>(k), 4, le32(offset));
  };
  // Offsets count from the start of the header text and point at the value: "content-length"
  // begins at 18 and takes 15 bytes with its NUL, so its value is at 33. These lengths leave the
  // NUL out.
  slot(7, 1, 33);   // content-length
  slot(8, 3, 14);   // cookie
  slot(10, 1, 5);   // host
  expected += lengths + std::string(2, '\0') + offsets;
  // The literal is split before the 2 because "\02" would be read as a single octal escape.
  expected += std::string("host\0h\0cookie\0c=1\0content-length\0" "2\0", 35);
  expected += "xy";
  EXPECT_EQ(to_text(*encoded), expected);
}

TEST(LsapiEncode, HeadersGoToTheirSlotsOrTheUnknownTable) {
  PhpRequest request = four_variables();
  // The second accept comes after other names, yet is expected right behind the first: values of
  // one name are gathered where that name first appeared.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{{"accept", "a/1"},
                                                                             {"x_custom", "no"},
                                                                             {"proxy", "no"},
                                                                             {"x-custom", "yes"},
                                                                             {"connection", "close"},
                                                                             {"accept", "a/2"},
                                                                             {"authorization", "Basic q"}})
    request.headers.append(name, value);
  const fake::Request r = decoded(request);
  EXPECT_EQ(r.header_text, std::string("accept\0a/1\0accept\0a/2\0x-custom\0yes\0authorization\0Basic q\0", 57));
  EXPECT_EQ(r.known(0), "a/2");  // the slot refers to the last value
  EXPECT_EQ(r.known(4), "Basic q");
  EXPECT_EQ(r.known_lengths[5], 0);  // connection never passes
  ASSERT_EQ(r.unknown_count, 1u);
  ASSERT_EQ(r.unknown.size(), 1u);
  // A record holds name offset, name length, value offset and value length, here 22, 8, 31 and 3.
  EXPECT_EQ(r.header_text.substr(r.unknown[0][0], r.unknown[0][1]), "x-custom");
  EXPECT_EQ(r.header_text.substr(r.unknown[0][2], r.unknown[0][3]), "yes");
  EXPECT_EQ(r.index_offset % 8, 0u);
}

TEST(LsapiEncode, DuplicateVariablesAllGoAndTheLastIsPointedAt) {
  PhpRequest request = four_variables();
  request.env.push_back({PhpText::fixed("SCRIPT_NAME"), "/second.php"});
  const fake::Request r = decoded(request);
  EXPECT_EQ(r.env_count, 5u);
  ASSERT_EQ(r.env.size(), 5u);
  EXPECT_EQ(r.env[1].second, "/i.php");
  EXPECT_EQ(r.value_at(1), "/second.php");
  EXPECT_EQ(r.value_at(0), "/s/i.php");
  EXPECT_EQ(r.value_at(2), "a=1");
  EXPECT_EQ(r.value_at(3), "GET");
}

TEST(LsapiEncode, RefusalsAndLimits) {
  struct Case {
    std::string name;
    std::function<void(PhpRequest&)> change;
    std::string message;  // empty: encodes
  };
  // With hop_by_hop the first of the n values goes under "te". That case must still fail at 129,
  // which shows that the limit counts this value too.
  auto headers = [](int n, bool hop_by_hop) {
    return [n, hop_by_hop](PhpRequest& r) {
      for (int i = 0; i < n; ++i) r.headers.append(hop_by_hop && i == 0 ? "te" : "x-h" + std::to_string(i), "v");
    };
  };
  // 44 + 4 + the four variables (96) + 4 + 4 + 152 = 304 bytes before the headers; one unknown
  // header "x" with a value of v bytes adds 16 (its table record) + 3 + v.
  auto packet_of = [](std::size_t total) {
    // For a total of 262144 the value is 261821 bytes long. That exceeds 16 bits and still
    // encodes, since the unknown table is not bound by the 16-bit lengths of the known slots.
    return [total](PhpRequest& r) { r.headers.append("x", std::string(total - 304 - 19, 'v')); };
  };
  // The variable cases sit on either side of the 16-bit limit once the NUL is counted: 65535 + 1
  // does not fit, 65534 + 1 does.
  const std::vector<Case> cases = {
      {"128 values", headers(128, false), ""},
      {"129 values", headers(129, false), "too many PHP request headers"},
      {"129 values, one hop-by-hop", headers(129, true), "too many PHP request headers"},
      {"128 values and the content-length the gateway sets",
       [&](PhpRequest& r) {
         headers(128, false)(r);
         r.headers.set("content-length", "0");
       },
       ""},
      {"no QUERY_STRING", [](PhpRequest& r) { r.env.erase(r.env.begin() + 2); }, "missing PHP env"},
      {"NUL in a value", [](PhpRequest& r) { r.env.push_back({PhpText::fixed("A"), std::string("\0", 1)}); },
       "NUL in environment"},
      {"name of 65535 bytes", [](PhpRequest& r) { r.env.push_back({std::string(65535, 'N'), ""}); },
       "out of range integral type conversion attempted"},
      {"value of 65534 bytes", [](PhpRequest& r) { r.env.push_back({PhpText::fixed("V"), std::string(65534, 'v')}); },
       ""},
      {"known header value above 65535", [](PhpRequest& r) { r.headers.append("accept", std::string(65536, 'a')); },
       "out of range integral type conversion attempted"},
      {"packet of 262144 bytes", packet_of(262144), ""},
      {"packet of 262145 bytes", packet_of(262145), "LSAPI request headers too large"},
      {"a large body does not count",
       [&](PhpRequest& r) {
         // Starts from a packet exactly at the limit, so counting even one body byte would make
         // this case fail.
         packet_of(262144)(r);
         r.body = testing::body_of(std::string(1 << 20, 'b'));
       },
       ""},
  };
  for (const Case& c : cases) {
    PhpRequest request = four_variables();
    c.change(request);
    auto encoded = encode_lsapi_request(request);
    EXPECT_EQ(encoded.has_value(), c.message.empty()) << c.name;
    if (!encoded) {
      EXPECT_EQ(encoded.error().message(), c.message) << c.name;
    } else {
      std::string why;
      auto r = fake::decode_request(to_text(*encoded), &why);
      EXPECT_TRUE(r) << c.name << ": " << why;
      // Tied to the case names: renaming a "packet of" case would silently drop this check.
      if (c.name.starts_with("packet")) {
        EXPECT_EQ(r->packet_length, 262144u);
      }
    }
  }
}

// Cuts off the 8-byte packet header, because the parser takes the payload alone.
std::vector<std::byte> header_payload(std::uint32_t status, const std::vector<std::string>& texts, bool big_endian) {
  const std::string packet = fake::header_packet(status, texts, big_endian);
  return testing::to_bytes(std::string_view(packet).substr(8));
}

TEST(LsapiResponseHeaders, ParseTheSameInBothByteOrders) {
  struct Case {
    std::uint32_t status;
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, std::string>> fields;
  };
  // 100 and 999 are the ends of the accepted status range. One trailing NUL or line ending is
  // removed, and the Unicode spaces U+00A0 and U+3000 are trimmed like plain ones. Content-Length
  // and Connection are dropped before their values are checked, as their control bytes would
  // otherwise be refused. A Status line stays an ordinary field and leaves 302 in place.
  const std::vector<Case> cases = {
      {200, {}, {}},
      {100, {}, {}},
      {999, {}, {}},
      {404, {std::string("X-A: b\0", 7)}, {{"x-a", "b"}}},
      {200, {"X-A:"}, {{"x-a", ""}}},
      {200, {"Set-Cookie: a\r\n", "Set-Cookie: b\n"}, {{"set-cookie", "a"}, {"set-cookie", "b"}}},
      {200, {"Content-Length: \x01", "Connection: \x7f", "X: 1"}, {{"x", "1"}}},
      {302, {"Location: /x", "Status: 500"}, {{"location", "/x"}, {"status", "500"}}},
      {200, {"X-U:\xc2\xa0 v\xe3\x80\x80"}, {{"x-u", "v"}}},
      {200, {"X-B: caf\xc3\xa9"}, {{"x-b", "caf\xc3\xa9"}}},
  };
  for (const Case& c : cases) {
    for (bool big_endian : {false, true}) {
      auto head = lsapi::parse_lsapi_response_headers(header_payload(c.status, c.texts, big_endian), big_endian);
      ASSERT_TRUE(head) << c.status << " " << big_endian << ": " << head.error().message();
      EXPECT_EQ(head->status, c.status);
      std::vector<std::pair<std::string, std::string>> fields;
      for (const auto& f : head->headers.fields()) fields.emplace_back(f.name, f.value);
      EXPECT_EQ(fields, c.fields) << c.status;
    }
  }
}

TEST(LsapiResponseHeaders, MalformedBlocksFail) {
  struct Case {
    std::string name;
    std::vector<std::byte> payload;
    std::string message;
  };
  auto with = [](std::vector<std::byte> p, std::string_view extra) {
    auto more = testing::to_bytes(extra);
    p.insert(p.end(), more.begin(), more.end());
    return p;
  };
  // Lays out a little-endian payload by hand, so that the count and the length table can
  // contradict the bytes that follow.
  auto raw = [](std::uint32_t count, std::uint32_t status, std::string_view rest) {
    std::string p = le32(count) + le32(status);
    p += rest;
    return testing::to_bytes(p);
  };
  // 70000 fails earlier than 1000 because it does not even fit 16 bits. The 257 case supplies its
  // full table of 514 bytes, leaving the count itself as the reason. In "length past the end", 5
  // bytes are announced and 3 remain.
  const std::vector<Case> cases = {
      {"short", testing::to_bytes("1234567"), "invalid LSAPI response headers"},
      {"trailing byte", with(header_payload(200, {}, false), "x"), "trailing response header data"},
      {"status 99", header_payload(99, {}, false), "invalid status code"},
      {"status 1000", header_payload(1000, {}, false), "invalid status code"},
      {"status 70000", header_payload(70000, {}, false), "out of range integral type conversion attempted"},
      {"257 headers", raw(257, 200, std::string(514, '\x01')), "invalid header count"},
      {"length table cut", raw(2, 200, std::string("\x01\x00", 2)), "invalid header count"},
      {"zero length", raw(1, 200, std::string("\x00\x00", 2)), "invalid response header length"},
      {"length past the end", raw(1, 200, std::string("\x05\x00" "X:1", 5)), "invalid response header length"},
      {"no colon", header_payload(200, {"XA"}, false), "malformed PHP response header"},
      {"space before colon", header_payload(200, {"X-A :b"}, false), "invalid HTTP header name"},
      {"control byte", header_payload(200, {"X: a\x01z"}, false), "failed to parse header value"},
      {"not UTF-8", header_payload(200, {"X: \xff"}, false), "invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const Case& c : cases) {
    auto head = lsapi::parse_lsapi_response_headers(c.payload, false);
    ASSERT_FALSE(head) << c.name;
    EXPECT_EQ(head.error().message(), c.message) << c.name;
  }
}

TEST(LsapiPacketHeader, MagicFlagsAndSize) {
  struct Case {
    std::string bytes;
    std::string message;  // empty: accepted
    std::size_t payload = 0;
    bool big_endian = false;
  };
  // The size field includes the 8-byte header, so 8 means an empty payload, 7 is impossible and
  // 262144 leaves 262136. 0x80000000 would be negative if read as a signed number.
  const std::vector<Case> cases = {
      {fake::packet(4, "abc"), "", 3, false},
      {fake::packet(4, "abc", true), "", 3, true},
      {std::string("LS\x05\x00", 4) + le32(8), "", 0, false},
      {std::string("LS\x05\x00", 4) + le32(7), "invalid LSAPI packet size"},
      {std::string("LS\x05\x00", 4) + le32(262144), "", 262136, false},
      {std::string("LS\x05\x00", 4) + le32(262145), "invalid LSAPI packet size"},
      {std::string("LS\x05\x00", 4) + le32(0x80000000u), "invalid LSAPI packet size"},
      {std::string("LS\x05\x02", 4) + le32(8), "invalid LSAPI packet"},
      {std::string("Ls\x05\x00", 4) + le32(8), "invalid LSAPI packet"},
  };
  for (const Case& c : cases) {
    // The builder's packets carry a payload too, but the check takes exactly 8 bytes. The span
    // points into this vector, which has to outlive the call.
    const auto bytes = testing::to_bytes(c.bytes.substr(0, 8));
    auto header = lsapi::check_lsapi_packet_header(std::span<const std::byte, 8>(bytes.data(), 8));
    EXPECT_EQ(header.has_value(), c.message.empty()) << c.message;
    if (!header) {
      EXPECT_EQ(header.error().message(), c.message);
    } else {
      EXPECT_EQ(header->payload_length, c.payload);
      EXPECT_EQ(header->big_endian, c.big_endian);
    }
  }
}

}  // namespace
}  // namespace kestro
