// The signed PHP runtime catalog: its records read strictly and written with sorted keys, the trust
// key, and verification of envelopes and payloads signed at test time with the test build's key.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "php_catalog_fixture.hpp"
#include "php_runtime/php_runtime_platform.hpp"

namespace kestro::testing {
namespace {

// Reads one artifact from JSON text the way a whole document is read, so a failure carries its
// line and column and text after the record is refused. KESTRO_TRY returns the reader's error at
// once, so a half-filled artifact is not handed to a test.
Result<Artifact> read_artifact_text(std::string_view text) {
  Artifact a;
  KESTRO_TRY(json_record::read_document(text, [&](json_record::ValueReader& in) { return read_php_artifact(in, a); }));
  return a;
}

// The tail of the unknown-field message for an artifact. The 26 names stand in record order, which
// is also the order of values in the array form; the written form sorts them instead. A field
// added to the record changes this text, the sorted key list and the lengths expected below.
constexpr const char* kArtifactKeys =
    "expected one of `id`, `php_version`, `build_revision`, `source_commit`, `source_archive_url`, "
    "`source_archive_sha256`, `notice_file`, `os`, `arch`, `libc`, `min_version`, `sapi`, `thread_safety`, "
    "`php_api`, `zend_module_api`, `zend_extension_api`, `modules`, `archive`, `url`, `bytes`, `sha256`, "
    "`entrypoints`, `extensions`, `resources`, `legacy_security_backports`, `backport_commits`";

// Follows one small artifact through reading, writing and reading again, then through the array
// form, and last breaks copies of it one way at a time. The reader checks keys, types and shape
// here; rules on the content of values belong to the verification tests.
TEST(PhpCatalogRecords, ArtifactShapeDefaultsAndRefusals) {
  // The fixture writes 21 of the 26 keys. It leaves out `min_version` and the four fields that
  // have defaults, so the checks after the read show what absence gives.
  Json minimal = php_artifact("php-8.4.3", "8.4.3", 2);
  const std::string text = minimal.dump();
  const Result<Artifact> read = read_artifact_text(text);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->min_version, std::nullopt);
  EXPECT_TRUE(read->extensions.empty() && read->resources.empty() && read->backport_commits.empty());
  EXPECT_FALSE(read->legacy_security_backports);
  // The first two values are the cli and worker paths; the two optional paths stay empty because
  // the fixture does not name them.
  EXPECT_EQ(read->entrypoints, (Entrypoints{"php/php", "php/php-cgi", std::nullopt, std::nullopt}));

  // Written back: all 26 keys in byte order, absent values as null and empty lists; read again, equal.
  const Json written = artifact_to_json_value(*read);
  EXPECT_EQ(object_keys(written),
            (std::vector<std::string>{"arch", "archive", "backport_commits", "build_revision", "bytes", "entrypoints",
                                      "extensions", "id", "legacy_security_backports", "libc", "min_version",
                                      "modules", "notice_file", "os", "php_api", "php_version", "resources", "sapi",
                                      "sha256", "source_archive_sha256", "source_archive_url", "source_commit",
                                      "thread_safety", "url", "zend_extension_api", "zend_module_api"}));
  // An absent version is written as an explicit null, not left out, so the written form has the
  // same keys whether or not the value is set.
  EXPECT_EQ(written["min_version"], Json(nullptr));
  EXPECT_EQ(written["entrypoints"].dump(),
            R"({"cli":"php/php","ini":null,"modules_dir":null,"worker":"php/php-cgi"})");
  // The copy fills the optional parts, except one entrypoint path that stays null, so that the
  // round trip also covers nested records and a null read back as absent.
  Artifact full = *read;
  full.min_version = "6.1";
  full.entrypoints.ini = "php/php.ini";
  // The three API texts differ ("1", "2", "3"), so a writer or reader that swapped two of them
  // would fail the equality check below.
  full.extensions.push_back({"curl", "8.4.3", "zend_extension", "ext/curl.so", php_digest('e'), "1", "2", "3", "NTS"});
  full.resources.push_back({"ca-bundle", "ssl/cacert.pem", php_digest('f')});
  full.legacy_security_backports = true;
  full.backport_commits = {std::string(40, '1')};
  const Json full_json = artifact_to_json_value(full);
  // Sorting holds inside nested records too: `kind` comes first here, although an extension's
  // array form starts with the name and the version.
  EXPECT_EQ(object_keys(full_json["extensions"][0]),
            (std::vector<std::string>{"kind", "name", "path", "php_api", "sha256", "thread_safety", "version",
                                      "zend_extension_api", "zend_module_api"}));
  EXPECT_EQ(object_keys(full_json["resources"][0]), (std::vector<std::string>{"kind", "path", "sha256"}));
  // The text being read has its keys in sorted order while the fixture's are in record order, so
  // this also shows that the reader accepts object keys in either order.
  const Result<Artifact> again = read_artifact_text(full_json.dump());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, full);

