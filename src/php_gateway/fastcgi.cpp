// FastCGI 1.0 in the responder role: the request encoder, the CGI header parser, the response
// record rules and the management records of the reuse preflight.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "http/http.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {

// Bytes from 0x80 up match none of the ranges, so a name with non-ASCII text is refused, as is an
// empty one.
bool is_http_token(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// An empty result means the text is valid; a value is the error to hand on.
std::optional<Error> utf8_decoding_error(std::string_view text) {
  if (auto bad = utf8_error(text)) return Error(bad->message(), ErrorKind::invalid_data);
  return std::nullopt;
}

// Compares exactly, letter case included, so callers pass names that are already lower case.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) noexcept {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// The CGI header parser takes "content-length" before it asks here, so that field's value is still
// recorded although the header itself is not forwarded.
bool is_dropped_response_header(std::string_view name) noexcept {
  return is_one_of(name, {"te", "connection", "keep-alive", "upgrade", "trailer", "content-length", "transfer-encoding"});
}

namespace fcgi {

namespace {

// The top bit of a four-byte length prefix marks the long form, which leaves 31 bits for the
// length itself.
constexpr std::uint32_t kMaxPairLength = 2147483647;

// Header names that never become a variable: hop-by-hop fields, the fields that reach PHP through
// CONTENT_TYPE and CONTENT_LENGTH, and the credentials (passed only as HTTP_AUTHORIZATION).
bool skipped_request_header(std::string_view name) noexcept {
  // A '-' becomes '_' in the variable name, so "x_user" and "x-user" would both end up as
  // HTTP_X_USER; refusing every underscore keeps the two apart. "proxy" would become HTTP_PROXY,
  // which many HTTP clients read as their proxy setting.
  return name.find('_') != std::string_view::npos ||
         is_one_of(name, {"te", "proxy", "upgrade", "trailer", "connection", "keep-alive", "authorization",
                          "content-length", "content-type", "proxy-connection", "transfer-encoding",
                          "proxy-authorization"});
}

// Must switch at the same length as ParamsCursor::write_length, because the output buffer is sized
// from this number.
std::uint64_t prefix_bytes(std::uint64_t length) noexcept { return length <= 127 ? 1 : 4; }

std::uint64_t pair_bytes(std::uint64_t name, std::uint64_t value) noexcept {
  return prefix_bytes(name) + prefix_bytes(value) + name + value;
}

// Bytes of a stream of `payload` bytes cut into records of at most 65528, headers and the
// padding of the last record included.
bool records_bytes(std::uint64_t payload, std::uint64_t& out) noexcept {
  // Full records are a multiple of 8 long, so only the last one needs padding. A payload of 65530
  // takes 2 records and 6 bytes of padding: 16 + 65530 + 6 = 65552. An empty payload gives 0; the
  // empty record that closes a stream is not counted here.
  const std::uint64_t records = payload / kMaxRecordContent + (payload % kMaxRecordContent != 0 ? 1 : 0);
  const std::uint64_t padding = (8 - payload % 8) % 8;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(records, std::uint64_t{kHeaderBytes}, &total)) return false;
  if (__builtin_add_overflow(total, payload, &total)) return false;
  if (__builtin_add_overflow(total, padding, &total)) return false;
  out = total;
  return true;
}

void push_record_header(std::vector<std::byte>& out, RecordType type, std::uint16_t id, std::uint16_t length,
                        std::uint8_t padding) {
  // Two-byte fields go out with the high byte first. The caller appends the content and the
  // padding announced here itself.
  const std::byte header[kHeaderBytes] = {std::byte{1},
                                          static_cast<std::byte>(type),
                                          static_cast<std::byte>(id >> 8),
                                          static_cast<std::byte>(id & 0xFF),
                                          static_cast<std::byte>(length >> 8),
                                          static_cast<std::byte>(length & 0xFF),
                                          static_cast<std::byte>(padding),
                                          std::byte{0}};
  out.insert(out.end(), std::begin(header), std::end(header));
}

bool has_nul(std::string_view text) noexcept { return text.find('\0') != std::string_view::npos; }

Result<std::uint64_t> add_pair(std::uint64_t total, std::uint64_t name, std::uint64_t value) {
  // The callers keep both lengths within 31 bits before they come here, so the 64-bit sum cannot
  // wrap round before it is compared with the limit.
  total += pair_bytes(name, value);
  if (total > kMaxParamBytes) return Error("FastCGI params too large", ErrorKind::invalid_input);
  return total;
}

// The PARAMS stream written straight into an output buffer sized for it beforehand: records of
// at most 65528 content bytes, each header written with its final lengths when the record opens
// (the stream's whole length is known), zero padding after the last.
class ParamsCursor {
 public:
  // `at` must have room for what records_bytes() gives for `stream_bytes`, and the put() calls
  // must add up to exactly `stream_bytes`. Neither is checked while writing.
  ParamsCursor(std::byte* at, std::uint64_t stream_bytes, std::uint16_t request_id) noexcept
      : at_(at), left_(stream_bytes), request_id_(request_id) {}

  void put(const void* data, std::size_t n) noexcept {
    const auto* from = static_cast<const std::byte*>(data);
    // A piece may run across several records. A record is opened only when a byte is waiting for
    // it and closed as soon as it is full; since the last record is opened with exactly the bytes
    // that remain, the final put() also writes its padding and no finishing call is needed. An
    // empty piece does nothing.
    while (n != 0) {
      if (room_ == 0) open_record();
      const std::size_t take = std::min(n, room_);
      std::memcpy(at_, from, take);
      at_ += take;
      from += take;
      n -= take;
      room_ -= take;
      if (room_ == 0) close_record();
    }
  }
  void put(std::string_view text) noexcept { put(text.data(), text.size()); }

  // The two length prefixes of a pair and its name; the value follows by put().
  void pair_head(std::string_view name, std::uint64_t value_length) noexcept {
    // Room for two prefixes of at most four bytes each.
    char prefix[8];
    std::size_t n = write_length(prefix, name.size());
    n += write_length(prefix + n, value_length);
    put(prefix, n);
    put(name);
  }

  // A forwarded header's variable name, "HTTP_" and the name with '-' as '_', letters upper case,
  // after the pair's prefixes.
  void header_pair_head(std::string_view header, std::uint64_t value_length) noexcept {
    char prefix[8];
    // The 5 is the length of "HTTP_". The prefixes come before the name, so the length is worked
    // out from the header and not from the converted text.
    std::size_t n = write_length(prefix, 5 + header.size());
    n += write_length(prefix + n, value_length);
    put(prefix, n);
    put("HTTP_");
    // The name is converted in pieces on the stack, so a name of any length needs no allocation.
    // "x-real-ip" comes out as "X_REAL_IP".
    char chunk[128];
    while (!header.empty()) {
      const std::size_t take = std::min(header.size(), sizeof chunk);
      for (std::size_t i = 0; i < take; ++i) {
        char c = header[i];
        if (c == '-') c = '_';
        else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        chunk[i] = c;
      }
      put(chunk, take);
      header.remove_prefix(take);
    }
  }

  std::byte* end() const noexcept { return at_; }

 private:
  static std::size_t write_length(char* out, std::uint64_t length) noexcept {
    if (length <= 127) {
      out[0] = static_cast<char>(length);
      return 1;
    }
    // The long form is big-endian with the top bit set: 300 becomes the bytes 80 00 01 2C. Lengths
    // above 31 bits would lose their top bit here, so they have to be refused beforehand.
    const auto v = static_cast<std::uint32_t>(length) | 0x80000000u;
    out[0] = static_cast<char>(v >> 24);
    out[1] = static_cast<char>(v >> 16);
    out[2] = static_cast<char>(v >> 8);
    out[3] = static_cast<char>(v);
    return 4;
  }

  void open_record() noexcept {
    // Takes the whole rest of the stream or a full record, whichever is smaller. With 65530 bytes
    // left, the first record gets 65528 and no padding, the second 2 and 6 bytes of padding.
    room_ = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kMaxRecordContent));
    left_ -= room_;
    padding_ = (8 - room_ % 8) % 8;
    const std::byte header[kHeaderBytes] = {std::byte{1},
                                            static_cast<std::byte>(RecordType::params),
                                            static_cast<std::byte>(request_id_ >> 8),
                                            static_cast<std::byte>(request_id_ & 0xFF),
                                            static_cast<std::byte>(room_ >> 8),
                                            static_cast<std::byte>(room_ & 0xFF),
                                            static_cast<std::byte>(padding_),
                                            std::byte{0}};
    std::memcpy(at_, header, kHeaderBytes);
    at_ += kHeaderBytes;
  }

  void close_record() noexcept {
    // The memory behind the cursor is the caller's, so the padding is cleared explicitly; its
    // length is already in the record's header.
    std::memset(at_, 0, padding_);
    at_ += padding_;
  }

  std::byte* at_;
  // Bytes of the stream not yet given to a record; those of the open record are already taken off.
  std::uint64_t left_;
  // Content bytes the open record still waits for; 0 means that no record is open.
  std::size_t room_ = 0;
  std::size_t padding_ = 0;
  std::uint16_t request_id_;
};

