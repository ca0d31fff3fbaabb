// What a valid configuration yields, the edges that must pass, and the release of every handle.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/validate.hpp"
#include "request/request.hpp"
#include "validate_fixture.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using testing::ValidateFixture;

// Runs build_site_table on configurations derived from ValidateFixture, which supplies real
// directories and files, and checks which are accepted and what the resulting entries hold. Most
// tests take fx.base(), change a few fields, build the table and inspect the result or its error.
// The descriptor count taken from /proc/self/fd lets one test compare open handles before, during
// and after a table's life. Endpoint checks and nearest_existing_ancestor are also called
// directly, without building a table.
size_t open_descriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

TEST(ValidateConfig, EdgesThatPass) {
  // The change also receives the fixture, because some cases must create files or directories
  // before the table is built.
  struct Case {
    std::string name;
    std::function<void(const ValidateFixture&, Config&)> change;
  };
  const std::vector<Case> cases = {
      {"no body at all", [](auto&, Config& c) { c.max_body_bytes = 0; }},
      {"largest limits",
       [](auto&, Config& c) {
         // These are 64 MiB, 128 MiB and 8 GiB. The last does not fit in 32 bits, and 256 requests
         // of 128 MiB would add up to 32 GiB, so the total need not cover every request at its
         // maximum.
         c.max_body_bytes = 67108864;
         c.max_php_output_bytes = 134217728;
         c.max_buffered_php_bytes = 8589934592;
         c.max_php_requests = 256;
         c.php_timeout_seconds = 300;
         c.php_streaming = {1048576, 1000};
       }},
      {"smallest limits",
       [](auto&, Config& c) {
         c.max_buffered_php_bytes = 1;
         c.max_php_requests = 1;
         c.php_timeout_seconds = 1;
         c.php_streaming = {1024, 1};
         // The values are positional, so reordering the fields of the pool settings would silently
         // change what this case tests.
         c.php_pool = {true, false, 1, 0, 10, 10, 1};
       }},
      {"pool upper bounds", [](auto&, Config& c) { c.php_pool = {false, true, 128, 128, 60000, 60000, 65535}; }},
      {"IP literals",
       [](auto&, Config& c) {
         c.sites[0].hosts = {"127.0.0.1", "::1"};
       }},
      {"sixteen managed sites",
       [](const ValidateFixture& fx, Config& c) {
         // The fixture's own sites are dropped so that the count is exactly sixteen. Each new site
         // gets its own root, host name and runtime directory, for example many/3, s3.test and
         // run/3, so none of them collide.
         c.sites.clear();
         for (int i = 0; i < 16; ++i) {
           std::string n = std::to_string(i);
           SiteConfig s = ValidateFixture::site(fx.tmp.mkdir("many/" + n).string(), {"s" + n + ".test"});
           s.php_worker = fx.worker("run/" + n);
           c.sites.push_back(s);
         }
       }},
      {"runtime directories differ in a missing last component",
       [](const ValidateFixture& fx, Config& c) {
         // The two runtime paths share this parent and differ only below it. Comparing just the
         // existing part of each path would make them look equal.
         fx.tmp.mkdir("run");
         c.sites[0].php_worker = fx.worker("run/one");
         c.sites[1].php_worker = fx.worker("run/two");
       }},
      {"worker with every bound at its edge",
       [](const ValidateFixture& fx, Config& c) {
         PhpWorkerSettings w = fx.worker();
         w.binary_sha256 = fx.pin;
         // An upper-case pin must match as well. The cast to unsigned char is needed because
         // toupper is undefined for negative char values.
         for (char& ch : w.binary_sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         w.expected_version = "8.5.1234";
         w.startup_seconds = 120;
         w.max_restarts = 20;
         w.restart_window_seconds = 600;
         w.restart_backoff_seconds = 30;
         w.memory_limit_mib = 1024;
         w.request_timeout_seconds = 300;
         // The list holds 32 names of 80 characters, and the repeats are accepted. Index 0 is
         // replaced afterwards, since assign would overwrite it, to cover a name that contains a
         // space.
         w.required_modules.assign(32, std::string(80, 'm'));
         w.required_modules[0] = "Zend OPcache";
         w.ini = fx.tmp.write("php/php.ini", "memory_limit=128M\n").string();
         w.local_ini_profile = std::string(65536, 'x');
         c.sites[0].php_worker = w;
       }},
      {"legacy runtime with opt-in",
       [](const ValidateFixture& fx, Config& c) {
         PhpWorkerSettings w = fx.worker();
         w.expected_version = "7.4.33";
         w.allow_legacy = true;
         c.sites[0].php_worker = w;
       }},
      {"loopback endpoints",
       [](auto&, Config& c) {
         c.sites[0].lsphp_socket = "tcp:[::ffff:127.0.0.1]:9000";
         c.sites[1].php_fpm_socket = "tcp:127.8.9.10:9000";
       }},
      {"unreadable access file is never read when off",
       [](const ValidateFixture& fx, Config& c) {
         // At 70000 bytes this file is over the size that makes the build fail in
         // AFailedValidationReleasesEveryHandle, so success here shows that it was not read.
         fx.tmp.write("www/a/.htaccess", std::string(70000, '#'));
         c.sites[0].read_htaccess = false;
       }},
      {"imported host patterns and repeats",
       [](auto&, Config& c) {
         // With explicit listeners, wildcard hosts are accepted and a.test may appear in both
         // sites.
         c.use_explicit_listeners = true;
         c.sites[0].hosts = {"*.Example.com", "shop?.example.com", "a.test"};
         c.sites[1].hosts = {"a.test"};
       }},
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps files written by one case from affecting the next.
    ValidateFixture fx;
    Config config = fx.base();
    c.change(fx, config);
    auto r = build_site_table(config);
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().message());
  }
  // The lsapi endpoints of the edge cases.
  for (std::string text :
       {"tcp:127.0.0.1:9000", "tcp:127.8.9.10:9000", "tcp:[::1]:9000", "tcp:[::ffff:127.0.0.1]:9000"}) {
    // Only the endpoint is set; this check needs neither a root nor hosts.
    SiteConfig s;
    s.lsphp_socket = text;
    EXPECT_TRUE(validate_site_php_endpoints(s)) << text;
  }
  EXPECT_TRUE(validate_site_php_endpoints(SiteConfig{}));
}

