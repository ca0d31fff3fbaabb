// Pinned PHP runs, the facts and phpinfo rows of a real PHP, and CA bundle checks on bundles made
// by OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/hash.hpp"
#include "php_runtime/runtime_checks.hpp"
#include "php_runtime/runtime_checks_fixture.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using kestro::testing::TempDir;

// The ABI test needs both binaries because their `-i` reports differ in form: the CLI prints plain
// text rows and the CGI prints an HTML table. Tests that use a binary that is not installed skip
// instead of failing.
constexpr const char* kPhpCli = "/usr/bin/php8.2";
constexpr const char* kPhpCgi = "/usr/bin/php-cgi8.2";
// Expected both for a non-zero exit and for anything but plain whitespace on stderr, so the two
// causes share one message.
constexpr const char* kStartup = "PHP diagnostic failed or emitted a startup diagnostic";

// Turns a result into its error message, with the empty string standing for success. The case
// tables below rely on this: one EXPECT_EQ against an empty or filled message checks both
// outcomes.
template <class T>
std::string checks_message(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}
// The same convention for calls that return a Status, so tables can treat both kinds of result
// alike.
std::string checks_message(const Status& s) { return s ? std::string() : s.error().message(); }
// The text a call returned, or "?" when it failed.
std::string checks_text(const Result<std::string>& r) { return r ? *r : std::string("?"); }

// Whether any live process's command line holds `marker` (a leftover of a run).
bool process_with_marker_alive(const std::string& marker) { return !testing::processes_with_argument(marker).empty(); }

// Makes a directory named "run" that only its owner can enter. The explicit chmod gives mode 0700
// whatever the umask is. The facts test later writes "run/ca.pem" and "run/php.ini" into it, so
// the name must stay as it is.
std::string private_run_dir(const TempDir& dir) {
  const std::string path = dir.mkdir("run").string();
  ::chmod(path.c_str(), 0700);
  return path;
}

// Runs /bin/sh in the place of PHP, so that each script sets the stdout, stderr, exit status and
// timing the runner has to judge.
TEST(PinnedPhpRun, RunnerCasesAsShellScripts) {
  if (!testing::have_program("/bin/sh")) GTEST_SKIP();
  TempDir dir;
  const std::string run_dir = private_run_dir(dir);
  struct Case {
    std::string script;
    std::string output;   // on success
    std::string message;  // empty: success
    // Bytes fed to the script's standard input. The `cat; printf !` case ends only if the input is
    // closed after the payload, since `cat` reads until end of file.
    std::optional<std::string> payload = std::nullopt;
  };
  // Space, tab, CR, LF and form feed on stderr are tolerated, but a vertical tab is not. The limit
  // is inclusive: 1048576 bytes pass and 1048577 fail, on stdout or stderr, and excess output is
  // reported ahead of `exit 3`. In `sleep 32.4159 & echo early` the shell exits at once, but the
  // background child still holds the output pipes, so the run lasts until its deadline. The
  // detached sleeper has both streams redirected, so that run ends normally.
  const std::vector<Case> cases = {
      {"printf 'hello\\n'", "hello\n", ""},
      {"true", "", ""},
      {"printf ' \\t\\r\\n\\f' >&2; printf ok", "ok", ""},
      {"exit 1", "", kStartup},
      {"printf '\\v' >&2", "", kStartup},
      {"echo 'PHP Warning:  Module already loaded' >&2; echo ok", "", kStartup},
      {"printf 'ab\\377'", "", "PHP diagnostic output is not UTF-8"},
      {"printf '\\377' >&2", "", kStartup},
      {"head -c 1048576 /dev/zero | tr '\\000' a", std::string(1048576, 'a'), ""},
      {"head -c 1048577 /dev/zero | tr '\\000' a", "", "PHP diagnostic exceeded 1 MiB"},
      {"head -c 1048577 /dev/zero | tr '\\000' a >&2", "", "PHP diagnostic exceeded 1 MiB"},
      {"head -c 2000000 /dev/zero | tr '\\000' a; exit 3", "", "PHP diagnostic exceeded 1 MiB"},
      {"sleep 31.4159", "", "PHP diagnostic exceeded ten seconds"},
      {"sleep 32.4159 & echo early", "", "PHP diagnostic exceeded ten seconds"},
      {"(sleep 33.4159 >/dev/null 2>&1 &); echo detached", "detached\n", ""},
      {"cat; printf !", "payload bytes!", "", std::string("payload bytes")},
      {"pwd; echo \"$HOME|$TMPDIR|$TEMP|$TMP|$PHP_INI_SCAN_DIR|$PATH\"",
       run_dir + "\n" + run_dir + "|" + run_dir + "|" + run_dir + "|" + run_dir + "||/usr/bin:/bin\n", ""},
  };
  for (const auto& c : cases) {
    // The limit of 1500 ms keeps the timeout cases quick. The message still speaks of ten seconds,
    // because its text does not depend on the limit passed in.
    auto out = run_pinned_php_within({"/bin/sh"}, {"-c", c.script}, run_dir, c.payload, std::chrono::milliseconds(1500));
    EXPECT_EQ(checks_message(out), c.message) << c.script;
    if (out && c.message.empty()) {
      // Compared inside EXPECT_TRUE so that a mismatch in the 1 MiB case does not print both
      // strings.
      EXPECT_TRUE(*out == c.output) << c.script;
    }
    // The sleep length doubles as a process marker: skipping the 6 characters of "sleep " and
    // taking 7 gives "31.4159". Each sleeping script uses a different number, so a leftover of one
    // case cannot be taken for another's.
    const auto sleeper = c.script.find("sleep ");
    if (sleeper != std::string::npos) {
      // Holds for the detached sleeper too: its run succeeds, yet the process must be gone by the
      // time the call returns.
      EXPECT_FALSE(process_with_marker_alive(c.script.substr(sleeper + 6, 7))) << c.script;
    }
  }
  // The UTF-8 refusal carries the decoding error.
  auto bad = run_pinned_php({"/bin/sh"}, {"-c", "printf 'ab\\377'"}, run_dir);
  ASSERT_FALSE(bad);
  // Asserted before the indexing below, which would be out of range on an empty list.
  ASSERT_EQ(bad.error().causes().size(), 1u);
  // The bytes 'a' and 'b' take indexes 0 and 1, so the invalid byte 0xFF is at index 2.
  EXPECT_NE(bad.error().causes()[0].find("index 2"), std::string::npos) << bad.error().causes()[0];
}

