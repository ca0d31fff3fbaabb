/*
 * Builds LSAPI reply packets and takes request packets apart for tests that play the PHP side. A
 * reader collects bytes until request_end returns a length, then hands exactly that many to
 * decode_request. That function walks the packet from front to back with one running offset and
 * stops at the first part that does not fit, naming it in the error. Replies can be built in
 * either byte order, while requests are accepted only in little-endian form.
 */
#include "support/fake_lsapi.hpp"

namespace kestro::testing::lsapi_fake {

namespace {

void put32(std::string& out, std::uint32_t v, bool big_endian) {
  // Shifting makes the result independent of the host's byte order: 0x01020304 gives 01 02 03 04
  // in big-endian order and 04 03 02 01 otherwise.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * (big_endian ? 3 - i : i))) & 0xFF);
}

void put16(std::string& out, std::uint16_t v, bool big_endian) {
  out += static_cast<char>(big_endian ? v >> 8 : v & 0xFF);
  out += static_cast<char>(big_endian ? v & 0xFF : v >> 8);
}

// Does no range check: the caller makes sure that four bytes are there from at.
std::uint32_t le32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

std::uint16_t le16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint16_t be16(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

}  // namespace

std::string packet(int type, std::string_view payload, bool big_endian) {
  std::string out = "LS";
  out += static_cast<char>(type);
  // Tells the reader the byte order of the integers that follow, starting with the length.
  out += static_cast<char>(big_endian ? 1 : 0);
  // The length counts the 8 header bytes too, so an empty payload gives 8.
  put32(out, static_cast<std::uint32_t>(8 + payload.size()), big_endian);
  out += payload;
  return out;
}

std::string header_packet(std::uint32_t status, const std::vector<std::string>& texts, bool big_endian) {
  std::string payload;
  put32(payload, static_cast<std::uint32_t>(texts.size()), big_endian);
  put32(payload, status, big_endian);
  // All lengths come before the first text and nothing separates the texts, so a reader finds each
  // by adding up lengths. A text's size must fit in 16 bits.
  for (const std::string& t : texts) put16(payload, static_cast<std::uint16_t>(t.size()), big_endian);
  for (const std::string& t : texts) payload += t;
  return packet(kHeaders, payload, big_endian);
}

std::optional<std::size_t> request_end(std::string_view received) {
  if (received.size() < 16) return std::nullopt;
  // Adds the packet length at offset 4 to the body length at 12, widened first so that the sum
  // does not wrap at 32 bits. 400 and 20 give 420.
  const std::size_t total = std::size_t{le32(received, 4)} + le32(received, 12);
  if (received.size() < total) return std::nullopt;
  return total;
}

std::string Request::value_at(std::size_t k) const {
  const std::size_t at = value_offsets[k];
  if (at >= packet.size()) return "<out of range>";
  // Reads up to the next NUL in the packet; the string's own terminator stops it at the end.
  return std::string(packet.c_str() + at);
}

std::optional<Request> decode_request(std::string_view bytes, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<Request> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  if (bytes.size() < 48) return fail("shorter than the fixed part");
  // The explicit length 4 is needed because the literal ends in a NUL, at which a plain conversion
  // would stop after three bytes.
  if (bytes.substr(0, 4) != std::string_view("LS\x01\x00", 4)) return fail("packet header");
  Request r;
  r.packet_length = le32(bytes, 4);
  r.header_text_length = le32(bytes, 8);
  r.body_length = le32(bytes, 12);
  for (std::size_t k = 0; k < 4; ++k) r.value_offsets[k] = le32(bytes, 16 + 4 * k);
  r.unknown_count = le32(bytes, 32);
  r.env_count = le32(bytes, 36);
  r.special_count = le32(bytes, 40);
  // Equality also refuses surplus bytes after the body, so the input must be cut at request_end.
  if (bytes.size() != std::size_t{r.packet_length} + r.body_length) return fail("packet and body lengths");
  r.packet = std::string(bytes.substr(0, r.packet_length));
  r.body = std::string(bytes.substr(r.packet_length));
  // The terminator has to follow the fixed part directly, so the special list must be empty.
  if (le32(bytes, 44) != 0) return fail("special environment terminator");
  std::size_t at = 48;
  for (std::uint32_t i = 0; i < r.env_count; ++i) {
    if (at + 4 > r.packet.size()) return fail("environment entry header");
    // These lengths are big-endian even in a little-endian packet and count the closing NUL:
    // "PATH" arrives as 5 and becomes 4.
    const std::size_t name = be16(bytes, at) - 1u, value = be16(bytes, at + 2) - 1u;
    at += 4;
    if (at + name + value + 2 > r.packet.size()) return fail("environment entry");
    if (bytes[at + name] != '\0' || bytes[at + name + 1 + value] != '\0') return fail("environment terminators");
    r.env.emplace_back(std::string(bytes.substr(at, name)), std::string(bytes.substr(at + name + 1, value)));
    // For "A" and "xy" the offset moves by 1 + 2 + 2 = 5, the last 2 being the NULs.
    at += name + value + 2;
  }
  if (at + 4 > r.packet.size() || le32(bytes, at) != 0) return fail("environment list terminator");
  at += 4;
  // The index starts at a multiple of 8 from the packet's start: from 61, three zero bytes lead to
  // 64.
  while (at % 8 != 0) {
    if (bytes[at] != '\0') return fail("alignment bytes");
    ++at;
  }
  r.index_offset = at;
  // 152 is 25 lengths of 2 bytes, a gap of 2 and 25 offsets of 4: 50 + 2 + 100.
  if (at + 152 > r.packet.size()) return fail("known-header index");
  for (std::size_t k = 0; k < 25; ++k) r.known_lengths[k] = le16(bytes, at + 2 * k);
  if (le16(bytes, at + 50) != 0) return fail("index gap");
  for (std::size_t k = 0; k < 25; ++k) r.known_offsets[k] = le32(bytes, at + 52 + 4 * k);
  at += 152;
  for (std::uint32_t i = 0; i < r.unknown_count; ++i) {
    if (at + 16 > r.packet.size()) return fail("unknown-header table");
    r.unknown.push_back({le32(bytes, at), le32(bytes, at + 4), le32(bytes, at + 8), le32(bytes, at + 12)});
    at += 16;
  }
  // The header text must fill the rest of the packet exactly, so a wrong count in an earlier table
  // shows up here.
  if (at + r.header_text_length != r.packet.size()) return fail("header text length");
  r.header_text = std::string(bytes.substr(at, r.header_text_length));
  return r;
}

}  // namespace kestro::testing::lsapi_fake
