// LSAPI: the request packet, the packet header check and the response-header block.
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/utf8.hpp"
#include "http/http.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {

namespace lsapi {

// Turns a PHP request into one LSAPI request packet and judges what comes back: packet headers,
// the response-header block, and the packets that end or interrupt an answer. Nothing here does
// I/O: the clients read a packet header, have it checked, and then use its byte order and payload
// length for the payload. The encoder lays its packet out front to back and fills in sizes and
// offsets once they are known. The order of this table is part of the format, since an entry's
// position is its slot in the encoder's header index.
const std::string_view kKnownHeaders[25] = {
    "accept",        "accept-charset",    "accept-encoding", "accept-language", "authorization",
    "connection",    "content-type",      "content-length",  "cookie",          "cookie2",
    "host",          "pragma",            "referer",         "user-agent",      "cache-control",
    "if-modified-since", "if-match",      "if-none-match",   "if-range",        "if-unmodified-since",
    "keep-alive",    "range",             "x-forwarded-for", "via",             "transfer-encoding",
};

namespace {

// Bytes 0 to 7 are the packet header. Four-byte fields follow: header text size at 8, body size at
// 12, four variable offsets from 16, unknown-header count at 32 and environment count at 36; bytes
// 40 to 43 stay zero.
constexpr std::size_t kFixedBytes = 44;
// 25 two-byte lengths (50), 2 bytes of padding and 25 four-byte offsets (100) make 152. A change
// to the number of known headers changes this and the 52 at which the encoder starts the offsets.
constexpr std::size_t kIndexBytes = 152;
// Sizes and offsets are written as unsigned numbers but held to the signed 32-bit range.
constexpr std::uint64_t kMaxField = std::numeric_limits<std::int32_t>::max();

Error conversion_error() { return Error("out of range integral type conversion attempted", ErrorKind::invalid_data); }

// Hop-by-hop fields and names with '_' (which CGI would confuse with '-') never go to lsphp.
bool skipped_request_header(std::string_view name) noexcept {
  return name.find('_') != std::string_view::npos ||
         is_one_of(name, {"te", "proxy", "upgrade", "trailer", "connection", "keep-alive", "proxy-connection",
                          "transfer-encoding", "proxy-authorization"});
}

void put_le16(std::byte* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::byte>(v & 0xFF);
  p[1] = static_cast<std::byte>(v >> 8);
}

void put_le32(std::byte* p, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xFF);
}

void append_le32(std::vector<std::byte>& out, std::uint32_t v) {
  std::byte b[4];
  put_le32(b, v);
  out.insert(out.end(), b, b + 4);
}

// Only the name and value lengths of environment entries are written in this order; the encoder's
// other numbers are little-endian.
void append_be16(std::vector<std::byte>& out, std::uint16_t v) {
  out.push_back(static_cast<std::byte>(v >> 8));
  out.push_back(static_cast<std::byte>(v & 0xFF));
}

void append_text(std::vector<std::byte>& out, std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// A 32-bit field of a packet in the packet's byte order.
std::uint32_t read32(const std::byte* p, bool big_endian) noexcept {
  // The value is built from its most significant byte down, so a little-endian field is read from
  // p[3] backwards: 2A 00 00 00 gives 42. Working bytewise also means that p needs no alignment.
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const auto b = std::to_integer<std::uint32_t>(p[big_endian ? i : 3 - i]);
    v = (v << 8) | b;
  }
  return v;
}

std::uint16_t read16(const std::byte* p, bool big_endian) noexcept {
  const auto a = std::to_integer<unsigned>(p[0]), b = std::to_integer<unsigned>(p[1]);
  return static_cast<std::uint16_t>(big_endian ? (a << 8) | b : (b << 8) | a);
}

}  // namespace

// The length field counts the header too, so payload_length is what remains after it. The field is
// taken as signed: 0xFFFFFFFF becomes -1 and fails the lower bound, which also keeps the
// subtraction from wrapping.
Result<PacketHeader> check_lsapi_packet_header(std::span<const std::byte, kHeaderBytes> b) {
  const auto flags = std::to_integer<std::uint8_t>(b[3]);
  if (b[0] != std::byte{'L'} || b[1] != std::byte{'S'} || flags > 1)
    return Error("invalid LSAPI packet", ErrorKind::invalid_data);
  const bool big_endian = flags == 1;
  const auto length = static_cast<std::int32_t>(read32(b.data() + 4, big_endian));
  if (length < static_cast<std::int32_t>(kHeaderBytes) || length > kMaxPacketBytes)
    return Error("invalid LSAPI packet size", ErrorKind::invalid_data);
  return PacketHeader{std::to_integer<std::uint8_t>(b[2]), big_endian,
                      static_cast<std::size_t>(length) - kHeaderBytes};
}