// Passes an already opened descriptor along with the path. A variable set in the test's own
// environment shows whether the child inherits anything from its parent.
TEST(PinnedPhpRun, RealPhpThroughItsOpenedDescriptorWithOnlyTheFixedEnvironment) {
  if (!testing::have_program(kPhpCli)) GTEST_SKIP();
  TempDir dir;
  const std::string run_dir = private_run_dir(dir);
  ::setenv("KESTRO_PINNED_LEAK", "1", 1);
  auto binary = open_file_for_reading(kPhpCli);
  ASSERT_TRUE(binary);
  // Sorting the keys and leaving slashes unescaped makes the JSON text predictable, so it can be
  // compared as one string. PHP_SAPI follows it directly, which gives the "cli" after the closing
  // brace.
  auto out = run_pinned_php({kPhpCli, &*binary}, {"-n", "-r", "$e = getenv(); ksort($e); echo json_encode($e, JSON_UNESCAPED_SLASHES), PHP_SAPI;"},
                            run_dir);
  ::unsetenv("KESTRO_PINNED_LEAK");
  ASSERT_TRUE(out) << out.error().message();
  // An exact comparison of the whole environment: the leaked variable, or any other extra one,
  // would add a key and fail the test.
  EXPECT_EQ(*out, "{\"HOME\":\"" + run_dir + "\",\"PATH\":\"/usr/bin:/bin\",\"PHP_INI_SCAN_DIR\":\"\",\"TEMP\":\"" +
                      run_dir + "\",\"TMP\":\"" + run_dir + "\",\"TMPDIR\":\"" + run_dir + "\"}cli");

  // A startup warning of a real PHP (an extension that is not there) refuses the run.
  const std::string ini = dir.write("warn.ini", "display_errors=stderr\nextension=kestro_no_such_extension.so\n").string();
  // `display_errors=stderr` sends the load warning to stderr. The script itself would print 1 and
  // succeed, so the refusal comes from the startup text alone.
  EXPECT_EQ(checks_message(run_pinned_php({kPhpCli, &*binary}, {"-c", ini, "-r", "echo 1;"}, run_dir)), kStartup);

  auto missing = run_pinned_php({dir.path().string() + "/no-php"}, {"-v"}, run_dir);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot execute pinned PHP diagnostic");
  // The outer message is generic, so the system error has to remain reachable through the root
  // cause.
  EXPECT_EQ(missing.error().root_cause().os_code, ENOENT);
}

