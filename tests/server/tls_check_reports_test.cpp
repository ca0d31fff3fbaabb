// The check modes called directly: the TLS build first, then the line or the JSON document.
#include <gtest/gtest.h>

#include "server/check_reports.hpp"
#include "support/certs.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::CertFiles;
using testing::TempDir;

struct Printed {
  Result<bool> result;
  std::string out;
};

Printed run_checks(const Config& config, std::uint64_t count, bool check, bool check_vhosts) {
  ::testing::internal::CaptureStdout();
  Result<bool> result = run_check_modes(config, count, check, check_vhosts);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {std::move(result), std::move(out)};
}

SiteConfig site(std::vector<std::string> hosts, std::string root) {
  SiteConfig s;
  s.hosts = std::move(hosts);
  s.root = std::move(root);
  return s;
}

SocketAddress address(IpAddress ip, std::uint16_t port) {
  SocketAddress a;
  a.ip = ip;
  a.port = port;
  return a;
}

class CheckReports : public ::testing::Test {
 protected:
  void SetUp() override {
    good_ = testing::make_certificate(dir_.path(), "good", {"good.example"});
    other_ = testing::make_certificate(dir_.path(), "other", {"other.example"});
  }
  TlsConfig tls(const CertFiles& chain, const CertFiles& key) const {
    TlsConfig t;
    t.listen = address(IpAddress::v4(0, 0, 0, 0), 8443);
    t.fullchain = chain.fullchain.string();
    t.private_key = key.key.string();
    return t;
  }
  Config native_two_sites() const {
    Config config;
    config.sites = {site({"a.example", "www.a.example"}, "/srv/a"),
                    site({"b.example", "c.example", "d.example"}, "/srv/b")};
    config.sites[1].php_fpm_socket = "127.0.0.1:9000";
    config.sites[1].read_htaccess = false;
    config.tls = tls(good_, good_);
    return config;
  }

  TempDir dir_;
  CertFiles good_, other_;
};

TEST_F(CheckReports, CheckLineAndFlagCombinations) {
  const Config config = native_two_sites();
  struct Case {
    bool check, check_vhosts;
    bool printed;
    bool json;
  };
  const std::vector<Case> cases = {
      {false, false, false, false},
      {true, false, true, false},
      {false, true, true, true},
      {true, true, true, true},  // both: the document only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.check) + std::to_string(c.check_vhosts));
    Printed p = run_checks(config, 5, c.check, c.check_vhosts);
    ASSERT_TRUE(p.result) << p.result.error().message();
    EXPECT_EQ(*p.result, c.printed);
    if (!c.printed) {
      EXPECT_EQ(p.out, "");
    } else if (c.json) {
      EXPECT_EQ(p.out, pretty_json(vhost_check_report(config)));
    } else {
      EXPECT_EQ(p.out, "Configuration valid; 5 virtual hosts\n");
    }
  }
}

TEST_F(CheckReports, BadCertificatesFailBothChecksAndPrintNothing) {
  Config mismatched = native_two_sites();
  mismatched.tls = tls(good_, other_);
  Config missing = native_two_sites();
  missing.tls->fullchain = (dir_.path() / "absent.pem").string();
  // An Apache-style listener with a broken record fails even when `tls` is fine.
  Config declared = native_two_sites();
  declared.use_explicit_listeners = true;
  declared.explicit_listeners = {ListenerSpec{address(IpAddress::v4(0, 0, 0, 0), 80), std::nullopt},
                                 ListenerSpec{address(IpAddress::v4(0, 0, 0, 0), 443), tls(other_, good_)}};

  struct Case {
    std::string name;
    const Config* config;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"key does not match", &mismatched, "private key does not match the certificate"},
      {"chain file missing", &missing, "cannot open fullchain"},
      {"declared listener", &declared, "private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    for (auto [check, vhosts] : {std::pair{true, false}, std::pair{false, true}}) {
      SCOPED_TRACE(c.name + (vhosts ? " --check-vhosts" : " --check"));
      Printed p = run_checks(*c.config, 5, check, vhosts);
      ASSERT_FALSE(p.result);
      EXPECT_EQ(p.result.error().message(), c.message);
      EXPECT_EQ(p.out, "");
    }
  }
}

TEST_F(CheckReports, NativeDocument) {
  const Json report = vhost_check_report(native_two_sites());
  const Json expected = Json::parse(R"({
    "engine_version": "0.4.0",
    "format": "toml",
    "listeners": [],
    "routing": "exact configured names; unknown host rejected",
    "schema": "zorv-vhost-check/1",
    "sites": [
      {"bindings": [], "directory_scopes": 0, "document_root": "/srv/a", "htaccess_default": true,
       "lsapi": null, "names": ["a.example", "www.a.example"], "php_fpm": null},
      {"bindings": [], "directory_scopes": 0, "document_root": "/srv/b", "htaccess_default": false,
       "lsapi": null, "names": ["b.example", "c.example", "d.example"], "php_fpm": "127.0.0.1:9000"}
    ]
  })");
  EXPECT_EQ(pretty_json(report), pretty_json(expected));
  EXPECT_EQ(report["routing"].get<std::string>().size(), 45u);
}

TEST_F(CheckReports, ApacheDocumentListsListenersAndBindings) {
  Config config;
  config.use_explicit_listeners = true;
  IpAddress v6_any;
  v6_any.family = IpAddress::Family::v6;
  IpAddress v6_local = v6_any;
  v6_local.bytes[15] = 1;
  config.explicit_listeners = {ListenerSpec{address(IpAddress::v4(127, 0, 0, 1), 8080), std::nullopt},
                               ListenerSpec{address(v6_any, 8443), tls(good_, good_)}};
  SiteConfig s = site({"Shop.Example", "*.shop.example"}, "/var/www/shop");
  s.lsphp_socket = "127.0.0.1:9001";
  s.bindings = {SiteBinding{8080, std::nullopt, false}, SiteBinding{8443, v6_local, true},
                SiteBinding{8080, IpAddress::v4(127, 0, 0, 1), false}};
  s.directory_policies = {DirectoryPolicy{"/var/www/shop", "Options -Indexes"}, DirectoryPolicy{"/var/www/shop/x", ""}};
  config.sites = {s};

  Printed p = run_checks(config, 2, false, true);
  ASSERT_TRUE(p.result) << p.result.error().message();
  const std::string expected =
      R"({
  "engine_version": "0.4.0",
  "format": "apache",
  "listeners": [
    {
      "address": "127.0.0.1:8080",
      "tls": false
    },
    {
      "address": "[::]:8443",
      "tls": true
    }
  ],
  "routing": "local address/port first; declaration-order name/alias match; first eligible host fallback",
  "schema": "zorv-vhost-check/1",
  "sites": [
    {
      "bindings": [
        {
          "ip": null,
          "port": 8080,
          "tls": false
        },
        {
          "ip": "::1",
          "port": 8443,
          "tls": true
        },
        {
          "ip": "127.0.0.1",
          "port": 8080,
          "tls": false
        }
      ],
      "directory_scopes": 2,
      "document_root": "/var/www/shop",
      "htaccess_default": true,
      "lsapi": "127.0.0.1:9001",
      "names": [
        "Shop.Example",
        "*.shop.example"
      ],
      "php_fpm": null
    }
  ]
}
)";
  EXPECT_EQ(p.out, expected);
}

}  // namespace
}  // namespace kestro
