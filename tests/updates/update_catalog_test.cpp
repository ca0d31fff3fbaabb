// The signed update catalog: the trust key, the envelope with its limits and order of refusals,
// the catalog and its artifacts, release versions, the artifact choice and the operator's answers.
// Catalogs are signed at test time with the openssl tool and the test build's catalog key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hash.hpp"
#include "signed_catalog_fixture.hpp"
#include "updates/update_check.hpp"

namespace kestro::testing {
namespace {

// What a call must give: the payload or value (`message` empty), or an error whose message is
// `message` exactly, or begins with it when `prefix`.
struct CatalogExpected {
  // Empty stands for success, so a table entry of `{}` reads as "accepted". An error with an empty
  // message can't be expected this way.
  std::string message;
  // Meant for parser errors, where a case fixes the start of the text and leaves open what follows
  // it, such as a position. Without it the whole message has to match.
  bool prefix = false;
};

// Checks success or failure and the error's text, not the value: a caller that cares about the
// value compares it afterwards, behind its own test that the result holds one.
template <class T>
void expect_catalog_outcome(const Result<T>& got, const CatalogExpected& expected, const std::string& name) {
  // The cases of a table share the lines below, so a failure would not tell which one broke
  // without this name.
  SCOPED_TRACE(name);
  if (expected.message.empty()) {
    EXPECT_TRUE(got) << got.error().message();
    return;
  }
  // Stops this helper alone when a call succeeds that should have failed. The test's loop goes on
  // with its next case, and error() is not asked of a success.
  ASSERT_FALSE(got);
  if (expected.prefix) {
    EXPECT_TRUE(got.error().message().starts_with(expected.message)) << got.error().message();
  } else {
    EXPECT_EQ(got.error().message(), expected.message);
  }
  // The expected message must be the whole error: one that wraps another as its cause fails here
  // even when its top line matches.
  EXPECT_TRUE(got.error().causes().empty());
}

// A view of the key's own bytes, not a copy, so the key has to outlive the span. The tests keep it
// in a local for their whole length.
std::span<const std::uint8_t> catalog_key_span(const CatalogTrustKey& key) { return {key.data(), key.size()}; }

// White space at the ends is dropped before the digits are counted, and both letter cases decode
// to the same bytes. The two errors are told apart by building the bad digits into texts of the
// right length.
TEST(UpdateTrustKey, DecodesTheBuiltInTextAndRefusesEveryOtherForm) {
  const std::string hex = "4c9450cbcccdd932d1801f2a55b7c54bfb702c5d72e60dd6154aa24c3ef451c4";
  std::string upper = hex;
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the step through unsigned char. Digits pass unchanged.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string length = "invalid embedded update trust key";
  const std::string digit = "invalid digit found in string";
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The last three cases keep 64 characters, so the length rule can't be what refuses them: 62
  // digits and "g0", "+f" and 62 digits, and a blank in place of digit 31. The sign matters
  // because a number parser that allows one would read "+f" as 15.
  const std::vector<Case> cases = {
      {"with its newline", hex + "\n", ""},
      {"blanks around", "  \t" + hex + " \r\n", ""},
      {"upper case", upper, ""},
      {"63 digits", hex.substr(0, 63), length},
      {"65 digits", hex + "0", length},
      {"empty", "", length},
      {"only a newline", "\n", length},
      {"a letter past f", hex.substr(0, 62) + "g0", digit},
      {"a sign", "+f" + hex.substr(2), digit},
      {"a blank inside", hex.substr(0, 31) + " " + hex.substr(32), digit},
  };
  for (const Case& c : cases) {
    // The second argument is the text to report for a wrong length. The bad digit message is the
    // decoder's own.
    Result<CatalogTrustKey> key = decode_trust_key_text(c.text, length);
    expect_catalog_outcome(key, {c.error}, c.name);
    if (key) {
      // Compared with the lower-case text for the upper-case input too, which shows that the bytes
      // are the same whatever the spelling.
      EXPECT_EQ(to_hex(*key), hex) << c.name;
    }
  }
  // The test build embeds the test key, decoded the same way.
  KESTRO_REQUIRE_TEST_ORIGINS();
  Result<CatalogTrustKey> built = decode_update_trust_key();
  ASSERT_TRUE(built);
  // The key file ends in a line end that to_hex does not write, so it is added before comparing.
  EXPECT_EQ(to_hex(*built) + "\n", read_file(test_origin_files().catalog_public_hex));
}

// The cases fix the order of the refusals: document size before JSON, schema before base64, the
// payload's base64 before the signature's, and both decoders before the limit on the decoded
// payload. Where a case has two faults, its expected message names the one that must be found
// first.
TEST(UpdateEnvelope, LimitsMembersEncodingsAndSignatureInTheirOrder) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  const CatalogTrustKey key = *decode_update_trust_key();
  // Kept as the exact bytes that get signed. Opening the envelope must give this string back
  // unchanged, since the comparison below is on text and not on parsed JSON.
  const std::string payload = update_catalog_payload("0.4.1", Json::array({own_platform_artifact()})).dump();
  const std::string p64 = base64_encode(payload);
  // Made over the JSON bytes, before base64. The case that signs the encoded text instead must be
  // refused.
  const std::string signature = sign_with_test_key(payload);
  const std::string s64 = base64_encode(signature);
  const std::string schema(kUpdateCatalogSchema);
  const std::string valid = envelope_document(schema, p64, s64);