// ---------------------------------------------------------------------------------------------
// Facts and phpinfo

TEST(PhpFacts, RealCliReportsItsFactsAndAbi) {
  if (!testing::have_program(kPhpCli) || !testing::have_program(kPhpCgi)) GTEST_SKIP();
  TempDir dir;
  const std::string run_dir = private_run_dir(dir);
  // The content need not be a certificate, because this test only reads the configured path back
  // and never checks the bundle itself.
  const std::string bundle = dir.write("run/ca.pem", "x").string();
  const std::string ini = dir.write("run/php.ini", "openssl.cafile=\"" + bundle + "\"\n").string();

  auto facts_out = run_pinned_php({kPhpCli}, {"-c", ini, "-r", std::string(kFactsScript)}, run_dir);
  ASSERT_TRUE(facts_out) << facts_out.error().message();
  auto facts = parse_facts(*facts_out);
  ASSERT_TRUE(facts) << facts.error().message() << "\n" << *facts_out;
  // Asks PHP for the same facts by a separate run. PHP_ZTS prints as 1 or 0, so both sides have a
  // form such as "8.2.7|0".
  const auto version = testing::run({kPhpCli, "-n", "-r", "echo PHP_VERSION, '|', PHP_ZTS;"});
  EXPECT_EQ(facts->version + "|" + (facts->zts ? "1" : "0"), version.out);
  EXPECT_EQ(facts->sapi, "cli");
  EXPECT_EQ(facts->loaded_ini, ini);
  // The runner sets PHP_INI_SCAN_DIR to an empty value, so PHP scans no directory and has no extra
  // files to report.
  EXPECT_EQ(facts->scanned_ini_files, std::nullopt);
  EXPECT_EQ(facts->openssl_cafile, bundle);
  EXPECT_EQ(facts->curl_cainfo, "");  // curl is not loaded without the scan directory
  EXPECT_EQ(facts->kestrocache_version, std::nullopt);
  EXPECT_NE(std::find(facts->modules.begin(), facts->modules.end(), "Core"), facts->modules.end());

  auto text = run_pinned_php({kPhpCli}, {"-c", ini, "-i"}, run_dir);
  auto html = run_pinned_php({kPhpCgi}, {"-c", ini, "-i"}, run_dir);
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_TRUE(html) << html.error().message();
  // Makes sure the CGI really produced an HTML table; otherwise the HTML checks below would only
  // repeat the text ones.
  ASSERT_NE(html->find("<td"), std::string::npos);
  // The expected values come from the shared row reader and not from the code under test, so
  // verify_phpinfo_abi is not compared with itself.
  Artifact artifact;
  artifact.php_api = testing::phpinfo_text_row(*text, "PHP API");
  artifact.zend_module_api = testing::phpinfo_text_row(*text, "PHP Extension");
  artifact.zend_extension_api = testing::phpinfo_text_row(*text, "Zend Extension");
  artifact.thread_safety = facts->zts ? "ZTS" : "NTS";
  // The row reader returns an empty string for a missing row, so this catches a report whose
  // layout it could not read.
  ASSERT_FALSE(artifact.php_api.empty());
  EXPECT_TRUE(verify_phpinfo_abi(*text, artifact));
  EXPECT_TRUE(verify_phpinfo_abi(*html, artifact));

  struct Mismatch {
    std::function<void(Artifact&)> change;
    std::string message;
  };
  // Each entry breaks one field and leaves the others right, so the message must name that field.
  // The last lambda captures `facts` to flip the thread safety, which makes it wrong on ZTS and
  // NTS builds alike.
  const std::vector<Mismatch> mismatches = {
      {[](Artifact& a) { a.php_api += "0"; }, "PHP runtime ABI field PHP API differs from the signed catalog"},
      {[](Artifact& a) { a.zend_module_api = "1"; }, "PHP runtime ABI field PHP Extension differs from the signed catalog"},
      {[](Artifact& a) { a.zend_extension_api = ""; }, "PHP runtime ABI field Zend Extension differs from the signed catalog"},
      {[&](Artifact& a) { a.thread_safety = facts->zts ? "NTS" : "ZTS"; },
       "PHP runtime thread safety differs from the signed catalog"},
  };
  for (const auto& m : mismatches) {
    // A fresh copy for each entry keeps one change from leaking into the next.
    Artifact changed = artifact;
    m.change(changed);
    EXPECT_EQ(checks_message(verify_phpinfo_abi(*text, changed)), m.message);
    EXPECT_EQ(checks_message(verify_phpinfo_abi(*html, changed)), m.message);
  }
  // "zts" in lower case is not ZTS; a report without the row cannot be judged.
  if (!facts->zts) {
    Artifact lower = artifact;
    lower.thread_safety = "zts";
    EXPECT_TRUE(verify_phpinfo_abi(*text, lower));
  }
  // The three API rows match the artifact, so the missing thread-safety row is what is left to
  // fail.
  EXPECT_EQ(checks_message(verify_phpinfo_abi("PHP API => " + artifact.php_api + "\nPHP Extension => " +
                                                  artifact.zend_module_api + "\nZend Extension => " +
                                                  artifact.zend_extension_api + "\n",
                                              artifact)),
            "PHP thread-safety metadata unavailable");

  // The worker's report carries the CA directive as the INI set it.
  EXPECT_EQ(checks_text(phpinfo_ca_value(*html, "openssl.cafile")), bundle);
  EXPECT_EQ(checks_text(phpinfo_ca_value(*text, "openssl.cafile")), bundle);
  // curl is not loaded in this run, so its row is absent. The lookup must report that and not
  // return an empty value.
  EXPECT_EQ(checks_message(phpinfo_ca_value(*html, "curl.cainfo")), "PHP CA ini metadata is unavailable");
}