// The result is a view into the same text, so it lives only as long as that text does.
std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An unsigned 16-bit decimal number with an optional leading '+'.
Result<std::uint16_t> parse_u16(std::string_view text) {
  // Just one sign is dropped: "+200" is read as 200, "++200" fails on its second sign, and a lone
  // "+" counts as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Error("cannot parse integer from empty string", ErrorKind::invalid_data);
  for (char c : text)
    if (c < '0' || c > '9') return Error("invalid digit found in string", ErrorKind::invalid_data);
  std::uint16_t value = 0;
  // The text is all digits by now, so the only failure left is a value above 65535.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return Error("number too large to fit in target type", ErrorKind::invalid_data);
  return value;
}

std::uint32_t read_be32(const std::byte* p) noexcept {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}

}  // namespace

RecordHeader decode_record_header(std::span<const std::byte, kHeaderBytes> b) noexcept {
  RecordHeader h;
  // Only takes the bytes apart. Version, type, id and lengths are judged by the code that receives
  // the header.
  h.version = std::to_integer<std::uint8_t>(b[0]);
  h.type = std::to_integer<std::uint8_t>(b[1]);
  h.request_id = static_cast<std::uint16_t>((std::to_integer<unsigned>(b[2]) << 8) | std::to_integer<unsigned>(b[3]));
  h.content_length =
      static_cast<std::uint16_t>((std::to_integer<unsigned>(b[4]) << 8) | std::to_integer<unsigned>(b[5]));
  h.padding_length = std::to_integer<std::uint8_t>(b[6]);
  h.reserved = std::to_integer<std::uint8_t>(b[7]);
  return h;
}

