// The signed module catalog and the choice of its builds: catalogs signed at test time with the
// test build's key by the openssl command-line tool, one table of mutations of a good catalog,
// the update and PHP runtime catalogs' payloads re-wrapped under this schema, and selection, the
// version pin and the rollback rule against the Runtime of a PHP 8.5 shim.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/hash.hpp"
#include "common/json.hpp"
#include "common/release.hpp"
#include "object_cache/kestrocache_peers.hpp"
#include "object_cache/object_cache.hpp"
#include "support/mirror_origin.hpp"
#include "support/signed_catalogs.hpp"

namespace kestro {
namespace {

using kestrocache_cli::Artifact;
using kestrocache_cli::Catalog;
using kestrocache_cli::VerifiedCatalog;
using testing::module_artifact;
using testing::module_catalog_payload;
using testing::module_test_key;
using testing::refusal_of;
using testing::signed_module_catalog;

// Expected messages, compared whole. kMetadata answers faults of the catalog itself, such as its
// product, channel, revision or number of artifacts, while kArtifactMetadata answers faults in one
// artifact's fields. A bad version or a bad download address has a message of its own.
constexpr const char* kVersionRefused = "invalid KestroCache module version";
constexpr const char* kMetadata = "invalid signed KestroCache catalog metadata";
constexpr const char* kArtifactMetadata = "invalid signed KestroCache artifact metadata";
constexpr const char* kOrigin = "KestroCache artifact must use a fixed KestroHTTP download origin and its declared filename";

// The reader's message without its " at line L column C" tail.
std::string catalog_message_sans_position(const std::string& message) {
  // Searches from the end, so only the position at the tail is cut, even if the same words
  // occurred earlier in the message.
  const std::size_t at = message.rfind(" at line ");
  // Messages that do not come from the JSON reader carry no position and pass through unchanged.
  return at == std::string::npos ? message : message.substr(0, at);
}

TEST(ModuleCatalogRules, VersionsAndTheTrustKeyText) {
  // The first two numbers may have up to four digits, the third just one: "10.20.3" passes and
  // "1.2.10" is refused below. The longest version here is 29 bytes.
  for (const char* good : {"0.3.4-dev", "1.2.3", "10.20.3", "1.2.3-rc.1", "9999.9999.9-a.b.c.d.e.f.g.h.i"})
    EXPECT_EQ(refusal_of(validate_module_version(good)), "") << good;
  // Among the refused forms are leading zeros, an upper-case or empty suffix part, a hyphen inside
  // the suffix, build metadata and surrounding spaces. The one with the long alphabetic suffix is
  // made only of allowed characters but is 33 bytes long.
  for (const char* bad : {"1.2.10", "01.2.3", "1.02.3", "1.2", "1.2.3.4", "1.2.3-", "1.2.3-RC1", "1.2.3-rc..1",
                          "1.2.3-rc-1", "1.2.3+build", "10000.2.3", "1.2.3 ", " 1.2.3", "", "1.2.3-abcdefghijklmnopqrstuvwxyz0",
                          "a.b.c"})
    EXPECT_EQ(refusal_of(validate_module_version(bad)), kVersionRefused) << bad;

  // 64 hexadecimal digits, two for each of the key's 32 bytes, with both letter cases present.
  const std::string digits = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  // White space around the digits is accepted, so a key text that ends with a line break still
  // decodes.
  for (const std::string& good : {digits, digits + "\n", " \t" + digits + "\n"}) {
    const Result<CatalogTrustKey> key = decode_catalog_trust_key_text(good);
    ASSERT_TRUE(key) << good;
    EXPECT_EQ((*key)[0], 0x01);
    // Byte 8 comes from digits 16 and 17, the upper-case "AB", so this line shows that both letter
    // cases decode to the same value.
    EXPECT_EQ((*key)[8], 0xab);
  }
  // An unset key (the release default) fails closed, like every malformed one.
  for (const std::string& bad : {std::string(), digits.substr(1), digits + "0", "x" + digits.substr(1)})
    EXPECT_EQ(refusal_of(decode_catalog_trust_key_text(bad)), "invalid embedded KestroCache catalog trust key") << bad;
  // The embedded key is compared with the test key only in a build with test origins; other builds
  // may carry a different key or none.
  if (release::kTestOrigins) {
    EXPECT_EQ(*decode_catalog_trust_key(), module_test_key());
  }
}

TEST(ModuleCatalogVerification, EnvelopeSignatureAndOtherCatalogsPayloads) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  const CatalogTrustKey key = module_test_key();
  // The signature covers this exact text. It is dumped once and reused, so the signed, encoded and
  // hashed bytes are the same.
  const std::string payload = module_catalog_payload(Json::array({module_artifact("linux-x86_64")})).dump();
  const std::string p64 = base64_encode(payload);
  const std::string signature = testing::sign_with_test_key(payload);
  const std::string s64 = base64_encode(signature);
  const std::string schema(kModuleCatalogSchema);
  const std::string valid = testing::envelope_document(schema, p64, s64);
  // White space after the closing brace is valid JSON, so the document can be brought to exactly
  // 131072 bytes, the 128 KiB limit, without changing its meaning. One more space must be refused.
  const std::string padded = valid + std::string(131072 - valid.size(), ' ');
  // The same method brings the payload to its own limit of 65536 bytes. In base64 that is 87384
  // characters, well below the document limit, so the row with one more byte is refused by the
  // payload bound and not by the envelope's.
  const std::string payload_at_limit = payload + std::string(65536 - payload.size(), '\n');
  std::string flipped = signature;
  // Changing one bit keeps the signature at 64 bytes, so it passes the length check and fails in
  // the verification itself.
  flipped[17] = static_cast<char>(flipped[17] ^ 0x01);
  std::string p64_unpadded = p64;
  while (p64_unpadded.ends_with('=')) p64_unpadded.pop_back();