TEST(PhpFacts, StrictReading) {
  // The six required fields without their braces, so that a case can append optional, unknown or
  // repeated fields before closing the object.
  const std::string base =
      R"("version":"8.2.7","sapi":"cli","zts":false,"modules":["Core"],"curl_cainfo":"","openssl_cafile":"")";
  struct Case {
    std::string document;
    bool accepted;
  };
  // loaded_ini, scanned_ini_files and kestrocache_version may be null or absent. curl_cainfo may
  // be neither, and `zts` must be a JSON boolean, so 0 is refused. Whitespace after the object is
  // accepted but other text is not, and a repeated "sapi" is refused even with the same value.
  const std::vector<Case> cases = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"loaded_ini":null,"scanned_ini_files":null,"kestrocache_version":null})" + " \r\n\t", true},
      {"{" + base + R"(,"loaded_ini":"/a.ini","kestrocache_version":"1.0.0"})", true},
      {"{" + base + R"(,"extra":1})", false},
      {"{" + base + R"(,"sapi":"cli"})", false},
      {"{" + base + "} x", false},
      {R"({"version":"8.2.7","sapi":"cli","zts":0,"modules":[],"curl_cainfo":"","openssl_cafile":""})", false},
      {R"({"version":"8.2.7","sapi":"cli","zts":false,"modules":[],"curl_cainfo":null,"openssl_cafile":""})", false},
      {R"({"version":"8.2.7","sapi":"cli","zts":false,"modules":[],"openssl_cafile":""})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_facts(c.document).has_value(), c.accepted) << c.document;
  auto facts = parse_facts("{" + base + R"(,"loaded_ini":"/a.ini","kestrocache_version":"1.0.0"})");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->loaded_ini, "/a.ini");
  EXPECT_EQ(facts->kestrocache_version, "1.0.0");
  // The first 23 characters end just after the comma and space. What follows them in the message
  // is not pinned here.
  EXPECT_EQ(checks_message(parse_facts("{" + base + R"(,"extra":1})")).substr(0, 23), "unknown field `extra`, ");
}

