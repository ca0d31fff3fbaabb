// The response policy of a directory chain: AddCharset and AddDefaultCharset on the content type,
// the Expires family as Expires and max-age, the Header edits, and "nosniff" on every response.
// Nothing here fails: a header that cannot be changed soundly is left as it was.
#include <boost/beast/http/field.hpp>

#include <chrono>

#include "common/ascii_text.hpp"
#include "common/text.hpp"
#include "http/head_fields.hpp"
#include "request/pipeline.hpp"

namespace kestro {

namespace {

namespace http = boost::beast::http;

// The latest instant an HTTP date can name (9999-12-31T23:59:59Z).
constexpr std::int64_t last_http_date_second = 253402300799;

// A value a response header may carry: no byte below 0x20 but tab, no DEL.
bool is_response_value(std::string_view value) noexcept {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) return false;
  }
  return true;
}

// Sets `name` to `value`, replacing every earlier value; an invalid value leaves it unchanged.
void set_header_text(HttpResponseHead& head, std::string_view name, std::string_view value) {
  if (is_response_value(value)) head.set(name, value);
}

// The directives of the chain that shape a response, merged in chain order.
struct MergedPolicy {
  bool any = false;
  bool expires_active = false;
  std::optional<Expiry> expires_default;
  const DefaultCharset* default_charset = nullptr;
};

MergedPolicy merge_policy(const DirectoryChain& chain) {
  MergedPolicy merged;
  for (const ChainEntry& entry : chain) {
    const AccessFile* file = entry.access_file.get();
    if (!file) continue;
    if (file->expires_active) merged.expires_active = *file->expires_active;
    if (file->expires_default) merged.expires_default = file->expires_default;
    if (file->default_charset.kind != DefaultCharset::Kind::NotGiven) merged.default_charset = &file->default_charset;
    merged.any = merged.any || file->expires_active || file->expires_default || !file->expires_by_type.empty() ||
                 file->default_charset.kind != DefaultCharset::Kind::NotGiven || !file->charsets.empty() ||
                 !file->header_edits.empty();
  }
  return merged;
}

// The extension of a file name, lower case; none for a name without '.', one whose only '.'
// comes first, or "..".
std::optional<std::string> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

// The first value of a header when it is visible text (tab, 0x20..0x7E).
std::optional<std::string> visible_value(const HttpResponseHead& head, http::field name) {
  const auto it = head.find(name);
  if (it == head.end()) return std::nullopt;
  const std::string_view value(it->value());
  if (!is_valid_header_value(value)) return std::nullopt;
  return std::string(value);
}

void apply_charset(HttpResponseHead& head, const DirectoryChain& chain, const MergedPolicy& merged,
                   const std::optional<std::string>& extension, const std::string& content_type,
                   std::string_view media_type) {
  std::optional<std::string_view> charset;
  if (extension) {
    for (const ChainEntry& entry : chain) {
      if (!entry.access_file) continue;
      for (const ExtensionValue& pair : entry.access_file->charsets)
        if (pair.extension == *extension) charset = pair.value;
    }
  }
  if (!charset && (media_type == "text/plain" || media_type == "text/html") && merged.default_charset &&
      merged.default_charset->kind == DefaultCharset::Kind::Name)
    charset = merged.default_charset->name;
  if (!charset || ascii_lower(content_type).find("charset=") != std::string::npos) return;
  set_header_text(head, "content-type", content_type + "; charset=" + std::string(*charset));
}

void apply_expiry(HttpResponseHead& head, const DirectoryChain& chain, const MergedPolicy& merged,
                  std::string_view media_type) {
  const unsigned status = head.result_int();
  if (!merged.expires_active || status < 200 || status > 299 || head.find(http::field::expires) != head.end()) return;
  std::optional<Expiry> expiry;
  for (const ChainEntry& entry : chain) {
    if (!entry.access_file) continue;
    for (const MediaTypeExpiry& pair : entry.access_file->expires_by_type)
      if (pair.media_type == media_type) expiry = pair.expiry;
  }
  if (!expiry) expiry = merged.expires_default;
  if (!expiry) return;

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t base = now;
  if (expiry->base == Expiry::Base::Modification) {
    const std::optional<std::string> text = visible_value(head, http::field::last_modified);
    const std::optional<std::int64_t> parsed = text ? parse_http_date(*text) : std::nullopt;
    if (!parsed) return;
    base = *parsed;
  }
  // Expiry seconds are bounded by the parser (ten years); a time past what an HTTP date can
  // name, or before 1970, sets nothing.
  const std::int64_t at = base + static_cast<std::int64_t>(expiry->seconds);
  if (at < 0 || at > last_http_date_second) return;
  head.set(http::field::expires, format_http_date(at).view());

  const std::int64_t max_age = at > now ? at - now : 0;
  const std::string existing = visible_value(head, http::field::cache_control).value_or(std::string());
  if (ascii_lower(existing).find("max-age") != std::string::npos) return;
  std::string value = existing.empty() ? std::string() : existing + ", ";
  value += "max-age=";
  value += std::to_string(max_age);
  set_header_text(head, "cache-control", value);
}