  // The other catalogs' payloads under the same key, re-wrapped under this schema: as their own
  // catalogs write them, and cut to this catalog's keys with their own product or channel.
  const Json update_payload = Json{{"product", "KestroHTTP"},
                                   {"version", "0.4.1"},
                                   {"channel", "stable"},
                                   {"published_at", "2026-12-01T00:00:00Z"},
                                   {"artifacts", Json::array()}};
  // Both foreign payloads contain published_at, which this catalog does not know, so strict
  // reading of field names refuses them although their signatures are valid.
  const Json php_payload = Json{{"product", "KestroHTTP PHP runtimes"},
                                {"channel", "stable"},
                                {"revision", 7},
                                {"published_at", "2026-12-01T00:00:00Z"},
                                {"artifacts", Json::array()}};
  // These variants keep this catalog's own keys and change one value. They get past the field
  // names and must be refused by the product or channel check, which keeps a payload meant for
  // another catalog from being used here.
  Json as_update = module_catalog_payload(Json::array({module_artifact("a")}));
  as_update["product"] = "KestroHTTP";
  Json as_php = module_catalog_payload(Json::array({module_artifact("a")}));
  as_php["product"] = "KestroHTTP PHP runtimes";
  Json stable = module_catalog_payload(Json::array({module_artifact("a")}));
  stable["channel"] = "stable";
  // One key added to an otherwise good artifact shows that unknown names are refused inside
  // artifacts as well as at the top level.
  Json update_artifact = module_artifact("a");
  update_artifact["variant"] = "gnu";