TEST(PhpFacts, IniPathTextAndProbeModules) {
  // Backslashes become slashes for Windows only. On Linux a backslash is an ordinary file name
  // character, so changing it would name another file.
  EXPECT_EQ(checks_text(ini_path_text("C:\\php\\ca.pem", "windows")), "C:/php/ca.pem");
  EXPECT_EQ(checks_text(ini_path_text("/srv/a\\b.pem", "linux")), "/srv/a\\b.pem");
  EXPECT_EQ(checks_message(ini_path_text("/srv/\xff.ini", "linux")), "PHP ini paths must be Unicode");

  Artifact artifact;
  artifact.modules = {"KestroCache", "curl", "KESTROCACHE"};
  for (int i = 0; i < 40; ++i) artifact.modules.push_back("m" + std::to_string(i));
  const auto modules = serving_probe_modules(artifact);
  // The list holds 43 names. Dropping KestroCache in both spellings leaves "curl" and m0 to m39,
  // and the cut at 31 keeps "curl" and m0 to m29 in their original order.
  ASSERT_EQ(modules.size(), 31u);
  EXPECT_EQ(modules.front(), "curl");
  EXPECT_EQ(modules.back(), "m29");
}

// ---------------------------------------------------------------------------------------------
// CA bundles

// Distinct self-signed certificates made with OpenSSL, as PEM.
std::string ca_certificates_pem(int count) {
  // One key signs every certificate, as the serial number and common name already make them
  // distinct.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string pem;
  for (int i = 0; i < count; ++i) {
    X509* certificate = X509_new();
    // Starts at 1 because X.509 serial numbers are meant to be positive.
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), i + 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string cn = "Kestro test CA " + std::to_string(i);
    // The first -1 lets OpenSSL measure the NUL-terminated string, the second appends the entry at
    // the end, and 0 makes it a new name component.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Using the subject as the issuer is what makes the certificate self-signed.
    X509_set_issuer_name(certificate, name);
    // Signing must come after every field is set, because the signature covers them all.
    X509_sign(certificate, key, EVP_sha256());
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the bytes have to be copied out before BIO_free.
    const long length = BIO_get_mem_data(out, &data);
    pem.append(data, static_cast<std::size_t>(length));
    BIO_free(out);
    X509_free(certificate);
  }
  // Each certificate took its own reference to the key, so this drops just the one the function
  // holds.
  EVP_PKEY_free(key);
  return pem;
}

// A bundle made by the openssl command, with its key written apart.
std::string ca_openssl_bundle(const TempDir& dir) {
  // Without `-out`, the command prints the certificate on stdout, which is what gets returned.
  // `-nodes` leaves the key in "ca.key" unencrypted, for the tests that append it to a bundle. The
  // exit status is not looked at here; BundleTexts asserts that a certificate came back.
  const auto made = testing::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes", "-keyout", (dir.path() / "ca.key").string(), "-subj", "/CN=Kestro slot CA",
                                  "-days", "2"});
  return made.out;
}