TEST(ValidateConfig, CountsDistinctHostNames) {
  ValidateFixture fx;
  Config config = fx.base();
  config.sites[0].hosts = {"a.test", "b.test"};
  config.sites[1].hosts = {"c.test"};
  auto r = build_site_table(config);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->host_count, 3u);
  EXPECT_EQ(r->sites.size(), 2u);

  // An imported configuration may name a host in several sites; it counts once.
  config.use_explicit_listeners = true;
  // Four names are listed across the sites, but A.test folds to a.test, which leaves a, b and c.
  // Counting before case folding would give 4.
  config.sites[1].hosts = {"C.test", "A.test"};
  r = build_site_table(config);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->host_count, 3u);
  EXPECT_EQ(r->sites[1].hosts, (std::vector<std::string>{"c.test", "a.test"}));
}

TEST(ValidateConfig, BuildsEachSiteEntry) {
  ValidateFixture fx;
  // The root is configured through a symbolic link, so the later root_path check shows that the
  // entry stores the resolved directory.
  fs::create_directory_symlink(fx.root_a, fx.path("www/link-a"));
  fx.tmp.mkdir("acme");
  Config config = fx.base();
  config.php_fpm_streaming = PhpStreamingMode::Auto;
  config.php_lsapi_streaming = PhpStreamingMode::On;
  config.sites[0].root = fx.path("www/link-a");
  // Covers each normalisation: letter case and the trailing dot, brackets around a mapped address,
  // compression of zero groups in IPv6, and an IPv4 address that stays as it is.
  config.sites[0].hosts = {"Example.COM.", "[::FFFF:192.0.2.1]", "2001:DB8:0:0:0:0:0:1", "192.0.2.7"};
  config.sites[0].php_fpm_socket = "tcp:127.0.0.1:9000";
  config.sites[0].php_lsapi_streaming = PhpStreamingMode::Off;
  config.sites[0].rewrite_rules = "RewriteEngine On\n";
  config.sites[0].acme_root = fx.path("acme");
  config.sites[0].read_htaccess = false;

  auto r = build_site_table(config);
  ASSERT_TRUE(r) << r.error().message();
  const SiteEntry& a = r->sites[0];
  EXPECT_EQ(a.hosts, (std::vector<std::string>{"example.com", "::ffff:192.0.2.1", "2001:db8::1", "192.0.2.7"}));
  EXPECT_TRUE(a.server_name_patterns.empty());
  EXPECT_EQ(a.root_path, fs::canonical(fx.root_a).string());
  ASSERT_TRUE(a.root_text);
  EXPECT_EQ(*a.root_text, a.root_path);
  EXPECT_TRUE(a.root_dir.valid());
  ASSERT_TRUE(a.acme_root.has_value());
  EXPECT_TRUE(a.acme_root->valid());
  EXPECT_TRUE(a.base_access_file);
  EXPECT_EQ(a.php_fpm_socket, std::optional<std::string>("tcp:127.0.0.1:9000"));
  EXPECT_EQ(a.php_fpm_streaming, PhpStreamingMode::Auto);   // from the top level
  EXPECT_EQ(a.php_lsapi_streaming, PhpStreamingMode::Off);  // the site's own
  EXPECT_FALSE(a.read_htaccess);
  EXPECT_FALSE(a.listener_bound);
  // The access file cache is limited to 4 MiB and the ini cache to 8 MiB, each with 128 entries.
  EXPECT_EQ(a.access_file_cache->max_bytes(), 4194304u);
  EXPECT_EQ(a.access_file_cache->max_entries(), 128u);
  EXPECT_EQ(a.ini_cache->max_bytes(), 8388608u);
  EXPECT_EQ(a.ini_cache->max_entries(), 128u);
  EXPECT_NE(a.access_file_cache, r->sites[1].access_file_cache);

  // The root access file was read into the new cache.
  fx.tmp.write("www/b/.htaccess", "# b\n");
  r = build_site_table(config);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sites[1].access_file_cache->stats().entries, 1u);
  // This site has read_htaccess off, so its cache stays empty.
  EXPECT_EQ(r->sites[0].access_file_cache->stats().entries, 0u);

  // Imported: compiled patterns, bindings and scheme are carried over.
  config.use_explicit_listeners = true;
  config.sites[0].hosts = {"*.Example.com"};
  config.sites[0].bindings = {SiteBinding{443, std::nullopt, true}};
  config.sites[0].server_name_scheme = "https";
  // The policy names www, which lies above the site root www/a, yet the identity expected below is
  // that of the opened root directory.
  config.sites[0].directory_policies = {DirectoryPolicy{fx.path("www"), "Options -Indexes\n"}};
  r = build_site_table(config);
  ASSERT_TRUE(r) << r.error().message();
  const SiteEntry& imported = r->sites[0];
  EXPECT_EQ(imported.hosts, std::vector<std::string>{"*.example.com"});
  ASSERT_EQ(imported.server_name_patterns.size(), 1u);
  EXPECT_TRUE(imported.server_name_patterns[0]->matches("www.example.COM"));
  EXPECT_FALSE(imported.server_name_patterns[0]->matches("example.org"));
  EXPECT_EQ(imported.bindings, config.sites[0].bindings);
  ASSERT_TRUE(imported.server_scheme_shared);
  EXPECT_EQ(*imported.server_scheme_shared, "https");
  EXPECT_TRUE(imported.listener_bound);
  ASSERT_EQ(imported.directory_policies.size(), 1u);
  EXPECT_EQ(imported.directory_policies[0].identity, file_facts(imported.root_dir)->identity);
}

