// The small parsers behind access-file directives: the word splitter, rewrite flags, expiry
// durations, address-list networks, environment-variable names and the malformed-line error.
#include "apache/apache.hpp"
#include "apache/text.hpp"
#include "common/decimal.hpp"
#include "common/utf8.hpp"

namespace kestro {

namespace at = apache_text;

namespace {

constexpr std::uint64_t max_expiry_seconds = 315360000;  // ten years of 365 days

Error expiry_error(const char* message) {
  return Error(message, ErrorKind::invalid_input);
}

// The words of `text` split at runs of Unicode white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // npos means that no word is open; otherwise this is the offset of the current word's first
  // byte. The returned views point into text and are valid only as long as it is.
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    if (const std::size_t space = unicode_space_length(text.substr(pos))) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
      pos += space;
      continue;
    }
    if (start == std::string_view::npos) start = pos;
    ++pos;
  }
  // Closes a word that runs to the end of the text, which the loop does not do.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Plural endings are stripped, so day and days are the same unit. No unit name ends in 's', so
// stripping cannot damage one. Names are matched in lower case, and an unknown unit gives nullopt.
std::optional<std::uint64_t> expiry_unit_seconds(std::string_view unit) {
  while (!unit.empty() && unit.back() == 's') unit.remove_suffix(1);
  struct Unit {
    std::string_view name;
    std::uint64_t seconds;
  };
  // Calendar units have fixed lengths: a month is 30 days (30 * 86400 = 2592000) and a year is 365
  // days.
  static constexpr Unit units[] = {{"year", 31536000}, {"month", 2592000}, {"week", 604800}, {"day", 86400},
                                   {"hour", 3600},     {"minute", 60},     {"second", 1}};
  for (const Unit& u : units)
    if (u.name == unit) return u.seconds;
  return std::nullopt;
}

}  // namespace

// A single pass with two states, inside and outside quotes. White space ends a word only outside
// quotes, and quotes may open in the middle of a word: a"b c"d gives the one word ab cd.
Result<std::vector<std::string>> split_directive_args(std::string_view line) {
  // Bytes of multi-byte characters are never a backslash, a quote or ASCII white space, so they
  // are copied one by one; only white space has to be recognised as whole characters.
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: "" sets this without adding bytes, so an empty
  // argument is kept.
  bool started = false;
  // The quote character that is open, or 0. The other kind of quote is an ordinary character while
  // this one is open.
  char quote = 0;
  std::size_t pos = 0;
  auto add = [&](std::string_view bytes) {
    word.append(bytes);
    started = true;
  };
  while (pos < line.size()) {
    const char c = line[pos];
    if (c == '\\') {
      if (pos + 1 < line.size()) {
        // Inside quotes a backslash is dropped only before the same quote character, so "a\"b"
        // gives a"b.
        if (quote != 0 && line[pos + 1] == quote) {
          add(line.substr(pos + 1, 1));
          pos += 2;
          continue;
        }
        if (quote == 0) {
          if (const std::size_t space = unicode_space_length(line.substr(pos + 1))) {
            add(line.substr(pos + 1, space));
            pos += 1 + space;
            continue;
          }
        }
      }
      // In all other cases the backslash stays, so a regular expression such as \.php$ reaches its
      // compiler unchanged.
      add(line.substr(pos, 1));
      ++pos;
      continue;
    }
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        add(line.substr(pos, 1));
      }
      ++pos;
      continue;
    }
    if (const std::size_t space = unicode_space_length(line.substr(pos))) {
      if (started) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // begins.
      word.clear();
      started = false;
      pos += space;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      started = true;
    } else {
      add(line.substr(pos, 1));
    }
    ++pos;
  }
  if (quote != 0) return Error("unclosed quote", ErrorKind::invalid_input);
  if (started) words.push_back(std::move(word));
  return words;
}