TEST(PhpCaBundle, BundleTexts) {
  if (!testing::have_program("openssl")) GTEST_SKIP();
  TempDir dir;
  const std::string one = ca_openssl_bundle(dir);
  ASSERT_NE(one.find("BEGIN CERTIFICATE"), std::string::npos);
  const std::string key = testing::read_file(dir.path() / "ca.key");
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Text around the PEM sections and repeated certificates are accepted, and 512 certificates is
  // the last count that passes. The words "private key" are refused even in a lower-case comment,
  // so the check works on the text and not on decoded sections. "!!!!" is not base64 and fails as
  // PEM, while "AAAA" decodes to three bytes that are no certificate and so fails one step later,
  // as X.509.
  const std::vector<Case> cases = {
      {"one", "# a comment\n" + one, ""},
      {"twice the same", one + one, ""},
      {"512", ca_certificates_pem(512), ""},
      {"513", ca_certificates_pem(513), "PHP CA bundle exceeds 512 certificates"},
      {"with key", one + key, "PHP CA bundle may not contain private keys"},
      {"comment", "# no private key here\n" + one, "PHP CA bundle may not contain private keys"},
      {"not utf-8", one + "\xff\n", "PHP CA bundle must be PEM text"},
      {"other labels only", "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n",
       "PHP CA bundle contains no certificates"},
      {"no sections", "just text\n", "PHP CA bundle contains no certificates"},
      {"bad base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "invalid PHP CA certificate PEM"},
      {"no end line", one.substr(0, one.find("-----END")), "invalid PHP CA certificate PEM"},
      {"not x509", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "invalid PHP CA X.509 certificate"},
  };
  for (const auto& c : cases) EXPECT_EQ(checks_message(check_ca_bundle_text(c.text)), c.message) << c.name;
}

// A slot on disk with the artifact that describes it. It owns the temporary directory, so it must
// outlive any use of the paths.
struct CaSlot {
  TempDir dir;
  std::string slot;
  std::string bundle;
  Artifact artifact;
};

// Builds a slot whose bundle holds `content` and whose artifact agrees with it, with directories
// of mode 0700 and a file of mode 0600. Tests then break one thing at a time.
std::unique_ptr<CaSlot> ca_slot(const std::string& content) {
  auto s = std::make_unique<CaSlot>();
  s->slot = s->dir.mkdir("slot").string();
  ::chmod(s->slot.c_str(), 0700);
  s->dir.mkdir("slot/ssl");
  ::chmod((s->slot + "/ssl").c_str(), 0700);
  s->bundle = s->dir.write("slot/ssl/cacert.pem", content).string();
  ::chmod(s->bundle.c_str(), 0600);
  // The path is relative to the slot, and the digest is taken from the same content. Size and text
  // checks can thus be reached without a hash mismatch getting in the way.
  s->artifact.resources = {{"ca-bundle", "ssl/cacert.pem", to_hex(sha256(content))}};
  return s;
}

TEST(PhpCaBundle, SlotBundleAgainstItsSignedResource) {
  if (!testing::have_program("openssl")) GTEST_SKIP();
  TempDir keys;
  const std::string pem = ca_openssl_bundle(keys);
  auto s = ca_slot(pem);
  auto found = verify_ca_bundle(s->slot, s->artifact);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, s->bundle);

  // An artifact that lists no bundle is a success with no path, even though the file is present in
  // the slot.
  Artifact none;
  auto no_bundle = verify_ca_bundle(s->slot, none);
  ASSERT_TRUE(no_bundle);
  EXPECT_EQ(*no_bundle, std::nullopt);

  struct Case {
    std::string name;
    std::function<void(CaSlot&)> change;
    std::string message;
  };
  const std::string kResource = "invalid signed PHP CA resource";
  // Hex digits may be of either case, but there must be exactly 64. A second resource is refused
  // even when identical, and "CA-bundle" is an error, not an entry to be skipped. 64 times 'a' is
  // well formed, so it gets as far as the hash comparison. The link points at the correct bundle,
  // so it is refused for being a link and not for its content.
  const std::vector<Case> cases = {
      {"upper-case digest", [](CaSlot& c) { for (char& ch : c.artifact.resources[0].sha256) ch = static_cast<char>(std::toupper(ch)); }, ""},
      {"two resources", [](CaSlot& c) { c.artifact.resources.push_back(c.artifact.resources[0]); }, kResource},
      {"kind case", [](CaSlot& c) { c.artifact.resources[0].kind = "CA-bundle"; }, kResource},
      {"63 digits", [](CaSlot& c) { c.artifact.resources[0].sha256.pop_back(); }, kResource},
      {"65 digits", [](CaSlot& c) { c.artifact.resources[0].sha256 += "0"; }, kResource},
      {"not hex", [](CaSlot& c) { c.artifact.resources[0].sha256[5] = 'g'; }, kResource},
      {"other digest", [](CaSlot& c) { c.artifact.resources[0].sha256 = std::string(64, 'a'); },
       "PHP CA bundle differs from its signed file hash"},
      {"directory", [](CaSlot& c) { c.artifact.resources[0].path = "ssl"; }, "catalog entrypoint must be a regular file"},
      {"link", [](CaSlot& c) {
         ASSERT_EQ(::symlink("cacert.pem", (c.slot + "/ssl/link.pem").c_str()), 0);
         c.artifact.resources[0].path = "ssl/link.pem";
       }, "catalog entrypoint must be a regular file"},
      {"unsafe path", [](CaSlot& c) { c.artifact.resources[0].path = "../ca.pem"; }, "unsafe PHP archive path component"},
  };
  for (const auto& c : cases) {
    // A new slot per case, because a change may edit the artifact or add files on disk.
    auto slot = ca_slot(pem);
    c.change(*slot);
    EXPECT_EQ(checks_message(verify_ca_bundle(slot->slot, slot->artifact)), c.message) << c.name;
  }

  // Size bounds: exactly 4 MiB passes the size check (and then fails as text); one byte more or
  // an empty file does not.
  const std::string kBound = "PHP CA bundle exceeds its 4 MiB bound or is empty";
  std::string exact = pem;
  // Pads the certificate with newlines up to the limit, so the size is at its bound while the PEM
  // section stays intact.
  exact.resize(kCaBundleLimit, '\n');
  // Slot and artifact come from two separate temporaries with equal content, so the digests agree.
  // Both live until the end of the full expression, and with them their directories. The empty
  // message means that the padded bundle verifies.
  EXPECT_EQ(checks_message(verify_ca_bundle(ca_slot(exact)->slot, ca_slot(exact)->artifact)), "");
  for (const std::string& content : {std::string(), exact + "\n"}) {
    auto slot = ca_slot(content);
    EXPECT_EQ(checks_message(verify_ca_bundle(slot->slot, slot->artifact)), kBound) << content.size();
  }
  // A bundle holding a key is refused even when its digest is the signed one.
  auto keyed = ca_slot(pem + testing::read_file(keys.path() / "ca.key"));
  EXPECT_EQ(checks_message(verify_ca_bundle(keyed->slot, keyed->artifact)), "PHP CA bundle may not contain private keys");
}

