/*
 * Reads JSON text in one forward pass straight into typed targets, building a document tree just
 * for free-form values. read_document puts a cursor at the start and calls back with a
 * ValueReader, whose methods each consume one value of the type asked for. A record matches keys
 * against its Field list and runs the matching closure, which calls the reader again, so nesting
 * follows the call stack. All of them advance the same cursor, whose position also supplies the
 * line and column of errors. The first error ends the reading; targets filled before it keep their
 * new values.
 */
#include "common/json_record.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <variant>

#include "common/utf8_append.hpp"

namespace kestro::json_record {

namespace {

// Up to 128 arrays and objects may be open at once and the next one is refused. This bounds the
// recursion of any, list and record, and with it the stack that nested input can use.
constexpr int kMaxDepth = 128;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_hex(std::string& out, std::uint32_t value) {
  static constexpr char digits[] = "0123456789abcdef";
  char buffer[8];
  int n = 0;
  // Digits come out lowest first, so they are buffered and then written in reverse. The loop runs
  // at least once so that 0 prints as "0", and eight places hold any 32-bit value.
  do {
    buffer[n++] = digits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += buffer[--n];
}

// Decodes one UTF-8 sequence at `text[i]`; returns its length, or 0 when the bytes there are not
// a well-formed sequence (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode_utf8(std::string_view text, std::size_t i, std::uint32_t& code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length;
  std::uint32_t min;
  if (b0 < 0x80) {
    code = b0;
    return 1;
  } else if (b0 >= 0xc2 && b0 <= 0xdf) {
    // `min` is the smallest code point that needs this length; anything below it is an overlong
    // form.
    length = 2, code = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    length = 3, code = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    length = 4, code = b0 & 0x07, min = 0x10000;
  } else {
    // This covers continuation bytes standing alone, 0xc0 and 0xc1, which could start nothing but
    // overlong forms, and 0xf5 upwards, which would exceed U+10FFFF.
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9 the code starts as 0x03 and becomes (0x03 <<
    // 6) | 0x29 = 0xe9.
    code = (code << 6) | (byte(i + k) & 0x3f);
  }
  // The lead byte alone does not rule these out: E0 80 80 is overlong, ED A0 80 is the surrogate
  // U+D800 and F4 90 80 80 is 0x110000.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// A scalar as the reader found it, for the "invalid type" message.
struct Number {
  // The alternative held records how the number was written: integers without a sign are unsigned,
  // negative ones (and "-0") signed. Fractions, exponents and integers too large for 64 bits are
  // doubles.
  std::variant<std::uint64_t, std::int64_t, double> value;
};

std::string describe_float(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? end : buffer);
  // A double that prints like an integer gets ".0", so 1 reads "1.0" in a message. The search for
  // "e" and "n" leaves exponents, "inf" and "nan" as they are.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string describe_number(const Number& number) {
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) return "integer `" + std::to_string(*u) + "`";
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + describe_float(std::get<double>(number.value)) + "`";
}

// The wording depends on the count: two keys give "expected `a` or `b`", three give "expected one
// of `a`, `b`, `c`".
std::string expected_keys(std::span<const Field> fields) {
  const auto quoted = [](std::string_view key) { return "`" + escape_text(key) + "`"; };
  if (fields.empty()) return "there are no fields";
  if (fields.size() == 1) return "expected " + quoted(fields[0].key);
  if (fields.size() == 2) return "expected " + quoted(fields[0].key) + " or " + quoted(fields[1].key);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(fields[i].key);
  }
  return out;
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\0':
        out += "\\0";
        ++i;
        continue;
      default:
        break;
    }
    // Bytes from 0x80 fail this test whether char is signed (they are negative) or unsigned (they
    // exceed 0x7f), and go on to the decoder.
    if (c >= 0x20 && c < 0x7f) {
      out += c;
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = decode_utf8(text, i, code);
    if (length == 0) {
      out += "\\x{";
      append_hex(out, static_cast<unsigned char>(c));
      out += '}';
      // Just the one bad byte is skipped, so decoding starts afresh at the byte after it.
      ++i;
    } else {
      out += "\\u{";
      append_hex(out, code);
      out += '}';
      i += length;
    }
  }
  return out;
}

