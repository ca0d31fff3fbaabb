// The pipeline's pure stages: the forwarded client address, site selection in both modes, the
// request limits, Vary merging, selection names, extensions and the path-information split.
#include <gtest/gtest.h>

#include "request/pipeline.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace http = boost::beast::http;

// Unwraps the Result without a check, so it is meant only for literals that parse.
IpAddress ip(std::string_view text) { return parse_ip(text).value(); }

Connection connection_from(std::string_view peer, std::string_view local = "127.0.0.1", std::uint16_t port = 80,
                           bool tls = false) {
  Connection c;
  c.peer_addr.ip = ip(peer);
  c.local_addr.ip = ip(local);
  c.local_addr.port = port;
  c.tls = tls;
  c.client_ip = c.peer_addr.ip.canonical();
  return c;
}

// The header counts only when the peer lies in a trusted network and sends exactly one field
// holding one bare address. Whatever fails either condition gives no address at all, never a
// partial reading.
TEST(PipelineEntry, ForwardedClientAddress) {
  const std::vector<IpNetwork> trusted = {parse_cidr("10.0.0.0/8").value(), parse_cidr("2001:db8::/32").value()};
  struct Case {
    std::string_view peer;
    // Each element becomes a field of its own. Two elements therefore test a repeated header,
    // while a comma inside one element tests a list in a single field.
    std::vector<std::string_view> values;  // cf-connecting-ip fields
    std::optional<std::string_view> expected;
  };
  // From a trusted peer, a list, an octet with a leading zero, a bracketed literal, a repeated
  // field and a missing field are all refused. The last three rows carry a good value and fail on
  // the peer alone.
  const Case cases[] = {
      {"10.1.2.3", {"203.0.113.7"}, "203.0.113.7"},
      {"::ffff:10.1.2.3", {"203.0.113.7"}, "203.0.113.7"},  // a mapped peer is tested as IPv4
      {"2001:db8::5", {"2001:db8::99"}, "2001:db8::99"},
      {"10.1.2.3", {"::ffff:203.0.113.7"}, "203.0.113.7"},
      {"10.1.2.3", {"203.0.113.7, 198.51.100.1"}, std::nullopt},
      {"10.1.2.3", {"203.0.113.07"}, std::nullopt},
      {"10.1.2.3", {"[::1]"}, std::nullopt},
      {"10.1.2.3", {"203.0.113.7", "203.0.113.8"}, std::nullopt},
      {"10.1.2.3", {}, std::nullopt},
      {"192.0.2.1", {"203.0.113.7"}, std::nullopt},   // peer not trusted
      {"::ffff:192.0.2.1", {"203.0.113.7"}, std::nullopt},
      {"2001:db9::1", {"203.0.113.7"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " " + (c.values.empty() ? std::string() : std::string(c.values[0])));
    HttpHeaders fields;
    // insert adds a field beside earlier ones of the same name, where set would replace them and
    // leave the repeated-field row with only one.
    for (std::string_view value : c.values) fields.insert("cf-connecting-ip", value);
    const std::optional<IpAddress> got = forwarded_client_ip(trusted, connection_from(c.peer), fields);
    if (c.expected) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->to_string(), *c.expected);
    } else {
      EXPECT_FALSE(got);
    }
  }
  // The peer and value of the first row again, now with no trusted networks: an empty list trusts
  // nobody.
  HttpHeaders one;
  one.insert("cf-connecting-ip", "203.0.113.7");
  EXPECT_FALSE(forwarded_client_ip({}, connection_from("10.1.2.3"), one));
}

// A valid id replaces the value already there. An id with the control byte 0x7f changes nothing,
// so the id set by the first call is still there after the second.
TEST(PipelineEntry, RequestIdHeaderOnlyWhenValid) {
  HttpResponseHead head;
  head.set("x-request-id", "old");
  set_request_id_header(head, "18f0-1-2");
  EXPECT_EQ(head["x-request-id"], "18f0-1-2");
  set_request_id_header(head, "bad\x7fid");
  EXPECT_EQ(head["x-request-id"], "18f0-1-2");
}