  struct Row {
    std::string name;
    std::string document;
    std::string message;  // "" for success; compared without its position
  };
  // The messages show the order of the checks: document size, envelope fields, schema, base64,
  // lengths, signature, and then the payload's contents. The empty payload, for example, is paired
  // with a signature that does not fit it, yet it is refused for its length. For malformed base64
  // the expected text is taken from the decoder itself. A signed array is read as a catalog by
  // position, so [1] fails because its first field must be a string.
  const std::vector<Row> rows = {
      {"valid", valid, ""},
      {"exactly 131072 bytes", padded, ""},
      {"131073 bytes", padded + " ", "KestroCache catalog exceeds 128 KiB"},
      {"a fourth member", valid.substr(0, valid.size() - 1) + R"(,"comment":"x"})",
       "unknown field `comment`, expected one of `schema`, `payload`, `signature`"},
      {"trailing text", valid + "x", "trailing characters"},
      {"schema of another version", testing::envelope_document("kestrocache-signed-catalog/2", p64, s64),
       "unsupported KestroCache catalog schema"},
      {"the update catalog's schema", testing::envelope_document("kestrohttp-signed-catalog/1", p64, s64),
       "unsupported KestroCache catalog schema"},
      {"payload without its padding", testing::envelope_document(schema, p64_unpadded, s64),
       refusal_of(base64_decode(p64_unpadded))},
      {"line break in the payload", testing::envelope_document(schema, p64.substr(0, 8) + "\n" + p64.substr(8), s64),
       refusal_of(base64_decode(p64.substr(0, 8) + "\n" + p64.substr(8)))},
      {"payload of 65536 bytes", testing::envelope_signed_under(schema, payload_at_limit), ""},
      {"payload of 65537 bytes", testing::envelope_signed_under(schema, payload_at_limit + " "),
       "signed KestroCache payload/signature is out of bounds"},
      {"empty payload", testing::envelope_document(schema, "", s64),
       "signed KestroCache payload/signature is out of bounds"},
      {"signature of 63 bytes", testing::envelope_document(schema, p64, base64_encode(signature.substr(1))),
       "signed KestroCache payload/signature is out of bounds"},
      {"signature of 65 bytes", testing::envelope_document(schema, p64, base64_encode(signature + "x")),
       "signed KestroCache payload/signature is out of bounds"},
      {"one flipped signature byte", testing::envelope_document(schema, p64, base64_encode(flipped)),
       "KestroCache catalog signature verification failed"},
      {"signed update payload", signed_module_catalog(update_payload),
       "unknown field `published_at`, expected one of `product`, `channel`, `revision`, `version`, `artifacts`"},
      {"signed PHP runtime payload", signed_module_catalog(php_payload),
       "unknown field `published_at`, expected one of `product`, `channel`, `revision`, `version`, `artifacts`"},
      {"update product", signed_module_catalog(as_update), kMetadata},
      {"PHP runtime product", signed_module_catalog(as_php), kMetadata},
      {"stable channel", signed_module_catalog(stable), kMetadata},
      {"update artifact key", signed_module_catalog(module_catalog_payload(Json::array({update_artifact}))),
       "unknown field `variant`, expected one of `id`, `os`, `arch`, `php_version`, `php_api`, `zend_module_api`, "
       "`zend_extension_api`, `php_extension_build`, `thread_safety`, `sapis`, `kind`, `file`, `url`, `bytes`, "
       "`sha256`, `module_path`, `module_sha256`, `source_sha256`, `notice_file`, `qualification`"},
      {"an object for the catalog", signed_module_catalog(Json::array({1})),
       "invalid type: integer `1`, expected a string"},
      {"a string for the catalog", signed_module_catalog(Json("x")),
       "invalid type: string \"x\", expected struct Catalog"},
  };
  for (const Row& row : rows) {
    const Result<VerifiedCatalog> r = verify_module_catalog(row.document, key);
    // The position is cut because it depends on the length of the generated payloads; the rest of
    // the message must match exactly.
    EXPECT_EQ(catalog_message_sans_position(refusal_of(r)), row.message) << row.name;
  }