// The reader's position in the document and the primitives of JSON syntax.
struct ValueReader::Cursor {
  std::string_view in;
  // Offset of the next unread byte, which equals the number of bytes read so far.
  std::size_t pos = 0;
  // Number of arrays and objects now open, raised by enter and lowered by leave.
  int depth = 0;

  bool at_end() const { return pos >= in.size(); }
  // Needs a byte at `pos`; callers test at_end or skip_space first.
  char peek() const { return in[pos]; }

  // Skips white space; returns whether a byte follows.
  bool skip_space() {
    while (pos < in.size() && is_space(in[pos])) ++pos;
    return pos < in.size();
  }

  // An error at byte offset `at`: the line of that offset and the number of bytes before it on
  // its line.
  Error error_at(std::size_t at, std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < in.size(); ++i) {
      if (in[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    message += " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
    return Error(std::move(message), ErrorKind::invalid_data);
  }
  // After the last byte read.
  Error error(std::string message) const { return error_at(pos, std::move(message)); }
  // At the byte that stands next (the one the reader looked at and refused).
  Error peek_error(std::string message) const { return error_at(pos < in.size() ? pos + 1 : pos, std::move(message)); }

  // The caller pairs this with leave after the closing bracket. An error return skips leave, as
  // the reading ends there.
  Status enter() {
    if (depth >= kMaxDepth) return peek_error("recursion limit exceeded");
    ++depth;
    return ok();
  }
  void leave() { --depth; }

  // Reads the keyword `word` whose first byte is next.
  Status literal(std::string_view word) {
    // The caller has already matched the first byte, so comparison starts at the second.
    ++pos;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (at_end()) return error("EOF while parsing a value");
      if (in[pos] != word[k]) return peek_error("expected ident");
      ++pos;
    }
    return ok();
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t value = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = in[pos];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return peek_error("invalid escape");
      }
      ++pos;
      value = value * 16 + digit;
    }
    return value;
  }

  // Reads the string whose opening quote is next.
  Result<std::string> string() {
    ++pos;
    std::string out;
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = in[pos];
      if (c == '"') {
        ++pos;
        return out;
      }
      if (c == '\\') {
        ++pos;
        if (at_end()) return error("EOF while parsing a string");
        // The cursor is now past the escape letter, where hex4 expects to start; the default case
        // steps back so that its error points at the letter.
        const char e = in[pos++];
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            std::uint32_t code = KESTRO_TRY(hex4());
            // A low surrogate cannot come first; it is valid only as the second half of the pair
            // read below.
            if (code >= 0xdc00 && code <= 0xdfff) return error("lone leading surrogate in hex escape");
            if (code >= 0xd800 && code <= 0xdbff) {
              if (pos + 2 > in.size() || in[pos] != '\\' || in[pos + 1] != 'u') {
                if (pos + 2 > in.size()) return error("EOF while parsing a string");
                return peek_error("unexpected end of hex escape");
              }
              pos += 2;
              const std::uint32_t low = KESTRO_TRY(hex4());
              if (low < 0xdc00 || low > 0xdfff) return error("lone leading surrogate in hex escape");
              code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
            }
            append_utf8(out, code);
            break;
          }
          default:
            --pos;
            return peek_error("invalid escape");
        }
        continue;
      }
      // The cast matters where char is signed: without it, bytes from 0x80 would be negative and
      // count as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return peek_error("control character (\\u0000-\\u001F) found while parsing a string");
      std::uint32_t code = 0;
      const std::size_t length = decode_utf8(in, pos, code);
      if (length == 0) return peek_error("invalid unicode code point");
      // The sequence has been checked, so its bytes are copied as they stand; strings returned
      // from here hold valid UTF-8 as far as raw characters go.
      out.append(in.substr(pos, length));
      pos += length;
    }
  }

  // Reads the number whose first byte ('-' or a digit) is next.
  Result<Number> number() {
    // The start is kept because a number that does not fit an integer is converted again from its
    // text.
    const std::size_t start = pos;
    const bool negative = in[pos] == '-';
    if (negative) ++pos;
    if (at_end()) return error("EOF while parsing a value");
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (in[pos] == '0') {
      // JSON allows no leading zeros: "0" and "0.5" pass, "01" is refused.
      ++pos;
      if (!at_end() && is_digit(in[pos])) return peek_error("invalid number");
    } else if (is_digit(in[pos])) {
      while (!at_end() && is_digit(in[pos])) {
        const std::uint64_t digit = in[pos] - '0';
        // This tests magnitude * 10 + digit against the maximum without computing it. With
        // 1844674407370955161 so far, a 5 still fits and gives 18446744073709551615, while a 6
        // overflows. The remaining digits are still consumed, and the number is then read as a
        // double.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + digit;
        ++pos;
      }
    } else {
      return peek_error("invalid number");
    }
    bool fraction = false;
    if (!at_end() && in[pos] == '.') {
      fraction = true;
      ++pos;
      if (at_end()) return error("EOF while parsing a value");
      if (!is_digit(in[pos])) return peek_error("invalid number");
      while (!at_end() && is_digit(in[pos])) ++pos;
    }
    if (!at_end() && (in[pos] == 'e' || in[pos] == 'E')) {
      fraction = true;
      ++pos;
      if (!at_end() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (at_end()) return error("EOF while parsing a value");
      if (!is_digit(in[pos])) return peek_error("invalid number");
      while (!at_end() && is_digit(in[pos])) ++pos;
    }
    // A fraction or exponent makes a double even when the value is whole, so "1.0" and "1e3" are
    // not integers to u64 and i64.
    if (!fraction && !overflow) {
      if (!negative) return Number{magnitude};
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Number{-static_cast<std::int64_t>(magnitude)};
      // The lowest int64 has a magnitude one above the highest, so negating after a cast would not
      // work; it is returned directly. Lower values go on to the double conversion.
      if (magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return Number{std::numeric_limits<std::int64_t>::min()};
    }
    const std::string_view text = in.substr(start, pos - start);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars gives this code both for too large and for too small and leaves `value` alone, so
    // the decimal size of the text has to tell them apart.
    if (ec == std::errc::result_out_of_range) {
      // Too small to represent reads as zero; too large is out of range.
      const std::size_t e = text.find_first_of("eE");
      const std::string_view mantissa = text.substr(0, e);
      const std::size_t first = mantissa.find_first_of("123456789");
      const std::size_t point = mantissa.find('.');
      // The power of ten that puts the first nonzero digit right after the decimal point: 3 for
      // "123.4", -2 for "0.001". It stays 0 when the mantissa has no such digit.
      long long magnitude10 = 0;
      if (first != std::string_view::npos)
        magnitude10 = point == std::string_view::npos || point > first
                          ? static_cast<long long>((point == std::string_view::npos ? mantissa.size() : point) - first)
                          : -static_cast<long long>(first - point - 1);
      long long exponent = 0;
      if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool minus = !digits.empty() && digits[0] == '-';
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
        for (char d : digits) {
          exponent = exponent * 10 + (d - '0');
          // Stopping here keeps a very long exponent from overflowing.
          if (exponent > 1000000) break;
        }
        if (minus) exponent = -exponent;
      }
      // "1e400" gives 1 + 400 = 401 and is refused; "1e-400" gives 1 - 400 = -399 and becomes
      // zero, with its sign kept.
      if (magnitude10 + exponent > 0) return error("number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || !std::isfinite(value)) {
      return error("number out of range");
    }
    return Number{value};
  }

  // Reads the value that stands next and says what it is, for an "invalid type" message. Arrays
  // and objects are named without being read.
  Result<std::string> describe_found() {
    // Scalars are consumed, so an error built from the result is placed after them. At the end of
    // the input this gives the EOF error, which is why typed readers may call wrong_type without
    // checking for a value.
    if (!skip_space()) return error("EOF while parsing a value");
    switch (in[pos]) {
      case '"': {
        std::string text = KESTRO_TRY(string());
        return "string \"" + escape_text(text) + "\"";
      }
      case 't':
        KESTRO_TRY(literal("true"));
        return std::string("boolean `true`");
      case 'f':
        KESTRO_TRY(literal("false"));
        return std::string("boolean `false`");
      case 'n':
        KESTRO_TRY(literal("null"));
        return std::string("null");
      case '[':
        return std::string("sequence");
      case '{':
        return std::string("map");
      default:
        if (in[pos] == '-' || is_digit(in[pos])) {
          Number number = KESTRO_TRY(this->number());
          return describe_number(number);
        }
        return peek_error("expected value");
    }
  }

  Error invalid_type(std::string_view found, std::string_view expected) const {
    return error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
  }

  // The "invalid type" error for the value that stands next, or the syntax error met describing it.
  Error wrong_type(std::string_view expected) {
    Result<std::string> found = describe_found();
    if (!found) return std::move(found).error();
    return invalid_type(*found, expected);
  }

  // Between array elements: before every element but the first a ',' must stand. Returns whether
  // another element follows; the closing ']' is left for close_array.
  Result<bool> next_element(bool& first) {
    // On true the cursor stands at the first byte of the element. `first` belongs to the caller's
    // loop and is cleared here, after which a comma is required.
    if (!skip_space()) return error("EOF while parsing a list");
    if (in[pos] == ']') return false;
    if (!first) {
      if (in[pos] != ',') return peek_error("expected `,` or `]`");
      ++pos;
      if (!skip_space()) return error("EOF while parsing a list");
      // Checked here so that "[1,]" is named a trailing comma before the element reader sees the
      // bracket.
      if (in[pos] == ']') return peek_error("trailing comma");
    }
    first = false;
    return true;
  }

  // The members of the object whose '{' was just read, up to and including its '}': for each,
  // `key` is called with the key as soon as it is read (it may refuse it), then `value` with the
  // reader at the value after the ':'.
  Status members(const std::function<Status(std::string&&)>& key, const std::function<Status()>& value) {
    // The caller has already called enter and calls leave afterwards. Each pass of the loop starts
    // with a byte present, since white space was skipped and the end ruled out just before.
    if (!skip_space()) return error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos;
      return ok();
    }
    for (;;) {
      if (peek() != '"') return peek_error("key must be a string");
      // The key callback runs before the colon is looked at, so a refused key is reported ahead of
      // faults later in the member.
      KESTRO_TRY(key(KESTRO_TRY(string())));
      if (!skip_space()) return error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++pos;
      KESTRO_TRY(value());
      if (!skip_space()) return error("EOF while parsing an object");
      if (peek() == '}') {
        ++pos;
        return ok();
      }
      if (peek() != ',') return peek_error("expected `,` or `}`");
      ++pos;
      if (!skip_space()) return error("EOF while parsing an object");
      if (peek() == '}') return peek_error("trailing comma");
    }
  }

  // The end of an array whose expected elements have all been read.
  Status close_array() {
    if (!skip_space()) return error("EOF while parsing a list");
    if (in[pos] == ']') {
      ++pos;
      return ok();
    }
    if (in[pos] == ',') {
      ++pos;
      // A comma after the last expected element means either a stray comma or an element too many;
      // the byte after it decides which.
      if (skip_space() && in[pos] == ']') return peek_error("trailing comma");
      return peek_error("trailing characters");
    }
    return peek_error("expected `,` or `]`");
  }
};