  // Payloads at and past the decoded limit, properly signed; neither is JSON.
  const std::string at_limit(65536, 'p');
  // 65536 is 64 * 1024, so these two sit on either side of the edge. 65537 bytes become 21846
  // groups of four base64 characters, 87384 in all. With the other members that stays under the
  // 131072 bytes allowed for the document, so the payload's own limit is what refuses it.
  const std::string past_limit(65537, 'p');
  // A document of exactly 131072 bytes: the valid envelope padded with trailing white space.
  const std::string padded = valid + std::string(131072 - valid.size(), ' ');
  std::string flipped = signature;
  // Changes one bit and keeps the length, so the signature still decodes and the refusal has to
  // come from the verification itself.
  flipped[7] ^= 0x01;
  TempDir dir;
  // A second key of the same kind gives a well-formed signature over the right payload. What is
  // wrong with it is the signer alone. The check on the exit code stops the test if the key was
  // not made.
  ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir.path() / "other.pem").string()}).exit_code,
            0);
  std::string p64_unpadded = p64;
  while (p64_unpadded.ends_with('=')) p64_unpadded.pop_back();
  // Base64 has no padding when the payload's length is a multiple of three. The "without its
  // padding" case would then equal the valid one, so a change to the payload that causes this is
  // reported here.
  ASSERT_NE(p64_unpadded, p64) << "the test payload needs padding";

  struct Case {
    std::string name;
    std::string document;
    CatalogExpected expected;
    // Empty means the payload signed at the top of the test. The 65536 byte case sets it, because
    // it opens to other content.
    std::string payload = {};  // the payload a success gives, when not `payload`
  };
  // The array form gives the members by position: schema, payload, signature. In "QR==" the two
  // symbols carry 12 bits for one byte. R is 17, or 010001, so the four bits left over are 0001
  // and not zero, and the text is refused at offset 1. "ab" has two characters, not a multiple of
  // four, so it fails on length before its content counts.
  const std::vector<Case> cases = {
      {"valid", valid, {}},
      {"array form", Json::array({schema, p64, s64}).dump(), {}},
      {"exactly 131072 bytes", padded, {}},
      {"131073 bytes", padded + " ", {"update catalog exceeds 128KiB"}},
      {"131073 bytes, not JSON", std::string(131073, '{'), {"update catalog exceeds 128KiB"}},
      {"a fourth member", valid.substr(0, valid.size() - 1) + R"(,"note":"x"})", {"unknown field `note`", true}},
      {"a member twice", R"({"schema":")" + schema + R"(","schema":")" + schema + R"("})", {"duplicate field `schema`", true}},
      {"a member missing", R"({"schema":")" + schema + R"(","payload":")" + p64 + R"("})",
       {"missing field `signature`", true}},
      {"schema not a string", R"({"schema":1,"payload":")" + p64 + R"(","signature":")" + s64 + R"("})",
       {"invalid type: integer `1`, expected a string", true}},
      {"text after it", valid + " x", {"trailing characters", true}},
      {"not JSON", "kestro", {"expected value", true}},
      {"another version", envelope_document("kestrohttp-signed-catalog/2", p64, s64), {"unsupported signed update schema"}},
      {"other letter case", envelope_document("KestroHTTP-signed-catalog/1", p64, s64), {"unsupported signed update schema"}},
      {"wrong schema before bad base64", envelope_document("x", "@@@@", s64), {"unsupported signed update schema"}},
      {"both members bad: the payload's error", envelope_document(schema, "@@@@", "ab"),
       {"invalid base64 byte at offset 0"}},
      {"payload past the limit, bad signature: the decoder first",
       envelope_document(schema, base64_encode(past_limit), "ab"), {"invalid base64 length 2"}},
      {"payload without its padding", envelope_document(schema, p64_unpadded, s64), {"invalid base64 length", true}},
      {"a line break inside", envelope_document(schema, p64.substr(0, 4) + "\n" + p64.substr(4), s64),
       {"invalid base64", true}},
      {"bits left over", envelope_document(schema, "QR==", s64), {"invalid base64 last symbol at offset 1"}},
      {"payload of 65536 bytes", signed_envelope(at_limit), {}, at_limit},
      {"payload of 65537 bytes", signed_envelope(past_limit), {"signed payload exceeds 64KiB"}},
      {"signature over the base64 text", envelope_document(schema, p64, base64_encode(sign_with_test_key(p64))),
       {"update signature verification failed"}},
      {"a changed signature byte", envelope_document(schema, p64, base64_encode(flipped)),
       {"update signature verification failed"}},
      {"a signature of 63 bytes", envelope_document(schema, p64, base64_encode(signature.substr(0, 63))),
       {"update signature verification failed"}},
      {"an empty signature", envelope_document(schema, p64, ""), {"update signature verification failed"}},
      {"another key's signature",
       envelope_document(schema, p64, base64_encode(sign_with_key(payload, dir.path() / "other.pem"))),
       {"update signature verification failed"}},
      {"a PHP runtime catalog with the same key", signed_envelope(payload, "kestrohttp-signed-php-catalog/1"),
       {"unsupported signed update schema"}},
      {"a KestroCache catalog with the same key", signed_envelope(payload, "kestrocache-signed-catalog/1"),
       {"unsupported signed update schema"}},
  };
  for (const Case& c : cases) {
    // Each document is opened with the test build's key. The last two cases are signed with that
    // same key under another product's schema, so the schema is what keeps one kind of catalog
    // from passing for another.
    Result<std::string> opened = open_update_envelope(c.document, catalog_key_span(key));
    expect_catalog_outcome(opened, c.expected, c.name);
    if (opened) {
      // The inner `payload` is the case's and the plain one is the test's. An error case does not
      // get here.
      EXPECT_EQ(*opened, c.payload.empty() ? payload : c.payload) << c.name;
    }
  }
  // A key the verifier cannot use refuses every signature.
  EXPECT_EQ(open_update_envelope(valid, std::span<const std::uint8_t>(key.data(), 31)).error().message(),
            "update signature verification failed");
  // An envelope that verifies but holds no JSON is refused by the catalog reader.
  Result<UpdateCatalog> not_json = verify_update_catalog(signed_envelope(at_limit), catalog_key_span(key));
  // The envelope itself is valid, so this error comes from the step after it. 'p' starts no JSON
  // value, hence the first column.
  expect_catalog_outcome(not_json, {"expected value at line 1 column 1"}, "payload not JSON");
}