  // The digest is that of the signed payload bytes, whatever the envelope's layout around them.
  const Result<VerifiedCatalog> plain = verify_module_catalog(valid, key);
  // The padded document has the same payload and signature but different bytes around them.
  const Result<VerifiedCatalog> spaced = verify_module_catalog(padded, key);
  // The envelope can also be written as an array, its three values in the order schema, payload,
  // signature.
  const Result<VerifiedCatalog> array_form =
      verify_module_catalog(Json::array({schema, p64, s64}).dump(), key);
  // The lines below dereference these results, which is only allowed on success, so the test stops
  // here otherwise.
  ASSERT_TRUE(plain && spaced && array_form);
  // Hashes the payload as it was before base64; a digest of the encoded text or of the whole
  // document would differ.
  EXPECT_EQ(plain->catalog_sha256, to_hex(sha256(payload)));
  EXPECT_EQ(spaced->catalog_sha256, plain->catalog_sha256);
  EXPECT_EQ(array_form->catalog_sha256, plain->catalog_sha256);
  EXPECT_EQ(plain->catalog.version, "0.3.4-dev");
  EXPECT_EQ(plain->catalog.revision, 7u);
  ASSERT_EQ(plain->catalog.artifacts.size(), 1u);
  EXPECT_EQ(plain->catalog.artifacts[0].module_path, "ext/kestrocache.so");
  // Another key verifies nothing.
  CatalogTrustKey other = key;
  // One changed bit makes a different key of the same length, so the good document must fail at
  // its signature.
  other[5] ^= 0x20;
  EXPECT_EQ(refusal_of(verify_module_catalog(valid, other)), "KestroCache catalog signature verification failed");
}

// Each row changes a good payload first and signs it afterwards. The signature is therefore valid,
// and a refusal can come only from reading the payload or from the rules on its contents.
TEST(ModuleCatalogVerification, CatalogAndArtifactRules) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  const CatalogTrustKey key = module_test_key();
  const Json good = module_artifact("a");
  using Change = std::function<void(Json&)>;
  // Makes a change that sets one field of the first artifact. Name and value are captured by copy
  // because the change runs later, in the loop, when the arguments of this call are gone.
  const auto set = [](std::string key_name, Json value) -> Change {
    return [key_name, value](Json& catalog) { catalog["artifacts"][0][key_name] = value; };
  };
  const auto host = mirror_origins()[0];
  const std::string file = good["file"];
  // The same file name in upper case, used in a URL while the artifact's file field keeps its own
  // spelling; the two must agree exactly.
  std::string upper_file = file;
  for (char& c : upper_file) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::vector<Json> many;
  // The ids a0 to a64 differ, so the number of artifacts is the one rule the full list breaks. Its
  // first 64 are accepted although they describe the same platform: verification allows several
  // builds of one shape, and selection is what later refuses an ambiguous choice.
  for (int i = 0; i < 65; ++i) many.push_back(module_artifact("a" + std::to_string(i)));