SiteEntry site_with_hosts(std::vector<std::string> hosts) {
  SiteEntry site;
  site.hosts = std::move(hosts);
  return site;
}

// Without an address, b.address is left unset, which stands for a binding to every local address
// on that port.
SiteBinding binding(std::uint16_t port, std::optional<std::string_view> address, bool tls = false) {
  SiteBinding b;
  b.port = port;
  if (address) b.address = ip(*address);
  b.tls = tls;
  return b;
}

// With the default configuration a site is found by comparing the name with its host list.
// shop.test is listed by sites 0 and 2, and the earlier one wins. A site without hosts is no
// catch-all: other.test and the empty name find nothing. Case is not folded here, so callers must
// pass a name that is already lower-cased.
TEST(SiteSelection, HostModeIsExactAndInOrder) {
  Generation generation;
  generation.sites.push_back(site_with_hosts({"shop.test"}));
  generation.sites.push_back(site_with_hosts({}));
  generation.sites.push_back(site_with_hosts({"::1", "shop.test"}));
  const Connection c = connection_from("127.0.0.1");
  EXPECT_EQ(select_site(generation, "shop.test", c), &generation.sites[0]);
  EXPECT_EQ(select_site(generation, "::1", c), &generation.sites[2]);
  EXPECT_EQ(select_site(generation, "other.test", c), nullptr);
  EXPECT_EQ(select_site(generation, "", c), nullptr);
  EXPECT_EQ(select_site(generation, "SHOP.test", c), nullptr);
}

// Selection narrows by binding first and looks at names second. Port and TLS must agree, an exact
// address beats an open one, and only among the sites left do the patterns decide; if none of them
// matches, the first of those sites is taken.
TEST(SiteSelection, ListenerBoundModePrefersExactAddressesThenPatterns) {
  Generation generation;
  generation.config.use_explicit_listeners = true;
  // Fills the host list and one compiled pattern per name, as the patterns are what this mode
  // matches against.
  auto add = [&generation](std::vector<std::string> names, std::vector<SiteBinding> bindings) {
    SiteEntry site;
    site.hosts = names;
    for (const std::string& name : names) site.server_name_patterns.push_back(host_pattern_regex(name).value());
    site.bindings = std::move(bindings);
    generation.sites.push_back(std::move(site));
  };
  // The order of these calls fixes the indices used below. wild-a.test is first among the open TLS
  // bindings on 443, which makes it the fallback there.
  add({"wild-a.test"}, {binding(443, std::nullopt, true)});
  add({"*.shop.test"}, {binding(443, std::nullopt, true)});
  add({"exact.test"}, {binding(443, "192.0.2.10", true)});
  add({"plain.test"}, {binding(80, std::nullopt)});
  add({"unbound.test"}, {});

  const Connection wildcard = connection_from("198.51.100.1", "192.0.2.20", 443, true);
  const Connection exact = connection_from("198.51.100.1", "::ffff:192.0.2.10", 443, true);
  const Connection plain443 = connection_from("198.51.100.1", "192.0.2.20", 443, false);
  const Connection plain80 = connection_from("198.51.100.1", "192.0.2.20", 80, false);
  // The star spans more than one label: here it stands for a.b.
  EXPECT_EQ(select_site(generation, "a.b.shop.test", wildcard), &generation.sites[1]);
  EXPECT_EQ(select_site(generation, "nomatch.test", wildcard), &generation.sites[0]);
  EXPECT_EQ(select_site(generation, "", wildcard), &generation.sites[0]);
  // The exact address wins even for the name of a wildcard site.
  EXPECT_EQ(select_site(generation, "a.b.shop.test", exact), &generation.sites[2]);
  // unbound.test has the right name but no binding, so it is never a candidate. plain.test is the
  // only site on port 80 and is taken without a name match.
  EXPECT_EQ(select_site(generation, "unbound.test", plain80), &generation.sites[3]);
  // Every binding on 443 wants TLS, so a plain connection there has no candidates and a matching
  // name does not help.
  EXPECT_EQ(select_site(generation, "wild-a.test", plain443), nullptr);
}