// Each case is properly signed, so a refusal comes from the rules on the catalog's content. The
// tables put faults in one place at a time, except where they fix which of two is found first.
TEST(UpdateCatalogRules, EveryMemberAndArtifactRule) {
  KESTRO_REQUIRE_TEST_ORIGINS();
  const CatalogTrustKey key = *decode_update_trust_key();
  const Json own = own_platform_artifact();
  const Json windows = catalog_artifact("windows", "x86_64", "msvc");
  // The Windows artifact has to stay first: the cases below change index 0, and the last checks
  // read it back from there.
  const Json base = update_catalog_payload("0.4.1", Json::array({windows, own}));

  // A copy of the catalog changed by `change`.
  const auto changed = [&](auto change) {
    // Works on a copy, so the changes of one case do not reach the next.
    Json c = base;
    change(c);
    return c;
  };
  // The same for the Windows artifact (the first one).
  const auto with_artifact = [&](auto change) { return changed([&](Json& c) { change(c["artifacts"][0]); }); };
  // Sets both members together, as the URL's last segment has to equal the file name. A case on
  // the name can thus pass or fail for the name alone, while a case on the URL gives a path that
  // differs on purpose, such as "k.zip" with "/downloads/K.zip".
  const auto file_and_url = [](Json& a, const std::string& file, const std::string& path) {
    a["file"] = file;
    a["url"] = mirror_origins()[1] + path;
  };

  // Three systems, two architectures and four variants would give 24 different platforms. The size
  // check stops adding at 16, which takes the eight of Windows and the eight of Linux.
  Json sixteen = Json::array();
  for (const char* os : {"windows", "linux", "macos"})
    for (const char* arch : {"x86_64", "aarch64"})
      for (const char* variant : {"gnu", "musl", "msvc", "native"})
        if (sixteen.size() < 16) sixteen.push_back(catalog_artifact(os, arch, variant));
  Json seventeen = sixteen;
  // No macOS entry is among the sixteen, so this one repeats no platform and the refusal is for
  // the count.
  seventeen.push_back(catalog_artifact("macos", "aarch64", "native"));
  // Positions stand for product, version, channel, published_at and artifacts. The fourth value is
  // free text, which shows that published_at is not read as a date. Index 4 is the list filled
  // below.
  Json array_form = Json::array({"KestroHTTP", "0.4.1", "stable", "any text at all", Json::array()});
  for (const Json& a : base["artifacts"]) {
    Json values = Json::array();
    // Takes the values in the order in which the object gives its members. With the names gone,
    // that order has to be the one the reader expects.
    for (const auto& member : a) values.push_back(member);
    array_form[4].push_back(values);
  }

  // Shared by the rules on product, channel, the length of published_at and the number of
  // artifacts, so the case names tell more than the message does.
  const std::string metadata = "invalid KestroHTTP catalog metadata";
  // Shared by the rules on size, digest, file name, platform members and qualification. URLs have
  // messages of their own.
  const std::string artifact = "invalid update artifact";
  const std::string origin = "update artifact must use a fixed KestroHTTP HTTPS download origin and its declared filename";
  struct Case {
    std::string name;
    Json payload;
    CatalogExpected expected;
  };
  // Limits come in pairs, the last accepted value and the next one: 64 and 65 bytes of
  // published_at, 160 and 161 of a file name, 536870912 (512 MiB) and 536870913 for the size. The
  // names with a blank or a slash leave the URL alone, yet expect the artifact's message: the name
  // is judged before the URL is compared with it.
  const std::vector<Case> cases = {
      {"valid", base, {}},
      {"array forms", array_form, {}},
      {"16 artifacts", changed([&](Json& c) { c["artifacts"] = sixteen; }), {}},
      {"17 artifacts", changed([&](Json& c) { c["artifacts"] = seventeen; }), {metadata}},
      {"no artifacts", changed([](Json& c) { c["artifacts"] = Json::array(); }), {metadata}},
      {"product in lower case", changed([](Json& c) { c["product"] = "kestrohttp"; }), {metadata}},
      {"another channel", changed([](Json& c) { c["channel"] = "beta"; }), {metadata}},
      {"published_at of 64 bytes", changed([](Json& c) { c["published_at"] = std::string(64, '?'); }), {}},
      {"published_at of 65 bytes", changed([](Json& c) { c["published_at"] = std::string(65, '1'); }), {metadata}},
      {"metadata before the version", changed([](Json& c) {
         // Both members are at fault. The metadata message must win, so the version is parsed
         // after the other members are checked.
         c["channel"] = "beta";
         c["version"] = "v1";
       }),
       {metadata}},
      {"version with a leading zero", changed([](Json& c) { c["version"] = "01.2.3"; }), {"invalid release version"}},
      {"version with patch 10", changed([](Json& c) { c["version"] = "1.2.10"; }),
       {"release patch must be 0..9; advance the minor version"}},
      {"a member the catalog lacks", changed([](Json& c) { c["signed_by"] = "x"; }), {"unknown field `signed_by`", true}},
      {"a missing artifact member", with_artifact([](Json& a) { a.erase("qualification"); }),
       {"missing field `qualification`", true}},
      {"an unknown artifact member", with_artifact([](Json& a) { a["OS"] = "windows"; }), {"unknown field `OS`", true}},
      {"bytes negative", with_artifact([](Json& a) { a["bytes"] = -1; }),
       {"invalid value: integer `-1`, expected u64", true}},
      {"bytes fractional", with_artifact([](Json& a) { a["bytes"] = 1.5; }),
       {"invalid type: floating point `1.5`, expected u64", true}},
      {"bytes as text", with_artifact([](Json& a) { a["bytes"] = "1"; }), {"invalid type: string \"1\"", true}},
      {"bytes 536870912", with_artifact([](Json& a) { a["bytes"] = 536870912; }), {}},
      {"bytes 536870913", with_artifact([](Json& a) { a["bytes"] = 536870913; }), {artifact}},
      {"bytes 0", with_artifact([](Json& a) { a["bytes"] = 0; }), {artifact}},
      {"sha256 in upper case", with_artifact([](Json& a) { a["sha256"] = std::string(64, 'F'); }), {}},
      {"sha256 of 63 digits", with_artifact([](Json& a) { a["sha256"] = std::string(63, 'a'); }), {artifact}},
      {"sha256 of 65 digits", with_artifact([](Json& a) { a["sha256"] = std::string(65, 'a'); }), {artifact}},
      {"sha256 not hexadecimal", with_artifact([](Json& a) { a["sha256"] = std::string(63, 'a') + "g"; }), {artifact}},
      {"file of 160 bytes",
       with_artifact([&](Json& a) { file_and_url(a, std::string(160, 'f'), "/downloads/" + std::string(160, 'f')); }),
       {}},
      {"file of 161 bytes",
       with_artifact([&](Json& a) { file_and_url(a, std::string(161, 'f'), "/downloads/" + std::string(161, 'f')); }),
       {artifact}},
      {"file beginning with a dot", with_artifact([&](Json& a) { file_and_url(a, ".pkg", "/downloads/.pkg"); }),
       {artifact}},
      {"file with a blank", with_artifact([](Json& a) { a["file"] = "a b.zip"; }), {artifact}},
      {"file with a slash", with_artifact([](Json& a) { a["file"] = "a/b.zip"; }), {artifact}},
      {"os with a capital", with_artifact([](Json& a) { a["os"] = "Windows"; }), {artifact}},
      {"unknown arch", with_artifact([](Json& a) { a["arch"] = "x86"; }), {artifact}},
      {"unknown variant", with_artifact([](Json& a) { a["variant"] = "MSVC"; }), {artifact}},
      {"qualification of 512 bytes", with_artifact([](Json& a) { a["qualification"] = std::string(512, 'q'); }), {}},
      {"qualification of 513 bytes", with_artifact([](Json& a) { a["qualification"] = std::string(513, 'q'); }),
       {artifact}},
      {"plain HTTP", with_artifact([](Json& a) { a["url"] = "http://" + std::string(release::kMirrorHosts[0]) + "/downloads/" + a["file"].get<std::string>(); }),
       {"mirror URL requires HTTPS"}},
      {"another host", with_artifact([](Json& a) { a["url"] = "https://example.org/downloads/" + a["file"].get<std::string>(); }),
       {"mirror URL is outside the fixed KestroHTTP HTTPS origins"}},
      {"outside /downloads/", with_artifact([&](Json& a) { file_and_url(a, "k.zip", "/files/k.zip"); }), {origin}},
      {"last segment in other letter case", with_artifact([&](Json& a) { file_and_url(a, "k.zip", "/downloads/K.zip"); }),
       {origin}},
      {"directly under /downloads/", with_artifact([&](Json& a) { file_and_url(a, "k.zip", "/downloads/k.zip"); }), {}},
      {"file as a directory", with_artifact([&](Json& a) { file_and_url(a, "k.zip", "/downloads/k.zip/x"); }),
       {origin}},
      {"two artifacts for one platform", changed([&](Json& c) { c["artifacts"].push_back(windows); }),
       {"duplicate update platform"}},
      {"the duplicate's own fault first", changed([&](Json& c) {
         // The twin repeats a platform and also has a bad digest. The digest's message shows that
         // an artifact's own rules come before the search for duplicates.
         Json twin = windows;
         twin["sha256"] = "short";
         c["artifacts"].push_back(twin);
       }),
       {artifact}},
      {"one faulty foreign artifact", changed([](Json& c) {
         // The two other artifacts are valid, yet the whole catalog is refused: a faulty entry is
         // not skipped.
         Json foreign = catalog_artifact("linux", "aarch64", "musl");
         foreign["bytes"] = 0;
         c["artifacts"].push_back(foreign);
       }),
       {artifact}},
  };
  for (const Case& c : cases) {
    // Signs the changed payload afresh. A signature kept from the base catalog would fail first
    // and hide the rule under test.
    Result<UpdateCatalog> got = verify_update_catalog(signed_envelope(c.payload.dump()), catalog_key_span(key));
    expect_catalog_outcome(got, c.expected, c.name);
  }

  Result<UpdateCatalog> read = verify_update_catalog(signed_envelope(base.dump()), catalog_key_span(key));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->version, "0.4.1");
  EXPECT_EQ(read->published_at, "2026-12-01T00:00:00Z");
  // Stops the test before the index below could reach past a shorter list.
  ASSERT_EQ(read->artifacts.size(), 2u);
  // The report form has sorted member names, so the source is sorted the same way before the texts
  // are compared.
  EXPECT_EQ(update_artifact_json(read->artifacts[0]).dump(), sorted_json(windows).dump());
}