  // The array form: the first 22 values with the four defaults; 21 values end too early.
  Json values = Json::array();
  // In the array form a value is known by its position alone. The fixture has no `min_version`, so
  // a null must fill the eleventh place; without it `sapi` and what follows would shift by one.
  for (const char* key : {"id", "php_version", "build_revision", "source_commit", "source_archive_url",
                          "source_archive_sha256", "notice_file", "os", "arch", "libc", "min_version", "sapi",
                          "thread_safety", "php_api", "zend_module_api", "zend_extension_api", "modules", "archive",
                          "url", "bytes", "sha256", "entrypoints"})
    values.push_back(minimal.contains(key) ? minimal[key] : Json(nullptr));
  EXPECT_EQ(result_message(read_artifact_text(values.dump())), "");
  EXPECT_EQ(*read_artifact_text(values.dump()), *read);
  // Drops `entrypoints`, the value at index 21, which has no default. The reader reports the index
  // of the value it misses, hence "invalid length 21".
  Json short_values = values;
  short_values.erase(short_values.size() - 1);

  // Each call changes a fresh copy of the small artifact, so cases do not affect each other. A
  // Json object cannot hold a repeated key or a number in a chosen spelling; such cases edit the
  // text instead.
  const auto with = [&](const std::function<void(Json&)>& change) {
    Json a = minimal;
    change(a);
    return a.dump();
  };
  // Swaps the raw text of one value, for example `2` after `"build_revision":` for `1e3`. The key
  // must occur in the text, and the old value is taken to end at the first comma or closing brace.
  // For `entrypoints` that is the comma inside the object, so the rest of the old object stays
  // behind the new text; both cases that do this fail within the new text, before that rest is
  // reached.
  const auto replace_value = [&](const std::string& key, const std::string& raw) {
    std::string out = text;
    const std::string marker = "\"" + key + "\":";
    const std::size_t at = out.find(marker) + marker.size();
    const std::size_t end = out.find_first_of(",}", at);
    return out.replace(at, end - at, raw);
  };
  struct Case {
    std::string name;
    std::string document;
    std::string message;  // without its position
  };
  // The messages also fix the order of checks. An unknown key is refused where it is met, before
  // missing keys are looked for; missing keys are reported in record order, so `id` wins over
  // `bytes`. A repeated key is refused before its value is read, and an earlier null counts as a
  // first use. 2^64 is one past the largest u64, so it is read as a floating-point number. An
  // extension of two values gives length 3, not 2, because its third value, `kind`, has a default
  // and the first real gap is at index 3.
  const std::vector<Case> cases = {
      {"ID in capitals", with([](Json& a) { a["ID"] = "x"; }), "unknown field `ID`, " + std::string(kArtifactKeys)},
      {"unknown key before a missing one", with([](Json& a) { a.erase("id"); a["Id"] = 1; }),
       "unknown field `Id`, " + std::string(kArtifactKeys)},
      {"id and bytes missing", with([](Json& a) { a.erase("bytes"); a.erase("id"); }), "missing field `id`"},
      {"min_version after a null", text.substr(0, text.size() - 1) + R"(,"min_version":null,"min_version":"1"})",
       "duplicate field `min_version`"},
      {"a repeated key of the wrong type", text.substr(0, text.size() - 1) + R"(,"sapi":7})", "duplicate field `sapi`"},
      {"extensions null", with([](Json& a) { a["extensions"] = nullptr; }), "invalid type: null, expected a sequence"},
      {"legacy flag null", with([](Json& a) { a["legacy_security_backports"] = nullptr; }),
       "invalid type: null, expected a boolean"},
      {"extension kind null", with([](Json& a) {
         // `kind` may be absent but not null. The object also lacks `path` and other keys, yet the
         // null is reported, since it is met while the members are still being read.
         a["extensions"] = Json::array({Json{{"name", "x"}, {"version", "1"}, {"kind", nullptr}}});
       }),
       "invalid type: null, expected a string"},
      {"build 2^64", replace_value("build_revision", "18446744073709551616"),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"build -1", replace_value("build_revision", "-1"), "invalid value: integer `-1`, expected u64"},
      {"build 1.0", replace_value("build_revision", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {"build 1e3", replace_value("build_revision", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {"build as text", replace_value("build_revision", "\"7\""), "invalid type: string \"7\", expected u64"},
      {"bytes as text", replace_value("bytes", "\"1\""), "invalid type: string \"1\", expected u64"},
      {"invalid UTF-8 in a text", replace_value("notice_file", "\"N\xff\""), "invalid unicode code point"},
      {"21 values", short_values.dump(), "invalid length 21, expected struct Artifact with 26 elements"},
      {"27 values", [&] {
         // Adds the four defaulted values and one more to the 22, making 27. The reader takes 26
         // and then expects the closing bracket, so the surplus shows up as trailing characters
         // and not as a wrong length.
         Json v = values;
         for (const Json& more : {Json::array(), Json::array(), Json(false), Json::array(), Json::array()}) v.push_back(more);
         return v.dump();
       }(),
       "trailing characters"},
      {"extension of two values", with([](Json& a) { a["extensions"] = Json::array({Json::array({"x", "1"})}); }),
       "invalid length 3, expected struct Extension with 9 elements"},
      {"resource of two values", with([](Json& a) { a["resources"] = Json::array({Json::array({"ca-bundle", "p"})}); }),
       "invalid length 2, expected struct Resource with 3 elements"},
      {"entrypoints with cli twice", replace_value("entrypoints", R"({"cli":"a","cli":"b","worker":"w"})"),
       "duplicate field `cli`"},
      {"entrypoints without worker", replace_value("entrypoints", R"({"cli":"a"})"), "missing field `worker`"},
      {"not a record", "7", "invalid type: integer `7`, expected struct Artifact"},
  };
  for (const Case& c : cases) {
    const Result<Artifact> r = read_artifact_text(c.document);
    // Stops the test if a broken document is accepted, because the next lines use the error, which
    // a success does not have.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(message_without_position(r.error().message()), c.message) << c.name;
    // Cutting off the position leaves a message without one unchanged, so the comparison above
    // cannot tell whether it was there. This line makes sure that it was.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << c.name;
  }

  // An extension without kind reads as "extension"; an extension name may hold a dot.
  const Result<Artifact> ext = read_artifact_text(with([](Json& a) {
    // Texts such as `p` for the path and `s` for the digest are enough here, because the reader
    // does not judge them. Verification applies the rules for paths and API values.
    a["extensions"] = Json::array({Json{{"name", "x.y"}, {"version", "1"}, {"path", "p"}, {"sha256", "s"},
                                        {"php_api", "1"}, {"zend_module_api", "2"}, {"zend_extension_api", "3"},
                                        {"thread_safety", "NTS"}}});
  }));
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->extensions.at(0).kind, "extension");
}

// Covers the readers of the catalog and the envelope without signatures. What they accept is
// well-formed but not yet verified.
TEST(PhpCatalogRecords, CatalogAndEnvelopeReaders) {
  // With nothing present, the first field in record order is the one reported.
  EXPECT_EQ(message_without_position(result_message(parse_php_catalog("{}"))), "missing field `product`");
  // An empty artifact list is fine for the reader; it is verification that refuses a catalog
  // without artifacts.
  Json payload = php_catalog_payload(Json::array());
  EXPECT_EQ(result_message(parse_php_catalog(payload.dump())), "");
  // 2^64 - 1 is the largest u64 and must come through exactly; a detour through a floating-point
  // number would round it.
  payload["revision"] = 18446744073709551615ull;
  EXPECT_EQ(parse_php_catalog(payload.dump())->revision, 18446744073709551615ull);
  // Null does not stand for an empty list, and the erased key below is an error as well: unlike an
  // artifact's `extensions`, the catalog's `artifacts` has no default.
  payload["artifacts"] = nullptr;
  EXPECT_EQ(message_without_position(result_message(parse_php_catalog(payload.dump()))),
            "invalid type: null, expected a sequence");
  payload.erase("artifacts");
  EXPECT_EQ(message_without_position(result_message(parse_php_catalog(payload.dump()))), "missing field `artifacts`");

  // Envelope members may come in any order; they are matched by name, with the case of letters
  // counting.
  const Result<Envelope> reordered = parse_php_catalog_envelope(R"({"signature":"s","schema":"k","payload":"p"})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(reordered->schema, "k");
  // White space after the document is allowed, which the padded envelopes in the size tests depend
  // on; any other character there is refused, as the last check shows.
  EXPECT_EQ(result_message(parse_php_catalog_envelope(R"({"schema":"k","payload":"p","signature":"s"} )" "\n")), "");
  // Compared with its position to pin how columns are counted: from 1, with the error at the
  // closing quote of the key. In `{"Schema"` the brace is column 1 and that quote is column 9.
  EXPECT_EQ(result_message(parse_php_catalog_envelope(R"({"Schema":"k","payload":"p","signature":"s"})")),
            "unknown field `Schema`, expected one of `schema`, `payload`, `signature` at line 1 column 9");
  EXPECT_EQ(message_without_position(result_message(parse_php_catalog_envelope(R"({"schema":"k","payload":"p","signature":"s"}x)"))),
            "trailing characters");
}

// The key is stored as 64 hex digits in either case, and white space around them is dropped before
// decoding.
TEST(PhpCatalogTrustKey, StoredTextForms) {
  // The digits change to capitals after the first 16, so byte 0 comes from `01` and byte 8 from
  // the capital pair `AB`. Checking these two bytes covers both cases of letters and the pairing
  // of digits.
  const std::string digits = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
  // Guards the literal itself: the bad forms below are built by adding or removing one digit and
  // make sense only if it starts at 64.
  ASSERT_EQ(digits.size(), 64u);
  for (const std::string& good : {digits, digits + "\n", "  " + digits + " \t\n"}) {
    const Result<CatalogTrustKey> key = detail::decode_php_catalog_trust_key_text(good);
    ASSERT_TRUE(key) << good;
    EXPECT_EQ((*key)[0], 0x01);
    EXPECT_EQ((*key)[8], 0xab);
  }
  // Empty, 63 digits, 65 digits, a letter that is not hex, and a blank in the middle. The last is
  // still 64 characters long, so it shows that inner white space is not skipped. They share one
  // message, which does not say what was wrong.
  for (const std::string& bad : {std::string(), digits.substr(1), digits + "0", "g" + digits.substr(1),
                                 digits.substr(0, 32) + " " + digits.substr(33)})
    EXPECT_EQ(result_message(detail::decode_php_catalog_trust_key_text(bad)),
              "invalid embedded PHP catalog trust key")
        << bad;
}

// A payload, signed with the test key, and the verification of its envelope.
Result<VerifiedPhpCatalog> verify_signed(const Json& payload) {
  // The payload is signed as it stands, faults included, so the signature holds and a refusal
  // comes from the checks that follow it.
  return verify_php_catalog(signed_php_catalog(payload), php_test_key());
}

// Walks the envelope through the stages of verification: total size, shape, schema, base64,
// payload size, signature, and only then the payload's own JSON.
TEST(PhpCatalogVerification, EnvelopeSizesEncodingsAndSignature) {
  // Stands before the first use of the test key file and of `mirror_origins()[0]`, which the
  // fixture reads for the artifact's URL.
  KESTRO_REQUIRE_TEST_ORIGINS();
  const CatalogTrustKey key = php_test_key();
  // "~~~" encodes as "fn5+": the payload's encoding has a character of the standard alphabet only.
  Json catalog = php_catalog_payload(Json::array({php_artifact("a", "8.4.3", 2)}));
  // Base64 works on groups of three bytes, and where this text falls in the payload depends on
  // what precedes it. Six tildes in a row contain a full group at any offset, so the "+" is
  // certain. The text is 27 bytes long, which verification still accepts.
  catalog["published_at"] = "2026-12-01T00:00:00Z ~~~~~~";
  const std::string payload = catalog.dump();
  const std::string p64 = base64_encode(payload);
  // The signature covers the raw payload bytes, not their base64 form; a case below signs the
  // base64 text instead and is refused.
  const std::string signature = sign_with_test_key(payload);
  const std::string s64 = base64_encode(signature);
  const std::string schema(kPhpCatalogSchema);
  const std::string valid = envelope_document(schema, p64, s64);
  // Fills the envelope up to 131072 bytes, which is 128 KiB. The blanks count towards the limit
  // although the reader skips them, so one more blank is enough for a refusal.
  const std::string padded = valid + std::string(131072 - valid.size(), ' ');
  // A payload of exactly 65536 bytes: the catalog followed by white space.
  const std::string payload_at_limit = payload + std::string(65536 - payload.size(), '\n');
  std::string changed_payload = payload;
  // Turns the version into 9.4.3. The payload stays valid JSON, and a PHP series outside the
  // allowed ones would be refused too, so the expected message shows that the signature is checked
  // before the catalog's rules.
  changed_payload[payload.find("8.4.3")] = '9';
  std::string p64_unpadded = p64;
  while (p64_unpadded.ends_with('=')) p64_unpadded.pop_back();
  // If the payload's length were a multiple of three, there would be no padding to remove and the
  // case would repeat the valid envelope. A change to the fixture's texts can bring that about;
  // this stops the test with the reason.
  ASSERT_NE(p64_unpadded, p64) << "the test payload needs padding";
  std::string p64_url_safe = p64;
  // Maps the two characters in which the standard and the URL-safe alphabets differ; the rest of
  // the text stays the same.
  for (char& c : p64_url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(p64_url_safe, p64) << "the test payload needs a '+' or '/' in its encoding";

  // The other catalogs' payloads, signed by the same key: an update catalog and a KestroCache one.
  Json update_payload = Json{{"product", "KestroHTTP"}, {"version", "0.4.1"}, {"channel", "stable"},
                             {"published_at", "2026-12-01T00:00:00Z"}, {"artifacts", Json::array()}};
  // Both foreign payloads carry a `version` member, which a PHP catalog does not have. The members
  // before it are known ones, so `version` is the first to be refused, although the signature
  // itself is good.
  Json cache_payload = Json{{"product", "KestroCache"}, {"channel", "preview"}, {"revision", 7},
                            {"version", "1.2.3"}, {"artifacts", Json::array()}};

  struct Case {
    std::string name;
    std::string document;
    std::string message;  // "" for a success; without its position when `positioned`
    // Set for errors raised while reading JSON, which end in a line and column. The other messages
    // are compared whole, so a position appearing there would fail the case.
    bool positioned = false;
  };
  // Where base64 is at fault, the expected text comes from `base64_decode` itself, so verification
  // must pass that error on unchanged. In `QR==` the second character, R, is 17, or 010001 in
  // bits; one byte uses its top two bits, and the remaining 0001 should be zero, hence offset 1.
  // Signatures of 63 and 65 bytes give the same message as a wrong signature of the right length.
  const std::vector<Case> cases = {
      {"valid", valid, ""},
      {"array form", Json::array({schema, p64, s64}).dump(), ""},
      {"exactly 131072 bytes", padded, ""},
      {"131073 bytes", padded + " ", "PHP catalog exceeds 128 KiB"},
      {"comment member", valid.substr(0, valid.size() - 1) + R"(,"comment":"x"})",
       "unknown field `comment`, expected one of `schema`, `payload`, `signature`", true},
      {"another schema", envelope_document("kestrohttp-signed-catalog/1", p64, s64), "unsupported PHP catalog schema"},
      {"KestroCache schema", envelope_document("kestrocache-signed-catalog/1", p64, s64),
       "unsupported PHP catalog schema"},
      {"payload without pads", envelope_document(schema, p64_unpadded, s64),
       result_message(base64_decode(p64_unpadded))},
      {"URL-safe payload", envelope_document(schema, p64_url_safe, s64), result_message(base64_decode(p64_url_safe))},
      {"newline in the payload", envelope_document(schema, p64.substr(0, 4) + "\n" + p64.substr(4), s64),
       result_message(base64_decode(p64.substr(0, 4) + "\n" + p64.substr(4)))},
      {"non-zero trailing bits", envelope_document(schema, "QR==", s64), "invalid base64 last symbol at offset 1"},
      {"payload of 65536 bytes", signed_php_payload(payload_at_limit), ""},
      {"payload of 65537 bytes", signed_php_payload(payload_at_limit + " "), "signed PHP payload exceeds 64 KiB"},
      {"a changed payload byte", envelope_document(schema, base64_encode(changed_payload), s64),
       "PHP catalog signature verification failed"},
      {"signature over the base64 text", envelope_document(schema, p64, base64_encode(sign_with_test_key(p64))),
       "PHP catalog signature verification failed"},
      {"signature of 63 bytes", envelope_document(schema, p64, base64_encode(signature.substr(1))),
       "PHP catalog signature verification failed"},
      {"signature of 65 bytes", envelope_document(schema, p64, base64_encode(signature + "x")),
       "PHP catalog signature verification failed"},
      {"signed update payload re-wrapped", signed_php_catalog(update_payload),
       "unknown field `version`, expected one of `product`, `channel`, `revision`, `published_at`, `artifacts`", true},
      {"signed KestroCache payload re-wrapped", signed_php_catalog(cache_payload),
       "unknown field `version`, expected one of `product`, `channel`, `revision`, `published_at`, `artifacts`", true},
      {"invalid UTF-8 in the payload", signed_php_payload(R"({"product":"KestroHTTP PHP runtimes)" "\xc3\x28" R"("})"),
       "invalid unicode code point", true},
  };
  for (const Case& c : cases) {
    const Result<VerifiedPhpCatalog> r = verify_php_catalog(c.document, key);
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // The accepted cases wrap the same one-artifact catalog, so the count confirms that the
      // payload was really read and not just let through.
      EXPECT_EQ(r->catalog.artifacts.size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(c.positioned ? message_without_position(r.error().message()) : r.error().message(), c.message) << c.name;
  }

  // The digest is that of the signed bytes: the same content written differently is another catalog.
  const Result<VerifiedPhpCatalog> plain = verify_php_catalog(valid, key);
  // Differs from the plain one only in white space at the end of the payload, so the two catalogs
  // compare equal while their digests do not.
  const Result<VerifiedPhpCatalog> spaced = verify_php_catalog(signed_php_payload(payload_at_limit), key);
  ASSERT_TRUE(plain && spaced);
  EXPECT_EQ(plain->catalog_sha256, php_catalog_digest(payload));
  EXPECT_EQ(spaced->catalog_sha256, php_catalog_digest(payload_at_limit));
  EXPECT_EQ(plain->catalog, spaced->catalog);
  // Another key verifies nothing.
  CatalogTrustKey other = key;
  // One flipped bit in the key is enough; the envelope is the valid one, so nothing else can cause
  // the refusal.
  other[0] ^= 1;
  EXPECT_EQ(result_message(verify_php_catalog(valid, other)), "PHP catalog signature verification failed");
}

// Each payload here is correctly signed and well-formed, so the cases reach the rules on content.
// Most break one rule; those that break more, or sit beside a good artifact, show which rule is
// applied first.
TEST(PhpCatalogVerification, CatalogAndArtifactRulesInOrder) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  const Json good = php_artifact("a", "8.4.3", 2);
  const std::string meta = "invalid signed PHP artifact metadata";
  const std::string url_message = "invalid PHP artifact/source URL";
  const std::string ext_message = "PHP extension ABI or signed identity does not match its runtime";
  // Builds an extension whose API values and thread safety equal those of the fixture's artifact,
  // so it passes until a case changes it. `kind` is left out and takes its default.
  const auto extension = [](std::string name) {
    return Json{{"name", name}, {"version", "1.0"}, {"path", "ext/" + name + ".so"}, {"sha256", php_digest('e')},
                {"php_api", "20230831"}, {"zend_module_api", "20230831"}, {"zend_extension_api", "420230831"},
                {"thread_safety", "NTS"}};
  };
  const auto artifact_with = [&](const std::function<void(Json&)>& change) {
    Json a = good;
    change(a);
    return a;
  };
  // Up to 64 compact artifacts fit in the 64 KiB payload.
  const auto many = [&](int count) {
    // Each artifact gets its own id, from `a0` on, so that the duplicate rule stays out of the
    // way. The list of 65 must fit in the payload limit as well, for the count to be the one rule
    // it breaks.
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      Json a = good;
      a["id"] = "a" + std::to_string(i);
      list.push_back(std::move(a));
    }
    return list;
  };

  struct Case {
    std::string name;
    Json payload;
    std::string message;  // "" for a success
  };
  const auto one = [&](const std::function<void(Json&)>& change) {
    return php_catalog_payload(Json::array({artifact_with(change)}));
  };
  // Changes catalog members and keeps a good artifact inside, the counterpart of `one`, which
  // changes the artifact and keeps the catalog good.
  const auto catalog_with = [&](const std::function<void(Json&)>& change) {
    Json c = php_catalog_payload(Json::array({good}));
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"valid", one([](Json&) {}), ""},
      {"64 artifacts", php_catalog_payload(many(64)), ""},
      {"65 artifacts", php_catalog_payload(many(65)), "invalid signed PHP catalog metadata"},
      {"no artifacts", php_catalog_payload(Json::array()), "invalid signed PHP catalog metadata"},
      {"revision 0", catalog_with([](Json& c) { c["revision"] = 0; }), "invalid signed PHP catalog metadata"},
      {"empty published_at", catalog_with([](Json& c) { c["published_at"] = ""; }),
       "invalid signed PHP catalog metadata"},
      {"published_at of 65 bytes", catalog_with([](Json& c) { c["published_at"] = std::string(65, 't'); }),
       "invalid signed PHP catalog metadata"},
      {"update product", catalog_with([](Json& c) { c["product"] = "KestroHTTP"; }),
       "invalid signed PHP catalog metadata"},
      {"KestroCache product and channel",
       catalog_with([](Json& c) { c["product"] = "KestroCache"; c["channel"] = "preview"; }),
       "invalid signed PHP catalog metadata"},
      {"preview channel", catalog_with([](Json& c) { c["channel"] = "preview"; }),
       "invalid signed PHP catalog metadata"},
      {"an 8.6 build after a good one",
       php_catalog_payload(Json::array({good, artifact_with([](Json& a) { a["id"] = "b"; a["php_version"] = "8.6.0"; })})),
       "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended"},
      {"a 7.3 build", one([](Json& a) { a["php_version"] = "7.3.33"; }),
       "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended"},
      {"version 8.4", one([](Json& a) { a["php_version"] = "8.4"; }),
       "PHP version must be an exact stable semantic version"},
      {"id of 100", one([](Json& a) { a["id"] = std::string(100, 'i'); }), ""},
      {"id of 101", one([](Json& a) { a["id"] = std::string(101, 'i'); }), meta},
      {"id with a blank", one([](Json& a) { a["id"] = "a b"; }), meta},
      {"id with a slash", one([](Json& a) { a["id"] = "a/b"; }), meta},
      {"build 0", one([](Json& a) { a["build_revision"] = 0; }), meta},
      {"bytes 256 MiB", one([](Json& a) { a["bytes"] = 268435456; }), ""},
      {"bytes past 256 MiB", one([](Json& a) { a["bytes"] = 268435457; }), meta},
      {"bytes 0", one([](Json& a) { a["bytes"] = 0; }), meta},
      {"commit of 64 digits", one([](Json& a) { a["source_commit"] = php_digest('C'); }), ""},
      {"commit of 41 digits", one([](Json& a) { a["source_commit"] = std::string(41, 'c'); }), meta},
      {"sha256 with a g", one([](Json& a) { a["sha256"] = php_digest('a').replace(3, 1, "g"); }), meta},
      {"os windows here", one([](Json& a) { a["os"] = "windows"; a["libc"] = "msvc"; }), ""},
      {"os Linux", one([](Json& a) { a["os"] = "Linux"; }), meta},
      {"arch i686", one([](Json& a) { a["arch"] = "i686"; }), meta},
      {"sapi cli", one([](Json& a) { a["sapi"] = "cli"; }), meta},
      {"thread safety nts", one([](Json& a) { a["thread_safety"] = "nts"; }), meta},
      {"archive 7z", one([](Json& a) { a["archive"] = "7z"; }), meta},
      {"php_api of 13 digits", one([](Json& a) { a["php_api"] = std::string(13, '1'); }), meta},
      {"no modules", one([](Json& a) { a["modules"] = Json::array(); }), meta},
      {"257 modules", one([](Json& a) {
         // Replaces the fixture's two modules with `m0` to `m256`. The names are distinct and well
         // formed, so the count of 257 is what gets refused.
         a["modules"] = Json::array();
         for (int i = 0; i < 257; ++i) a["modules"].push_back("m" + std::to_string(i));
       }),
       meta},
      {"module of two words", one([](Json& a) { a["modules"] = Json::array({"Zend OPcache", "date"}); }), ""},
      {"module with a dot", one([](Json& a) { a["modules"] = Json::array({"a.b"}); }), meta},
      {"two resources", one([](Json& a) {
         // Both resources are of the accepted kind with plain paths and full digests, so their
         // number is at fault. That counts as an artifact metadata error, not as a bad resource.
         a["resources"] = Json::array({Json{{"kind", "ca-bundle"}, {"path", "a.pem"}, {"sha256", php_digest('f')}},
                                       Json{{"kind", "ca-bundle"}, {"path", "b.pem"}, {"sha256", php_digest('f')}}});
       }),
       meta},
      {"url with a fragment", one([](Json& a) { a["url"] = a["url"].get<std::string>() + "#x"; }), url_message},
      {"url with a user", one([](Json& a) { a["url"] = "https://u@" + a["url"].get<std::string>().substr(8); }),
       url_message},
      {"url over http", one([](Json& a) { a["url"] = "http://" + a["url"].get<std::string>().substr(8); }), url_message},
      {"url not a URL", one([](Json& a) { a["url"] = "php.tar.gz"; }),
       boost::urls::parse_uri("php.tar.gz").error().message()},
      {"url off the origins", one([](Json& a) { a["url"] = "https://example.org/downloads/php.tar.gz"; }),
       "mirror URL is outside the fixed KestroHTTP HTTPS origins"},
      {"url with a query", one([](Json& a) { a["url"] = a["url"].get<std::string>() + "?x=1"; }),
       "mirror path must be a clean absolute ASCII file path"},
      {"url in capitals", one([](Json& a) { a["url"] = "HTTPS://" + a["url"].get<std::string>().substr(8); }),
       "mirror URL requires HTTPS"},
      {"source with a query", one([](Json& a) { a["source_archive_url"] = "https://example.org/php.tgz?x=1"; }), ""},
      {"source in capitals", one([](Json& a) { a["source_archive_url"] = "HTTPS://example.org/php.tgz"; }), ""},
      {"source with a fragment", one([](Json& a) { a["source_archive_url"] = "https://example.org/p#f"; }),
       url_message},
      {"source with a password", one([](Json& a) { a["source_archive_url"] = "https://:pw@example.org/p"; }),
       url_message},
      {"source over http", one([](Json& a) { a["source_archive_url"] = "http://example.org/p"; }), url_message},
      {"cli outside the tree", one([](Json& a) { a["entrypoints"]["cli"] = "../php"; }),
       result_message(check_archive_path("../php"))},
      {"notice file absolute", one([](Json& a) { a["notice_file"] = "/NOTICE"; }),
       result_message(check_archive_path("/NOTICE"))},
      {"ini with a device name", one([](Json& a) { a["entrypoints"]["ini"] = "php/CON"; }),
       result_message(check_archive_path("php/CON"))},
      {"extension name with a dot", one([&](Json& a) { a["extensions"] = Json::array({extension("a.b")}); }), ""},
      {"extensions differing in case",
       one([&](Json& a) { a["extensions"] = Json::array({extension("Redis"), extension("redis")}); }), ext_message},
      {"extension of another API", one([&](Json& a) {
         // An extension must name the same PHP API as its artifact, which has `20230831`; the
         // other two API values still match.
         Json x = extension("x");
         x["php_api"] = "20220829";
         a["extensions"] = Json::array({x});
       }),
       ext_message},
      {"extension of another thread safety", one([&](Json& a) {
         Json x = extension("x");
         x["thread_safety"] = "ZTS";
         a["extensions"] = Json::array({x});
       }),
       ext_message},
      {"extension kind module", one([&](Json& a) {
         Json x = extension("x");
         // The reader takes any text as a kind; the limit on kinds is applied here, with the same
         // message as an API mismatch.
         x["kind"] = "module";
         a["extensions"] = Json::array({x});
       }),
       ext_message},
      {"extension path outside", one([&](Json& a) {
         Json x = extension("x");
         // Extension paths go through the same check as entrypoints and the notice file, and its
         // message is passed on as it is.
         x["path"] = "../x.so";
         a["extensions"] = Json::array({x});
       }),
       result_message(check_archive_path("../x.so"))},
      {"resource of another kind", one([](Json& a) {
         // A single resource, so the count is in order and the kind is what fails, with a message
         // of its own.
         a["resources"] = Json::array({Json{{"kind", "license"}, {"path", "a.pem"}, {"sha256", php_digest('f')}}});
       }),
       "unsupported or invalid signed PHP resource"},
      {"legacy without commits", one([](Json& a) {
         // The 8.1 series counts as legacy here, as 7.4 and 8.0 do in the next cases. A legacy
         // build needs both the flag and at least one backport commit; this one has the flag
         // alone.
         a["php_version"] = "8.1.31";
         a["legacy_security_backports"] = true;
       }),
       "legacy PHP artifact lacks explicit security-backport provenance"},
      {"legacy without the flag", one([](Json& a) {
         // The other half: commits are listed but the flag keeps its default of false.
         a["php_version"] = "7.4.33";
         a["backport_commits"] = Json::array({std::string(40, '1')});
       }),
       "legacy PHP artifact lacks explicit security-backport provenance"},
      {"legacy with both", one([](Json& a) {
         a["php_version"] = "8.0.30";
         a["legacy_security_backports"] = true;
         // A backport commit may have 64 digits, like the source commit. The 39-digit case after
         // this one shows that commits are checked on newer series too, where they are not
         // required.
         a["backport_commits"] = Json::array({std::string(64, '1')});
       }),
       ""},
      {"commit of 39 digits on 8.4", one([](Json& a) { a["backport_commits"] = Json::array({std::string(39, '1')}); }),
       "invalid PHP security-backport commit"},
      {"min_version 10.0.17763", one([](Json& a) { a["min_version"] = "10.0.17763"; }), ""},
      {"min_version of five parts", one([](Json& a) { a["min_version"] = "1.2.3.4.5"; }), ""},
      {"min_version null", one([](Json& a) { a["min_version"] = nullptr; }), ""},
      {"min_version with a final dot", one([](Json& a) { a["min_version"] = "6.1."; }),
       "invalid PHP runtime minimum platform version"},
      {"min_version of 33 bytes", one([](Json& a) { a["min_version"] = std::string(33, '1'); }),
       "invalid PHP runtime minimum platform version"},
      {"min_version with a letter", one([](Json& a) { a["min_version"] = "6.1a"; }),
       "invalid PHP runtime minimum platform version"},
      {"ids a and A", php_catalog_payload(Json::array({good, artifact_with([](Json& a) { a["id"] = "A"; })})), ""},
      {"ids a and a", php_catalog_payload(Json::array({good, good})), "duplicate PHP artifact identity"},
      {"a second a, itself faulty",
       php_catalog_payload(Json::array({good, artifact_with([](Json& a) { a["bytes"] = 0; })})), meta},
  };
  for (const Case& c : cases) {
    const Result<VerifiedPhpCatalog> r = verify_signed(c.payload);
    if (c.message.empty()) {
      // A refusal here does not stop the loop, so the remaining cases still run. The branch below
      // has to stop the test, since it goes on to use the error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compared whole, without cutting off a position: these errors come from rules applied after
      // the JSON was read and carry no line or column.
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestro::testing