Result<bool> ValueReader::null() {
  Cursor& c = cursor_;
  if (!c.skip_space()) return c.error("EOF while parsing a value");
  // On false just white space has been consumed, and the caller can read the value as usual. An
  // "n" commits to the keyword, so "nope" is an error and not false.
  if (c.peek() != 'n') return false;
  KESTRO_TRY(c.literal("null"));
  return true;
}

Result<Json> ValueReader::any() {
  Cursor& c = cursor_;
  if (!c.skip_space()) return c.error("EOF while parsing a value");
  switch (c.peek()) {
    case '"':
      return Json(KESTRO_TRY(c.string()));
    case 't':
      KESTRO_TRY(c.literal("true"));
      return Json(true);
    case 'f':
      KESTRO_TRY(c.literal("false"));
      return Json(false);
    case 'n':
      KESTRO_TRY(c.literal("null"));
      return Json(nullptr);
    case '[': {
      // The bracket is consumed after the depth check, so a refusal points at the bracket itself.
      KESTRO_TRY(c.enter());
      ++c.pos;
      Json out = Json::array();
      bool first = true;
      for (;;) {
        const bool more = KESTRO_TRY(c.next_element(first));
        if (!more) break;
        out.push_back(KESTRO_TRY(any()));
      }
      ++c.pos;  // the ']' that next_element stopped at
      c.leave();
      return out;
    }
    case '{': {
      KESTRO_TRY(c.enter());
      ++c.pos;
      Json out = Json::object();
      // Carries the key from the first callback to the second. A nested object is read by its own
      // call of any with its own variable, so it cannot overwrite this one.
      std::string key;
      KESTRO_TRY(c.members(
          [&](std::string&& k) -> Status {
            key = std::move(k);
            return ok();
          },
          [&]() -> Status {
            // A repeated key is accepted here, unlike in record: the later value replaces the
            // earlier one.
            out[key] = KESTRO_TRY(any());
            return ok();
          }));
      c.leave();
      return out;
    }
    default:
      break;
  }
  if (c.peek() != '-' && !is_digit(c.peek())) return c.peek_error("expected value");
  const Number number = KESTRO_TRY(c.number());
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) return Json(*u);
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return Json(*i);
  return Json(std::get<double>(number.value));
}