// Folds the flag name to upper case and its long form to the short code, but leaves the value as
// written: redirect=301 becomes R=301 and env=Foo:bar becomes E=Foo:bar. An unknown name passes
// through in upper case for the caller to judge.
std::string normalize_rewrite_flag(std::string_view piece) {
  piece = trim_unicode_whitespace(piece);
  const std::size_t eq = piece.find('=');
  // Without an '=' the position is npos, and substr then takes the whole piece as the name.
  std::string name = at::ascii_upper(piece.substr(0, eq));
  struct LongName {
    std::string_view long_name;
    std::string_view code;
  };
  static constexpr LongName long_names[] = {
      {"ENV", "E"},         {"LAST", "L"},      {"GONE", "G"},       {"SKIP", "S"},
      {"NOCASE", "NC"},     {"QSAPPEND", "QSA"}, {"NOESCAPE", "NE"},  {"REDIRECT", "R"},
      {"QSDISCARD", "QSD"}, {"FORBIDDEN", "F"}, {"PASSTHROUGH", "PT"},
  };
  for (const LongName& n : long_names) {
    if (name == n.long_name) {
      name = n.code;
      break;
    }
  }
  if (eq != std::string_view::npos) {
    name.push_back('=');
    name.append(piece.substr(eq + 1));
  }
  return name;
}