  struct Row {
    std::string name;
    // Gets the whole catalog and not just an artifact, so a row can also change the revision or
    // append artifacts.
    Change change;
    std::string message;  // "" for success
  };
  // Many limits appear as a pair, the last accepted value beside the first refused: ids of 64 and
  // 65 bytes, sizes of 67108864 and 67108865. The long file name is 157 + 4 = 161 bytes. In the
  // U+0085 row the literal is split before "b", since b is a hexadecimal digit and would otherwise
  // be taken into the escape. That row is refused as a control character, while other letters
  // beyond ASCII are accepted.
  const std::vector<Row> rows = {
      {"good", [](Json&) {}, ""},
      {"revision 0", [](Json& c) { c["revision"] = 0; }, kMetadata},
      {"no artifacts", [](Json& c) { c["artifacts"] = Json::array(); }, kMetadata},
      {"65 artifacts", [&](Json& c) { c["artifacts"] = many; }, kMetadata},
      {"64 artifacts", [&](Json& c) { c["artifacts"] = Json(std::vector<Json>(many.begin(), many.begin() + 64)); }, ""},
      {"version 1.2.10", [](Json& c) { c["version"] = "1.2.10"; }, kVersionRefused},
      {"negative revision", [](Json& c) { c["revision"] = -1; }, "invalid value: integer `-1`, expected u64"},
      {"an 8.4 artifact among good ones",
       [](Json& c) {
         // A good artifact for another architecture comes first, so the refusal is due to the one
         // after it: a single artifact outside PHP 8.5 refuses the whole catalog.
         c["artifacts"].push_back(module_artifact("b", "aarch64"));
         c["artifacts"].push_back(module_artifact("old", "x86_64", "8.4.3"));
       },
       testing::kNot85},
      {"8.5 without its patch", set("php_version", "8.5"), testing::kNot85},
      {"8.5.01", set("php_version", "8.5.01"), testing::kNot85},
      {"8.5.2-dev", set("php_version", "8.5.2-dev"), testing::kNot85},
      {"id of 64 bytes", set("id", std::string(64, 'i')), ""},
      {"id of 65 bytes", set("id", std::string(65, 'i')), kArtifactMetadata},
      {"id beginning with a dot", set("id", ".a"), kArtifactMetadata},
      {"id with a slash", set("id", "a/b"), kArtifactMetadata},
      {"os freebsd", set("os", "freebsd"), kArtifactMetadata},
      {"arch amd64", set("arch", "amd64"), kArtifactMetadata},
      {"php_api of 13 digits", set("php_api", std::string(13, '2')), kArtifactMetadata},
      {"zend_extension_api with a letter", set("zend_extension_api", "42022082x"), kArtifactMetadata},
      {"thread safety nts", set("thread_safety", "nts"), kArtifactMetadata},
      {"build of the other thread mode", set("php_extension_build", "API20220829,TS"), kArtifactMetadata},
      {"build with an empty tag", set("php_extension_build", "API20220829,NTS,"), kArtifactMetadata},
      {"build with a tag", set("php_extension_build", "API20220829,NTS,debian"), ""},
      {"sapis cli twice", set("sapis", Json::array({"cli", "cli"})), kArtifactMetadata},
      {"sapis without cli", set("sapis", Json::array({"fpm-fcgi"})), kArtifactMetadata},
      {"five sapis", set("sapis", Json::array({"cli", "fpm-fcgi", "cgi-fcgi", "litespeed", "apache2handler"})),
       kArtifactMetadata},
      {"sapis cli last", set("sapis", Json::array({"fpm-fcgi", "cli"})), ""},
      {"kind zend_extension", set("kind", "zend_extension"), kArtifactMetadata},
      {"upper-case .ZIP", set("file", "kestrocache.ZIP"), kArtifactMetadata},
      {"file of 161 bytes", set("file", std::string(157, 'f') + ".zip"), kArtifactMetadata},
      {"0 bytes", set("bytes", 0), kArtifactMetadata},
      {"64 MiB and one byte", set("bytes", 67108865), kArtifactMetadata},
      {"64 MiB", set("bytes", 67108864), ""},
      {"upper-case digests", set("sha256", std::string(64, 'F')), ""},
      {"digest of 63 digits", set("module_sha256", std::string(63, 'b')), kArtifactMetadata},
      {"digest of 65 digits", set("source_sha256", std::string(65, 'c')), kArtifactMetadata},
      {"digest with a g", set("sha256", std::string(63, 'a') + "g"), kArtifactMetadata},
      {"module .dll on linux", set("module_path", "ext/kestrocache.dll"), kArtifactMetadata},
      {"module .SO on linux", set("module_path", "ext/kestrocache.SO"), kArtifactMetadata},
      {"windows with .dll",
       [](Json& c) {
         // The module's suffix is checked against the operating system, so both fields have to
         // change together. Changing the system alone leaves a .so for windows, which a later row
         // expects to be refused.
         c["artifacts"][0]["os"] = "windows";
         c["artifacts"][0]["module_path"] = "ext/php_kestrocache.dll";
       },
       ""},
      {"windows with .DLL",
       [](Json& c) {
         // The same pair with an upper-case suffix: the comparison is exact, as with .SO on linux.
         c["artifacts"][0]["os"] = "windows";
         c["artifacts"][0]["module_path"] = "ext/php_kestrocache.DLL";
       },
       kArtifactMetadata},
      {"windows with .so", set("os", "windows"), kArtifactMetadata},
      {"macos with .so", set("os", "macos"), ""},
      {"notice equal to the module but for case", set("notice_file", "EXT/KestroCache.so"), kArtifactMetadata},
      {"qualification with a tab", set("qualification", "a\tb"), kArtifactMetadata},
      {"qualification with a line break", set("qualification", "a\nb"), kArtifactMetadata},
      {"qualification with U+0085", set("qualification", "a\xC2\x85" "b"), kArtifactMetadata},
      {"qualification with DEL", set("qualification", "a\x7F"), kArtifactMetadata},
      {"qualification of 513 bytes", set("qualification", std::string(513, 'q')), kArtifactMetadata},
      {"qualification with letters beyond ASCII", set("qualification", "geprüft, qualifié"), ""},
      {"module path traversal", set("module_path", "../kestrocache.so"), "unsafe KestroCache archive path component"},
      {"notice file reserved", set("notice_file", "con.txt"), "reserved Windows name in KestroCache archive path"},
      {"URL over plain HTTP", set("url", "http://" + host.substr(8) + "/downloads/kestrocache/" + file),
       "mirror URL requires HTTPS"},
      {"URL with a query", set("url", host + "/downloads/kestrocache/" + file + "?x=1"),
       "mirror path must be a clean absolute ASCII file path"},
      {"URL on another host", set("url", "https://downloads.example.com/downloads/kestrocache/" + file),
       "mirror URL is outside the fixed KestroHTTP HTTPS origins"},
      {"URL outside the KestroCache downloads", set("url", host + "/downloads/kestrohttp/" + file), kOrigin},
      {"URL at the downloads directory itself", set("url", host + "/downloads/kestrocache"), kOrigin},
      {"URL whose file differs in case", set("url", host + "/downloads/kestrocache/" + upper_file), kOrigin},
      {"URL directly under the downloads", set("url", host + "/downloads/kestrocache/" + file), ""},
      {"ids equal but for case",
       [](Json& c) { c["artifacts"].push_back(module_artifact("A", "aarch64")); },
       "duplicate KestroCache artifact identity"},
  };
  for (const Row& row : rows) {
    // Built anew for each row, so one change cannot leak into the next.
    Json payload = module_catalog_payload(Json::array({good}));
    // Must come before signing; a change made afterwards would end in a signature failure and hide
    // the rule under test.
    row.change(payload);
    const Result<VerifiedCatalog> r = verify_module_catalog(signed_module_catalog(payload), key);
    EXPECT_EQ(catalog_message_sans_position(refusal_of(r)), row.message) << row.name;
  }
}