Status ValueReader::map() {
  Cursor& c = cursor_;
  if (!c.skip_space() || c.peek() != '{') return c.wrong_type("a map");
  // The object is read in full for its syntax and to move past it, and its content is dropped.
  KESTRO_TRY(any());
  return ok();
}

Result<std::string> ValueReader::string() {
  Cursor& c = cursor_;
  if (c.skip_space() && c.peek() == '"') return c.string();
  return c.wrong_type("a string");
}

Result<std::uint64_t> ValueReader::u64() {
  Cursor& c = cursor_;
  if (!c.skip_space() || !(c.peek() == '-' || is_digit(c.peek()))) return c.wrong_type("u64");
  Number number = KESTRO_TRY(c.number());
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) return *u;
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) {
    // "-0" arrives as a signed zero and is accepted. A number such as -5 has the right type but
    // the wrong range, so it is an invalid value, whereas 1.5 is an invalid type.
    if (*i == 0) return std::uint64_t{0};
    return c.error("invalid value: " + describe_number(number) + ", expected u64");
  }
  return c.invalid_type(describe_number(number), "u64");
}

Result<std::int64_t> ValueReader::i64() {
  Cursor& c = cursor_;
  if (!c.skip_space() || !(c.peek() == '-' || is_digit(c.peek()))) return c.wrong_type("i64");
  Number number = KESTRO_TRY(c.number());
  if (const auto* i = std::get_if<std::int64_t>(&number.value)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&number.value)) {
    // Numbers without a minus sign arrive unsigned. Those up to 9223372036854775807 fit and are
    // converted; the next one is refused as an invalid value.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
    return c.error("invalid value: " + describe_number(number) + ", expected i64");
  }
  return c.invalid_type(describe_number(number), "i64");
}