std::vector<std::string> collect_rewrite_flags(std::string_view text) {
  std::vector<std::string> flags;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // For the last piece comma is npos and the length is far too large, but substr cuts it at the
    // end of the text. Empty pieces are kept: "L," gives L and an empty flag, and an empty text
    // gives one empty flag.
    flags.push_back(normalize_rewrite_flag(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return flags;
}

Result<Expiry> parse_expiry(std::string_view text) {
  Expiry expiry;
  // Upper-case A or M selects the short form, a base letter followed by seconds, as in A3600. The
  // words of the long form are lower case, so access and modification do not fall in here.
  if (!text.empty() && (text.front() == 'A' || text.front() == 'M')) {
    expiry.base = text.front() == 'A' ? Expiry::Base::Access : Expiry::Base::Modification;
    expiry.seconds = KESTRO_TRY(parse_unsigned_decimal(text.substr(1), UINT64_MAX));
  } else {
    const std::vector<std::string_view> words = words_of(text);
    std::size_t i = 0;
    if (words.empty()) return expiry_error("expiry must begin access, now, modification, A or M");
    if (words[0] == "now" || words[0] == "access") {
      expiry.base = Expiry::Base::Access;
    } else if (words[0] == "modification") {
      expiry.base = Expiry::Base::Modification;
    } else {
      return expiry_error("expiry must begin access, now, modification, A or M");
    }
    ++i;
    // The word plus is optional, but at least one number with a unit must follow the base.
    if (i < words.size() && words[i] == "plus") ++i;
    if (i >= words.size()) return expiry_error("missing expiry duration");
    std::uint64_t total = 0;
    // Reads pairs of count and unit and adds them up: "access plus 1 month 2 days" gives 2592000 +
    // 172800 = 2764800 seconds.
    while (i < words.size()) {
      const std::uint64_t count = KESTRO_TRY(parse_unsigned_decimal(words[i], UINT64_MAX));
      if (i + 1 >= words.size()) return expiry_error("missing expiry unit");
      const std::optional<std::uint64_t> unit = expiry_unit_seconds(words[i + 1]);
      if (!unit) return expiry_error("unsupported expiry unit");
      // Dividing the maximum by count shows an overflow before the multiplication wraps. The test
      // for zero avoids a division by zero.
      if (count != 0 && *unit > UINT64_MAX / count) return expiry_error("expiry overflow");
      const std::uint64_t product = count * *unit;
      // The same idea for the sum, written as a subtraction that cannot wrap.
      if (total > UINT64_MAX - product) return expiry_error("expiry overflow");
      total += product;
      i += 2;
    }
    expiry.seconds = total;
  }
  // Applies to both forms. "access 10 years" is exactly 315360000 seconds and still passes.
  if (expiry.seconds > max_expiry_seconds) return expiry_error("expiry exceeds ten years");
  return expiry;
}

// Tries the forms in turn: an address with a prefix length, a full IPv4 address, a full IPv6
// address, then leading octets. A form that does not fit falls through to the next, and the last
// one produces the error.
Result<IpNetwork> parse_ip_network(std::string_view text) {
  if (const std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view length = text.substr(slash + 1);
    Result<IpAddress> address = parse_ip(text.substr(0, slash));
    const bool digits_only = !length.empty() && length.find_first_not_of("0123456789") == std::string_view::npos;
    if (address && digits_only) {
      // The family of the address sets the limit, 32 or 128, so the prefix always fits the 8-bit
      // cast.
      if (Result<std::uint64_t> prefix = parse_unsigned_decimal(length, address->is_v4() ? 32 : 128))
        return IpNetwork{*address, static_cast<std::uint8_t>(*prefix)};
    }
  }
  if (Result<IpAddress> v4 = parse_ipv4(text)) return IpNetwork{*v4, 32};
  if (Result<IpAddress> v6 = parse_ipv6(text)) return IpNetwork{*v6, 128};

  // One to three leading octets.
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop may collect a fourth piece, and that is how the test after it detects a text with too
  // many dots.
  while (pieces.size() <= 3) {
    const std::size_t dot = text.find('.', start);
    pieces.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() > 3) return Error("invalid IP network", ErrorKind::invalid_input);
  std::array<std::uint8_t, 3> octets{};
  for (std::size_t i = 0; i < pieces.size(); ++i)
    octets[i] = static_cast<std::uint8_t>(KESTRO_TRY(parse_unsigned_decimal(pieces[i], 255)));
  return IpNetwork{IpAddress::v4(octets[0], octets[1], octets[2], 0), static_cast<std::uint8_t>(8 * pieces.size())};
}

bool network_matches(const IpNetwork& network, const IpAddress& client) noexcept {
  IpNetwork effective = network;
  // ::ffff:a.b.c.d/n (n >= 96) stands for the IPv4 network a.b.c.d/(n - 96).
  if (!network.address.is_v4() && network.prefix >= 96 && network.address.canonical().is_v4()) {
    effective.address = network.address.canonical();
    effective.prefix = static_cast<std::uint8_t>(network.prefix - 96);
  }
  // The client is brought to canonical form too, so an IPv4 client that arrives as a mapped IPv6
  // address is compared as IPv4.
  return effective.contains(client.canonical());
}

bool address_entry_matches(const AddressEntry& entry, const IpAddress& client) noexcept {
  // An entry for all never had its network filled in, so the flag has to be tested first.
  return entry.all || network_matches(entry.network, client);
}

bool check_env_name(std::string_view name) noexcept {
  // The limit of 64 is also the size of the buffer below; raising one without the other would
  // write past its end.
  if (name.empty() || name.size() > 64) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name.front())) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  // Reserved names are compared in upper case, so http_x is refused just like HTTP_X. A fixed
  // array avoids an allocation in this noexcept function.
  std::array<char, 64> upper{};
  for (std::size_t i = 0; i < name.size(); ++i)
    upper[i] = (name[i] >= 'a' && name[i] <= 'z') ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
  const std::string_view u(upper.data(), name.size());
  // Variables with these beginnings are set by the server, describe the request or, with LD_ and
  // DYLD_, steer the dynamic loader. Only the start counts: MY_HTTP_X is allowed.
  static constexpr std::string_view reserved_prefixes[] = {"HTTP_",     "PHP_",    "AUTH_",   "REMOTE_", "SERVER_",
                                                           "REDIRECT_", "CONTENT_", "REQUEST_", "SCRIPT_",
                                                           "DOCUMENT_", "GATEWAY_", "SSL_",     "LD_",     "DYLD_"};
  for (std::string_view p : reserved_prefixes)
    if (u.substr(0, p.size()) == p) return false;
  // These must match in full, so PATH is refused while PATHS is allowed.
  static constexpr std::string_view reserved_names[] = {"TMP",  "PATH",  "HOME",      "TEMP",           "USER",
                                                        "HTTPS", "PATH_INFO", "QUERY_STRING", "PATH_TRANSLATED"};
  for (std::string_view n : reserved_names)
    if (u == n) return false;
  return true;
}

// Limits the size of a single pattern; the total for a whole text is kept by
// PatternBudget::compile, which calls this.
Result<Regex> compile_pattern(std::string_view expression, bool caseless) {
  return Regex::compile(expression, caseless, Regex::max_compiled_bytes);
}

// Takes a line index from 0 and reports it from 1. The message repeats the directive name as
// written but none of its arguments.
Error malformed_directive_error(std::size_t line_index, const std::vector<std::string>& tokens) {
  return Error("unsupported or malformed directive at line " + std::to_string(line_index + 1) + ": " +
                   (tokens.empty() ? std::string() : tokens.front()),
               ErrorKind::invalid_input);
}

}  // namespace kestro