TEST(ValidateConfig, ChecksAManagedWorkerAgainstTheRealPhpCgi) {
  const std::string php = "/usr/bin/php-cgi8.2";
  if (!fs::is_regular_file(php)) GTEST_SKIP() << php << " is not installed";
  auto tool = testing::run({"sha256sum", php});
  ASSERT_EQ(tool.exit_code, 0);
  // sha256sum prints the 64 hexadecimal digits first, followed by the file name.
  const std::string pin = tool.out.substr(0, 64);

  ValidateFixture fx;
  Config config = fx.base();
  PhpWorkerSettings w = fx.worker();
  w.binary = php;
  w.binary_sha256 = pin;
  config.sites[0].php_worker = w;
  auto r = build_site_table(config);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());

  // The pin keeps the right length, so the build gets as far as comparing hashes.
  config.sites[0].php_worker->binary_sha256 = std::string(64, '0');
  r = build_site_table(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PHP executable hash does not match the configured pin");
  // The alternatives link is not the executable itself.
  config.sites[0].php_worker->binary = "/usr/bin/php-cgi";
  // Restoring the correct pin leaves the path as the only reason to fail.
  config.sites[0].php_worker->binary_sha256 = pin;
  if (fs::is_symlink("/usr/bin/php-cgi")) {
    r = build_site_table(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "worker binary/runtime directory must be absolute trusted paths");
  }
}