Result<bool> ValueReader::boolean() {
  Cursor& c = cursor_;
  if (c.skip_space()) {
    if (c.peek() == 't') {
      KESTRO_TRY(c.literal("true"));
      return true;
    }
    if (c.peek() == 'f') {
      KESTRO_TRY(c.literal("false"));
      return false;
    }
  }
  return c.wrong_type("a boolean");
}

// The callback must consume exactly one value, because next_element then expects a comma or the
// closing bracket at the cursor.
Status ValueReader::list(const ReadValue& element) {
  Cursor& c = cursor_;
  if (!c.skip_space() || c.peek() != '[') return c.wrong_type("a sequence");
  KESTRO_TRY(c.enter());
  ++c.pos;
  bool first = true;
  for (;;) {
    const bool more = KESTRO_TRY(c.next_element(first));
    if (!more) break;
    KESTRO_TRY(element(*this));
  }
  ++c.pos;  // the ']' that next_element stopped at
  c.leave();
  return ok();
}

// Accepts an object with members in any order, or an array whose elements follow the order of
// `fields`. Both forms read values through read_value, and neither tolerates extra entries.
Status ValueReader::record(std::string_view name, std::span<const Field> fields) {
  Cursor& c = cursor_;
  const std::string expected = "struct " + std::string(name);
  if (!c.skip_space() || (c.peek() != '{' && c.peek() != '[')) return c.wrong_type(expected);
  KESTRO_TRY(c.enter());
  const auto read_value = [&](const Field& f) -> Status {
    if (f.presence == Presence::optional) {
      // A null for an optional field is consumed and its target left untouched; for other fields
      // null goes to the field's own reader.
      const bool none = KESTRO_TRY(null());
      if (none) return ok();
    }
    return f.read(*this);
  };

  if (c.peek() == '[') {
    ++c.pos;
    bool first = true;
    for (std::size_t index = 0; index < fields.size(); ++index) {
      const bool present = KESTRO_TRY(c.next_element(first));
      if (!present) {
        // next_element leaves the bracket in place, so later fields meet it again and are skipped
        // or refused in turn. An optional field may be null in this form but not left out.
        if (fields[index].presence == Presence::defaulted) continue;
        ++c.pos;  // the ']'
        // The index is that of the field without an element: with two required fields, "[5]"
        // reports length 1 and 2 expected elements.
        return c.error("invalid length " + std::to_string(index) + ", expected " + expected + " with " +
                       std::to_string(fields.size()) + " elements");
      }
      KESTRO_TRY(read_value(fields[index]));
    }
    // With the fields used up, a further element is an error.
    KESTRO_TRY(c.close_array());
    c.leave();
    return ok();
  }

  ++c.pos;  // '{'
  std::vector<bool> seen(fields.size(), false);
  // Set by the key callback and used by the value callback that follows it. A nested record has
  // its own copy.
  std::size_t current = 0;  // the field of the member being read
  KESTRO_TRY(c.members(
      [&](std::string&& key) -> Status {
        current = 0;
        while (current < fields.size() && fields[current].key != key) ++current;
        // No match leaves `current` at the field count, so this return also keeps the lookup below
        // in range.
        if (current == fields.size()) return c.error("unknown field `" + escape_text(key) + "`, " + expected_keys(fields));
        if (seen[current]) return c.error("duplicate field `" + escape_text(key) + "`");
        seen[current] = true;
        return ok();
      },
      [&]() { return read_value(fields[current]); }));
  // Runs once the closing brace is read, and names the first missing field in the order of
  // `fields`, not of the text. Absent optional and defaulted fields keep what their targets held
  // before.
  for (std::size_t index = 0; index < fields.size(); ++index)
    if (!seen[index] && fields[index].presence == Presence::required)
      return c.error("missing field `" + escape_text(fields[index].key) + "`");
  c.leave();
  return ok();
}

