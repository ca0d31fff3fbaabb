// The reload guards: which edits of a configuration file need a restart (the start-up-only
// fingerprint, compared as files are loaded) and the managed worker identities.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "php_workers/php_worker.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::TempDir;

// The fingerprint of `text` loaded as a TOML configuration file.
StartupFingerprint fingerprint_of(const TempDir& dir, const std::string& text) {
  // Each call writes to the same file name, so two fingerprints from one directory can differ
  // through their text but not through their path.
  const auto path = dir.write("kestrohttp.toml", text);
  Result<LoadedConfig> loaded = load_config(path.string(), "auto");
  // EXPECT is used because ASSERT macros return without a value and don't compile in a function
  // that returns one. The check below then keeps a failed load from being dereferenced.
  EXPECT_TRUE(loaded) << (loaded ? "" : error_chain_text(loaded.error()));
  if (!loaded) return {};
  return startup_settings_fingerprint(loaded->config, loaded->document.get());
}

std::string joined_keys(const std::vector<std::string>& keys) {
  std::string out;
  // The separator goes in front of each key but the first, which is the only one to find `out`
  // empty. No keys give "", which the cases below use for an edit that needs no restart.
  for (const std::string& key : keys) out += (out.empty() ? "" : ", ") + key;
  return out;
}

// One running fingerprint is compared with that of each edited file. The joined text must match
// exactly, so a missing key, an extra key or another order fails.
TEST(StartupFingerprint, NamesExactlyTheStartupOnlySettingsThatChanged) {
  TempDir dir;
  const std::string site = "[[sites]]\nhosts = [\"a.test\"]\nroot = \"" + dir.path().string() + "\"\n";
  const std::string tls = "[tls]\nlisten = \"127.0.0.1:8443\"\nfullchain = \"/etc/a.pem\"\nprivate_key = \"/etc/a.key\"\n";
  // In TOML a key after a table header belongs to that table, so top-level keys have to come
  // before `site` and `tls`. The candidates therefore add theirs directly after `base`.
  const std::string base = "listen = \"127.0.0.1:8080\"\n";
  struct Case {
    std::string name;
    std::string candidate;
    std::string changed;
  };
  // Keys come out in the fingerprint's order, not the file's: "several" writes static_gzip before
  // trusted_proxy_cidrs, yet expects it last. The two [tls] edits show where the line runs: new
  // certificate paths report nothing, while moving the port from 8443 to 8444 reports "listeners".
  const std::vector<Case> cases = {
      {"identical", base + site + tls, ""},
      {"comments and layout", "# note\nlisten   =   \"127.0.0.1:8080\"\n\n" + site + tls, ""},
      {"http3", base + "http3 = true\n" + site + tls, "http3"},
      {"file order does not matter",
       base + "php_timeout_seconds = 31\n[cache]\nmax_entries = 100\n" + site + tls, "php_timeout_seconds, cache"},
      {"certificate files",
       base + site + "[tls]\nlisten = \"127.0.0.1:8443\"\nfullchain = \"/etc/b.pem\"\nprivate_key = \"/etc/b.key\"\n",
       ""},
      {"another site and other hosts",
       base + site + "[[sites]]\nhosts = [\"b.test\", \"c.test\"]\nroot = \"/srv\"\n" + tls, ""},
      {"plain listener moved", "listen = \"127.0.0.1:8081\"\n" + site + tls, "listeners"},
      {"TLS listener moved",
       base + site + "[tls]\nlisten = \"127.0.0.1:8444\"\nfullchain = \"/etc/a.pem\"\nprivate_key = \"/etc/a.key\"\n",
       "listeners"},
      {"admin socket", base + "admin_socket = '\\\\.\\pipe\\other'\n" + site + tls, "admin_socket"},
      {"protection limit", base + site + tls + "[protection]\nmax_clients = 10\n", "protection"},
      {"several", base + "max_body_bytes = 1\nstatic_gzip = false\ntrusted_proxy_cidrs = [\"10.0.0.0/8\"]\n" + site +
                      tls + "[php_pool]\nmax_idle = 2\n",
       "trusted_proxy_cidrs, max_body_bytes, php_pool, static_gzip"},
  };
  const StartupFingerprint running = fingerprint_of(dir, base + site + tls);
  // A failed load yields an empty fingerprint, and this stops the test before the cases are
  // compared with it. The count has to follow when an entry is added or removed.
  ASSERT_EQ(running.size(), 14u);
  for (const Case& c : cases)
    EXPECT_EQ(joined_keys(changed_startup_keys(running, fingerprint_of(dir, c.candidate))), c.changed) << c.name;

  // The shared limiter's settings count through the file's own table: a key written out with its
  // default value is still a change.
  const std::string redis = "[protection.redis]\nendpoint = \"tcp:127.0.0.1:6379\"\n";
  // Both calls write the same file, and C++ leaves open which argument is evaluated first. That
  // does no harm, because one call writes and loads its text completely before the other begins.
  EXPECT_EQ(joined_keys(changed_startup_keys(fingerprint_of(dir, base + site + redis),
                                             fingerprint_of(dir, base + site + redis + "timeout_ms = 100\n"))),
            "protection");
}

