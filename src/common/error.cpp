#include "common/error.hpp"

#include <cstdint>
#include <cstring>

#include "common/utf8.hpp"

namespace kestro {

namespace {

ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::not_found;
    case EACCES:
    case EPERM:
      return ErrorKind::permission_denied;
    case EEXIST:
      return ErrorKind::already_exists;
    case ETIMEDOUT:
      return ErrorKind::timed_out;
    case EINTR:
      return ErrorKind::interrupted;
    case EINVAL:
      return ErrorKind::invalid_input;
    case ENOSYS:
    case EOPNOTSUPP:
      return ErrorKind::unsupported;
    default:
      return ErrorKind::io;
  }
}

}  // namespace

Error::Error(std::string message, ErrorKind kind) {
  frames_.push_back(ErrorFrame{std::move(message), kind, 0});
}

Error::Error(ErrorFrame frame) { frames_.push_back(std::move(frame)); }

Error Error::from_errno(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string message = text;
  message += " (os error ";
  message += std::to_string(code);
  message += ')';
  return Error(ErrorFrame{std::move(message), kind_of_errno(code), code});
}

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  for (size_t i = 1; i < frames_.size(); ++i) out.push_back(frames_[i].message);
  return out;
}

bool Error::has_kind(ErrorKind kind) const noexcept {
  for (const auto& f : frames_)
    if (f.kind == kind) return true;
  return false;
}

Error Error::context(std::string outer, ErrorKind kind) && {
  frames_.insert(frames_.begin(), ErrorFrame{std::move(outer), kind, 0});
  return std::move(*this);
}

Error Error::context(std::string outer, ErrorKind kind) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer), kind);
}

Error Error::caused_by(const Error& cause) && {
  frames_.insert(frames_.end(), cause.frames_.begin(), cause.frames_.end());
  return std::move(*this);
}

namespace {

void append_escaped_byte(std::string& out, std::uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 0xf];
}

// Appends one line of a message as a terminal may show it: C0 controls (the line feed cannot occur
// here), DEL and C1 controls are written "\xNN", and so is every byte that is not part of
// well-formed UTF-8, so that no byte from outside can steer the terminal.
void append_terminal_safe(std::string& out, std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const auto byte = static_cast<std::uint8_t>(line[i]);
    if (byte < 0x20 || byte == 0x7f) {
      append_escaped_byte(out, byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += line[i++];
      continue;
    }
    const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    if (length == 1 || i + length > line.size() || !is_valid_utf8(line.substr(i, length))) {
      append_escaped_byte(out, byte);
      ++i;
      continue;
    }
    // U+0080..U+009F, the C1 controls, are 0xC2 0x80..0x9F.
    const auto second = static_cast<std::uint8_t>(line[i + 1]);
    if (byte == 0xc2 && second < 0xa0) {
      append_escaped_byte(out, second);
    } else {
      out.append(line.substr(i, length));
    }
    i += length;
  }
}

// Writes `text` with every line after the first indented by `indent`; a trailing newline of the
// text is dropped so that no empty indented line is left at the end.
void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    if (!first) {
      out += '\n';
      if (!line.empty()) out += indent;
    }
    append_terminal_safe(out, line);
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string render_error_report(const Error& error) {
  std::string out = "Error: ";
  append_indented(out, error.message(), "");
  const auto& frames = error.frames();
  if (frames.size() > 1) {
    out += "\n\nCaused by:";
    const bool numbered = frames.size() > 2;
    for (size_t i = 1; i < frames.size(); ++i) {
      out += '\n';
      if (numbered) {
        std::string number = std::to_string(i - 1);
        out.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
        out += number;
        out += ": ";
        append_indented(out, frames[i].message, "       ");
      } else {
        out += "    ";
        append_indented(out, frames[i].message, "    ");
      }
    }
  }
  out += '\n';
  return out;
}

std::string error_chain_text(const Error& error) {
  std::string out;
  for (const auto& f : error.frames()) {
    if (!out.empty()) out += ": ";
    out += f.message;
  }
  return out;
}

}  // namespace kestro