// The block holds the header count, the status, one two-byte length per header, and then the
// header texts back to back. With two headers the texts start at 8 + 2 * 2 = 12. The first bad
// field fails the whole block, so a caller never gets part of a head.
Result<PhpResponseHead> parse_lsapi_response_headers(std::span<const std::byte> payload, bool big_endian) {
  if (payload.size() < 8) return Error("invalid LSAPI response headers", ErrorKind::invalid_data);
  const std::uint32_t status = read32(payload.data() + 4, big_endian);
  if (status > 65535) return conversion_error();
  if (status < 100 || status > 999) return Error("invalid status code", ErrorKind::invalid_data);
  const std::uint32_t count = read32(payload.data(), big_endian);
  if (count > kMaxResponseHeaders || payload.size() < 8 + 2 * std::size_t{count})
    return Error("invalid header count", ErrorKind::invalid_data);

  PhpResponseHead head;
  head.status = static_cast<std::uint16_t>(status);
  const std::string_view all(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::size_t at = 8 + 2 * std::size_t{count};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t length = read16(payload.data() + 8 + 2 * i, big_endian);
    // `at` never passes the end of the payload, so this subtraction cannot wrap.
    if (length == 0 || length > payload.size() - at)
      return Error("invalid response header length", ErrorKind::invalid_data);
    std::string_view text = all.substr(at, length);
    at += length;
    if (auto bad = utf8_decoding_error(text)) return std::move(*bad);
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return Error("malformed PHP response header", ErrorKind::invalid_data);
    const std::string_view name = text.substr(0, colon);
    if (!is_http_token(name)) return Error("invalid HTTP header name", ErrorKind::invalid_data);
    const std::string lower = ascii_lower(name);
    const std::string_view value = trim_unicode_whitespace(text.substr(colon + 1));
    // This comes before the drop test, so a content-length can set declared_length whether or not
    // the field itself is passed on. Once set, it is not replaced by a later field.
    if (lower == "content-length" && !head.declared_length) head.declared_length = parse_content_length(value);
    // A dropped field has passed the UTF-8 and name checks by now, but its value is not tested for
    // control characters.
    if (is_dropped_response_header(lower)) continue;
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return Error("failed to parse header value", ErrorKind::invalid_data);
    head.headers.append(lower, std::string(value));
  }
  // The lengths must account for the whole payload; bytes left over mean that the table and the
  // texts disagree.
  if (at != payload.size()) return Error("trailing response header data", ErrorKind::invalid_data);
  return head;
}

// The header parser lets 100 to 999 through. This narrows it to 200 to 599, so an interim status
// such as 103 fails the exchange.
Status check_final_status(std::uint16_t status) {
  if (status < 200 || status > 599)
    return Error("LSAPI response status is not a final status: " + std::to_string(status), ErrorKind::invalid_data);
  return ok();
}

Status check_end_packet(std::size_t payload_length, bool headers_seen) {
  if (payload_length != 0) return Error("malformed LSAPI response END", ErrorKind::invalid_data);
  if (!headers_seen) return Error("LSAPI ended without headers", ErrorKind::invalid_data);
  return ok();
}

// Only an empty acknowledgement lets the caller read on; any other type that lands here ends the
// exchange with an error.
Status check_other_packet(std::uint8_t type, std::size_t payload_length) {
  switch (static_cast<PacketType>(type)) {
    case PacketType::request_ack:
      if (payload_length != 0) return Error("malformed LSAPI request acknowledgement", ErrorKind::invalid_data);
      return ok();
    case PacketType::peer_close:
      return Error("LSAPI connection closed before response END", ErrorKind::io);
    default:
      return Error("LSAPI error or unexpected packet type " + std::to_string(type), ErrorKind::invalid_data);
  }
}

}  // namespace lsapi