// Each check changes one input of the base call, so an equal or different text can be put down to
// that input alone.
TEST(ManagedWorkerIdentity, DependsOnDefinitionAndRootButNotTheSiteTimeout) {
  PhpWorkerSettings settings;
  settings.kind = "php-cgi";
  settings.binary = "/usr/bin/php-cgi8.2";
  settings.runtime_dir = "/run/w";
  const std::string base = *managed_worker_fingerprint(settings, 30, "/srv/a");
  // The identity is a JSON array that opens with the worker definition, its kind first, and closes
  // with the site root.
  ASSERT_TRUE(base.starts_with("[{\"kind\":\"php-cgi\"")) << base;
  EXPECT_TRUE(base.ends_with(",\"/srv/a\"]")) << base;

  PhpWorkerSettings own_timeout = settings;
  // The timeout that counts is the one passed as the second argument. Setting 5 in the worker's
  // own settings leaves the text equal, while passing 31 instead of 30 changes it.
  own_timeout.request_timeout_seconds = 5;
  EXPECT_EQ(*managed_worker_fingerprint(own_timeout, 30, "/srv/a"), base);
  EXPECT_NE(*managed_worker_fingerprint(settings, 31, "/srv/a"), base);
  EXPECT_NE(*managed_worker_fingerprint(settings, 30, "/srv/b"), base);
  PhpWorkerSettings children = settings;
  children.memory_limit_mib = 128;
  EXPECT_NE(*managed_worker_fingerprint(children, 30, "/srv/a"), base);

  // The byte 0xff can't occur in UTF-8. Such a root gives an error instead of an identity, so
  // callers have to check the result before using it.
  Result<std::string> bad_root = managed_worker_fingerprint(settings, 30, "/srv/\xff");
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(bad_root.error().message(), "path contains invalid UTF-8 characters");
}

// Matching both decides and fills in: on success the candidate's site table takes over the
// endpoints and objects of the running workers, and on a mismatch the caller gets the restart
// message.
TEST(ManagedWorkerIdentity, CandidateSitesMustReproduceTheRunningWorkersInOrder) {
  TempDir dir;
  PhpWorkerSettings a;
  a.kind = "php-cgi";
  a.binary = "/usr/bin/php-cgi8.2";
  a.runtime_dir = "/run/a";
  PhpWorkerSettings b = a;
  b.runtime_dir = "/run/b";
  // No process is started here; a record only needs an endpoint and an object whose address can be
  // compared later.
  auto worker_site = [](std::string endpoint) {
    auto site = std::make_shared<php_worker::ManagedPhpSite>();
    site->endpoint = std::move(endpoint);
    return std::shared_ptr<const php_worker::ManagedPhpSite>(site);
  };
  const std::vector<ManagedWorkerRecord> running = {
      {*managed_worker_fingerprint(a, 30, "/srv/a"), worker_site("unix:/run/a/php.sock")},
      {*managed_worker_fingerprint(b, 30, "/srv/b"), worker_site("unix:/run/b/php.sock")},
  };
  using Sites = std::vector<std::pair<std::optional<PhpWorkerSettings>, std::string>>;
  // Settings go into the Config and roots into the SiteTable. Both lists grow together, so one
  // index means the same site in each.
  auto candidate = [](const Sites& sites) {
    std::pair<Config, SiteTable> out;
    for (const auto& [worker, root] : sites) {
      SiteConfig site;
      site.php_worker = worker;
      out.first.sites.push_back(site);
      SiteEntry entry;
      entry.root_path = root;
      out.second.sites.push_back(std::move(entry));
    }
    return out;
  };

  // The static site in the middle takes no record. Order counts among sites with a worker only, so
  // the third site is paired with the second record.
  auto same = candidate({{a, "/srv/a"}, {std::nullopt, "/srv/static"}, {b, "/srv/b"}});
  ASSERT_TRUE(match_managed_workers(running, same.first, same.second));
  EXPECT_EQ(same.second.sites[0].php_fpm_socket, "unix:/run/a/php.sock");
  // This compares pointers: the candidate must share the running object, not hold an equal copy.
  EXPECT_EQ(same.second.sites[0].managed_php, running[0].site);
  EXPECT_FALSE(same.second.sites[1].managed_php);
  EXPECT_EQ(same.second.sites[2].php_fpm_socket, "unix:/run/b/php.sock");

  // Having the right set of workers isn't enough: "swapped" holds both known identities and is
  // still refused. "one removed" and "one added" cover a count that differs in either direction.
  const std::vector<std::pair<std::string, Sites>> refused = {
      {"swapped", {{b, "/srv/b"}, {a, "/srv/a"}}},
      {"one removed", {{a, "/srv/a"}}},
      {"one added", {{a, "/srv/a"}, {b, "/srv/b"}, {b, "/srv/c"}}},
      {"root moved", {{a, "/srv/a"}, {b, "/srv/moved"}}},
  };
  for (const auto& [name, sites] : refused) {
    // A fresh candidate is built for each case, because matching may write to the table it is
    // given.
    auto c = candidate(sites);
    Status s = match_managed_workers(running, c.first, c.second);
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().message(), "restart required: managed PHP worker definitions or roots changed") << name;
  }
  // No running workers and no site that asks for one is a match, so a purely static configuration
  // can be reloaded.
  auto none = candidate({{std::nullopt, "/srv/static"}});
  EXPECT_TRUE(match_managed_workers({}, none.first, none.second));
}

}  // namespace
}  // namespace kestro
