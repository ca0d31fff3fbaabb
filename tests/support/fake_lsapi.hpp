// A fake LSAPI responder, written from the LSAPI wire format alone (Debian has no lsphp): it
// replays packet scripts over loopback TCP and records the requests it received, which
// decode_lsapi_request takes apart again field by field.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/scripted_peer.hpp"

namespace kestro::testing::lsapi_fake {

// Packet types of the protocol.
enum : int { kBegin = 1, kHeaders = 3, kBody = 4, kEnd = 5, kStderr = 6, kAck = 7, kClose = 8 };

// One packet: "LS", type, flags (1 for big-endian), the length of the whole packet, the payload.
std::string packet(int type, std::string_view payload, bool big_endian = false);
// A response-header packet: header count, status, the length of each text, the texts.
std::string header_packet(std::uint32_t status, const std::vector<std::string>& texts, bool big_endian = false);
inline std::string body(std::string_view bytes, bool big_endian = false) { return packet(kBody, bytes, big_endian); }
inline std::string end(bool big_endian = false) { return packet(kEnd, "", big_endian); }
inline std::string ack() { return packet(kAck, ""); }

// A request is complete once its packet (length at offset 4) and its body (length at offset 12)
// are there.
std::optional<std::size_t> request_end(std::string_view received);

// A responder that plays `scripts` (one per connection) and records the requests.
inline std::unique_ptr<ScriptedPeer> responder(std::vector<PeerScript> scripts) {
  return std::make_unique<ScriptedPeer>(std::move(scripts), request_end);
}

// A received request taken apart by the layout of the request packet.
struct Request {
  std::uint32_t packet_length = 0;
  std::uint32_t header_text_length = 0;
  std::uint32_t body_length = 0;
  std::array<std::uint32_t, 4> value_offsets{};  // SCRIPT_FILENAME, SCRIPT_NAME, QUERY_STRING, REQUEST_METHOD
  std::uint32_t unknown_count = 0;
  std::uint32_t env_count = 0;
  std::uint32_t special_count = 0;
  std::vector<std::pair<std::string, std::string>> env;
  std::size_t index_offset = 0;
  std::array<std::uint16_t, 25> known_lengths{};
  std::array<std::uint32_t, 25> known_offsets{};
  std::vector<std::array<std::uint32_t, 4>> unknown;  // name offset, name length, value offset, value length
  std::string header_text;
  std::string body;
  std::string packet;

  // The text of a known slot, or of an unknown record, out of the header text.
  std::string known(std::size_t slot) const { return header_text.substr(known_offsets[slot], known_lengths[slot]); }
  // The value the packet's fixed part points at for slot k of value_offsets.
  std::string value_at(std::size_t k) const;
};
// Decodes the bytes of one request; the error text names the first field that breaks the layout.
std::optional<Request> decode_request(std::string_view bytes, std::string* error = nullptr);

}  // namespace kestro::testing::lsapi_fake