Result<std::uint64_t> joined_header_value_len(const PhpHeaderMap& headers, std::span<const std::uint32_t> indices) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::string& value = headers.fields()[indices[i]].value;
    if (has_nul(value)) return Error("invalid FastCGI param", ErrorKind::invalid_input);
    // Two bytes for each separator: "a" and "bc" joined take 1 + 2 + 2 = 5. Both separators the
    // encoder uses, ", " and "; ", have this length, so the header's name does not matter here.
    total += value.size() + (i == 0 ? 0 : 2);
  }
  return total;
}

std::optional<std::string_view> authorization_header_value(const PhpHeaderMap& headers) {
  // Several such headers are ambiguous and are treated like none at all. The view returned points
  // into `headers`, which has to outlive it.
  if (headers.count("authorization") != 1) return std::nullopt;
  const std::string_view value = *headers.find("authorization");
  // Only tabs and printable ASCII pass. The size limit further down applies after the blanks at
  // both ends are gone.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  const std::string_view trimmed = trim_blanks(value);
  if (trimmed.empty() || trimmed.size() > 8192) return std::nullopt;
  return trimmed;
}

Result<PhpResponseHead> parse_cgi_response_headers(std::string_view block) {
  PhpResponseHead head;
  if (block.empty()) return head;
  std::optional<std::uint16_t> status;
  std::size_t lines = 0;
  // Reserves for the expected number of lines but never for more than the 256 the loop accepts, so
  // a block full of line feeds cannot cause a large allocation.
  head.headers.reserve(
      std::min<std::size_t>(static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n')) + 1, 256));
  while (true) {
    const std::size_t lf = block.find('\n');
    // Without a line feed the rest of the block is the last line. The block must therefore come
    // without its final line feed: one at the end would leave an empty line, which is an error.
    std::string_view line = block.substr(0, lf);
    if (lines == 256) return Error("too many PHP response headers", ErrorKind::invalid_data);
    ++lines;
    // The last line keeps its '\r' when find_header_block_end() cuts the block, since the cut is
    // made at the line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return Error("malformed PHP response header", ErrorKind::invalid_data);
    if (line.front() == ' ' || line.front() == '\t') return Error("folded PHP response header", ErrorKind::invalid_data);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Error("malformed PHP response header", ErrorKind::invalid_data);
    const std::string_view name = line.substr(0, colon);
    if (!is_http_token(name)) return Error("invalid HTTP header name", ErrorKind::invalid_data);
    const std::string lower = ascii_lower(name);
    const std::string_view value = trim_blanks(line.substr(colon + 1));

    if (lower == "status") {
      if (auto bad = utf8_decoding_error(value)) return std::move(*bad);
      // Only the part before the first space is the code: "404 Not Found" gives 404, and a bare
      // "404" works as well.
      auto code = parse_u16(value.substr(0, value.find(' ')));
      if (!code) return std::move(code).error().context("malformed PHP Status header", ErrorKind::invalid_data);
      // A second Status is an error even if it repeats the first. Codes of the 1xx class are
      // refused too, as this head has to describe a final response.
      if (status || *code < 200 || *code > 599) return Error("invalid PHP Status header", ErrorKind::invalid_data);
      status = *code;
    } else if (lower == "content-length") {
      // Kept apart from the forwarded headers. Once a length is set, later fields do not replace
      // it.
      if (!head.declared_length) head.declared_length = parse_content_length(value);
    } else if (!is_dropped_response_header(lower)) {
      // Control characters other than tab could upset the header lines sent on to the client.
      // Bytes from 0x80 up are let through.
      for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return Error("failed to parse header value", ErrorKind::invalid_data);
      head.headers.append(lower, std::string(value));
    }
    if (lf == std::string_view::npos) break;
    block.remove_prefix(lf + 1);
  }
  // An explicit Status wins over the redirect: with both "Status: 201" and a Location the response
  // stays 201, and only a Location alone makes it 302.
  if (status) head.status = *status;
  else if (head.headers.find("location")) head.status = 302;
  return head;
}

std::optional<HeaderBlockEnd> find_header_block_end(std::string_view buffer, std::size_t& searched) noexcept {
  // The first number is the length of the header block, the second the offset at which the body
  // starts. A buffer that opens with a blank line has an empty header block.
  if (buffer.starts_with("\n")) return HeaderBlockEnd{0, 1};
  if (buffer.starts_with("\r\n")) return HeaderBlockEnd{0, 2};
  // `searched` carries the progress from call to call while the buffer grows, and must be 0 at
  // first. A terminator such as "\n\r\n" may arrive in pieces, so the search steps back three
  // bytes instead of starting at the new data.
  const std::size_t start = searched >= 3 ? searched - 3 : 0;
  searched = buffer.size();
  // A line feed in the last byte decides nothing yet, because what follows it has not arrived; a
  // later call meets it again.
  for (std::size_t t = buffer.find('\n', start); t != std::string_view::npos && t + 1 < buffer.size();
       t = buffer.find('\n', t + 1)) {
    // In "A: b\r\n\r\nhi" the first line feed is at 5 and the '\r' form matches, which gives 5 and
    // 8: the headers are "A: b\r" and the body starts at "hi".
    if (buffer[t + 1] == '\n') return HeaderBlockEnd{t, t + 2};
    if (buffer[t + 1] == '\r' && t + 2 < buffer.size() && buffer[t + 2] == '\n') return HeaderBlockEnd{t, t + 3};
  }
  return std::nullopt;
}

void restamp_request(std::span<std::byte> encoded, std::uint16_t request_id, std::uint8_t flags) noexcept {
  // BEGIN_REQUEST comes first: its content holds the role (2 bytes), then the flags.
  if (encoded.size() >= kHeaderBytes + 3) encoded[kHeaderBytes + 2] = std::byte{flags};
  // Hops from header to header by the lengths stored in them and changes only the id bytes, so the
  // size and the content stay as encoded. The buffer must start at a record boundary, or content
  // would be taken for headers.
  for (std::size_t at = 0; at + kHeaderBytes <= encoded.size();) {
    const RecordHeader h = decode_record_header(std::span<const std::byte, kHeaderBytes>(encoded.data() + at, kHeaderBytes));
    encoded[at + 2] = static_cast<std::byte>(request_id >> 8);
    encoded[at + 3] = static_cast<std::byte>(request_id & 0xFF);
    at += kHeaderBytes + h.content_length + h.padding_length;
  }
}

Status check_management_header(const RecordHeader& h) {
  // Management records belong to no request and carry the id 0, which is why the encoder refuses
  // that id for requests.
  if (h.version != 1 || h.type != static_cast<std::uint8_t>(RecordType::get_values_result) || h.request_id != 0 ||
      h.reserved != 0)
    return Error("invalid FastCGI management result", ErrorKind::invalid_data);
  return ok();
}

Status check_management_content(std::span<const std::byte> content) {
  std::size_t pos = 0;
  // Reads one length at `pos` and moves past it. False means that the content ends inside the
  // length.
  auto read_length = [&](std::uint64_t& out) -> bool {
    if (pos >= content.size()) return false;
    const auto first = std::to_integer<std::uint8_t>(content[pos]);
    if ((first & 0x80) == 0) {
      out = first;
      pos += 1;
      return true;
    }
    if (content.size() - pos < 4) return false;
    out = read_be32(content.data() + pos) & 0x7FFFFFFFu;
    pos += 4;
    return true;
  };
  while (pos < content.size()) {
    std::uint64_t name = 0, value = 0;
    // Both lengths stand before the name, and each read moves `pos`, so the name's must be read
    // first.
    if (!read_length(name) || !read_length(value))
      return Error("truncated FastCGI management length", ErrorKind::invalid_data);
    // Each length has at most 31 bits, so their 64-bit sum cannot overflow, and `pos` never passes
    // the end, so the subtraction cannot go below zero. An empty value is allowed, an empty name
    // is not.
    if (name == 0 || name + value > content.size() - pos)
      return Error("invalid FastCGI management parameters", ErrorKind::invalid_data);
    const auto* bytes = reinterpret_cast<const char*>(content.data() + pos);
    // Name and value lie side by side, so one search covers both.
    if (has_nul(std::string_view(bytes, name + value)))
      return Error("invalid FastCGI management parameters", ErrorKind::invalid_data);
    pos += name + value;
  }
  return ok();
}

Status ResponseRules::count_record() noexcept {
  // Exactly kMaxResponseRecords records are accepted; the next one fails and leaves the counter at
  // the limit.
  if (records_ == kMaxResponseRecords) return Error("too many FastCGI records", ErrorKind::invalid_data);
  ++records_;
  return ok();
}

Status ResponseRules::check_header(const RecordHeader& h) const {
  if (h.version != 1) return Error("unsupported FastCGI version " + std::to_string(h.version), ErrorKind::invalid_data);
  if (h.request_id != request_id_)
    return Error("unexpected FastCGI request id " + std::to_string(h.request_id), ErrorKind::invalid_data);
  // on_end_request() takes a span of exactly 8 bytes, and this check is what makes the content fit
  // it.
  if (h.type == static_cast<std::uint8_t>(RecordType::end_request) && h.content_length != 8)
    return Error("malformed FastCGI END_REQUEST", ErrorKind::invalid_data);
  return ok();
}

Status ResponseRules::on_stderr(std::size_t length) {
  // An empty record ends the stream. Further empty ones are tolerated here, whereas on_stdout()
  // refuses any record once its stream has ended.
  if (stderr_ended_ && length != 0) return Error("FastCGI stderr after end of stream", ErrorKind::invalid_data);
  if (length == 0) {
    stderr_ended_ = true;
    return ok();
  }
  // The limit applies to the sum over the whole response, so many small records reach it just as
  // one large record does.
  stderr_bytes_ += length;
  if (stderr_bytes_ > kMaxStderrBytes) return Error("PHP stderr limit exceeded", ErrorKind::invalid_data);
  log::warn(log_target_, "PHP emitted stderr (content omitted)", {{"bytes", std::uint64_t{length}}});
  return ok();
}

Status ResponseRules::on_stdout(std::size_t length) noexcept {
  if (stdout_ended_) return Error("FastCGI stdout after end of stream", ErrorKind::invalid_data);
  if (length == 0) stdout_ended_ = true;
  return ok();
}

Status ResponseRules::on_end_request(std::span<const std::byte, 8> content, bool headers_parsed) const {
  // Bytes 0 to 3 hold the application status, byte 4 the protocol status. A non-zero protocol
  // status fails the response, and so do incomplete headers; a non-zero application status is only
  // logged and the response stands.
  const std::uint8_t protocol_status = std::to_integer<std::uint8_t>(content[4]);
  if (protocol_status != 0)
    return Error("PHP-FPM rejected request (protocol status " + std::to_string(protocol_status) + ")",
                 ErrorKind::invalid_data);
  if (!headers_parsed) return Error("FastCGI ended without complete response headers", ErrorKind::invalid_data);
  const std::uint32_t app_status = read_be32(content.data());
  if (app_status != 0) log::warn(log_target_, "PHP-FPM reported non-zero application status", {{"app_status", app_status}});
  return ok();
}

}  // namespace fcgi

Result<std::vector<std::byte>> encode_fastcgi_request(const PhpRequest& request, bool pass_authorization,
                                                      std::uint16_t request_id, std::uint8_t flags) {
  return fcgi::encode_request_after({}, request, pass_authorization, request_id, flags);
}

Result<std::vector<std::byte>> fcgi::encode_request_after(std::span<const std::byte> lead, const PhpRequest& request,
                                                          bool pass_authorization, std::uint16_t request_id,
                                                          std::uint8_t flags) {
  using namespace fcgi;
  if (request_id == 0) return Error("FastCGI responder request id must be non-zero", ErrorKind::invalid_input);

  // Every check and the exact size come first; nothing is written before all of them passed. The
  // environment's texts are looked at once and their views kept for the writing.
  using Pair = std::pair<std::string_view, std::string_view>;
  // Up to 48 variables are kept on the stack, more on the heap. The views point into `request`,
  // which must stay unchanged until they are written.
  std::array<Pair, 48> small_env;
  std::vector<Pair> large_env;
  // For a larger environment this span is too long for the array; it is replaced before an element
  // is touched.
  std::span<Pair> env(small_env.data(), request.env.size());
  if (request.env.size() > small_env.size()) {
    large_env.resize(request.env.size());
    env = large_env;
  }
  bool script_filename = false, request_method = false;
  std::optional<Error> first_failure;
  std::uint64_t params = 0;
  for (std::size_t i = 0; i < env.size(); ++i) {
    const std::string_view name = request.env[i].name.view(), value = request.env[i].value.view();
    env[i] = {name, value};
    script_filename = script_filename || name == "SCRIPT_FILENAME";
    request_method = request_method || name == "REQUEST_METHOD";
    // The scan goes on after a failure because a missing SCRIPT_FILENAME or REQUEST_METHOD is
    // reported ahead of it. Of the other failures the first one is kept.
    if (first_failure) continue;
    if (has_nul(name) || has_nul(value)) {
      first_failure = Error("invalid FastCGI param", ErrorKind::invalid_input);
    } else if (name.empty() || name.size() > kMaxPairLength || value.size() > kMaxPairLength) {
      first_failure = Error("invalid FastCGI param length", ErrorKind::invalid_input);
    } else if (auto added = add_pair(params, name.size(), value.size())) {
      params = *added;
    } else {
      first_failure = std::move(added).error();
    }
  }
  if (!script_filename) return Error("missing PHP env SCRIPT_FILENAME", ErrorKind::invalid_input);
  if (!request_method) return Error("missing PHP env REQUEST_METHOD", ErrorKind::invalid_input);
  if (first_failure) return std::move(*first_failure);
  // 17 and 7 are the lengths of the name and the value. They must match the pair written further
  // down, or the PARAMS stream would not have its announced size.
  params = KESTRO_TRY(add_pair(params, 17, 7));  // GATEWAY_INTERFACE=CGI/1.1

  // The headers go out one name at a time (its values joined), in the order of their first value;
  // the names passed on are kept as runs of `order` with their joined lengths.
  const PhpHeaderMap& headers = request.headers;
  std::array<std::uint32_t, PhpHeaderMap::kSmallGroupedOrder> small_order;
  std::vector<std::uint32_t> large_order;
  std::span<std::uint32_t> order(small_order.data(), headers.size());
  if (headers.size() > small_order.size()) {
    large_order.resize(headers.size());
    order = large_order;
  }
  // The loop below finds the values of a name by looking at neighbours only, so it depends on
  // equal names standing together in `order`.
  headers.grouped_order(order);
  struct Group {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint64_t value_length;
  };
  std::array<Group, PhpHeaderMap::kSmallGroupedOrder> small_groups;
  std::vector<Group> large_groups;
  std::span<Group> groups(small_groups.data(), small_groups.size());
  if (headers.size() > small_groups.size()) {
    large_groups.resize(headers.size());
    groups = large_groups;
  }
  std::size_t group_count = 0;
  for (std::size_t i = 0; i < order.size();) {
    const std::string& name = headers.fields()[order[i]].name;
    // The run from `i` to `j` holds one name: for the names a, a, b the runs are 0 to 2 and 2 to
    // 3. A skipped name still moves `i` past its run, but adds neither a group nor any size.
    std::size_t j = i;
    while (j < order.size() && headers.fields()[order[j]].name == name) ++j;
    if (!skipped_request_header(name)) {
      if (has_nul(name)) return Error("invalid FastCGI param", ErrorKind::invalid_input);
      const std::uint64_t value_length =
          KESTRO_TRY(joined_header_value_len(headers, std::span<const std::uint32_t>(order.data() + i, j - i)));
      if (5 + name.size() > kMaxPairLength || value_length > kMaxPairLength)
        return Error("invalid FastCGI param length", ErrorKind::invalid_input);
      params = KESTRO_TRY(add_pair(params, 5 + name.size(), value_length));
      groups[group_count++] = {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), value_length};
    }
    i = j;
  }
  std::optional<std::string_view> authorization;
  // The loop above skips "authorization" in every case, so this is the only way it gets through. A
  // value that is repeated, empty, too long or not printable is left out without an error. 18 is
  // the length of "HTTP_AUTHORIZATION".
  if (pass_authorization) {
    authorization = authorization_header_value(headers);
    if (authorization) params = KESTRO_TRY(add_pair(params, 18, authorization->size()));
  }

  const std::span<const std::byte> body = request.body_bytes();
  std::uint64_t params_bytes = 0, body_bytes = 0, total = 0;
  // The 32 bytes are the fixed records: 16 for BEGIN_REQUEST with its body, and 8 each for the
  // empty records that end PARAMS and STDIN.
  if (!records_bytes(params, params_bytes) || !records_bytes(body.size(), body_bytes) ||
      __builtin_add_overflow(params_bytes, body_bytes, &total) || __builtin_add_overflow(total, 32, &total) ||
      __builtin_add_overflow(total, lead.size(), &total) || total > std::numeric_limits<std::size_t>::max())
    return Error("FastCGI frame too large", ErrorKind::invalid_input);

  std::vector<std::byte> out;
  out.reserve(static_cast<std::size_t>(total));
  out.insert(out.end(), lead.begin(), lead.end());
  push_record_header(out, RecordType::begin_request, request_id, 8, 0);
  // The role is a two-byte number, here 1 for the responder, followed by the flags.
  const std::byte begin_body[8] = {std::byte{0}, std::byte{1}, static_cast<std::byte>(flags), std::byte{0},
                                   std::byte{0}, std::byte{0}, std::byte{0},                   std::byte{0}};
  out.insert(out.end(), std::begin(begin_body), std::end(begin_body));

  const std::size_t params_at = out.size();
  // The cursor writes through a plain pointer into this area, so the area must exist at its full
  // size first, and `out` must not grow until the cursor is done.
  out.resize(params_at + static_cast<std::size_t>(params_bytes));
  ParamsCursor cursor(out.data() + params_at, params, request_id);
  // From here on exactly the pairs counted above must be written, with the same lengths; the
  // record headers already rely on that total.
  for (const auto& [name, value] : env) {
    cursor.pair_head(name, value.size());
    cursor.put(value);
  }
  cursor.pair_head("GATEWAY_INTERFACE", 7);
  cursor.put("CGI/1.1");
  for (const Group& group : std::span(groups.data(), group_count)) {
    const std::string& name = headers.fields()[order[group.begin]].name;
    cursor.header_pair_head(name, group.value_length);
    // Cookie values are joined the way a single Cookie header separates its pairs; for other
    // headers a comma joins repeated values.
    const std::string_view separator = name == "cookie" ? "; " : ", ";
    for (std::uint32_t k = group.begin; k < group.end; ++k) {
      if (k != group.begin) cursor.put(separator);
      cursor.put(headers.fields()[order[k]].value);
    }
  }
  if (authorization) {
    cursor.pair_head("HTTP_AUTHORIZATION", authorization->size());
    cursor.put(*authorization);
  }
  // An empty record ends the PARAMS stream. It is written here because the cursor writes only
  // records with content.
  push_record_header(out, RecordType::params, request_id, 0, 0);

  // An empty body writes no record here and leaves just the closing one.
  for (std::size_t offset = 0; offset < body.size();) {
    const std::size_t take = std::min(body.size() - offset, kMaxRecordContent);
    // Brings each record's content to a multiple of 8: 5 bytes get 3 of padding, 8 bytes none.
    const auto padding = static_cast<std::uint8_t>((8 - take % 8) % 8);
    push_record_header(out, RecordType::stdin_stream, request_id, static_cast<std::uint16_t>(take), padding);
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
               body.begin() + static_cast<std::ptrdiff_t>(offset + take));
    out.insert(out.end(), padding, std::byte{0});
    offset += take;
  }
  // Tells PHP that the body is complete; without it the responder would go on waiting for input.
  push_record_header(out, RecordType::stdin_stream, request_id, 0, 0);
  return out;
}

// The same value as the encoder would pass, but as an owned string that may outlive `headers`.
std::optional<std::string> copy_authorization_header(const PhpHeaderMap& headers) {
  if (auto value = fcgi::authorization_header_value(headers)) return std::string(*value);
  return std::nullopt;
}

}  // namespace kestro
