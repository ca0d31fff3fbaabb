// The rewrite engine's building blocks: %{NAME} variables, substitution and RedirectMatch target
// expansion, E= assignments and the merge of per-directory rule lists by RewriteOptions. Nothing
// here does I/O; expansions append to one growing text.
#include <algorithm>
#include <charconv>

#include "apache/apache.hpp"
#include "apache/text.hpp"

namespace kestro {

namespace at = apache_text;

namespace {

void append_decimal(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

bool is_visible_header_text(std::string_view value) noexcept {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// Every visible-ASCII value of header `name`, joined with ", ".
void append_header_values(const RewriteRequestFacts& request, std::string_view name, std::string& out) {
  if (!request.headers) return;
  bool first = true;
  for (std::size_t i = 0;; ++i) {
    std::optional<std::string_view> value = request.headers->header_value(name, i);
    if (!value) break;
    if (!is_visible_header_text(*value)) continue;
    if (!first) out.append(", ");
    out.append(*value);
    first = false;
  }
}

// The path of a request target: "http://host/a?b" and "/a?b" both give "/a"; empty gives "/".
std::string_view path_or_root(std::string_view target) {
  if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view("/") : target;
}

// ENV:name: the environment entry; else the error-document variables; else empty.
void append_env_variable(const RewriteContext& context, std::string_view name, std::string& out) {
  if (context.environment) {
    if (auto it = context.environment->find(name); it != context.environment->end()) {
      out.append(it->second);
      return;
    }
  }
  if (!context.request || !context.request->error_redirect) return;
  const RewriteErrorRedirect& redirect = *context.request->error_redirect;
  if (name == "REDIRECT_URL")
    out.append(redirect.url.substr(0, redirect.url.find('?')));
  else if (name == "REDIRECT_QUERY_STRING")
    out.append(redirect.query);
  else if (name == "REDIRECT_STATUS")
    append_decimal(out, redirect.status);
}

// The header a HTTP_* shorthand stands for, or empty.
std::string_view shorthand_header(std::string_view name) {
  if (name == "HTTP_USER_AGENT") return "User-Agent";
  if (name == "HTTP_REFERER") return "Referer";
  if (name == "HTTP_ACCEPT") return "Accept";
  if (name == "HTTP_COOKIE") return "Cookie";
  return {};
}

// Appends capture group `n` of `match`, if any.
void append_rule_group(std::string& out, const RuleMatch* match, std::size_t n) {
  if (match) out.append(match->groups.group(match->subject, n));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The expansion shared by substitutions and RedirectMatch targets; `context` is null for the
// latter (no condition captures, variables copied as written).
void expand_into(std::string& out, std::string_view text, const RuleMatch* rule_match,
                 const ConditionCaptures* conditions, const RewriteContext* context) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const bool has_next = i + 1 < text.size();
    const char next = has_next ? text[i + 1] : '\0';
    if (c == '\\' && (next == '$' || next == '%')) {
      out.push_back(next);
      i += 2;
    } else if (c == '$' && is_digit(next)) {
      append_rule_group(out, rule_match, static_cast<std::size_t>(next - '0'));
      i += 2;
    } else if (c == '%' && is_digit(next)) {
      if (conditions) out.append(conditions->text(static_cast<std::size_t>(next - '0')));
      i += 2;
    } else if (c == '%' && next == '{' && text.find('}', i + 2) != std::string_view::npos) {
      const std::size_t close = text.find('}', i + 2);
      const std::string_view reference = text.substr(i, close + 1 - i);
      if (!context || !append_rewrite_variable(*context, reference.substr(2, reference.size() - 3), out))
        out.append(reference);
      i = close + 1;
    } else {
      out.push_back(c);
      ++i;
    }
  }
}

}  // namespace

std::optional<std::string_view> https_variable(const RewriteContext& context, std::string_view name) {
  if (name == "HTTPS") return context.tls ? std::string_view("on") : std::string_view("off");
  if (name == "HTTP_HOST") return context.host;
  if (name == "REQUEST_URI") return context.path;
  if (name == "QUERY_STRING") return context.query;
  if (name == "REQUEST_METHOD") return context.method;
  if (name == "REQUEST_FILENAME") return context.request_filename;
  return std::nullopt;
}

bool append_rewrite_variable(const RewriteContext& context, std::string_view name, std::string& out) {
  if (at::starts_with(name, "ENV:")) {
    append_env_variable(context, name.substr(4), out);
    return true;
  }
  // HTTP_USER_AGENT and its kin read their header like HTTP:User-Agent.
  if (const std::string_view header = shorthand_header(name); !header.empty()) {
    if (context.request) append_header_values(*context.request, header, out);
    return context.request != nullptr;
  }
  if (std::optional<std::string_view> value = https_variable(context, name)) {
    out.append(*value);
    return true;
  }
  if (name == "REQUEST_SCHEME") {
    if (context.site && context.site->server_scheme)
      out.append(*context.site->server_scheme);
    else
      out.append(context.tls ? "https" : "http");
    return true;
  }
  if (name == "DOCUMENT_ROOT") {
    if (context.site) out.append(context.site->document_root);
    return true;
  }
  if (!context.request) return false;
  const RewriteRequestFacts& request = *context.request;
  if (name == "SERVER_PROTOCOL") {
    out.append(request.protocol);
    return true;
  }
  if (name == "REMOTE_ADDR") {
    out.append(request.client_address);
    return true;
  }
  if (name == "REMOTE_PORT" || name == "SERVER_PORT") {
    append_decimal(out, name == "REMOTE_PORT" ? request.remote_port : request.server_port);
    return true;
  }
  if (name == "THE_REQUEST") {
    out.append(context.method);
    out.push_back(' ');
    out.append(request.protocol == "HTTP/2.0" ? path_or_root(request.target) : request.target);
    out.push_back(' ');
    out.append(request.protocol);
    return true;
  }
  if (name.size() < 5 || !at::starts_with(name, "HTTP:")) return false;
  append_header_values(request, name.substr(5), out);
  return true;
}

std::optional<std::string> rewrite_variable(const RewriteContext& context, std::string_view name) {
  std::string value;
  if (!append_rewrite_variable(context, name, value)) return std::nullopt;
  return value;
}

std::string expand_rewrite_substitution(std::string_view text, const RuleMatch* rule_match,
                                        const ConditionCaptures* conditions, const RewriteContext& context) {
  std::string out;
  expand_into(out, text, rule_match, conditions, &context);
  return out;
}

std::string expand_redirect_target(std::string_view text, const RuleMatch& match) {
  std::string out;
  expand_into(out, text, &match, nullptr, nullptr);
  return out;
}

std::vector<RewriteItem> collect_rewrite_items(const RewriteRule& rule, const RuleMatch& rule_match,
                                               const ConditionCaptures* conditions, const RewriteContext& context) {
  std::vector<RewriteItem> items;
  items.reserve(rule.env.size());
  for (const EnvAssignment& assignment : rule.env) {
    RewriteItem item{assignment.name, std::nullopt};
    if (assignment.value) item.value = expand_rewrite_substitution(*assignment.value, &rule_match, conditions, context);
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::optional<MergedRewriteRules>> merge_rewrite_rules(std::span<const ChainEntry> chain, bool force,
                                                              std::size_t start) {
  namespace ro = rewrite_option;
  if (start >= chain.size()) return std::optional<MergedRewriteRules>();
  const auto has_options = [](const ChainEntry& e) { return e.access_file && e.access_file->rewrite_options; };
  if (!force && std::none_of(chain.begin() + static_cast<std::ptrdiff_t>(start), chain.end(), has_options))
    return std::optional<MergedRewriteRules>();

  // The parsed entries from `start` on, shortest directory first (ties keep chain order).
  std::vector<std::size_t> order;
  for (std::size_t i = start; i < chain.size(); ++i)
    if (chain[i].access_file && chain[i].access_file->parsed) order.push_back(i);
  if (order.empty()) return std::optional<MergedRewriteRules>();
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return chain[a].dir.size() < chain[b].dir.size(); });

  MergedRewriteRules merged;
  bool has_list = false;
  std::uint8_t previous_options = 0;
  std::vector<const RewriteRule*> next;
  for (std::size_t position : order) {
    const AccessFile& file = *chain[position].access_file;
    const std::uint8_t options = file.rewrite_options.value_or(previous_options);
    merged.engine_on = file.rewrite_engine_given ? file.rewrite_engine_on : (has_list && merged.engine_on);
    if (options & ro::merge_base) {
      if (file.rewrite_base)
        merged.base = *file.rewrite_base;
      else if (!has_list)
        merged.base.reset();
    } else {
      merged.base = file.rewrite_base ? std::optional<std::string_view>(*file.rewrite_base) : std::nullopt;
    }

    const bool inherit_after =
        (options & ro::inherit) || ((previous_options & ro::inherit_down) && !(options & ro::ignore_inherit));
    next.clear();
    const auto own = [&] {
      for (const RewriteRule& rule : file.rewrite_rules) next.push_back(&rule);
    };
    const auto inherited = [&] { next.insert(next.end(), merged.rules.begin(), merged.rules.end()); };
    if (!has_list) {
      own();
    } else if ((options & ro::inherit_before) || (previous_options & ro::inherit_down_before)) {
      const bool own_alone = !(options & ro::inherit_before) && !inherit_after && (options & ro::ignore_inherit);
      if (inherit_after) {
        own();
        inherited();
      } else if (own_alone) {
        own();
      } else {
        inherited();
        own();
      }
    } else {
      own();
      if (inherit_after) inherited();
    }
    if (next.size() > max_merged_rewrite_rules)
      return Error("merged per-directory rewrite rules exceed 2048", ErrorKind::invalid_input);
    merged.rules.swap(next);
    has_list = true;
    previous_options = options;
    merged.deepest = position;
  }
  return std::optional<MergedRewriteRules>(std::move(merged));
}

}  // namespace kestro