TEST(PhpCaBundle, DirectivesNameTheBundle) {
  TempDir dir;
  const std::string bundle = dir.write("slot/ca.pem", "pem").string();
  // Has the same content as the bundle but is another file, which shows that the check is about
  // which file a directive names.
  const std::string copy = dir.write("other/ca.pem", "pem").string();
  // Spells the same file with a dot, a parent step and a doubled slash, so a plain string
  // comparison would reject it.
  const std::string other_way = (dir.path() / "slot/./../slot//ca.pem").string();
  const std::optional<std::string> signed_bundle = bundle;
  const std::string kDiffers = "PHP CA configuration differs from the signed installed resource";
  struct Case {
    std::string cainfo;
    std::string cafile;
    std::string message;
  };
  // Both directives have to name the signed bundle; leaving either one empty counts as a
  // difference.
  const std::vector<Case> cases = {
      {bundle, bundle, ""},
      {other_way, bundle, ""},
      {bundle, "", kDiffers},
      {"", bundle, kDiffers},
      {bundle, copy, kDiffers},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checks_message(verify_ca_configuration(c.cainfo, c.cafile, signed_bundle)), c.message) << c.cainfo;
  // PHP's placeholder for an unset directive names no file: the file system's error.
  auto placeholder = verify_ca_configuration("no value", bundle, signed_bundle);
  ASSERT_FALSE(placeholder);
  EXPECT_EQ(placeholder.error().os_code(), ENOENT);
  EXPECT_TRUE(verify_ca_configuration("", "", std::nullopt));

  // phpinfo: the local value of a text row, "&amp;" decoded in the HTML form.
  const std::string amp_dir = dir.mkdir("a&b").string();
  const std::string amp_bundle = dir.write("a&b/ca.pem", "pem").string();
  // A text row reads name, local value, master value. The master values here are "no value" and
  // the wrong copy, so the check passes only if it reads the local ones.
  const std::string text_report = "curl.cainfo => " + bundle + " => no value\nopenssl.cafile => " + bundle + " => " +
                                  copy + "\n";
  EXPECT_TRUE(verify_phpinfo_ca_configuration(text_report, signed_bundle));
  const std::string html_report = "<tr><td class=\"e\">curl.cainfo</td><td class=\"v\">" + amp_dir +
                                  "/ca.pem</td></tr>\n<tr><td class=\"e\">openssl.cafile</td><td class=\"v\">" +
                                  amp_bundle + " </td></tr>";
  std::string escaped = html_report;
  // The report is first built with a bare "&" and then escaped in both paths, as phpinfo does in
  // HTML. The space before the last closing cell tag must be trimmed for the value to match the
  // file.
  escaped = testing::replace_all(escaped, "a&b", "a&amp;b");
  EXPECT_TRUE(verify_phpinfo_ca_configuration(escaped, amp_bundle));
  // The openssl row is right, but the curl row is missing, and that alone is enough to refuse the
  // report.
  EXPECT_EQ(checks_message(verify_phpinfo_ca_configuration("openssl.cafile => " + bundle + "\n", signed_bundle)),
            "PHP CA ini metadata is unavailable");
  // With no signed bundle, the rows are not required at all, so an empty report passes.
  EXPECT_TRUE(verify_phpinfo_ca_configuration("", std::nullopt));
}

}  // namespace
}  // namespace kestro