TEST(ValidateConfig, AFailedValidationReleasesEveryHandle) {
  ValidateFixture fx;
  fx.tmp.mkdir("acme");
  fx.tmp.write("www/a/.htaccess", "# a\n");
  // Taken after the fixture has written its files, so that only handles opened by the builds can
  // change the count.
  const size_t before = open_descriptors();
  // Failures late in the second site, after the first site's entry and the second's root were built.
  for (auto last : std::vector<std::function<void(Config&)>>{
           [&](Config& c) { c.sites[1].acme_root = fx.path("acme-missing"); },
           [&](Config& c) {
             // One byte over 65536. The file stays on disk after this iteration, so it is removed
             // before the successful build below.
             fx.tmp.write("www/b/.htaccess", std::string(65537, '#'));
             (void)c;
           },
       }) {
    Config config = fx.base();
    config.sites[0].acme_root = fx.path("acme");
    config.sites[0].php_worker = fx.worker();
    last(config);
    auto r = build_site_table(config);
    ASSERT_FALSE(r);
    // The failed result is still alive here, so the error itself must not hold a descriptor
    // either.
    EXPECT_EQ(open_descriptors(), before);
  }
  {
    fs::remove(fx.path("www/b/.htaccess"));
    auto r = build_site_table(fx.base());
    ASSERT_TRUE(r);
    // A live table does raise the count, which shows that the equality checks can detect a leaked
    // handle. The block's end destroys the table before the last count.
    EXPECT_GT(open_descriptors(), before);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(NearestExistingAncestor, ResolvesWhatExistsAndKeepsTheRest) {
  ValidateFixture fx;
  fs::create_directory_symlink(fx.root_a, fx.path("to-a"));
  // The temporary directory may itself be reached through a link, so expectations start from its
  // canonical path.
  const std::string real = fs::canonical(fx.tmp.path()).string();
  struct Case {
    std::string input, expected;
  };
  // For to-a/run/x the link resolves to www/a and the missing run/x is appended unchanged. In
  // missing/../to-a/run the dots cancel the missing part first, and the link after it is still
  // resolved. Trailing slashes and single dots disappear.
  const std::vector<Case> cases = {
      {fx.path("www"), real + "/www"},
      {fx.path("www/"), real + "/www"},
      {fx.path("to-a/run/x"), real + "/www/a/run/x"},
      {fx.path("missing/deeper"), real + "/missing/deeper"},
      {fx.path("missing/./deeper/"), real + "/missing/deeper"},
      {fx.path("missing/../to-a/run"), real + "/www/a/run"},
      {fx.path("missing/../../x"), fs::path(real).parent_path().string() + "/x"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    auto r = nearest_existing_ancestor(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.input;
  }
}

}  // namespace
}  // namespace kestro