// A binding matches when its port and TLS flag equal those of the connection and its address is
// either unset or equal. The score ranks matches: 1 for an exact address, 0 for an open one.
TEST(SiteSelection, ListenAddressMatches) {
  const SocketAddress local{ip("127.0.0.1"), 80, 0};
  struct Case {
    SiteBinding binding;
    bool tls;
    bool matched;
    std::uint8_t score;
  };
  const Case cases[] = {
      {binding(80, "::ffff:127.0.0.1"), false, true, 1},
      {binding(80, "127.0.0.1"), false, true, 1},
      {binding(80, std::nullopt), false, true, 0},
      {binding(80, "::ffff:127.0.0.1"), true, false, 0},
      {binding(81, "127.0.0.1"), false, false, 0},
      {binding(80, "127.0.0.2"), false, false, 0},
      {binding(80, "::1"), false, false, 0},
  };
  for (const Case& c : cases) {
    const BindingMatch got = listen_address_matches(c.binding, local, c.tls);
    EXPECT_EQ(got.matched, c.matched);
    // The score has meaning only for a match, so it is not compared otherwise.
    if (c.matched) {
      EXPECT_EQ(got.score, c.score);
    }
  }
}

// A name is lower-cased and loses its port, brackets and one trailing dot, and an IPv6 literal is
// put in its short form. Text that is no valid host with an optional port gives nullopt.
TEST(SiteSelection, SelectionNamesAndTargets) {
  EXPECT_EQ(selection_name("Shop.TEST:8080"), "shop.test");
  EXPECT_EQ(selection_name("[0:0::1]:8080"), "::1");
  EXPECT_EQ(selection_name("shop.test."), "shop.test");
  EXPECT_EQ(selection_name("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(selection_name("10.0.0.255:80"), "10.0.0.255");
  EXPECT_EQ(selection_name("10.0.0.256"), "10.0.0.256");  // no address: a name as it stands
  // Two spellings of one address: the groups a00 and 1 are the bytes 10.0 and 0.1.
  EXPECT_EQ(selection_name("[::FFFF:10.0.0.1]"), selection_name("[::ffff:a00:1]"));
  EXPECT_EQ(selection_name("a b"), std::nullopt);
  // The port exceeds 65535, and that rejects the whole value; the name is not kept without its
  // port.
  EXPECT_EQ(selection_name("shop.test:99999"), std::nullopt);

  HttpRequest request;
  request.path = "/a/b";
  request.query = "x=1";
  EXPECT_EQ(path_or_root(request), "/a/b?x=1");
  // An empty path becomes a slash, and without a query no question mark is added.
  request.path.clear();
  request.query.reset();
  EXPECT_EQ(path_or_root(request), "/");
}

// The one reading of the host that routing and the site handler share.
TEST(SiteSelection, RequestHostIsReadOnceForRoutingAndTheSiteHandler) {
  Generation generation;
  generation.sites.push_back(site_with_hosts({"shop.test"}));
  generation.sites.push_back(site_with_hosts({"fe80::1", "127.0.0.1", "12.example"}));
  struct Case {
    std::string_view authority;       // the target's authority ("" for none)
    std::vector<std::string_view> hosts;  // Host fields, in order
    // The authority in lower case with its port still on. It is filled in even where no valid name
    // can be taken from it.
    std::string_view lowered;
    std::optional<std::string_view> name;
    bool multiple;
    int site;  // index in generation.sites, -1 for none
  };
  // The ports 8080, 8081, 99999, 80800 and 808 sit close together so that neighbours differ by
  // little more than a digit or the length. Control bytes in a Host field make the authority
  // empty, while the same bytes in the target's authority are kept in the text; neither gives a
  // name.
  const Case cases[] = {
      {"", {"Shop.TEST:8080"}, "shop.test:8080", "shop.test", false, 0},
      {"", {"shop.test:8080"}, "shop.test:8080", "shop.test", false, 0},
      {"", {"Shop.TEST:8081"}, "shop.test:8081", "shop.test", false, 0},
      {"", {"Shop.TEST:99999"}, "shop.test:99999", std::nullopt, false, -1},
      {"", {"Shop.TEST:8080"}, "shop.test:8080", "shop.test", false, 0},
      {"", {"Shop.TEST:80800"}, "shop.test:80800", std::nullopt, false, -1},
      {"", {"Shop.TEST:808"}, "shop.test:808", "shop.test", false, 0},
      {"", {"[FE80:0::1]:8443"}, "[fe80:0::1]:8443", "fe80::1", false, 1},  // a literal led by a letter
      {"", {"127.000.0.1"}, "127.000.0.1", "127.000.0.1", false, -1},       // no IP literal: taken as a name
      {"", {"127.0.0.1."}, "127.0.0.1.", "127.0.0.1", false, 1},
      {"", {"12.Example"}, "12.example", "12.example", false, 1},           // a name led by a digit
      {"", {"other.test", "shop.test"}, "other.test", "other.test", true, -1},  // the first Host counts
      {"", {"shop.test", "other.test"}, "shop.test", "shop.test", true, 0},
      {"", {"a b"}, "a b", std::nullopt, false, -1},
      {"", {"shop.test\x01"}, "", std::nullopt, false, -1},  // no valid header text
      {"shop.test\x01", {}, "shop.test\x01", std::nullopt, false, -1},
      {"", {"shop.test\x01"}, "", std::nullopt, false, -1},  // not even after the same bytes in a target
      {"", {}, "", std::nullopt, false, -1},
      {"SHOP.test", {"other.test"}, "shop.test", "shop.test", false, 0},  // the target's authority first
  };
  const Connection c = connection_from("127.0.0.1");
  // Each case is asked twice in a row, and the table is walked forwards and backwards: a reading
  // remembered from the request before never stands in for another authority.
  auto check = [&](const Case& k) {
    SCOPED_TRACE(std::string(k.authority) + " " + (k.hosts.empty() ? std::string() : std::string(k.hosts[0])));
    HttpRequest request;
    request.connection = c;
    request.authority = k.authority;
    for (std::string_view host : k.hosts) request.fields.insert(http::field::host, host);
    for (int ask = 0; ask < 2; ++ask) {
      const RoutedHost got = route_host(generation, request);
      EXPECT_EQ(got.authority, k.lowered);
      EXPECT_EQ(got.name, k.name ? std::optional<std::string>(*k.name) : std::nullopt);
      EXPECT_EQ(got.multiple_hosts, k.multiple);
      EXPECT_EQ(got.site, k.site < 0 ? nullptr : &generation.sites[static_cast<std::size_t>(k.site)]);
    }
  };
  for (const Case& k : cases) check(k);
  // Going backwards gives a row the neighbour that followed it before as its predecessor.
  for (auto k = std::rbegin(cases); k != std::rend(cases); ++k) check(*k);
}

// Three separate limits, each tried at the largest value allowed and then one step beyond it.
TEST(SiteHandler, RequestLimitsAtTheirEdges) {
  // The size includes the leading slash, so bytes must be at least 1; zero would wrap in the
  // subtraction.
  auto request_with_path = [](std::size_t bytes) {
    HttpRequest request;
    request.path = "/" + std::string(bytes - 1, 'a');
    return request;
  };
  EXPECT_FALSE(request_over_limits(request_with_path(8192)));
  EXPECT_TRUE(request_over_limits(request_with_path(8193)));

  HttpRequest values;
  values.path = "/";
  // One name is repeated, which shows that the limit of 128 counts fields and not distinct names.
  for (int i = 0; i < 128; ++i) values.fields.insert("x-n", "v");
  EXPECT_FALSE(request_over_limits(values));
  values.fields.insert("x-n", "v");
  EXPECT_TRUE(request_over_limits(values));

  HttpRequest bytes;
  bytes.path = "/";
  // Name and value both count: 5 bytes of x-big and 32763 of value make exactly 32768. The
  // one-letter name added next, with an empty value, brings it to 32769.
  bytes.fields.insert("x-big", std::string(32768 - 5, 'v'));
  EXPECT_FALSE(request_over_limits(bytes));
  bytes.fields.insert("y", "");
  EXPECT_TRUE(request_over_limits(bytes));
}

TEST(Routing, VaryNamesAndMerging) {
  EXPECT_EQ(vary_header_of_variable("HTTP:Accept-Language"), "accept-language");
  EXPECT_EQ(vary_header_of_variable("HTTP_USER_AGENT"), "user-agent");
  EXPECT_EQ(vary_header_of_variable("HTTP_COOKIE"), "cookie");
  // The prefix is matched in its exact case, though the header name after it is lower-cased.
  EXPECT_EQ(vary_header_of_variable("http:x"), std::nullopt);
  EXPECT_EQ(vary_header_of_variable("REQUEST_URI"), std::nullopt);

  HttpResponseHead head;
  // The result is sorted, whatever order the names are given in.
  EXPECT_EQ(merged_vary_value({"user-agent", "accept-language"}, head), "accept-language, user-agent");
  head.insert(http::field::vary, "Origin");
  // Names already in the response join the merge in lower case, and the repeated user-agent
  // appears once.
  EXPECT_EQ(merged_vary_value({"user-agent", "accept-language", "user-agent"}, head),
            "accept-language, origin, user-agent");
  // A second Vary field beside Origin. Its empty piece is skipped, and a star in any field
  // replaces the whole list.
  head.insert(http::field::vary, " , *");
  EXPECT_EQ(merged_vary_value({"user-agent"}, head), "*");
}

// Only the last path segment counts, and in it only the text after the last dot. A dot that starts
// the segment begins no extension, so .htaccess has none.
TEST(SiteHandler, ExtensionsOfRelativePaths) {
  EXPECT_EQ(lower_extension("x.PHP"), "php");
  EXPECT_EQ(lower_extension("dir.d/file"), std::nullopt);
  EXPECT_EQ(lower_extension(".htaccess"), std::nullopt);
  EXPECT_EQ(lower_extension("a/.."), std::nullopt);
  EXPECT_EQ(lower_extension("a/b.tar.GZ"), "gz");
}

TEST(SiteHandler, PathInformationSplitsAtTheFirstScript) {
  testing::TempDir dir;
  dir.write("a.php", "<?php");
  dir.write("b.php/c.php", "<?php");  // a directory named like a script
  SiteEntry site;
  site.root_dir = open_directory(dir.path().string()).value();
  using Split = std::optional<std::pair<std::string, std::string>>;
  // The search runs from the left and stops at the first script that is a file; the later b.php
  // stays in the path information.
  EXPECT_EQ(split_path_info(site, "/a.php/b.php/c"), (Split{{"/a.php", "/b.php/c"}}));
  EXPECT_EQ(split_path_info(site, "/A.php/x"), Split{});  // exact name below the root
  // With nothing after the script there is no split to report.
  EXPECT_EQ(split_path_info(site, "/a.php"), Split{});
  // b.php is a directory here, so the search goes on to the file inside it.
  EXPECT_EQ(split_path_info(site, "/b.php/c.php/rest"), (Split{{"/b.php/c.php", "/rest"}}));
  EXPECT_EQ(split_path_info(site, "/.php/x"), Split{});
}

// A denial inside a Files section reaches only matching names, while one outside any section
// reaches every name. Once the deeper level denies everything, x.txt is refused although the root
// level let it pass.
TEST(SiteHandler, FilesDeniedByTheChain) {
  AccessFile scoped = parse_access_file("<Files \"*.bak\">\nRequire all denied\n</Files>\n", nullptr).value();
  DirectoryChain chain{{"", std::make_shared<const AccessFile>(std::move(scoped))}};
  EXPECT_TRUE(files_denied(chain, "x.bak"));
  EXPECT_FALSE(files_denied(chain, "x.txt"));
  AccessFile all = parse_access_file("Require all denied\n", nullptr).value();
  chain.push_back({"sub/", std::make_shared<const AccessFile>(std::move(all))});
  EXPECT_TRUE(files_denied(chain, "x.txt"));
}

}  // namespace
}  // namespace kestro
