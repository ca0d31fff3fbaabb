/*
 * Turns the text forms of IP addresses, socket addresses and address/prefix networks into byte
 * values and back, and answers simple questions about those values. The address readers share a
 * backtracking cursor: read_ipv4 and read_ipv6 match at the current position and put it back on
 * failure, so another form can be tried from the same place. They are content with matching the
 * front of the text, so the public parsers check for themselves that nothing is left over. No
 * state is kept between calls.
 */
#include "common/net.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <vector>

namespace kestro {

namespace {

// A cursor over the text being parsed. Every reader either consumes what it read and returns a
// value, or leaves the position where it was and returns nothing.
class Cursor {
 public:
  // Keeps only a view, so the parsed text must outlive the cursor.
  explicit Cursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  size_t pos() const { return pos_; }
  void reset(size_t pos) { pos_ = pos; }

  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Reads an unsigned number in `radix` of at most `max_digits` digits (0: no limit) whose value
  // fits `max_value`. Without `allow_zero_prefix`, a number of several digits may not start with 0.
  std::optional<std::uint64_t> number(unsigned radix, size_t max_digits, bool allow_zero_prefix,
                                      std::uint64_t max_value) {
    const size_t start = pos_;
    std::uint64_t value = 0;
    size_t digits = 0;
    while (pos_ < text_.size()) {
      const int d = digit(text_[pos_], radix);
      if (d < 0) break;
      if (max_digits != 0 && digits == max_digits) {  // too many digits: no number at all
        pos_ = start;
        return std::nullopt;
      }
      // Tests before multiplying, so `value` can never wrap. With radix 10 and a maximum of 255,
      // 25 followed by 5 passes since (255 - 5) / 10 is 25, while 25 followed by 6 fails since
      // (255 - 6) / 10 is 24.
      if (value > (max_value - static_cast<unsigned>(d)) / radix) {
        pos_ = start;
        return std::nullopt;
      }
      value = value * radix + static_cast<unsigned>(d);
      ++digits;
      ++pos_;
    }
    // A lone "0" is a number either way; "01" is refused in an IPv4 part, but "0001" is a valid
    // IPv6 group because that caller allows the prefix.
    if (digits == 0 || (!allow_zero_prefix && digits > 1 && text_[start] == '0')) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }

 private:
  // Knows radix 10 and 16 only; a smaller radix would still be given the digits up to 9. The -1
  // makes number() stop in front of the character, which stays for the caller to match, such as a
  // '.' or ':'.
  static int digit(char c, unsigned radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16) {
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    }
    return -1;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<std::array<std::uint8_t, 4>> read_ipv4(Cursor& in) {
  const size_t start = in.pos();
  std::array<std::uint8_t, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0 && !in.eat('.')) {
      in.reset(start);
      return std::nullopt;
    }
    auto part = in.number(10, 3, false, 255);
    if (!part) {
      in.reset(start);
      return std::nullopt;
    }
    out[i] = static_cast<std::uint8_t>(*part);
  }
  return out;
}

// Reads up to `limit` 16-bit groups separated by ':' into `groups`; the last two groups may be a
// dotted IPv4 address. Returns the number of groups read and whether an IPv4 tail ended them.
std::pair<size_t, bool> read_groups(Cursor& in, std::uint16_t* groups, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    const size_t before = in.pos();
    if (i + 1 < limit) {
      if (i == 0 || in.eat(':')) {
        if (auto v4 = read_ipv4(in)) {
          groups[i] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
          groups[i + 1] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
          return {i + 2, true};
        }
      }
      // read_ipv4 goes back only to its own start, so a ':' eaten in front of it has to be given
      // back here.
      in.reset(before);
    }
    if (i > 0 && !in.eat(':')) {
      in.reset(before);
      return {i, false};
    }
    auto group = in.number(16, 4, true, 0xffff);
    if (!group) {
      // Returning to before the separator keeps a "::" whole for read_ipv6: in "1::2" the first
      // ':' is eaten, no digit follows it, and both colons are unread again.
      in.reset(before);
      return {i, false};
    }
    groups[i] = static_cast<std::uint16_t>(*group);
  }
  return {limit, false};
}