// The first two numbers have at most four digits and the patch has one. A well-formed version
// whose patch is too large gets the message that says what to do instead. Any other fault comes
// first: "1x.2.12" has a large patch too, but is reported as invalid.
TEST(UpdateCatalogRules, ReleaseVersions) {
  const std::string invalid = "invalid release version";
  const std::string patch = "release patch must be 0..9; advance the minor version";
  struct Case {
    std::string text;
    std::string error;
    ReleaseVersion version = {};
  };
  // Leading zeros are refused in all three places, and so are signs, blanks and suffixes. The last
  // text ends in an Arabic-Indic three in UTF-8: a digit to Unicode, but not an ASCII one.
  const std::vector<Case> cases = {
      {"0.0.0", "", {0, 0, 0}},        {"9999.9999.9", "", {9999, 9999, 9}}, {"1.20.3", "", {1, 20, 3}},
      {"0.4.0", "", {0, 4, 0}},        {"1.2.10", patch},                    {"01.2.3", invalid},
      {"1.2", invalid},                {"1.2.3.4", invalid},                 {"10000.0.0", invalid},
      {"1..3", invalid},               {"1.2.3 ", invalid},                  {"v1.2.3", invalid},
      {"+1.2.3", invalid},             {"1.2.3-rc1", invalid},               {"", invalid},
      {"1.2.", invalid},               {".1.2", invalid},                    {"1.02.3", invalid},
      {"1.2.03", invalid},             {"1x.2.12", invalid},                 {"1.2.\xd9\xa3", invalid},
  };
  for (const Case& c : cases) {
    Result<ReleaseVersion> got = parse_release_version(c.text);
    expect_catalog_outcome(got, {c.error}, c.text);
    if (got) {
      EXPECT_EQ(*got, c.version) << c.text;
    }
  }
  EXPECT_LT(*parse_release_version("0.4.0"), *parse_release_version("0.4.1"));
  // As text "0.10.0" sorts before "0.9.9", so this holds only if the parts are compared as
  // numbers, with 10 above 9.
  EXPECT_LT(*parse_release_version("0.9.9"), *parse_release_version("0.10.0"));
  EXPECT_LT(*parse_release_version("0.3.9"), *parse_release_version("0.4.0"));
}

