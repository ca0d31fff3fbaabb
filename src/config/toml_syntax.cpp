/*
 * Turns a redefinition error of the parser into a message that names the repeated key and its
 * table. The description is filtered first; then a scanner walks the text from its beginning,
 * keeping a cursor and the current table path, until a table header or a value starts exactly at
 * the error offset. It keeps no record of the keys it has passed, so the offset alone decides
 * which key is reported. A match inside nested values is stored and unwinds the recursion through
 * false returns; anything unexpected yields no result.
 */
#include "config/toml_syntax.hpp"

#include <vector>

#include "common/utf8_append.hpp"

namespace kestro::detail {

namespace {

// One segment of a dotted key. The text is what messages show, with quotes removed and
// basic-string escapes decoded, while the span covers the source bytes including the quotes.
struct KeyPart {
  std::string text;
  Span span;
};

// Walks the text up to the parser's error, which lies behind text the parser accepted, keeping
// the path of the table being filled. Gives up (returns false) on anything it does not expect.
class Scanner {
 public:
  Scanner(std::string_view text, size_t target) : s_(text), target_(target) {}

  std::optional<DuplicateKey> run() {
    std::vector<std::string> header;
    while (true) {
      skip_blank_lines();
      // Being exactly at the target is still fine, since a header may begin there; once the cursor
      // is beyond it, no later key can match.
      if (p_ >= s_.size() || p_ > target_) return std::nullopt;
      if (s_[p_] == '[') {
        const size_t start = p_;
        ++p_;
        if (p_ < s_.size() && s_[p_] == '[') ++p_;
        skip_spaces();
        std::vector<KeyPart> keys;
        if (!key_path(keys)) return std::nullopt;
        // The header matches by its opening bracket. Header names count from the document root, so
        // the table path passed is empty: a repeated `[a.b]` gives key `b` in table `a`.
        if (start == target_) return duplicate(keys, {});
        skip_spaces();
        while (p_ < s_.size() && s_[p_] == ']') ++p_;
        // A header replaces the path instead of extending it, because `[a.b]` is absolute whatever
        // table came before.
        header.clear();
        for (auto& k : keys) header.push_back(k.text);
        skip_line_rest();
      } else {
        // False has two meanings here: a match left in found_, or text the scanner cannot follow,
        // which ends the walk without a result.
        if (!key_value(header)) return found_ ? std::move(found_) : std::nullopt;
        skip_line_rest();
      }
      if (found_) return found_;
    }
  }

 private:
  // Leading key segments belong to the table, and the last one is the repeated key. With table `a`
  // and keys `b.c`, the message is "duplicate key `c` in table `a.b`". The keys must not be empty,
  // which key_path ensures when it succeeds.
  std::optional<DuplicateKey> duplicate(const std::vector<KeyPart>& keys, std::vector<std::string> table) {
    for (size_t i = 0; i + 1 < keys.size(); ++i) table.push_back(keys[i].text);
    std::string message = "duplicate key `" + keys.back().text + "`";
    if (table.empty()) {
      message += " in document root";
    } else {
      message += " in table `";
      for (size_t i = 0; i < table.size(); ++i) {
        if (i > 0) message += '.';
        message += table[i];
      }
      message += "`";
    }
    return DuplicateKey{std::move(message), keys.back().span};
  }

  // key = value, within the table at `path`.
  bool key_value(const std::vector<std::string>& path) {
    std::vector<KeyPart> keys;
    if (!key_path(keys)) return false;
    skip_spaces();
    if (p_ >= s_.size() || s_[p_] != '=') return false;
    ++p_;
    skip_spaces();
    // The match is made at the first byte of the value, not at the key, so it has to be tested
    // before the value is consumed.
    if (p_ == target_) {
      found_ = duplicate(keys, path);
      return false;
    }
    // An inline table is filled under its own key: in table `a`, the entries of `b = { c = 1 }`
    // are read with the path `a.b`.
    std::vector<std::string> inner = path;
    for (auto& k : keys) inner.push_back(k.text);
    return value(inner);
  }