TEST(ModuleCatalogRecords, WritersAndTheStrictReader) {
  Artifact artifact;
  const Json good = module_artifact("linux-x86_64");
  // The callback fills `artifact` through the reader. The test stops on a refusal because the
  // writers below need the filled value.
  ASSERT_EQ(refusal_of(json_record::read_document(
                good.dump(), [&](json_record::ValueReader& in) { return read_module_artifact(in, artifact); })),
            "");
  const Json written = write_artifact_json(artifact);
  // Comparing the text and not the parsed values also fixes the order of the fields and the form
  // of the numbers.
  EXPECT_EQ(written.dump(), good.dump());  // declared order, bytes a number, sapis an array
  // The second writer gives the same artifact with its keys in alphabetical order, unlike the
  // declared order above.
  const Json value = artifact_to_json_value(artifact);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // 20 is the number of fields an artifact declares, the same names the unknown-field message
  // lists, so a field left out by this writer is noticed.
  EXPECT_EQ(keys.size(), 20u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "arch");
  EXPECT_EQ(value["bytes"], 4096);

  // Read back from a receipt, an artifact keeps its form but meets no catalog rule.
  Json loose = good;
  // A catalog with this version would be refused as not being PHP 8.5. Reading a single artifact
  // does not apply that rule, so this must succeed.
  loose["php_version"] = "7.4.0";
  Artifact read_back;
  EXPECT_EQ(refusal_of(json_record::read_document(
                loose.dump(), [&](json_record::ValueReader& in) { return read_module_artifact(in, read_back); })),
            "");
  // The looser reading still demands the complete set of fields: an absent one is an error and is
  // not replaced by a default.
  Json missing = good;
  missing.erase("qualification");
  EXPECT_EQ(catalog_message_sans_position(refusal_of(json_record::read_document(
                missing.dump(), [&](json_record::ValueReader& in) { return read_module_artifact(in, read_back); }))),
            "missing field `qualification`");
  // A catalog may be given as an array by position, and an empty one is refused for its length: it
  // needs five elements. No signature is involved, since this function takes the payload text
  // directly.
  EXPECT_EQ(catalog_message_sans_position(refusal_of(parse_module_catalog("[]"))),
            "invalid length 0, expected struct Catalog with 5 elements");
}