TEST(UpdateCatalogRules, TheArtifactOfThisInstallationAndItsReportForm) {
  // Builds the struct straight from the fixture's JSON, with no envelope or catalog check in
  // between, so this test depends on the selection alone. The values are given by position and
  // have to follow the order of the struct's members.
  const auto read_artifact = [](const Json& json) {
    const auto text = [&](const char* key) { return json[key].get<std::string>(); };
    return UpdateArtifact{text("os"),  text("arch"),  text("variant"), text("file"), text("url"),
                          json["bytes"].get<std::uint64_t>(), text("sha256"), text("qualification")};
  };
  const UpdateArtifact windows = read_artifact(catalog_artifact("windows", "x86_64", "msvc"));
  const UpdateArtifact own = read_artifact(own_platform_artifact());
  UpdateArtifact musl = own;
  musl.variant = "musl";
  UpdateArtifact other_arch = own;
  // Takes whichever architecture this build does not have, so the entry can't match on either one.
  other_arch.arch = platform::build_arch() == "x86_64" ? "aarch64" : "x86_64";

  // The match stands last, so a selection that takes the first entry, or stops at a partial match,
  // is caught.
  const std::vector<UpdateArtifact> all = {windows, musl, other_arch, own};
  const UpdateArtifact* chosen = select_update_artifact(all);
  ASSERT_NE(chosen, nullptr);
  // Compares addresses: the result points into the caller's list, so it is valid no longer than
  // that list.
  EXPECT_EQ(chosen, &all[3]);
  // Entries that resemble the installation but do not match it give null, not the nearest one.
  EXPECT_EQ(select_update_artifact({windows, musl, other_arch}), nullptr);
  EXPECT_EQ(select_update_artifact({}), nullptr);

  // Neither the host "h" nor this setup has to pass the catalog's rules, as the report form is
  // built from the struct directly. The capital digest and the quotes show what happens to the
  // text.
  const UpdateArtifact shown{"linux", "x86_64", "gnu", "k.tar.gz", "https://h/downloads/k.tar.gz", 42,
                             std::string(64, 'A'), "q \"x\""};
  // Member names come out in alphabetical order, the size stays a number, the digest keeps its
  // letter case and the quotes are escaped.
  EXPECT_EQ(update_artifact_json(shown).dump(),
            R"({"arch":"x86_64","bytes":42,"file":"k.tar.gz","os":"linux","qualification":"q \"x\"","sha256":")" +
                std::string(64, 'A') + R"(","url":"https://h/downloads/k.tar.gz","variant":"gnu"})");
}