std::optional<std::array<std::uint8_t, 16>> read_ipv6(Cursor& in) {
  const size_t start = in.pos();
  std::uint16_t head[8] = {};
  auto [head_size, head_v4] = read_groups(in, head, 8);
  std::array<std::uint16_t, 8> groups{};
  if (head_size == 8) {
    std::copy(head, head + 8, groups.begin());
  } else {
    // Without all eight groups the text needs "::", which stands for at least one zero group,
    // and an IPv4 tail can only come last.
    if (head_v4 || !in.eat(':') || !in.eat(':')) {
      in.reset(start);
      return std::nullopt;
    }
    std::uint16_t tail[8] = {};
    // One group is held back for the "::" itself, so after seven leading groups the tail may hold
    // none.
    const size_t limit = 8 - (head_size + 1);
    auto [tail_size, tail_v4] = read_groups(in, tail, limit);
    (void)tail_v4;
    std::copy(head, head + head_size, groups.begin());
    // The tail is aligned to the end and the gap keeps its initial zeros: "1::2" puts 1 in
    // groups[0] and 2 in groups[7].
    std::copy(tail, tail + tail_size, groups.begin() + static_cast<std::ptrdiff_t>(8 - tail_size));
  }
  std::array<std::uint8_t, 16> out{};
  for (size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return out;
}

IpAddress v6_from(const std::array<std::uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.family = IpAddress::Family::v6;
  ip.bytes = bytes;
  return ip;
}

// The mapped form is ten zero bytes, two bytes of 0xff, then the four IPv4 bytes.
bool is_v4_mapped(const IpAddress& ip) {
  if (ip.family != IpAddress::Family::v6) return false;
  for (size_t i = 0; i < 10; ++i)
    if (ip.bytes[i] != 0) return false;
  return ip.bytes[10] == 0xff && ip.bytes[11] == 0xff;
}

std::string dotted(const std::uint8_t* b) {
  std::string out;
  for (size_t i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
  return out;
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress ip;
  ip.family = Family::v4;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

bool IpAddress::is_loopback() const noexcept {
  if (family == Family::v4) return bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

bool IpAddress::is_unspecified() const noexcept {
  const size_t n = family == Family::v4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

IpAddress IpAddress::canonical() const noexcept {
  if (!is_v4_mapped(*this)) return *this;
  return v4(bytes[12], bytes[13], bytes[14], bytes[15]);
}

bool IpNetwork::contains(const IpAddress& ip) const noexcept {
  if (ip.family != address.family) return false;
  const unsigned bits = prefix;
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i) {
    if (ip.bytes[i] != address.bytes[i]) return false;
  }
  // For a /20, two whole bytes are compared and four bits remain: 0xff00 >> 4 is 0x0ff0, cut to
  // the mask 0xf0. Skipping a zero rest also keeps a /128 from reading bytes[16].
  if (const unsigned rest = bits % 8; rest != 0) {
    const std::uint8_t mask = static_cast<std::uint8_t>(0xff00u >> rest);
    if ((ip.bytes[whole] & mask) != (address.bytes[whole] & mask)) return false;
  }
  return true;
}

std::string IpAddress::to_string() const {
  if (family == Family::v4) return dotted(bytes.data());
  if (is_v4_mapped(*this)) return "::ffff:" + dotted(bytes.data() + 12);

  std::uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  size_t best_start = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // "2001:db8::1:0:0:1".
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  // Index 8 is never reached by the output loop, so a single zero group is written as "0".
  if (best_len < 2) best_start = 8;

  static constexpr char hex[] = "0123456789abcdef";
  auto append_group = [](std::string& out, std::uint16_t g) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is written even when it is 0, so a zero
      // group still gives "0" and 0x0db8 gives "db8".
      if (nibble != 0 || started || shift == 0) {
        out += hex[nibble];
        started = true;
      }
    }
  };
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += "::";
      // The loop's own ++i supplies the last step past the run.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there; another ':' would make the text invalid.
    if (!out.empty() && out.back() != ':') out += ':';
    append_group(out, groups[i]);
  }
  return out;
}

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(port);
  // The brackets keep the address's own colons apart from the one before the port;
  // parse_socket_address requires them too.
  std::string out = "[" + ip.to_string();
  if (scope_id != 0) out += "%" + std::to_string(scope_id);
  out += "]:" + std::to_string(port);
  return out;
}