// After the fixed part come the environment, the header index, the records of unknown headers, the
// header text and the body. Offsets have two bases: those of the four named variables count from
// the start of the packet, those of headers from the start of the header text.
Result<std::vector<std::byte>> encode_lsapi_request(const PhpRequest& request) {
  using namespace lsapi;
  std::vector<std::byte> out(kFixedBytes);
  out[0] = std::byte{'L'};
  out[1] = std::byte{'S'};
  out[2] = std::byte{1};
  out.insert(out.end(), 4, std::byte{0});  // the empty special environment list

  // Where the value of the last entry of each named variable starts.
  struct Remembered {
    std::string_view name;
    std::size_t offset = 0;
    bool present = false;
  };
  Remembered fixed[] = {{"SCRIPT_FILENAME"}, {"SCRIPT_NAME"}, {"QUERY_STRING"}, {"REQUEST_METHOD"}};
  for (const PhpEnvVar& var : request.env) {
    const std::string_view name = var.name.view(), value = var.value.view();
    // The extra 1 is the terminating NUL, which the length field includes: 65534 bytes pass, 65535
    // do not.
    if (name.size() + 1 > 65535 || value.size() + 1 > 65535) return conversion_error();
    if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos)
      return Error("NUL in environment", ErrorKind::invalid_input);
    append_be16(out, static_cast<std::uint16_t>(name.size() + 1));
    append_be16(out, static_cast<std::uint16_t>(value.size() + 1));
    append_text(out, name);
    out.push_back(std::byte{0});
    // If the first variable is QUERY_STRING, its entry starts at 48, its name at 52 after the two
    // lengths, and its value at 52 + 12 + 1 = 65.
    const std::size_t value_offset = out.size();
    append_text(out, value);
    out.push_back(std::byte{0});
    for (Remembered& r : fixed)
      if (r.name == name) r = {r.name, value_offset, true};
  }
  out.insert(out.end(), 4, std::byte{0});
  // Aligns the index to 8 bytes. The outer remainder keeps an aligned size unpadded: 93 bytes get
  // 3 more, 96 get none.
  out.insert(out.end(), (8 - out.size() % 8) % 8, std::byte{0});
  const std::size_t index_at = out.size();
  out.insert(out.end(), kIndexBytes, std::byte{0});

  // The content-length field that the gateway itself sets is not one of the client's values.
  const PhpHeaderMap& headers = request.headers;
  if (headers.size() - headers.count("content-length") > kMaxRequestHeaderValues)
    return Error("too many PHP request headers", ErrorKind::invalid_input);

  // The text is gathered apart because the unknown records, whose number is not known yet, go
  // before it. `out` does not grow during the loop, so the index can be filled in place.
  std::vector<std::byte> text;
  std::vector<std::uint32_t> unknown;  // four numbers a record
  for (const std::uint32_t i : headers.grouped_order()) {
    const PhpHeaderMap::Field& field = headers.fields()[i];
    if (skipped_request_header(field.name)) continue;
    const std::size_t name_offset = text.size();
    append_text(text, field.name);
    text.push_back(std::byte{0});
    const std::size_t value_offset = text.size();
    append_text(text, field.value);
    text.push_back(std::byte{0});
    const auto* known = std::find(std::begin(kKnownHeaders), std::end(kKnownHeaders), field.name);
    if (known != std::end(kKnownHeaders)) {
      if (field.value.size() > 65535 || value_offset > kMaxField) return conversion_error();
      const std::size_t slot = static_cast<std::size_t>(known - std::begin(kKnownHeaders));
      // Cookie has slot 8, so its length goes to byte 16 of the index and its offset to byte 52 +
      // 32 = 84. Slots of absent headers stay zero.
      put_le16(out.data() + index_at + 2 * slot, static_cast<std::uint16_t>(field.value.size()));
      put_le32(out.data() + index_at + 52 + 4 * slot, static_cast<std::uint32_t>(value_offset));
    } else {
      for (std::size_t n : {name_offset, field.name.size(), value_offset, field.value.size()}) {
        if (n > kMaxField) return conversion_error();
        unknown.push_back(static_cast<std::uint32_t>(n));
      }
    }
  }
  for (const std::uint32_t n : unknown) append_le32(out, n);
  out.insert(out.end(), text.begin(), text.end());

  const std::span<const std::byte> body = request.body_bytes();
  if (text.size() > kMaxField || body.size() > kMaxField) return conversion_error();
  put_le32(out.data() + 8, static_cast<std::uint32_t>(text.size()));
  put_le32(out.data() + 12, static_cast<std::uint32_t>(body.size()));
  for (std::size_t k = 0; k < 4; ++k) {
    // `present` tells a missing variable from an empty one: an empty QUERY_STRING is accepted, a
    // missing one is not.
    if (!fixed[k].present) return Error("missing PHP env", ErrorKind::invalid_input);
    if (fixed[k].offset > kMaxField) return conversion_error();
    put_le32(out.data() + 16 + 4 * k, static_cast<std::uint32_t>(fixed[k].offset));
  }
  if (request.env.size() > kMaxField) return conversion_error();
  put_le32(out.data() + 32, static_cast<std::uint32_t>(unknown.size() / 4));
  put_le32(out.data() + 36, static_cast<std::uint32_t>(request.env.size()));
  // Measured before the body is appended: neither the limit nor the packet's length field covers
  // the body, whose size stands at byte 12.
  if (out.size() > static_cast<std::size_t>(kMaxPacketBytes))
    return Error("LSAPI request headers too large", ErrorKind::invalid_input);
  put_le32(out.data() + 4, static_cast<std::uint32_t>(out.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace kestro