// Every value of a header, in order.
std::vector<std::string> header_values(const HttpResponseHead& head, std::string_view name) {
  std::vector<std::string> values;
  auto [it, end] = head.equal_range(name);
  for (; it != end; ++it) values.emplace_back(it->value());
  return values;
}

// The existing visible-text values joined with ", ".
std::string joined_visible(const HttpResponseHead& head, std::string_view name) {
  std::string joined;
  for (const std::string& value : header_values(head, name)) {
    if (!is_valid_header_value(value)) continue;
    if (!joined.empty()) joined += ", ";
    joined += value;
  }
  return joined;
}

// The replacement text with $N and ${N} taken from the match's groups.
void append_replacement(std::string& out, std::string_view replacement, std::string_view subject,
                        const RegexCaptures& captures) {
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c == '$' && i + 1 < replacement.size()) {
      const char next = replacement[i + 1];
      if (next >= '0' && next <= '9') {
        out.append(captures.group(subject, static_cast<std::size_t>(next - '0')));
        ++i;
        continue;
      }
      if (next == '{' && i + 3 < replacement.size() && replacement[i + 2] >= '0' && replacement[i + 2] <= '9' &&
          replacement[i + 3] == '}') {
        out.append(captures.group(subject, static_cast<std::size_t>(replacement[i + 2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(c);
  }
}

// `value` with the first match (or every match) of `pattern` replaced; none when a match cannot
// be decided within the expression's limits.
std::optional<std::string> edit_value(const Regex& pattern, std::string_view value, std::string_view replacement,
                                      bool every) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    const std::string_view rest = value.substr(pos);
    RegexCaptures captures;
    Result<bool> matched = pattern.match(rest, captures);
    if (!matched) return std::nullopt;
    if (!*matched) break;
    const auto [begin, end] = captures.groups[0];
    out.append(rest.substr(0, begin));
    append_replacement(out, replacement, rest, captures);
    if (end == begin) {
      // An empty match moves on by one byte so that the next search makes progress.
      if (begin < rest.size()) out.push_back(rest[begin]);
      pos += begin + 1;
    } else {
      pos += end;
    }
    if (!every) break;
  }
  if (pos < value.size()) out.append(value.substr(pos));
  return out;
}

void apply_header_edit(HttpResponseHead& head, const HeaderEdit& edit) {
  const std::string_view name = edit.header;
  const std::string_view value = edit.value ? std::string_view(*edit.value) : std::string_view();
  const std::string_view action = edit.action;
  if (action == "set") {
    set_header_text(head, name, value);
  } else if (action == "add") {
    if (is_response_value(value)) head.insert(name, value);
  } else if (action == "append" || action == "merge") {
    const std::string joined = joined_visible(head, name);
    if (action == "merge") {
      bool present = false;
      text::any_piece(joined, ',', [&](std::string_view piece) { return present = text::trim(piece) == value; });
      if (present) return;
    }
    set_header_text(head, name, joined.empty() ? std::string(value) : joined + ", " + std::string(value));
  } else if (action == "setifempty") {
    if (head.find(name) == head.end()) set_header_text(head, name, value);
  } else if (action == "unset") {
    head.erase(name);
  } else if ((action == "edit" || action == "edit*") && edit.edit_pattern) {
    const std::vector<std::string> old_values = header_values(head, name);
    if (old_values.empty()) return;
    std::vector<std::string> rewritten;
    rewritten.reserve(old_values.size());
    for (const std::string& old_value : old_values) {
      if (!is_valid_header_value(old_value)) return;
      std::optional<std::string> edited = edit_value(*edit.edit_pattern, old_value, value, action == "edit*");
      if (!edited || !is_response_value(*edited)) return;
      rewritten.push_back(std::move(*edited));
    }
    head.erase(name);
    for (const std::string& edited : rewritten) head.insert(name, edited);
  }
}

bool files_pattern_matches(const FilesScope& files, std::string_view file_name) {
  if (!files) return true;
  Result<bool> matched = files->regex.matches(file_name);
  return matched && *matched;
}

}  // namespace

void apply_response_policy(HttpResponse& response, const DirectoryChain& chain, std::string_view path) {
  HttpResponseHead& head = response.head;
  const MergedPolicy merged = merge_policy(chain);
  if (merged.any) {
    const std::size_t slash = path.rfind('/');
    const std::string_view file_name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::optional<std::string> extension = name_extension(file_name);

    if (const std::optional<std::string> content_type = visible_value(head, http::field::content_type)) {
      const std::string media_type = content_type->substr(0, content_type->find(';'));
      apply_charset(head, chain, merged, extension, *content_type, media_type);
      apply_expiry(head, chain, merged, media_type);
    }

    const unsigned status = head.result_int();
    for (const ChainEntry& entry : chain) {
      if (!entry.access_file) continue;
      for (const HeaderEdit& edit : entry.access_file->header_edits)
        if ((edit.always || status < 400) && files_pattern_matches(edit.files, file_name)) apply_header_edit(head, edit);
    }
  }
  replace_clean_field(head, http::field::unknown, "x-content-type-options", "nosniff");
}

}  // namespace kestro