  // Moves past one value. Arrays and inline tables recurse, so a repeated key inside them is found
  // with its full path; array elements share the path of the array's key.
  bool value(const std::vector<std::string>& path) {
    if (p_ >= s_.size()) return false;
    const char c = s_[p_];
    if (c == '"' || c == '\'') {
      std::string ignored;
      return string(ignored);
    }
    if (c == '{') {
      ++p_;
      while (true) {
        skip_blank_lines();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == '}') {
          ++p_;
          return true;
        }
        // Commas are simply skipped, as the parser has already accepted the text before the error
        // and separators need no checking.
        if (s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (!key_value(path)) return false;
      }
    }
    if (c == '[') {
      ++p_;
      while (true) {
        skip_blank_lines();
        if (p_ >= s_.size()) return false;
        if (s_[p_] == ']') {
          ++p_;
          return true;
        }
        if (s_[p_] == ',') {
          ++p_;
          continue;
        }
        if (!value(path)) return false;
      }
    }
    // A number, boolean or date-time: up to the next delimiter.
    const size_t start = p_;
    while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != ']' && s_[p_] != '}' && s_[p_] != '#' && s_[p_] != '\n') ++p_;
    while (p_ > start && (s_[p_ - 1] == ' ' || s_[p_ - 1] == '\t' || s_[p_ - 1] == '\r')) --p_;
    // An empty token means no value was there, so the walk stops.
    return p_ > start;
  }

  // Reads `a."b.c".d` as three parts: a dot inside quotes does not split. Spaces around dots are
  // allowed, and they stay outside the spans.
  bool key_path(std::vector<KeyPart>& keys) {
    while (true) {
      skip_spaces();
      KeyPart part;
      part.span.begin = p_;
      if (p_ < s_.size() && (s_[p_] == '"' || s_[p_] == '\'')) {
        if (!string(part.text)) return false;
      } else {
        while (p_ < s_.size() && is_bare(s_[p_])) part.text += s_[p_++];
        if (part.text.empty()) return false;
      }
      part.span.end = p_;
      keys.push_back(std::move(part));
      skip_spaces();
      if (p_ < s_.size() && s_[p_] == '.') {
        ++p_;
        continue;
      }
      return true;
    }
  }

  // A string of any of the four kinds; basic single-line strings are decoded (keys use them).
  bool string(std::string& out) {
    const char quote = s_[p_];
    // Two quotes followed by something else are an empty single-line string, so all three
    // characters are compared. Near the end of the text substr returns fewer characters and the
    // comparison fails.
    const bool multi = s_.substr(p_, 3) == std::string(3, quote);
    if (multi) {
      p_ += 3;
      while (p_ < s_.size()) {
        // The escaped character is skipped along with its backslash, so an escaped quote cannot
        // count towards the closing three.
        if (quote == '"' && s_[p_] == '\\') {
          p_ += 2;
          continue;
        }
        if (s_.substr(p_, 3) == std::string(3, quote)) {
          p_ += 3;
          while (p_ < s_.size() && s_[p_] == quote) ++p_;  // up to two quotes may close the content
          return true;
        }
        ++p_;
      }
      return false;
    }
    ++p_;
    while (p_ < s_.size() && s_[p_] != quote && s_[p_] != '\n') {
      // Only double-quoted strings have escapes; in single quotes a backslash is ordinary content.
      if (quote == '"' && s_[p_] == '\\' && p_ + 1 < s_.size()) {
        const char e = s_[p_ + 1];
        p_ += 2;
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u':
          case 'U': {
            const size_t n = e == 'u' ? 4 : 8;
            if (p_ + n > s_.size()) return false;
            std::uint32_t cp = 0;
            for (size_t i = 0; i < n; ++i) {
              const char h = s_[p_ + i];
              cp <<= 4;
              if (h >= '0' && h <= '9')
                cp |= static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f')
                cp |= static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F')
                cp |= static_cast<std::uint32_t>(h - 'A' + 10);
              else
                return false;
            }
            p_ += n;
            append_utf8(out, cp);
            break;
          }
          default:
            // Covers `\"` and `\\`, where the character stands for itself.
            out += e;
        }
        continue;
      }
      out += s_[p_++];
    }
    if (p_ >= s_.size() || s_[p_] != quote) return false;
    ++p_;
    return true;
  }

  static bool is_bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  void skip_spaces() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
  }

  // Whitespace, line breaks and comments.
  void skip_blank_lines() {
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++p_;
      } else if (c == '#') {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
      } else {
        break;
      }
    }
  }

  // Stops before the line break, which skip_blank_lines consumes next; this also drops a comment
  // after a value or header.
  void skip_line_rest() {
    while (p_ < s_.size() && s_[p_] != '\n') ++p_;
  }

  std::string_view s_;
  size_t target_;
  size_t p_ = 0;
  std::optional<DuplicateKey> found_;
};

}  // namespace

std::optional<DuplicateKey> describe_duplicate_key(std::string_view text, size_t error_offset,
                                                   std::string_view description) {
  // toml++ puts the scope in front ("Error while parsing key-value pair: cannot redefine ...").
  if (description.find("cannot redefine existing ") == std::string_view::npos) return std::nullopt;
  // Errors with this ending get no duplicate-key message, even though they report a redefinition.
  if (description.ends_with("as dotted key-value pair")) return std::nullopt;
  return Scanner(text, error_offset).run();
}

}  // namespace kestro::detail