Status read_document(std::string_view input, const ReadValue& read) {
  ValueReader::Cursor cursor{input};
  ValueReader reader(cursor);
  KESTRO_TRY(read(reader));
  // White space may follow the value; a second value or other text may not.
  if (cursor.skip_space()) return cursor.peek_error("trailing characters");
  return ok();
}

// The closure holds a reference, so the target must outlive the Field. In this and the other
// overloads a failed read returns before the assignment and leaves the target as it was.
Field field(std::string_view key, std::string& target, Presence presence) {
  return {key, presence, [&target](ValueReader& in) -> Status {
            target = KESTRO_TRY(in.string());
            return ok();
          }};
}

Field field(std::string_view key, std::uint64_t& target, Presence presence) {
  return {key, presence, [&target](ValueReader& in) -> Status {
            target = KESTRO_TRY(in.u64());
            return ok();
          }};
}

// Being optional, a null is handled by record before this closure runs, so the closure sees
// numbers alone.
Field field(std::string_view key, std::optional<std::int64_t>& target) {
  return {key, Presence::optional, [&target](ValueReader& in) -> Status {
            target = KESTRO_TRY(in.i64());
            return ok();
          }};
}

Field field(std::string_view key, bool& target, Presence presence) {
  return {key, presence, [&target](ValueReader& in) -> Status {
            target = KESTRO_TRY(in.boolean());
            return ok();
          }};
}

Field field(std::string_view key, std::vector<std::string>& target, Presence presence) {
  return {key, presence, [&target](ValueReader& in) -> Status {
            // Elements are gathered apart, so a bad one leaves the target unchanged; on success
            // the old content is replaced, not extended.
            std::vector<std::string> items;
            KESTRO_TRY(in.list([&items](ValueReader& element) -> Status {
              items.push_back(KESTRO_TRY(element.string()));
              return ok();
            }));
            target = std::move(items);
            return ok();
          }};
}

Field field(std::string_view key, std::optional<std::string>& target) {
  return {key, Presence::optional, [&target](ValueReader& in) -> Status {
            target = KESTRO_TRY(in.string());
            return ok();
          }};
}

// The member must be present but may hold any value. As it is required and not optional, a null is
// stored as JSON null instead of being skipped.
Field field(std::string_view key, Json& target) {
  return {key, Presence::required, [&target](ValueReader& in) -> Status {
            target = KESTRO_TRY(in.any());
            return ok();
          }};
}

}  // namespace kestro::json_record
