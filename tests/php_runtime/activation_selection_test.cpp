// The activation document of an install root (reader, content rules, writers), its containment in
// the root, the choice of one build from a catalog, and the refusal of rollbacks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "php_catalog_fixture.hpp"
#include "php_runtime/php_runtime_platform.hpp"

namespace kestro::testing {
namespace {

// A valid activation document as a JSON object, keys in record order.
Json activation_object_for_test() {
  // The digests, revision 7, version 8.4.3 and build 2 come from the fixture. The written-text
  // test spells them out and the rollback table compares against them, so a change to the fixture
  // has to be carried into both.
  Json a = php_activation_object("/srv/php/slots/php-8.4.3-linux-b2-aaaaaaaaaaaa");
  // The identity stays the last of the nine keys. The first test relies on that when it cuts this
  // member off the end of the dumped text and when it drops the ninth array value.
  a["runtime_identity"] = Json{{"php_version", "8.4.3"}, {"modules", Json::array({"Core"})}};
  return a;
}

// A private directory for activation documents.
struct ActivationDir {
  TempDir tmp;
  // The reader also judges the parent directory, so the directory is closed to other users here.
  // Otherwise the cases about the file itself could be refused because of its parent.
  ActivationDir() { ::chmod(tmp.path().c_str(), 0700); }
  std::string path() const { return (tmp.path() / "current-runtime.json").string(); }
  // Replaces whatever is at the activation path and returns that path, so a call can be passed
  // straight to the reader. The mode is set by chmod after the write, so the process umask cannot
  // change it.
  std::string put(std::string_view content, mode_t mode = 0600) const {
    // An earlier step may have left a file, a link or a directory here. remove_all handles each of
    // these, and a path that does not exist is no error for it.
    std::filesystem::remove_all(path());
    tmp.write("current-runtime.json", content);
    ::chmod(path().c_str(), mode);
    return path();
  }
};

// Each document goes through a real file and read_current_activation, so the syntax errors, the
// type errors and the content rules are seen as a caller sees them. Every change starts from the
// same valid document, which ties a refusal to that one change.
TEST(PhpActivation, DocumentFormsAndContentRules) {
  const ActivationDir dir;
  // Builds a fresh object on each call, so changes do not add up from case to case. The result is
  // the compact dump of the changed object.
  const auto with = [](const std::function<void(Json&)>& change) {
    Json a = activation_object_for_test();
    change(a);
    return a.dump();
  };
  // The compact form has no blanks between tokens. The cases that cut the text by position or
  // search for a comma directly followed by a key depend on that.
  const std::string valid = activation_object_for_test().dump();
  const std::string invalid = "existing PHP activation metadata is invalid";
  const Json object = activation_object_for_test();
  // A record may also be written as a plain array of its values in field order. Copying the values
  // in the object's own order gives that form.
  Json values = Json::array();
  for (const auto& [key, value] : object.items()) values.push_back(value);
  Json eight = values;
  // Index 8 is the ninth and last value, the runtime identity. Removing it leaves eight values,
  // the length quoted in the expected message.
  eight.erase(8);

  struct Case {
    std::string name;
    std::string document;
    std::string message;  // "" for a success; compared without its position
  };
  // Two rows edit the text because a JSON object cannot express them. The reordered one takes the
  // text from after the opening brace up to the comma before runtime_identity, then puts a null
  // identity in front. The duplicate one drops the closing brace and appends a second artifact_id.
  // Digest lengths 63 and 65 and id lengths 100 and 101 sit on either side of their limits, and
  // the last row breaks two rules to fix which one is reported.
  const std::vector<Case> cases = {
      {"valid", valid, ""},
      {"array form", values.dump(), ""},
      {"array of 8", eight.dump(), "invalid length 8, expected struct Activation with 9 elements"},
      {"keys in another order", R"({"runtime_identity":null,)" + valid.substr(1, valid.find(",\"runtime_identity\"") - 1) + "}",
       ""},
      {"white space after it", valid + " \n\t", ""},
      {"text after it", valid + "x", "trailing characters"},
      {"a tenth key", with([](Json& a) { a["note"] = 1; }),
       "unknown field `note`, expected one of `schema`, `catalog_revision`, `catalog_sha256`, `artifact_id`, "
       "`php_version`, `build_revision`, `archive_sha256`, `install_dir`, `runtime_identity`"},
      {"install_dir missing", with([](Json& a) { a.erase("install_dir"); }), "missing field `install_dir`"},
      {"artifact_id twice", valid.substr(0, valid.size() - 1) + R"(,"artifact_id":"x"})",
       "duplicate field `artifact_id`"},
      {"revision -1", with([](Json& a) { a["catalog_revision"] = -1; }), "invalid value: integer `-1`, expected u64"},
      {"revision 1.0", with([](Json& a) { a["catalog_revision"] = 1.0; }),
       "invalid type: floating point `1.0`, expected u64"},
      {"install_dir a number", with([](Json& a) { a["install_dir"] = 1; }),
       "invalid type: integer `1`, expected a string"},
      {"identity null", with([](Json& a) { a["runtime_identity"] = nullptr; }), ""},
      {"identity a string", with([](Json& a) { a["runtime_identity"] = "x"; }), ""},
      {"identity nested", with([](Json& a) { a["runtime_identity"] = Json{{"a", Json::array({1, -2, 1.5, false})}}; }),
       ""},
      {"another schema", with([](Json& a) { a["schema"] = "kestrohttp-installed-php/2"; }), invalid},
      {"catalog revision 0", with([](Json& a) { a["catalog_revision"] = 0; }), invalid},
      {"build revision 0", with([](Json& a) { a["build_revision"] = 0; }), invalid},
      {"catalog digest of 63", with([](Json& a) { a["catalog_sha256"] = std::string(63, 'c'); }), invalid},
      {"catalog digest with g", with([](Json& a) { a["catalog_sha256"] = "g" + std::string(63, 'c'); }), invalid},
      {"archive digest of 65", with([](Json& a) { a["archive_sha256"] = std::string(65, 'a'); }), invalid},
      {"upper-case digests", with([](Json& a) {
         // Capital hex digits pass the content rules. The rollback check compares digests exactly,
         // so there the same digest in capitals counts as a different one.
         a["catalog_sha256"] = php_digest('C');
         a["archive_sha256"] = php_digest('F');
       }),
       ""},
      {"artifact id of 100", with([](Json& a) { a["artifact_id"] = std::string(100, 'i'); }), ""},
      {"artifact id of 101", with([](Json& a) { a["artifact_id"] = std::string(101, 'i'); }), invalid},
      {"artifact id with a slash", with([](Json& a) { a["artifact_id"] = "a/b"; }), invalid},
      {"artifact id with a blank", with([](Json& a) { a["artifact_id"] = "a b"; }), invalid},
      {"empty artifact id", with([](Json& a) { a["artifact_id"] = ""; }), invalid},
      {"version 8.4", with([](Json& a) { a["php_version"] = "8.4"; }),
       "PHP version must be an exact stable semantic version"},
      {"version 8.4.1-dev", with([](Json& a) { a["php_version"] = "8.4.1-dev"; }),
       "PHP version must be an exact stable semantic version"},
      {"schema checked before the version",
       with([](Json& a) { a["schema"] = "x"; a["php_version"] = "8.4"; }), invalid},
  };
  for (const Case& c : cases) {
    // The put call replaces the previous case's file, so a single directory serves the whole
    // table.
    const auto read = read_current_activation(dir.put(c.document));
    // A success yields an empty message, which lets one comparison cover accepted and refused
    // documents alike.
    EXPECT_EQ(message_without_position(result_message(read)), c.message) << c.name;
    // The result has two layers: the outer one says whether reading failed, the inner optional
    // whether an activation exists. A file that was read must fill the inner one, since an empty
    // optional stands for a missing file.
    if (read) {
      EXPECT_TRUE(read->has_value()) << c.name;
    }
  }
}

// The document text is valid in every step here, so each refusal comes from the size, the kind of
// file, its mode, its owner or its parent directory.
TEST(PhpActivation, OnlyAnOwnedBoundedFileIsRead) {
  const ActivationDir dir;
  const std::string bounded = "existing PHP activation is not an owned bounded file";
  // This has to run before anything is put in the directory. A missing document is a success with
  // no value, which is the state of a root that has no activation yet.
  EXPECT_EQ(read_current_activation(dir.path()).value(), std::nullopt);

  const std::string valid = activation_object_for_test().dump();
  // Trailing blanks are legal after the document, so padding changes only the size. Exactly 65536
  // bytes is still read.
  EXPECT_EQ(result_message(read_current_activation(dir.put(valid + std::string(65536 - valid.size(), ' ')))), "");
  // One byte more is refused with the bounded-file message and not with a parse error.
  EXPECT_EQ(result_message(read_current_activation(dir.put(valid + std::string(65537 - valid.size(), ' ')))), bounded);

  std::filesystem::remove(dir.path());
  // An ordinary blocking open of a FIFO for reading waits until a writer appears. If the reader
  // did that, this step would hang instead of failing.
  ASSERT_EQ(::mkfifo(dir.path().c_str(), 0600), 0);
  EXPECT_EQ(result_message(read_current_activation(dir.path())), bounded);
  std::filesystem::remove(dir.path());
  std::filesystem::create_directory(dir.path());
  EXPECT_EQ(result_message(read_current_activation(dir.path())), bounded);
  std::filesystem::remove(dir.path());
  // The target is a valid document with mode 0600 in the same private directory, so the link
  // itself is the only thing left to refuse.
  const std::string target = dir.tmp.write("real.json", valid).string();
  ::chmod(target.c_str(), 0600);
  ASSERT_EQ(::symlink(target.c_str(), dir.path().c_str()), 0);
  EXPECT_EQ(result_message(read_current_activation(dir.path())), bounded);
  std::filesystem::remove(dir.path());

  // Readable by others, or another user's: the trust layer's refusals.
  EXPECT_EQ(result_message(read_current_activation(dir.put(valid, 0644))),
            "Windows PHP path/parent grants an untrusted principal mutable access");
  // Writes the file again with the default mode 0600, because the 0644 left by the previous step
  // would be a second reason to refuse it.
  dir.put(valid);
  // Giving a file to another user needs root, so the owner case runs only then. Other users skip
  // it without a failure.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), kNobodyUid, kNobodyUid), 0);
    // A wrong owner has its own message, different from the one for a mode that is too open. The
    // texts speak of Windows although this test sets up the conditions with POSIX calls.
    EXPECT_EQ(result_message(read_current_activation(dir.path())), "Windows PHP owner or null DACL is untrusted");
  }
  // A parent that others may change.
  ::chmod(dir.tmp.path().c_str(), 0777);
  // The file itself is private and owned by the caller again, so the refusal below can come only
  // from the directory's 0777 mode.
  dir.put(valid);
  EXPECT_EQ(result_message(read_current_activation(dir.path())),
            "Windows PHP path/parent grants an untrusted principal mutable access");
  ::chmod(dir.tmp.path().c_str(), 0700);
}

// Covers two forms of one activation: the text written to disk, which keeps the order of the
// identity's members, and the JSON value, which does not depend on it.
TEST(PhpActivation, WrittenDocumentReadsBackEqual) {
  const ActivationDir dir;
  Activation a = *parse_activation(activation_object_for_test().dump());
  // The keys are deliberately out of alphabetical order at both levels, zeta before alpha and b
  // before a. A writer that sorted them would fail the text comparison below.
  a.runtime_identity = Json{{"zeta", 1}, {"alpha", Json{{"b", true}, {"a", nullptr}}}, {"list", Json::array()}};
  const Result<std::string> text = write_activation_json(a);
  ASSERT_TRUE(text);
  // The whole text is compared, which fixes the field order, the indent of two blanks, the empty
  // array written as [] and the absence of a newline at the end.
  EXPECT_EQ(*text, "{\n"
                   "  \"schema\": \"kestrohttp-installed-php/1\",\n"
                   "  \"catalog_revision\": 7,\n"
                   "  \"catalog_sha256\": \"" + php_digest('c') + "\",\n"
                   "  \"artifact_id\": \"php-8.4.3-linux\",\n"
                   "  \"php_version\": \"8.4.3\",\n"
                   "  \"build_revision\": 2,\n"
                   "  \"archive_sha256\": \"" + php_digest('a') + "\",\n"
                   "  \"install_dir\": \"/srv/php/slots/php-8.4.3-linux-b2-aaaaaaaaaaaa\",\n"
                   "  \"runtime_identity\": {\n"
                   "    \"zeta\": 1,\n"
                   "    \"alpha\": {\n"
                   "      \"b\": true,\n"
                   "      \"a\": null\n"
                   "    },\n"
                   "    \"list\": []\n"
                   "  }\n"
                   "}");
  const auto back = read_current_activation(dir.put(*text));
  ASSERT_TRUE(back && back->has_value()) << result_message(back);
  // The outer star opens the result and the inner one the optional. Equality covers the nested
  // identity as well as the plain fields.
  EXPECT_EQ(**back, a);
  EXPECT_EQ(*activation_to_json_value(**back), *activation_to_json_value(a));

  // The value form is the same whatever order the members were written in.
  Activation reordered = a;
  // The same members and values as above, with the order changed at the top level and inside
  // alpha.
  reordered.runtime_identity = Json{{"list", Json::array()}, {"alpha", Json{{"a", nullptr}, {"b", true}}}, {"zeta", 1}};
  EXPECT_EQ(*activation_to_json_value(reordered), *activation_to_json_value(a));
  // In the record, schema comes first. Here archive_sha256 leads because the value form has its
  // keys sorted, and it sorts before artifact_id.
  EXPECT_EQ(activation_to_json_value(a)->begin().key(), "archive_sha256");
  // Shows that only the order is ignored: changing zeta from 1 to 2 still makes the two values
  // differ.
  reordered.runtime_identity["zeta"] = 2;
  EXPECT_NE(*activation_to_json_value(reordered), *activation_to_json_value(a));

  // The byte 0xff cannot occur in UTF-8, so this path has no JSON string form. Both writers must
  // report that as an error result with the same message.
  a.install_dir = "/srv/php/slots/\xff";
  EXPECT_EQ(result_message(write_activation_json(a)), "path contains invalid UTF-8 characters");
  EXPECT_EQ(result_message(activation_to_json_value(a)), "path contains invalid UTF-8 characters");
}

// The check gets the recorded directory and the root as plain strings. None of these directories
// has to exist for the test, so the table exercises the spelling of the path and not the file
// system.
TEST(PhpActivation, ContainmentInTheRootsSlots) {
  const std::string escapes = "existing PHP activation escapes this install root";
  struct Case {
    std::string install_dir;
    bool contained;
  };
  // What passes is an absolute path with exactly one component below the root's slots directory.
  // Doubled and trailing slashes do not count, so /srv/php//slots//A/ is accepted. A dot or
  // dot-dot component is refused even where it would resolve to the right place, as in
  // /srv/php/slots/../slots/A, and letter case matters.
  const std::vector<Case> cases = {
      {"/srv/php/slots/A", true},          {"/srv/php//slots//A/", true},     {"//srv/php/slots/A", true},
      {"/srv/php/slots/A/B", false},       {"/srv/php/slots", false},         {"/srv/php/slots/", false},
      {"/srv/php/other/A", false},         {"/srv/other/slots/A", false},     {"/srv/php/Slots/A", false},
      {"/srv/php/slots/..", false},        {"/srv/php/slots/.", false},       {"/srv/php/slots/./A", false},
      {"/srv/php/x/../slots/A", false},    {"/srv/php/slots/../slots/A", false}, {"slots/A", false},
      {"srv/php/slots/A", false},          {"", false},                       {"/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(result_message(check_activation_in_root(c.install_dir, "/srv/php")), c.contained ? "" : escapes)
        << c.install_dir;
}

// An artifact record for the selection tables.
Artifact candidate(std::string id, std::string version, std::uint64_t build, std::string sapi = "cgi-fcgi") {
  // Only the fields that the selection and rollback tests need are filled in; the others keep
  // their defaults.
  Artifact a;
  a.id = std::move(id);
  a.php_version = std::move(version);
  a.build_revision = build;
  // System, architecture and libc are taken from the running host, so a record matches wherever
  // the tests run unless a test overrides one of them.
  a.os = std::string(platform::host_os());
  a.arch = php_host_arch();
  a.libc = std::string(platform::host_libc());
  a.sapi = std::move(sapi);
  a.thread_safety = "NTS";
  return a;
}

// Expected results are ids for a choice and messages for a refusal. Together the cases fix the
// filtering, the ordering among what remains, and which refusal wins when several apply.
TEST(PhpArtifactSelection, CandidatesOrderAndRefusals) {
  const std::string native = php_host_arch();
  // Picks an architecture that is certainly not the host's: aarch64 on an x86_64 machine, x86_64
  // on any other.
  const std::string other_arch = native == "x86_64" ? "aarch64" : "x86_64";
  const std::string no_match = "no signed PHP runtime matches this native platform and requested SAPI/series";
  const std::string legacy = "legacy PHP requires --allow-legacy-php and a security-backported signed build";
  const std::string arch_message = "PHP architecture override permits only explicit Windows ARM64 to x64 execution";
  const std::string libc_message = "PHP runtime libc override must match the attested native host loader";

  const Artifact b850_3 = candidate("8.5.0-b3", "8.5.0", 3);
  const Artifact b851_1 = candidate("8.5.1-b1", "8.5.1", 1);
  const Artifact b851_2 = candidate("8.5.1-b2", "8.5.1", 2);
  // Same version and build as 8.5.1-b2 with only the thread safety and id changed, so nothing in
  // the ordering can separate the two.
  Artifact b851_2_zts = candidate("8.5.1-b2-zts", "8.5.1", 2);
  b851_2_zts.thread_safety = "ZTS";
  // The builds for foreign hosts carry version 8.5.9, higher than any native candidate in the main
  // set. If the host filter let one through, it would win and the case would fail.
  Artifact windows = candidate("win", "8.5.9", 1);
  windows.os = "windows";
  windows.libc = "msvc";
  Artifact musl = candidate("musl", "8.5.9", 1);
  // Counts as foreign only where the host's own libc string is not musl.
  musl.libc = "musl";
  Artifact foreign_arch = candidate("foreign", "8.5.9", 1);
  foreign_arch.arch = other_arch;
  Artifact with_cache = candidate("cache", "8.5.1", 3);
  // Build 3 of 8.5.1 outranks build 2, so this record is the one chosen, and its mixed-case
  // extension name then has to be recognised.
  with_cache.extensions.push_back({"KestroCache", "1.0.0", "extension", "ext/kc.so", "", "", "", "", ""});
  Artifact cache_ext = candidate("cache-ext", "8.5.1", 3);
  // Contains the wanted name as a prefix only. The record is still the newest build, so the
  // refusal shows that the whole name is compared.
  cache_ext.extensions.push_back({"kestrocache_ext", "1.0.0", "extension", "ext/kc.so", "", "", "", "", ""});
  Artifact legacy_old = candidate("8.1.30", "8.1.30", 1);
  Artifact legacy_new = candidate("8.1.31", "8.1.31", 1);

  // Sets just the series and the root. Each variant below changes only the fields its case is
  // about.
  const auto request = [](std::string series) {
    PhpInstallRequest r;
    r.series = std::move(series);
    r.install_root = "/srv/php";
    return r;
  };
  const auto catalog_of = [](std::vector<Artifact> artifacts) {
    Catalog c;
    c.artifacts = std::move(artifacts);
    return c;
  };
  // Deliberately not sorted, so that the position in the catalog cannot explain the result. Of the
  // native builds 8.5.1 beats 8.5.0 even though the latter has build 3, and then build 2 beats
  // build 1.
  const std::vector<Artifact> main_set = {b851_1, b850_3, b851_2, windows, musl, foreign_arch};

  struct Case {
    std::string name;
    std::vector<Artifact> artifacts;
    PhpInstallRequest request;
    std::string expected;  // the chosen id, or the message
    std::string host = {};  // the native architecture when not this machine's
  };
  PhpInstallRequest fpm = request("8.5");
  fpm.sapi = "fpm-fcgi";
  PhpInstallRequest allowed = request("8.1");
  allowed.allow_legacy_php = true;
  PhpInstallRequest arch_other = request("8.5");
  arch_other.arch = other_arch;
  PhpInstallRequest arch_native = request("8.5");
  arch_native.arch = native;
  // Run with aarch64 as the host, this asks for the one pairing that the override message
  // mentions. It is still refused here, because the system is not Windows.
  PhpInstallRequest x64_on_arm = request("8.5");
  x64_on_arm.arch = "x86_64";
  PhpInstallRequest gnu = request("8.5");
  gnu.libc = "gnu";
  PhpInstallRequest musl_libc = request("8.5");
  musl_libc.libc = "musl";
  // This request and the next one each break two rules, so the message shows which check comes
  // first: the legacy rule and the architecture rule both precede the libc rule.
  PhpInstallRequest legacy_and_libc = request("8.1");
  legacy_and_libc.libc = "gnu";
  PhpInstallRequest arch_and_libc = arch_other;
  arch_and_libc.libc = "gnu";
  PhpInstallRequest cache = request("8.5");
  cache.with_kestrocache = true;

  // A tie matters only at the top: two records of 8.5.0 build 3 are harmless while 8.5.1 is
  // present. The SAPI filter runs before the ordering, so the fpm build 1 is chosen over a newer
  // cgi-fcgi build. KestroCache is looked for after the choice: with 8.5.2 lacking it, selection
  // fails and does not fall back to the older 8.5.1 that has it.
  const std::vector<Case> cases = {
      {"newest version and build", main_set, request("8.5"), "8.5.1-b2"},
      {"the same newest build twice", {b851_1, b851_2, b850_3, b851_2_zts}, request("8.5"),
       "ambiguous signed PHP runtime selection"},
      {"an older build twice", {b850_3, b851_2, candidate("8.5.0-b3-again", "8.5.0", 3)}, request("8.5"), "8.5.1-b2"},
      {"only fpm builds, default SAPI", {candidate("fpm", "8.5.1", 1, "fpm-fcgi")}, request("8.5"), no_match},
      {"only fpm builds, fpm asked", {candidate("fpm", "8.5.1", 1, "fpm-fcgi"), b851_2}, fpm, "fpm"},
      {"builds of other hosts only", {windows, musl, foreign_arch}, request("8.5"), no_match},
      {"another series", main_set, request("8.4"), no_match},
      {"unsupported series", main_set, request("8.6"), "PHP series must be 7.4 or 8.0 through 8.5; PHP 8.5 is recommended"},
      {"legacy without the flag", {legacy_old, legacy_new}, request("8.1"), legacy},
      {"legacy with the flag", {legacy_new, legacy_old}, allowed, "8.1.31"},
      {"another architecture", main_set, arch_other, arch_message},
      {"the native architecture named", main_set, arch_native, "8.5.1-b2"},
      {"x86_64 asked on an aarch64 host", main_set, x64_on_arm, arch_message, "aarch64"},
      {"libc gnu", main_set, gnu, libc_message},
      {"libc musl", main_set, musl_libc, libc_message},
      {"legacy refused before libc", {legacy_new}, legacy_and_libc, legacy},
      {"architecture refused before libc", main_set, arch_and_libc, arch_message},
      {"KestroCache in any case", {b851_2, with_cache}, cache, "cache"},
      {"KestroCache lookalike", {b851_2, cache_ext}, cache, "this signed runtime has no ABI-qualified KestroCache extension"},
      {"KestroCache only on an older build", {with_cache, candidate("newest", "8.5.2", 1)}, cache,
       "this signed runtime has no ABI-qualified KestroCache extension"},
  };
  for (const Case& c : cases) {
    // The variant that takes the architecture as an argument lets a case pose as another machine.
    // An empty host means the real one.
    const Result<Artifact> chosen =
        detail::select_php_artifact_on(catalog_of(c.artifacts), c.request, c.host.empty() ? native : c.host);
    // Ids and messages share one expected string, so an unexpected success prints the chosen id
    // and an unexpected refusal prints its reason.
    EXPECT_EQ(chosen ? chosen->id : chosen.error().message(), c.expected) << c.name;
  }
  // On this host the call reads the architecture itself.
  EXPECT_EQ(select_php_artifact(catalog_of(main_set), request("8.5"))->id, "8.5.1-b2");
  // Version parts are compared as numbers: 10 is above 9, though as text it would sort below. The
  // version also decides before the build, so build 9 against build 1 changes nothing.
  EXPECT_TRUE(compare_runtime_candidates(candidate("a", "8.5.9", 9), candidate("b", "8.5.10", 1)));
  // The comparison is a strict less-than, and thread safety plays no part in it. Equal version and
  // build therefore give false.
  EXPECT_FALSE(compare_runtime_candidates(b851_2, b851_2_zts));
}

// Two independent refusals are covered: one about the catalog's revision and digest, one about the
// version and build of the chosen artifact.
TEST(PhpArtifactSelection, RollbackRefusal) {
  Activation current = *parse_activation(activation_object_for_test().dump());  // revision 7, 8.4.3 build 2
  const std::string digest = current.catalog_sha256;
  const std::string catalog_rollback = "PHP catalog rollback or same-revision replacement refused";
  const std::string build_rollback = "PHP runtime version/build rollback refused";
  struct Case {
    std::string name;
    std::uint64_t revision;
    std::string digest;
    std::string version;
    std::uint64_t build;
    std::string message;
  };
  // The first row offers a newer PHP, so only catalog revision 6 against 7 can refuse it. At an
  // equal revision the digest must be identical. Versions are compared only within one series:
  // from 8.4.3 build 2, 8.4.2 is refused despite build 9, 8.4.4 passes with build 1, and 8.3.20
  // passes because it belongs to another series.
  const std::vector<Case> cases = {
      {"older catalog", 6, php_digest('0'), "8.4.9", 9, catalog_rollback},
      {"same revision, other digest", 7, php_digest('0'), "8.4.3", 2, catalog_rollback},
      {"same revision, digest in capitals", 7, php_digest('C'), "8.4.3", 2, catalog_rollback},
      {"same catalog and build again", 7, digest, "8.4.3", 2, ""},
      {"older patch", 8, php_digest('0'), "8.4.2", 9, build_rollback},
      {"same patch, older build", 8, php_digest('0'), "8.4.3", 1, build_rollback},
      {"same patch, newer build", 8, php_digest('0'), "8.4.3", 3, ""},
      {"newer patch, build 1", 8, php_digest('0'), "8.4.4", 1, ""},
      {"older series", 8, php_digest('0'), "8.3.20", 1, ""},
      {"newer series", 8, php_digest('0'), "8.5.0", 1, ""},
  };
  for (const Case& c : cases) {
    Catalog catalog;
    catalog.revision = c.revision;
    // The digest is passed separately from the catalog, so a case can combine any revision with
    // any digest.
    EXPECT_EQ(result_message(refuse_php_rollback(current, catalog, c.digest, candidate("x", c.version, c.build))), c.message)
        << c.name;
  }
  Catalog first;
  first.revision = 1;
  // Without a current activation there is nothing to roll back from, so even revision 1 with the
  // old version 7.4.0 is accepted.
  EXPECT_EQ(result_message(refuse_php_rollback(std::nullopt, first, php_digest('0'), candidate("x", "7.4.0", 1))), "");
}

}  // namespace
}  // namespace kestro::testing