Result<IpAddress> parse_ipv4(std::string_view text) {
  Cursor in(text);
  auto bytes = read_ipv4(in);
  if (!bytes || !in.at_end()) return Error("invalid IPv4 address syntax", ErrorKind::invalid_input);
  return IpAddress::v4((*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]);
}

Result<IpAddress> parse_ipv6(std::string_view text) {
  Cursor in(text);
  auto bytes = read_ipv6(in);
  if (!bytes || !in.at_end()) return Error("invalid IPv6 address syntax", ErrorKind::invalid_input);
  return v6_from(*bytes);
}

Result<IpAddress> parse_ip(std::string_view text) {
  if (auto v4 = parse_ipv4(text)) return *v4;
  if (auto v6 = parse_ipv6(text)) return *v6;
  return Error("invalid IP address syntax", ErrorKind::invalid_input);
}

Result<SocketAddress> parse_socket_address(std::string_view text) {
  constexpr std::uint64_t max_port = std::numeric_limits<std::uint16_t>::max();
  {
    Cursor in(text);
    if (auto v4 = read_ipv4(in); v4 && in.eat(':')) {
      // The port may have leading zeros ("00080" is 80), but an empty one or one above 65535
      // fails.
      if (auto port = in.number(10, 0, true, max_port); port && in.at_end()) {
        SocketAddress out;
        out.ip = IpAddress::v4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
        out.port = static_cast<std::uint16_t>(*port);
        return out;
      }
    }
  }
  {
    Cursor in(text);
    if (in.eat('[')) {
      if (auto v6 = read_ipv6(in)) {
        // Starts as 0 so that a text without '%' passes the check below; after a '%', a missing,
        // non-numeric or too large zone empties it and the parse fails. Zone names such as "eth0"
        // are therefore refused.
        std::optional<std::uint64_t> scope = 0;
        if (in.eat('%')) scope = in.number(10, 0, true, std::numeric_limits<std::uint32_t>::max());
        if (scope && in.eat(']') && in.eat(':')) {
          if (auto port = in.number(10, 0, true, max_port); port && in.at_end()) {
            SocketAddress out;
            out.ip = v6_from(*v6);
            out.port = static_cast<std::uint16_t>(*port);
            out.scope_id = static_cast<std::uint32_t>(*scope);
            return out;
          }
        }
      }
    }
  }
  return Error("invalid socket address syntax", ErrorKind::invalid_input);
}

Result<IpNetwork> parse_cidr(std::string_view text) {
  const Error invalid("invalid IP address syntax", ErrorKind::invalid_input);
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid;
  Result<IpAddress> address = parse_ip(text.substr(0, slash));
  if (!address) return invalid;
  const std::string_view digits = text.substr(slash + 1);
  unsigned prefix = 0;
  // Three digits are enough for 128 and cannot overflow `prefix`. A second '/' or any other stray
  // character ends from_chars early and is caught by the `end` check.
  if (digits.empty() || digits.size() > 3) return invalid;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid;
  if (prefix > (address->is_v4() ? 32u : 128u)) return invalid;
  return IpNetwork{*address, static_cast<std::uint8_t>(prefix)};
}

Result<std::vector<IpNetwork>> parse_trusted_proxy_cidrs(const std::vector<std::string>& entries) {
  std::vector<IpNetwork> networks;
  networks.reserve(entries.size());
  for (const std::string& entry : entries) networks.push_back(KESTRO_TRY(parse_cidr(entry)));
  return networks;
}

}  // namespace kestro