// The Runtime the PHP 8.5 shim over PHP 8.2's CLI reports.
Runtime shim_runtime(const testing::KestroCachePeers& peers) {
  // The runtime is obtained by inspecting a real command, so selection is tested against what
  // inspection reports and not against values typed in by hand.
  const std::string shim = peers.shim("php85");
  Result<Runtime> runtime = inspect_php_cli(shim, peers.home);
  EXPECT_TRUE(runtime) << refusal_of(runtime);
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
  // empty Runtime returned; the caller stops on its empty version.
  return runtime ? *runtime : Runtime{};
}

TEST(ModuleArtifactSelection, MatchesTheInspectedCliAndKeepsVersionsHonest) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  // The shim needs real PHP programs and a C compiler, so a machine without them skips the test
  // and does not fail it.
  if (!testing::kestrocache_peers_present()) GTEST_SKIP() << "php8.2, php-cgi8.2 or cc missing";
  testing::KestroCachePeers peers;
  const Runtime runtime = shim_runtime(peers);
  // Must come before the patch number is taken from the version below: substr(4) throws on an
  // empty string.
  ASSERT_FALSE(runtime.php_version.empty());
  // Whatever the machine's own architecture is, this names a different one that the catalog rules
  // accept.
  const std::string other_arch = runtime.runtime_arch == "x86_64" ? "aarch64" : "x86_64";
  const std::string api = runtime.php_api;
  // "8.5." is four characters long, so the rest is the patch number: for "8.5.2" that is 2, and
  // the result is "8.5.3".
  const std::string next_patch =
      "8.5." + std::to_string(std::stoi(runtime.php_version.substr(4)) + 1);
  const CatalogTrustKey key = module_test_key();
  // Signs and verifies the artifacts before handing them on, so selection sees only catalogs that
  // have passed the rules. On a refusal it records a failure and returns an empty catalog.
  const auto verified = [&](const Json& artifacts, std::uint64_t revision = 7) {
    Result<VerifiedCatalog> v = verify_module_catalog(signed_module_catalog(module_catalog_payload(artifacts, revision)), key);
    EXPECT_TRUE(v) << refusal_of(v);
    return v ? *v : VerifiedCatalog{};
  };
  // An artifact with the architecture, version and API of the inspected PHP, so that it matches
  // unless a row changes something else.
  const auto mine = [&](std::string_view id) { return module_artifact(id, runtime.runtime_arch, runtime.php_version, api); };
  Json tagged = mine("tagged");
  // A tag after the thread mode is valid in a catalog, but the inspected PHP reports a build
  // without one, so the artifact passes verification and still must not be selected.
  tagged["php_extension_build"] = "API" + api + ",NTS,debian";
  Json cgi_only = mine("no-cli");
  // cli stands second in the list; selection has to find it in any place and not just the first.
  cgi_only["sapis"] = Json::array({"cgi-fcgi", "cli"});

  // The refusal names the shape that was looked for: version, system, architecture, thread mode
  // and extension build. The same text serves the rows that differ in build tail, patch or API.
  const std::string no_match = "no signed KestroCache artifact matches PHP " + runtime.php_version + " linux " +
                               runtime.runtime_arch + " NTS (API" + api + ",NTS)";
  struct Row {
    std::string name;
    Json artifacts;
    std::string selected;  // the chosen id, or the refusal
  };
  // A match has to be exact and unique. An artifact for the next patch release or for another API
  // is not taken as near enough, and two equal matches are refused rather than settled by their
  // order. An artifact for another architecture does not make the choice ambiguous.
  const std::vector<Row> rows = {
      {"one per architecture", Json::array({module_artifact("other", other_arch, runtime.php_version, api), mine("own")}),
       "own"},
      {"two builds for one shape", Json::array({mine("one"), mine("two")}),
       "ambiguous signed KestroCache artifact selection"},
      {"an extension build with a tail", Json::array({tagged}), no_match},
      {"the next patch only", Json::array({module_artifact("next", runtime.runtime_arch, next_patch, api)}), no_match},
      {"another API", Json::array({module_artifact("api", runtime.runtime_arch, runtime.php_version, "20230831")}),
       no_match},
      {"cli among other SAPIs", Json::array({cgi_only}), "no-cli"},
  };
  for (const Row& row : rows) {
    const VerifiedCatalog catalog = verified(row.artifacts);
    const Result<Artifact> chosen = select_module_artifact(catalog.catalog, runtime);
    // Selected ids and refusals share one column, so a wrong choice and an unexpected refusal both
    // appear as a difference in text.
    EXPECT_EQ(chosen ? chosen->id : chosen.error().message(), row.selected) << row.name;
  }
  Runtime zts = runtime;
  zts.thread_safety = "ZTS";
  // Only the runtime's thread mode was changed and its reported build was left alone, so this
  // shows that the mode is compared in its own right.
  EXPECT_FALSE(artifact_matches_runtime(verified(Json::array({mine("own")})).catalog.artifacts[0], zts));

  // The pin: none takes the catalog's version; a well-formed other one is refused.
  const VerifiedCatalog current = verified(Json::array({mine("own")}));
  // The result is the version to use, the catalog's own when no pin is given. These two lines
  // dereference it because a refusal is not expected.
  EXPECT_EQ(*apply_module_version_pin(std::nullopt, current.catalog), "0.3.4-dev");
  EXPECT_EQ(*apply_module_version_pin(std::string("0.3.4-dev"), current.catalog), "0.3.4-dev");
  // A catalog carries one version, so a pin can confirm it but cannot choose another; the message
  // names the version that is on offer.
  EXPECT_EQ(refusal_of(apply_module_version_pin(std::string("0.3.5"), current.catalog)),
            "requested KestroCache version is not the signed catalog version 0.3.4-dev");

  // Rollback: each installed pair in turn.
  const std::string digest_a = current.catalog_sha256;
  // Has the form of a SHA-256 digest but stands for other catalog contents than digest_a.
  const std::string digest_b = std::string(64, 'b');
  const std::string refused = "KestroCache catalog rollback or same-revision replacement refused";
  struct Rollback {
    // The revision and digest of catalogs already installed; an empty list stands for a first
    // installation.
    std::vector<InstalledCatalog> installed;
    std::uint64_t revision;
    std::string digest;
    std::string message;
  };
  // A lower revision than an installed one is refused even with the same digest, an equal revision
  // passes only with the same digest, and a higher one passes with any. With 3 and 7 installed,
  // revision 5 is refused in either order, so it must satisfy each pair and not merely the first
  // or last, while 8 passes both.
  const std::vector<Rollback> rollbacks = {
      {{}, 1, digest_b, ""},
      {{{5, digest_a}}, 5, digest_a, ""},
      {{{5, digest_a}}, 5, digest_b, refused},
      {{{5, digest_a}}, 4, digest_a, refused},
      {{{5, digest_a}}, 6, digest_b, ""},
      {{{7, digest_a}, {3, digest_a}}, 5, digest_b, refused},
      {{{3, digest_a}, {7, digest_a}}, 5, digest_b, refused},
      {{{3, digest_a}, {7, digest_a}}, 8, digest_b, ""},
  };
  for (const Rollback& row : rollbacks) {
    // A copy, so that the revision can be set for this row without changing `current`. The digest
    // is passed separately, so it need not belong to the altered catalog.
    Catalog catalog = current.catalog;
    catalog.revision = row.revision;
    EXPECT_EQ(refusal_of(refuse_catalog_rollback(row.installed, catalog, row.digest)), row.message)
        << "revision " << row.revision << " over " << row.installed.size() << " pairs";
  }
}

}  // namespace
}  // namespace kestro
