// The bytes the gateway exchanges with PHP: FastCGI records and LSAPI packets, and the response
// header blocks both carry. Plain functions without state; the clients drive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "php_gateway/php_io.hpp"

namespace kestro {

// A parsed response head: the status and the header fields PHP sent, hop-by-hop fields removed.
struct PhpResponseHead {
  std::uint16_t status = 200;
  PhpHeaderMap headers;
  std::optional<std::uint64_t> declared_length;  // PHP's own Content-Length, which is not forwarded
};

// "invalid HTTP header name" unless `name` is a non-empty token.
bool is_http_token(std::string_view name) noexcept;

// "invalid utf-8 sequence ..." for a text that is not UTF-8, else nothing.
std::optional<Error> utf8_decoding_error(std::string_view text);

// Response fields that PHP may send but that the server frames itself (lower-case names): both
// header parsers drop them.
bool is_dropped_response_header(std::string_view name) noexcept;

// Whether `name` is one of `names`.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) noexcept;

// Received bytes seen as text, for the header block parsers.
inline std::string_view bytes_as_text(const std::vector<std::byte>& bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

namespace fcgi {

enum class RecordType : std::uint8_t {
  begin_request = 1,
  abort_request = 2,
  end_request = 3,
  params = 4,
  stdin_stream = 5,
  stdout_stream = 6,
  stderr_stream = 7,
  data = 8,
  get_values = 9,
  get_values_result = 10,
  unknown_type = 11,
};

inline constexpr std::size_t kHeaderBytes = 8;
// The most content one record written by the server carries: the largest multiple of 8 below
// 65536, so full records need no padding.
inline constexpr std::size_t kMaxRecordContent = 65528;
// The most bytes of name-value pairs (with their length prefixes) in one request.
inline constexpr std::uint64_t kMaxParamBytes = 262144;
// The most records one response may have, END_REQUEST included.
inline constexpr std::uint64_t kMaxResponseRecords = 262144;
inline constexpr std::uint64_t kMaxStderrBytes = 65536;
inline constexpr std::size_t kMaxHeaderBlockBytes = 65536;

struct RecordHeader {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint16_t request_id = 0;
  std::uint16_t content_length = 0;
  std::uint8_t padding_length = 0;
  std::uint8_t reserved = 0;
};
RecordHeader decode_record_header(std::span<const std::byte, kHeaderBytes> bytes) noexcept;

// The length of all values at `indices` (one header name) joined with two-byte separators, or
// "invalid FastCGI param" when a value holds a NUL byte.
Result<std::uint64_t> joined_header_value_len(const PhpHeaderMap& headers, std::span<const std::uint32_t> indices);

// The request's one acceptable Authorization value, trimmed; a view into `headers`.
std::optional<std::string_view> authorization_header_value(const PhpHeaderMap& headers);

// A CGI header block (the STDOUT bytes before the blank line, without its final line feed).
Result<PhpResponseHead> parse_cgi_response_headers(std::string_view block);

// Where the header block ends in the STDOUT bytes gathered so far.
struct HeaderBlockEnd {
  std::size_t block_length = 0;  // bytes of the block (before the first of the two line feeds)
  std::size_t body_start = 0;    // where the body begins
};
// Searches `buffer` for the end of the header block, starting 3 bytes before `searched` (the
// buffer's length at the previous search, 0 the first time) and updating it.
std::optional<HeaderBlockEnd> find_header_block_end(std::string_view buffer, std::size_t& searched) noexcept;

// The 8-byte GET_VALUES record of the reuse preflight: no variables asked for.
inline constexpr std::byte kGetValuesRecord[kHeaderBytes] = {std::byte{1}, std::byte{9}, std::byte{0}, std::byte{0},
                                                             std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}};
// The records of a request as encode_fastcgi_request writes them, after `lead` (records that go
// out in the same write before them) in one buffer.
Result<std::vector<std::byte>> encode_request_after(std::span<const std::byte> lead, const PhpRequest& request,
                                                    bool pass_authorization, std::uint16_t request_id,
                                                    std::uint8_t flags);
// Gives a request that encode_fastcgi_request wrote another request id and other BEGIN_REQUEST
// flags, in place: a request prepared for one connection that goes out on another instead.
void restamp_request(std::span<std::byte> encoded, std::uint16_t request_id, std::uint8_t flags) noexcept;
// Checks the header of a management reply: "invalid FastCGI management result".
Status check_management_header(const RecordHeader& header);
// Checks a GET_VALUES_RESULT content: name-value pairs that fill it exactly.
Status check_management_content(std::span<const std::byte> content);

// The state of one response that every FastCGI reader keeps, and the record rules that do not
// depend on how the reader handles body bytes.
class ResponseRules {
 public:
  ResponseRules(std::uint16_t request_id, std::string_view log_target) noexcept
      : request_id_(request_id), log_target_(log_target) {}

  // Before each record header: "too many FastCGI records" once 262144 records have been read.
  Status count_record() noexcept;
  // Version and request id; for END_REQUEST its content length.
  Status check_header(const RecordHeader& header) const;
  // A STDERR record of `length` bytes: the stream and size rules, and the WARN event.
  Status on_stderr(std::size_t length);
  // A STDOUT record of `length` bytes, before its content is used: "FastCGI stdout after end of
  // stream"; an empty record ends the stream.
  Status on_stdout(std::size_t length) noexcept;
  bool stdout_ended() const noexcept { return stdout_ended_; }
  // END_REQUEST content: the protocol status, the header block, the application status event.
  Status on_end_request(std::span<const std::byte, 8> content, bool headers_parsed) const;

 private:
  std::uint16_t request_id_;
  std::string_view log_target_;
  std::uint64_t records_ = 0;
  bool stdout_ended_ = false;
  bool stderr_ended_ = false;
  std::uint64_t stderr_bytes_ = 0;
};

}  // namespace fcgi

namespace lsapi {

enum class PacketType : std::uint8_t {
  begin_request = 1,
  header_block = 3,
  body_data = 4,
  end_of_response = 5,
  stderr_text = 6,
  request_ack = 7,
  peer_close = 8,
};

inline constexpr std::size_t kHeaderBytes = 8;
inline constexpr std::int64_t kMaxPacketBytes = 262144;
inline constexpr std::uint64_t kMaxResponsePackets = 65536;
inline constexpr std::uint64_t kMaxStderrBytes = 65536;
inline constexpr std::size_t kMaxRequestHeaderValues = 128;
inline constexpr std::size_t kMaxResponseHeaders = 256;

struct PacketHeader {
  std::uint8_t type = 0;
  bool big_endian = false;
  std::size_t payload_length = 0;
};
// Magic, flags and length of a received packet header: "invalid LSAPI packet", "invalid LSAPI
// packet size".
Result<PacketHeader> check_lsapi_packet_header(std::span<const std::byte, kHeaderBytes> bytes);

// The payload of a response-header packet in the packet's byte order.
Result<PhpResponseHead> parse_lsapi_response_headers(std::span<const std::byte> payload, bool big_endian);

// A response must end with a final status: 1xx (which the header block can carry) would leave the
// client's framing undefined, so the readers refuse statuses outside 200..599.
Status check_final_status(std::uint16_t status);

// An end packet: "malformed LSAPI response END" with a payload, "LSAPI ended without headers"
// before the header packet.
Status check_end_packet(std::size_t payload_length, bool headers_seen);
// Any packet other than the header, body, end and standard-error packets: an empty
// acknowledgement passes, everything else fails ("malformed LSAPI request acknowledgement",
// "LSAPI connection closed before response END", "LSAPI error or unexpected packet type N").
Status check_other_packet(std::uint8_t type, std::size_t payload_length);

// The names of the 25 known-header slots, slot 0 first.
extern const std::string_view kKnownHeaders[25];

}  // namespace lsapi

}  // namespace kestro