// An empty answer counts as Not Now, so Enter alone never installs. Text that matches no choice is
// an error and is not taken as a refusal to update.
TEST(UpdateAnswers, ChoicesAfterTrimmingAndAsciiLowerCase) {
  const std::string choose = "choose 1 (Install Now), 2 (Schedule the Update), or 3 (Not Now)";
  struct Case {
    std::string answer;
    // Empty means that the answer must be refused with the message above.
    std::optional<UpdateChoice> choice;
  };
  const std::vector<Case> cases = {
      {"\n", UpdateChoice::not_now},
      {"", UpdateChoice::not_now},
      {"3\n", UpdateChoice::not_now},
      {"\r\n", UpdateChoice::not_now},
      {"  Not Now \n", UpdateChoice::not_now},
      {"1\n", UpdateChoice::install_now},
      {" \tINSTALL NOW \r\n", UpdateChoice::install_now},
      {"\xc2\xa0install now\xe3\x80\x80", UpdateChoice::install_now},
      {"2", UpdateChoice::schedule_update},
      {"Schedule\n", UpdateChoice::schedule_update},
      {"schedule the update\n", UpdateChoice::schedule_update},
      {"install  now\n", std::nullopt},
      {"4\n", std::nullopt},
      {"1 2\n", std::nullopt},
      {"yes\n", std::nullopt},
      {"\xc4\xb0nstall now\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<UpdateChoice> got = parse_update_choice(c.answer);
    if (c.choice) {
      // Leaves the test before the result is dereferenced without a value.
      ASSERT_TRUE(got) << c.answer;
      EXPECT_EQ(*got, *c.choice) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().message(), choose);
    }
  }
}

}  // namespace
}  // namespace kestro::testing
