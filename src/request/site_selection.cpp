// Site selection: the selection name of a request and the site it picks, by exact host name or,
// for an imported configuration, by listener binding and ServerName pattern.
#include <boost/beast/http/field.hpp>

#include "common/ascii_text.hpp"
#include "common/host.hpp"
#include "request/pipeline.hpp"

namespace kestro {

std::string path_or_root(const HttpRequest& request) {
  if (request.path.empty()) return "/";
  if (!request.query) return request.path;
  std::string text;
  text.reserve(request.path.size() + 1 + request.query->size());
  text.append(request.path).push_back('?');
  text.append(*request.query);
  return text;
}

namespace {

// Dotted IPv4 text in its one canonical form: four numbers up to 255 without leading zeros, the
// only form the address reader takes, and its own canonical text.
bool canonical_ipv4(std::string_view text) noexcept {
  std::size_t i = 0;
  for (int part = 0;; ++part) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9') value = value * 10 + (text[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
    if (part == 3) return i == text.size();
    if (i == text.size() || text[i] != '.') return false;
    ++i;
  }
}

// The selection name of an authority text already in lower case.
std::optional<std::string> name_of_lower(std::string_view lower) {
  Result<std::string_view> host = parse_host_authority(lower);
  if (!host) return std::nullopt;
  if (canonical_ipv4(*host)) return std::string(*host);
  // Only a text that starts with a digit or holds a ':' can be an IP literal: any other host name
  // is taken as it is.
  const char first = host->empty() ? '\0' : host->front();
  const bool colon = host->find(':') != std::string_view::npos;
  if ((first >= '0' && first <= '9') || colon) {
    if (Result<IpAddress> ip = parse_ip(*host)) {
      // Dotted IPv4 text is read only in its one canonical form (no leading zeros): it is its
      // own canonical text.
      if (ip->is_v4() && !colon) return std::string(*host);
      return ip->to_string();
    }
  }
  return std::string(*host);
}

// The last authority a thread read and its selection name: the requests of a connection, and
// mostly of a whole server, name the same authority over and over. Keyed by the bytes as
// received; an authority longer than any host name is never kept.
struct LastAuthority {
  static constexpr std::size_t max_bytes = 300;
  bool held = false;
  bool header_text = false;  // `received` passed as a Host value's text
  std::string received;
  std::string lower;
  std::optional<std::string> name;
};

thread_local LastAuthority last_authority;

}  // namespace

std::optional<std::string> selection_name(std::string_view authority) {
  std::string lower(authority);
  for (char& c : lower) c = text::ascii_lower(c);
  return name_of_lower(lower);
}

RoutedHost route_host(const Generation& generation, const HttpRequest& request) {
  RoutedHost routed;
  // One walk over the fields by their code (a request has few) instead of a search of the tree.
  auto first_host = request.fields.end();
  for (auto field = request.fields.begin(); field != request.fields.end(); ++field) {
    if (field->name() != boost::beast::http::field::host) continue;
    if (first_host != request.fields.end()) {
      routed.multiple_hosts = true;
      break;
    }
    first_host = field;
  }
  LastAuthority& last = last_authority;
  std::optional<std::string_view> authority;
  bool from_header = false;
  bool same = false;  // `authority` is the last one's text
  if (!request.authority.empty()) {
    authority = request.authority;
    same = last.held && last.received == *authority;
  } else if (first_host != request.fields.end()) {
    // The same bytes as a value that passed before pass again.
    const std::string_view value = first_host->value();
    same = last.held && value == last.received;
    authority = same && last.header_text ? std::optional<std::string_view>(value) : header_value_text(value);
    from_header = true;
  }
  if (authority) {
    if (same) {
      routed.authority.assign(last.lower);
      routed.name = last.name;
      last.header_text = last.header_text || from_header;
    } else {
      routed.authority.assign(*authority);
      for (char& c : routed.authority) c = text::ascii_lower(c);
      routed.name = name_of_lower(routed.authority);
      last.held = authority->size() <= LastAuthority::max_bytes;
      if (last.held) {
        last.header_text = from_header;
        last.received.assign(*authority);
        last.lower.assign(routed.authority);
        last.name = routed.name;
      }
    }
  }
  routed.site = select_site(generation, routed.name ? std::string_view(*routed.name) : std::string_view(),
                            request.connection);
  return routed;
}

BindingMatch listen_address_matches(const SiteBinding& binding, const SocketAddress& local, bool tls) noexcept {
  if (binding.port != local.port || binding.tls != tls) return {};
  if (!binding.address) return {true, 0};
  const IpAddress bound = binding.address->canonical();
  const IpAddress here = local.ip.canonical();
  if (bound.family != here.family) return {};
  const std::size_t width = bound.is_v4() ? 4 : 16;
  for (std::size_t i = 0; i < width; ++i)
    if (bound.bytes[i] != here.bytes[i]) return {};
  return {true, 1};
}

const SiteEntry* select_site(const Generation& generation, std::string_view name, const Connection& connection) {
  const std::vector<SiteEntry>& sites = generation.sites;
  if (!generation.config.use_explicit_listeners) {
    for (const SiteEntry& site : sites)
      for (const std::string& host : site.hosts)
        if (host == name) return &site;
    return nullptr;
  }

  // Listener-bound: the best binding score, then the patterns of the sites that reach it, then
  // the first of those sites.
  auto score_of = [&connection](const SiteEntry& site) -> int {
    int best = -1;
    for (const SiteBinding& binding : site.bindings) {
      const BindingMatch match = listen_address_matches(binding, connection.local_addr, connection.tls);
      if (match.matched && match.score > best) best = match.score;
    }
    return best;
  };
  int best = -1;
  for (const SiteEntry& site : sites) best = std::max(best, score_of(site));
  if (best < 0) return nullptr;
  const SiteEntry* first = nullptr;
  for (const SiteEntry& site : sites) {
    if (score_of(site) != best) continue;
    if (!first) first = &site;
    if (name.empty()) continue;
    for (const auto& pattern : site.server_name_patterns)
      if (pattern && pattern->matches(name)) return &site;
  }
  return first;
}

}  // namespace kestro
