// KestroCache slots: the receipt's file form and strict reading, the slot file rules, and slots
// assembled with the manager's own calls (the PHP 8.5 shim's Runtime, an accepted probe of the
// real test extension, a catalog signed with the test key, a ZIP written by python3 and
// extracted, the receipt and the seal) verified on their real bytes, tampered one way each; the
// status and list actions through the built binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/hash.hpp"
#include "common/json.hpp"
#include "object_cache/kestrocache_peers.hpp"
#include "object_cache/object_cache.hpp"
#include "platform/trust.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;
using kestrocache_cli::Artifact;
using kestrocache_cli::FileRecord;
using kestrocache_cli::ListedSlot;
using kestrocache_cli::Receipt;
using kestrocache_cli::VerifiedSlot;
using testing::refusal_of;
using testing::TempDir;

// The test extension is built to report this version, and the catalog used for assembled slots
// must carry the same one, since the listing test expects it back as the slot's module version.
constexpr const char* kSlotVersion = "0.3.4-dev";
// These refusal texts are compared in full, so any change of wording in the manager fails the
// tests that use them.
constexpr const char* kReceiptInvalid = "KestroCache slot receipt is invalid";
constexpr const char* kDisagrees = "KestroCache receipt disagrees with its signed catalog identity";
constexpr const char* kFilesDiffer = "KestroCache slot files differ from their receipt";
constexpr const char* kModuleDiffers = "KestroCache module differs from its signed hash";
constexpr const char* kUnexpected = "KestroCache slot contains unexpected entries";
constexpr const char* kBadName = "invalid KestroCache slot name";
// This wording is expected on Linux too: the tests provoke it with a symbolic link inside a
// payload.
constexpr const char* kRefusesLinks = "Windows PHP installation refuses reparse points";

// A receipt of made-up values whose nested records are real ones, for the file-form tests.
Receipt sample_receipt() {
  Receipt r;
  r.schema = std::string(kReceiptSchema);
  r.product = "KestroCache";
  r.module_version = kSlotVersion;
  // The artifact goes through the catalog reader instead of being filled in field by field, so the
  // receipt holds a record in the shape that reader produces.
  r.artifact = parse_module_catalog(testing::module_catalog_payload(Json::array({testing::module_artifact("linux-x86_64")})).dump())
                   ->artifacts.at(0);
  // The name is derived from the version and artifact just set, so both have to be in place before
  // this line.
  r.slot = slot_name(kSlotVersion, r.artifact);
  r.catalog_path = std::string(kModuleCatalogPath);
  r.catalog_revision = 7;
  r.catalog_sha256 = std::string(64, 'd');
  r.module_path = "payload/ext/kestrocache.so";
  r.module_sha256 = std::string(64, 'b');
  r.download = Json::object({{"attempts", 1}, {"bytes", 4096}, {"sha256", std::string(64, 'a')}, {"url", "https://a/x.zip"}});
  r.archive_entries = 3;
  r.expanded_bytes = 9000;
  // The two sizes add up to expanded_bytes, 12 + 8988 = 9000, and the second record repeats
  // module_sha256, so the made-up values agree with each other.
  r.files = {{"NOTICE.txt", 12, std::string(64, 'e')}, {"ext/kestrocache.so", 8988, std::string(64, 'b')}};
  // Runtime and LoadProbe are filled by position. A field added or moved in either struct shifts
  // the values here, and between neighbours of the same type the compiler would not notice.
  r.runtime = Runtime{"/usr/bin/php", std::string(64, 'f'), "8.5.1", "cli", "NTS", "20220829", "20220829",
                      "420220829", "API20220829,NTS", false, "linux", "x86_64", "x86_64", "x86_64", "native", 8,
                      "x86_64"};
  r.load_probe = LoadProbe{"8.5.1", true, std::string(kSlotVersion), {}, std::string("process_local"), 0, 0,
                           false, false, false};
  r.stats_backend = "process_local";
  r.stats_backend_scope = std::string(kStatsBackendScope);
  r.serving_qualification = std::string(kServingQualification);
  r.installed_unix_seconds = 1798000000;
  return r;
}

TEST(SlotReceipt, FileFormRoundTrip) {
  const Receipt receipt = sample_receipt();
  const std::string text = render_receipt_json(receipt);
  // The rendered text ends at the closing brace. Trailing white space is still accepted on
  // reading, as the strict reading cases show.
  EXPECT_FALSE(text.ends_with('\n'));
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"kestrocache-module-receipt/1\",\n  \"product\": ")) << text;
  // Declared order at the top and inside the nested records; download's keys in byte order.
  const Json read = Json::parse(text);
  // Iteration yields the keys in the order they stand in the text, so comparing the vectors checks
  // the order as well as the set of keys. A sorted container would put "archive_entries" first and
  // fail.
  std::vector<std::string> keys;
  for (const auto& [key, value] : read.items()) keys.push_back(key);
  const std::vector<std::string> declared = {
      "schema",          "product",         "module_version", "slot",          "catalog_path",
      "catalog_revision", "catalog_sha256", "artifact",       "module_path",   "module_sha256",
      "download",        "archive_entries", "expanded_bytes", "files",         "runtime",
      "load_probe",      "stats_backend",   "stats_backend_scope", "serving_qualification", "installed_unix_seconds"};
  EXPECT_EQ(keys, declared);
  // For these nested records the first key is enough to tell declared order from byte order: a
  // sorted artifact would begin with "arch", as it does in the status output, and not with "id".
  EXPECT_EQ(read["artifact"].begin().key(), "id");
  EXPECT_EQ(read["runtime"].begin().key(), "php_binary");
  EXPECT_EQ(read["load_probe"].begin().key(), "version");
  EXPECT_EQ(compact_json(read["files"][0]), R"({"path":"NOTICE.txt","bytes":12,"sha256":")" + std::string(64, 'e') + "\"}");
  EXPECT_EQ(read["download"].begin().key(), "attempts");

  auto parsed = parse_receipt_json(text);
  ASSERT_TRUE(parsed) << error_chain_text(parsed.error());
  EXPECT_EQ(*parsed, receipt);
  // Rendering the parsed receipt must give the same bytes, which shows that reading loses nothing
  // and that the file form does not depend on how the value was built.
  EXPECT_EQ(render_receipt_json(*parsed), text);
}

TEST(SlotReceipt, StrictReading) {
  const std::string good = render_receipt_json(sample_receipt());
  // Each call parses the good text afresh, so an edit never leaks into another case. The result is
  // dumped with the two-space indent of the real file, which leaves the edit as the intended
  // difference.
  const auto edited = [&](const std::function<void(Json&)>& change) {
    Json j = Json::parse(good);
    change(j);
    return j.dump(2);
  };
  // The receipt object is itself one level, so 127 nested arrays make 128 levels and are accepted,
  // while 128 arrays make 129 and are refused. The placeholder is six characters long with its
  // quotes, hence the 6 in the replacement.
  const auto with_download_depth = [&](int arrays) {
    std::string text = edited([](Json& j) { j["download"] = "HOLE"; });
    text.replace(text.find("\"HOLE\""), 6, std::string(arrays, '[') + std::string(arrays, ']'));
    return text;
  };
  struct Case {
    std::string name;
    std::string bytes;
    std::string cause;  // the reader's message begins so; empty: the receipt reads
  };
  // Cases that a Json value cannot hold or would normalise, such as a key given twice or 3.0 in
  // place of an integer, are made by replacing text; the others edit the parsed object. An unknown
  // key is refused at the top and in every typed record, but `download` is free-form and may hold
  // extra keys, null or nested arrays, so long as the field is present.
  const std::vector<Case> cases = {
      {"trailing white space", good + " \t\r\n", ""},
      {"trailing character", good + "x", "trailing characters"},
      {"empty", "", "EOF while parsing a value"},
      {"extra top-level key", edited([](Json& j) { j["extra"] = 1; }), "unknown field `extra`, expected one of `schema`"},
      {"extra key in the artifact", edited([](Json& j) { j["artifact"]["extra"] = 1; }), "unknown field `extra`"},
      {"extra key in a file record", edited([](Json& j) { j["files"][1]["extra"] = 1; }), "unknown field `extra`"},
      {"extra key in the runtime", edited([](Json& j) { j["runtime"]["extra"] = 1; }), "unknown field `extra`"},
      {"extra key in the probe", edited([](Json& j) { j["load_probe"]["extra"] = 1; }), "unknown field `extra`"},
      {"extra key in download", edited([](Json& j) { j["download"]["extra"] = 1; }), ""},
      {"download null", edited([](Json& j) { j["download"] = nullptr; }), ""},
      {"download absent", edited([](Json& j) { j.erase("download"); }), "missing field `download`"},
      {"key twice", testing::replace_all(good, "\"product\": \"KestroCache\",", "\"product\": \"KestroCache\", \"product\": \"x\","),
       "duplicate field `product`"},
      {"array form", [&] {
         // The values are written in declared order without their keys. Nothing is missing or
         // mistyped, so the refusal can come only from the array form.
         const Json object = Json::parse(good);
         Json values = Json::array();
         for (const auto& [key, value] : object.items()) values.push_back(value);
         return values.dump();
       }(),
       "invalid type: sequence"},
      {"key order free", edited([](Json& j) {
         // Erasing the key and assigning it again moves it to the end of the object, so the same
         // content is read with `schema` last.
         const Json schema = j["schema"];
         j.erase("schema");
         j["schema"] = schema;
       }),
       ""},
      {"catalog_revision 3.0", testing::replace_all(good, "\"catalog_revision\": 7", "\"catalog_revision\": 3.0"),
       "invalid type: floating point `3.0`, expected u64"},
      {"expanded_bytes -1", testing::replace_all(good, "\"expanded_bytes\": 9000", "\"expanded_bytes\": -1"),
       "invalid value: integer `-1`, expected u64"},
      {"file bytes as text", edited([](Json& j) { j["files"][0]["bytes"] = "12"; }), "invalid type: string \"12\""},
      {"128 levels deep", with_download_depth(127), ""},
      {"129 levels deep", with_download_depth(128), "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_receipt_json(c.bytes);
    if (c.cause.empty()) {
      EXPECT_TRUE(parsed) << c.name << ": " << error_chain_text(parsed.error());
      continue;
    }
    // The outer message is the same for every refusal, and the detail sits in exactly one cause.
    // That cause is compared by its beginning because the table gives just the opening words.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().message(), kReceiptInvalid) << c.name;
    ASSERT_EQ(parsed.error().causes().size(), 1u) << c.name;
    EXPECT_TRUE(parsed.error().causes()[0].starts_with(c.cause)) << c.name << ": " << parsed.error().causes()[0];
  }
}

// Directories 0700 and files 0600 from `dir` down.
void make_slot_test_tree_private(const std::string& dir) {
  ::chmod(dir.c_str(), 0700);
  // Links are left out because chmod follows them and would change the mode of the target, which
  // may lie outside the tree.
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (!entry.is_symlink()) ::chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
}

TEST(SlotFiles, NamesPathsReadsSealAndFileList) {
  TempDir tmp;
  const std::string dir = tmp.path().string();
  ::chmod(dir.c_str(), 0700);
  Artifact artifact;
  artifact.id = "linux-x86_64";
  // The digest begins in upper case to show that the name does not copy it as it stands: the first
  // 12 characters, ABCDEF012345, appear in the slot name as abcdef012345.
  artifact.sha256 = "ABCDEF0123456789" + std::string(48, 'a');
  EXPECT_EQ(slot_name("1.2.3", artifact), "1.2.3-linux-x86_64-abcdef012345");

  // Nothing may stand where a slot goes, not even a dangling link.
  constexpr const char* kExists = "KestroCache slot already exists; installed files are never overwritten";
  // The link's target does not exist, so a check that followed links would report the place as
  // free.
  fs::create_symlink(dir + "/nowhere", dir + "/dangling");
  tmp.write("file", "x");
  EXPECT_EQ(refusal_of(ensure_slot_absent(dir + "/dangling")), kExists);
  EXPECT_EQ(refusal_of(ensure_slot_absent(dir + "/file")), kExists);
  EXPECT_EQ(refusal_of(ensure_slot_absent(dir + "/absent")), "");

  // resolve_slot_file walks the components without following one.
  fs::create_directories(dir + "/tree/sub");
  tmp.write("tree/sub/f.so", "so");
  // "via" leads to the directory that holds f.so, so via/f.so would open a real file if links were
  // followed. That leaves the link as the sole reason for the refusal.
  fs::create_symlink(dir + "/tree/sub", dir + "/tree/via");
  ::mkfifo((dir + "/tree/fifo").c_str(), 0600);
  struct PathCase {
    std::string relative;
    std::string outcome;  // the message, or the full path
  };
  // The ".." case also points at the existing file, so it is refused for its form and not for a
  // missing target. A leading slash has a message of its own, without the word "component".
  const std::vector<PathCase> paths = {
      {"sub/f.so", dir + "/tree/sub/f.so"},
      {"via/f.so", "KestroCache slot path contains a link"},
      {"sub", "KestroCache slot entry must be a regular file"},
      {"fifo", "KestroCache slot entry must be a regular file"},
      {"sub/none.so", "No such file or directory (os error 2)"},
      {"../tree/sub/f.so", "unsafe KestroCache archive path component"},
      {"/sub/f.so", "unsafe KestroCache archive path"},
  };
  // Success and refusal are folded into one string, so a case that wrongly succeeds shows the
  // resolved path in the failure output.
  for (const auto& c : paths) {
    auto resolved = resolve_slot_file(dir + "/tree", c.relative);
    EXPECT_EQ(resolved ? *resolved : resolved.error().message(), c.outcome) << c.relative;
  }

  // The bounded reader.
  tmp.write("r/one", "1");
  tmp.write("r/full", std::string(16, 'x'));
  tmp.write("r/over", std::string(17, 'x'));
  tmp.write("r/empty", "");
  fs::create_symlink(dir + "/r/one", dir + "/r/link");
  // The link is not in this list because chmod would act on its target, r/one, which is already
  // there.
  for (const char* p : {"r", "r/one", "r/full", "r/over", "r/empty"}) ::chmod((dir + "/" + p).c_str(), 0700);
  EXPECT_EQ(*read_slot_file(dir + "/r/one", 16), "1");
  EXPECT_EQ(*read_slot_file(dir + "/r/full", 16), std::string(16, 'x'));
  // Too long, empty and a link share one message. The link's target is a valid one-byte file, so
  // the link itself must be what is refused.
  for (const char* p : {"over", "empty", "link"})
    EXPECT_EQ(refusal_of(read_slot_file(dir + "/r/" + p, 16)), dir + "/r/" + p + " is not a bounded regular file");
  // A missing file is told apart from an unsuitable one: it gets its own context, with the
  // system's error kept as the inner cause.
  auto missing = read_slot_file(dir + "/r/none", 16);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_chain_text(missing.error()),
            "missing KestroCache slot file " + dir + "/r/none: No such file or directory (os error 2)");

  // The payload file list: every entry counts toward 4,096, directories leave no record, and an
  // empty directory no trace.
  const std::string payload = dir + "/payload";
  fs::create_directories(payload + "/d/empty");
  // These 4,093 files, the directories d and d/empty, and a.txt make exactly 4,096 entries, the
  // most that is accepted. Each temporary stream creates an empty file and closes it at the end of
  // the statement.
  for (int i = 0; i < 4093; ++i) std::ofstream(payload + "/d/f" + std::to_string(i));
  tmp.write("payload/a.txt", "abc");
  make_slot_test_tree_private(payload);
  auto listed = list_slot_files(payload);
  ASSERT_TRUE(listed) << error_chain_text(listed.error());
  // Of the 4,096 entries the two directories give no record, which leaves 4,093 + 1 = 4,094.
  ASSERT_EQ(listed->size(), 4094u);
  // Records come sorted by path relative to the payload, whatever order the directory is read in,
  // so a.txt stands before everything under d/.
  EXPECT_EQ(listed->front(), (FileRecord{"a.txt", 3, to_hex(sha256(std::string_view("abc")))}));
  EXPECT_EQ((*listed)[1].path, "d/f0");
  // This is entry 4,097. It is removed again below so that the next two cases are back at 4,096
  // with their own extra entry and fail for their own reason, not for the count.
  std::ofstream(payload + "/d/one-more");
  ::chmod((payload + "/d/one-more").c_str(), 0600);
  EXPECT_EQ(refusal_of(list_slot_files(payload)), "KestroCache slot file graph exceeds its bound");
  fs::remove(payload + "/d/one-more");
  // The byte 0xff never occurs in UTF-8, so this name cannot be recorded as text in a receipt.
  std::ofstream(payload + "/d/\xff.txt");
  ::chmod((payload + "/d/\xff.txt").c_str(), 0600);
  EXPECT_EQ(refusal_of(list_slot_files(payload)), "non-Unicode slot path");
  fs::remove(payload + "/d/\xff.txt");
  // The link points to a file inside the same payload and is still refused: where a link leads
  // makes no difference.
  fs::create_symlink(payload + "/a.txt", payload + "/d/link");
  EXPECT_EQ(refusal_of(list_slot_files(payload)), kRefusesLinks);

  // The seal: write bits off below the directory, never on it and never through a link; a link
  // is refused.
  fs::create_directories(dir + "/seal/sub");
  tmp.write("seal/sub/f", "f");
  tmp.write("outside", "o");
  ::chmod((dir + "/outside").c_str(), 0644);
  ::chmod((dir + "/seal").c_str(), 0700);
  ASSERT_EQ(refusal_of(seal_slot_tree(dir + "/seal")), "");
  struct stat st {};
  ::stat((dir + "/seal").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir + "/seal/sub").c_str(), &st);
  // The mask 0222 covers the write bits of owner, group and others, so all three must be gone. The
  // read and execute bits are not checked here.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ::stat((dir + "/seal/sub/f").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ::chmod((dir + "/seal/sub").c_str(), 0700);
  // The directory was made writable again just before, since the seal had closed it to new
  // entries. The link's target has mode 0644, which a chmod through the link would turn into 0444.
  fs::create_symlink(dir + "/outside", dir + "/seal/sub/link");
  EXPECT_EQ(refusal_of(seal_slot_tree(dir + "/seal")), "KestroCache slot contains a link");
  ::stat((dir + "/outside").c_str(), &st);
  // The target outside the tree keeps its write bit even though the seal failed, so the link was
  // not followed before it was refused.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Slot names, checked before anything is looked at.
  for (const std::string& name : {std::string(".old"), std::string(), std::string(161, 'a'), std::string("a b"),
                                  std::string("a/b"), std::string("caf\xc3\xa9")})
    EXPECT_EQ(refusal_of(verify_slot(dir, name, testing::module_test_key())), kBadName) << name;
  // Exactly 160 characters pass the name check. The refusal then comes from the file system,
  // because no such slot exists, which shows where the limit lies.
  EXPECT_EQ(refusal_of(verify_slot(dir, std::string(160, 'a'), testing::module_test_key())),
            "No such file or directory (os error 2)");
}

TEST(SlotStatusValues, InvalidEntryErrorText) {
  // The outer context is printed first and the inner error after a colon. The output keys are in
  // byte order: error, slot, valid.
  const Result<VerifiedSlot> chained = Error("inner").context("outer");
  EXPECT_EQ(compact_json(slot_status_json("s", chained, SlotReport::status)),
            R"({"error":"outer: inner","slot":"s","valid":false})");
  // 600 characters, two bytes each: cut to the first 512 characters.
  const Result<VerifiedSlot> long_error = Error(std::string(300, 'a') + [] {
    std::string e;
    for (int i = 0; i < 300; ++i) e += "\xc3\xa9";
    return e;
  }());
  const Json cut = slot_status_json("s", long_error, SlotReport::list);
  std::string expected = std::string(300, 'a');
  // 512 - 300 = 212 accented characters must remain, 724 bytes in total. A limit counted in bytes
  // would stop after 106 of them, so this tells the two ways of counting apart.
  for (int i = 0; i < 212; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(cut["error"], expected);
}

// ---------------------------------------------------------------------------------------------
// Assembled slots

// What every assembled slot shares: the PHP 8.5 shim's Runtime, the test extension built for
// kSlotVersion with its accepted probe, and its module archive.
struct SlotMaterials {
  // The module and the archive are written under this object's temporary directory, so the paths
  // kept in the other fields depend on it.
  testing::KestroCachePeers peers;
  Runtime runtime;
  LoadProbe probe;
  std::string archive;
  std::string module_sha256;
};

// The materials are built on the first call and kept until the process ends. A null result is kept
// as well, so later callers skip without trying again. Missing tools give null quietly, while a
// runtime or probe that goes wrong also records a failure in the test that called first.
const SlotMaterials* slot_materials() {
  static const SlotMaterials* made = []() -> const SlotMaterials* {
    if (!testing::kestrocache_peers_present() || !testing::have_program("php-config8.2") ||
        !testing::have_program("python3") || !release::kTestOrigins)
      return nullptr;
    auto* m = new SlotMaterials;
    auto runtime = inspect_php_cli(m->peers.shim("php85"), m->peers.home);
    if (!runtime) {
      ADD_FAILURE() << error_chain_text(runtime.error());
      return nullptr;
    }
    // The probe and the catalog entries are both made against this Runtime, so everything
    // assembled later describes the same PHP.
    m->runtime = *runtime;
    const std::string module = (m->peers.tmp.path() / "kestrocache.so").string();
    if (!testing::build_test_kestrocache_at(module, kSlotVersion)) return nullptr;
    auto probe = run_load_probe(m->runtime, module, m->peers.home);
    // The probe must pass the manager's own acceptance for this runtime and version. A slot
    // holding a rejected probe would not resemble an installed one.
    if (!probe || !accept_load_probe(*probe, m->runtime, kSlotVersion)) {
      ADD_FAILURE() << "the test extension's probe was not accepted";
      return nullptr;
    }
    m->probe = *probe;
    // The digest is taken from the module before it is packed. Slot verification later compares it
    // with the extracted copy, so the trip through the archive is checked too.
    m->module_sha256 = to_hex(*sha256_file(module));
    m->archive = (m->peers.tmp.path() / "module.zip").string();
    // The first argument is the archive to write and the second the module to pack. The module is
    // deflated and the notice is stored, Python's default for a ZipFile, so extraction meets both
    // methods.
    const auto zipped = testing::run(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
         "    z.write(sys.argv[2], 'ext/kestrocache.so', zipfile.ZIP_DEFLATED)\n"
         "    z.writestr('NOTICE.txt', 'KestroCache test build\\n')\n",
         m->archive, module});
    if (zipped.exit_code != 0) {
      ADD_FAILURE() << zipped.err;
      return nullptr;
    }
    return m;
  }();
  return made;
}

// A private install root of its own.
struct SlotRoot {
  TempDir tmp;
  std::string root;
  // This is only a path. The directory is not created here, which lets a test begin without one or
  // put something else in its place.
  std::string slots;
  SlotRoot() {
    ::chmod(tmp.path().c_str(), 0755);
    root = *prepare_kestrocache_root((tmp.path() / "cache").string());
    slots = root + "/slots";
  }
};

// Installs a slot of the artifact `id` under `slots` as an install does; returns its name.
std::string assemble_slot(const SlotMaterials& m, const std::string& slots, const std::string& id,
                          bool upper_case_catalog_digest = false) {
  // The first slot assembled under a root creates the directory, and later ones share it.
  if (!fs::exists(slots)) {
    EXPECT_TRUE(create_private_directory(slots));
  }
  const std::string archive_sha256 = to_hex(*sha256_file(m.archive));
  // The catalog entry takes its PHP identity from the inspected runtime and its size and digest
  // from the real archive, so the signed statement is true of what gets installed.
  Json a = testing::module_artifact(id, m.runtime.runtime_arch, m.runtime.php_version, m.runtime.php_api);
  a["zend_extension_api"] = m.runtime.zend_extension_api;
  a["php_extension_build"] = m.runtime.php_extension_build;
  a["bytes"] = fs::file_size(m.archive);
  a["sha256"] = archive_sha256;
  // Only the catalog's copy of the digest is changed to upper case; the receipt keeps the
  // lower-case form from the materials. This is how the test sees that the signed digest is
  // compared without regard to case.
  std::string digest = m.module_sha256;
  if (upper_case_catalog_digest)
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  a["module_sha256"] = digest;
  const std::string envelope = testing::signed_module_catalog(testing::module_catalog_payload(Json::array({a})));
  auto verified = verify_module_catalog(envelope, testing::module_test_key());
  EXPECT_TRUE(verified) << error_chain_text(verified.error());
  // The artifact is taken from the verified catalog and not from the Json above, so the receipt
  // repeats what was actually signed. It is a reference into `verified`, which has to outlive its
  // uses below.
  const Artifact& artifact = verified->catalog.artifacts.at(0);

  const std::string name = slot_name(verified->catalog.version, artifact);
  const std::string slot = slots + "/" + name;
  // The check comes before the directory is created; afterwards it would refuse the slot's own
  // directory.
  EXPECT_EQ(refusal_of(ensure_slot_absent(slot)), "");
  EXPECT_TRUE(create_private_directory(slot));
  // The envelope is stored byte for byte as it was signed, so the slot can later be checked
  // against the key without any outside copy.
  EXPECT_EQ(refusal_of(write_new_private_file(slot + "/catalog.envelope.json", envelope)), "");
  EXPECT_TRUE(create_private_directory(slot + "/payload"));
  auto extracted = extract_module_archive(m.archive, slot + "/payload");
  EXPECT_TRUE(extracted) << error_chain_text(extracted.error());
  // The list is taken after extraction and covers the payload alone, so the envelope and the
  // receipt are not among its records.
  auto files = list_slot_files(slot + "/payload");
  EXPECT_TRUE(files) << error_chain_text(files.error());

  Receipt r;
  r.schema = std::string(kReceiptSchema);
  r.product = "KestroCache";
  r.module_version = verified->catalog.version;
  r.slot = name;
  r.catalog_path = std::string(kModuleCatalogPath);
  r.catalog_revision = verified->catalog.revision;
  r.catalog_sha256 = verified->catalog_sha256;
  r.artifact = artifact;
  // This path is relative to the slot and so begins with "payload/", while the records in `files`
  // are relative to the payload and hold ext/kestrocache.so without that prefix.
  r.module_path = "payload/" + artifact.module_path;
  r.module_sha256 = m.module_sha256;
  r.download = Json::object({{"attempts", 1}, {"bytes", artifact.bytes}, {"sha256", archive_sha256}, {"url", artifact.url}});
  r.archive_entries = extracted->archive_entries;
  r.expanded_bytes = extracted->expanded_bytes;
  r.files = *files;
  r.runtime = m.runtime;
  r.load_probe = m.probe;
  // The backend has to repeat what the probe found: the tampering that changes this one field to
  // "shared" is refused as a disagreement.
  r.stats_backend = *m.probe.backend;
  r.stats_backend_scope = std::string(kStatsBackendScope);
  r.serving_qualification = std::string(kServingQualification);
  r.installed_unix_seconds = static_cast<std::uint64_t>(::time(nullptr));
  // The receipt is written last of the files because it describes all that came before. Sealing
  // follows, since it takes away the write bits below the slot that these steps need.
  EXPECT_EQ(refusal_of(write_new_private_file(slot + "/receipt.json", render_receipt_json(r))), "");
  EXPECT_EQ(refusal_of(seal_slot_tree(slot)), "");
  return name;
}

// Gives `path` and every directory from the slot down to it u+w again.
void unseal(const std::string& path) {
  ::chmod(path.c_str(), 0700);
  // Only `path` itself is changed: a directory stays at 0700, and a regular file goes on to 0600.
  // To add, rename or remove an entry, callers unseal the directory that holds it; to change
  // contents, they unseal the file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(path.c_str(), 0600);
}

// The receipt is rewritten in place and not sealed again. Edits that keep it valid still verify,
// so a refusal after an edit comes from the content and not from the restored write bit.
void edit_receipt(const std::string& slot, const std::function<void(Json&)>& change) {
  const std::string path = slot + "/receipt.json";
  unseal(path);
  Json j = Json::parse(testing::read_file(path));
  change(j);
  std::ofstream(path, std::ios::trunc) << j.dump(2);
}

TEST(SlotVerification, AssembledSlotAndItsTamperings) {
  const SlotMaterials* m = slot_materials();
  if (!m) GTEST_SKIP() << "php8.2, php8.2-dev, cc, python3 or the test origins missing";
  const CatalogTrustKey key = testing::module_test_key();

  {
    SlotRoot root;
    const std::string name = assemble_slot(*m, root.slots, "linux-good");
    const std::string slot = root.slots + "/" + name;
    auto verified = verify_slot(root.slots, name, key);
    ASSERT_TRUE(verified) << error_chain_text(verified.error());
    EXPECT_EQ(verified->slot, name);
    EXPECT_EQ(verified->module_path, slot + "/payload/ext/kestrocache.so");
    EXPECT_EQ(verified->notice_file, slot + "/payload/NOTICE.txt");
    // The returned receipt is compared with a fresh reading of the file, so verification must hand
    // back what is on disk without adjusting it.
    EXPECT_EQ(verified->receipt, *parse_receipt_json(testing::read_file(slot + "/receipt.json")));
    EXPECT_EQ(verified->artifact, verified->receipt.artifact);
    EXPECT_EQ(verified->receipt.files.size(), 2u);
    // Sealed below the slot, the slot itself untouched.
    struct stat st {};
    // The list covers files and directories at each depth, to show that the seal reaches the whole
    // tree and not just its top.
    for (const char* sealed : {"receipt.json", "catalog.envelope.json", "payload", "payload/ext", "payload/ext/kestrocache.so"}) {
      ASSERT_EQ(::lstat((slot + "/" + sealed).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0222, 0u) << sealed;
    }
    ASSERT_EQ(::lstat(slot.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A catalog giving the module digest in upper case still verifies.
    const std::string upper = assemble_slot(*m, root.slots, "linux-upper", true);
    EXPECT_EQ(refusal_of(verify_slot(root.slots, upper, key)), "");
  }

  struct Tampering {
    std::string name;
    // Changes the slot; may return another name to verify it under.
    std::function<std::optional<std::string>(const std::string& slot, const std::string& slots)> change;
    std::string message;  // "" while the slot stays valid; "@" stands for the slot's path
  };
  // One added byte changes both the size and the digest of the file.
  const auto append = [](const std::string& path, std::string_view bytes) {
    unseal(path);
    std::ofstream(path, std::ios::app) << bytes;
  };
  // Where a change breaks several rules at once, the expected text also fixes the order of the
  // checks. An edited module differs from its file record as well, yet the message is about the
  // module, so its signed hash is checked before the file list. A case with an empty message is a
  // change that verification tolerates.
  const std::vector<Tampering> tamperings = {
      {"payload file edited", [&](const std::string& s, const std::string&) { append(s + "/payload/NOTICE.txt", "!"); return std::nullopt; },
       kFilesDiffer},
      {"module edited", [&](const std::string& s, const std::string&) { append(s + "/payload/ext/kestrocache.so", "!"); return std::nullopt; },
       kModuleDiffers},
      {"fourth entry", [](const std::string& s, const std::string&) {
         unseal(s);
         // A slot holds exactly three entries: the envelope, the receipt and the payload. Any
         // other name is refused, however harmless its content.
         std::ofstream(s + "/notes.txt") << "n";
         return std::nullopt;
       },
       kUnexpected},
      {"another entry in place of the receipt", [](const std::string& s, const std::string&) {
         unseal(s);
         // The number of entries stays at three, so counting them would not catch this; the names
         // have to be checked.
         fs::rename(s + "/receipt.json", s + "/receipt.json.bak");
         return std::nullopt;
       },
       kUnexpected},
      {"missing receipt", [](const std::string& s, const std::string&) {
         unseal(s);
         // With one entry fewer nothing unexpected is present, so the refusal comes later, from
         // the attempt to read the receipt.
         fs::remove(s + "/receipt.json");
         return std::nullopt;
       },
       "missing KestroCache slot file @/receipt.json"},
      {"empty receipt", [](const std::string& s, const std::string&) {
         unseal(s + "/receipt.json");
         fs::resize_file(s + "/receipt.json", 0);
         return std::nullopt;
       },
       "@/receipt.json is not a bounded regular file"},
      {"receipt of 2 MiB + 1", [](const std::string& s, const std::string&) {
         unseal(s + "/receipt.json");
         // 2 × 1,048,576 + 1 = 2,097,153 bytes, one over the limit. The file is refused by size
         // before its contents matter.
         fs::resize_file(s + "/receipt.json", 2097153);
         return std::nullopt;
       },
       "@/receipt.json is not a bounded regular file"},
      {"receipt a FIFO", [](const std::string& s, const std::string&) {
         unseal(s);
         // Opening a FIFO for reading normally waits for a writer, and none ever comes here. A
         // reader that did not guard against that would hang the test instead of failing it.
         fs::remove(s + "/receipt.json");
         ::mkfifo((s + "/receipt.json").c_str(), 0600);
         return std::nullopt;
       },
       "@/receipt.json is not a bounded regular file"},
      {"extra top-level key", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["x"] = 1; }); return std::nullopt; },
       kReceiptInvalid},
      {"extra artifact key", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["artifact"]["x"] = 1; }); return std::nullopt; },
       kReceiptInvalid},
      {"extra file record key", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["files"][0]["x"] = 1; }); return std::nullopt; },
       kReceiptInvalid},
      {"extra runtime key", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["runtime"]["x"] = 1; }); return std::nullopt; },
       kReceiptInvalid},
      {"extra probe key", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["load_probe"]["x"] = 1; }); return std::nullopt; },
       kReceiptInvalid},
      {"extra download key", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["download"]["x"] = 1; }); return std::nullopt; },
       ""},
      {"download null", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["download"] = nullptr; }); return std::nullopt; },
       ""},
      {"install time, entries and expanded bytes edited", [](const std::string& s, const std::string&) {
         edit_receipt(s, [](Json& j) {
           // These three values are not held against the signed catalog or the payload, so the
           // slot stays valid even with an entry count of 99 and an expanded size of 0.
           j["installed_unix_seconds"] = 1;
           j["archive_entries"] = 99;
           j["expanded_bytes"] = 0;
         });
         return std::nullopt;
       },
       ""},
      {"upper-case module digest", [](const std::string& s, const std::string&) {
         // The receipt must give the digest in lower case exactly; the tolerance for upper case
         // covers the catalog alone.
         edit_receipt(s, [](Json& j) {
           std::string d = j["module_sha256"];
           for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           j["module_sha256"] = d;
         });
         return std::nullopt;
       },
       kDisagrees},
      {"stats backend edited", [](const std::string& s, const std::string&) { edit_receipt(s, [](Json& j) { j["stats_backend"] = "shared"; }); return std::nullopt; },
       kDisagrees},
      {"scope text one character off", [](const std::string& s, const std::string&) {
         edit_receipt(s, [](Json& j) { j["stats_backend_scope"] = std::string(kStatsBackendScope) + "."; });
         return std::nullopt;
       },
       kDisagrees},
      {"artifact id absent from the catalog", [](const std::string& s, const std::string&) {
         // The artifact is looked up in the catalog by its id before the two records are compared,
         // so an unknown id has a message of its own instead of the general disagreement.
         edit_receipt(s, [](Json& j) { j["artifact"]["id"] = "linux-other"; });
         return std::nullopt;
       },
       "KestroCache receipt names an artifact absent from its signed catalog"},
      {"slot renamed", [](const std::string& s, const std::string& slots) -> std::optional<std::string> {
         // The receipt still records the old name. The new name is returned so that verification
         // looks in the moved directory and fails on the mismatch, not on a missing slot.
         fs::rename(s, slots + "/renamed-slot");
         return "renamed-slot";
       },
       kDisagrees},
      {"link in the payload", [](const std::string& s, const std::string&) {
         unseal(s + "/payload");
         fs::create_symlink(s + "/payload/NOTICE.txt", s + "/payload/link.txt");
         return std::nullopt;
       },
       kRefusesLinks},
      {"FIFO in the payload", [](const std::string& s, const std::string&) {
         // The payload directory has to be writable again before an entry can be created in it.
         // The FIFO is then refused for its type, without being opened as a file.
         unseal(s + "/payload");
         ::mkfifo((s + "/payload/pipe").c_str(), 0600);
         return std::nullopt;
       },
       "private PHP path is neither a regular file nor a directory"},
      {"module replaced by a link", [](const std::string& s, const std::string&) {
         unseal(s + "/payload/ext");
         fs::rename(s + "/payload/ext/kestrocache.so", s + "/payload/real.so");
         fs::create_symlink(s + "/payload/real.so", s + "/payload/ext/kestrocache.so");
         return std::nullopt;
       },
       "KestroCache slot path contains a link"},
      {"payload a link to a directory", [](const std::string& s, const std::string&) {
         unseal(s);
         fs::rename(s + "/payload", s + "/../moved-payload");
         fs::create_symlink(s + "/../moved-payload", s + "/payload");
         return std::nullopt;
       },
       "KestroCache directory @/payload is not a real directory"},
      {"empty directory added to the payload", [](const std::string& s, const std::string&) {
         unseal(s + "/payload");
         // An empty directory leaves no record in the file list, so the payload still matches its
         // receipt.
         fs::create_directory(s + "/payload/empty");
         ::chmod((s + "/payload/empty").c_str(), 0500);
         return std::nullopt;
       },
       ""},
  };
  for (const auto& t : tamperings) {
    // Every tampering gets a new root and a newly assembled slot, so one change can neither hide
    // nor cause the outcome of another.
    SlotRoot root;
    const std::string name = assemble_slot(*m, root.slots, "linux-x86_64");
    const std::string slot = root.slots + "/" + name;
    // Most changes return nothing and the slot is verified under its own name; the rename supplies
    // the new one.
    const std::string verified_name = t.change(slot, root.slots).value_or(name);
    const std::string expected = testing::replace_all(t.message, "@", slot);
    EXPECT_EQ(refusal_of(verify_slot(root.slots, verified_name, key)), expected) << t.name;
  }
}

// ---------------------------------------------------------------------------------------------
// The status and list actions through the binary

std::vector<std::string> object_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Every path below `dir` with its mode and modification time, to see that nothing changed.
std::set<std::string> tree_state(const std::string& dir) {
  std::set<std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(entry.path().c_str(), &st);
    state.insert(entry.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) +
                 "." + std::to_string(st.st_mtim.tv_nsec));
  }
  return state;
}

TEST(KestroCacheStatusBinary, RefusalsEmptyRootsAndEntries) {
  TempDir tmp;
  const std::string missing = (tmp.path() / "missing").string();
  // A root that does not exist is not an error: the action succeeds and reports no slots.
  testing::RunResult empty = testing::run_kestro({"--kestrocache", "list", "--kestrocache-root", missing});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  // The whole output is compared, which fixes the indentation, the byte order of the keys and the
  // final newline.
  EXPECT_EQ(empty.out, "{\n  \"action\": \"list\",\n  \"executed_php\": false,\n  \"install_root\": \"" + missing +
                           "\",\n  \"php_ini_modified\": false,\n  \"phprc_modified\": false,\n  \"schema\": "
                           "\"kestrocache-module-status/1\",\n  \"services_restarted\": false,\n  \"slots\": []\n}\n");
  // The action must not create the root as a side effect of looking at it.
  EXPECT_FALSE(fs::exists(missing));

  struct Refusal {
    std::vector<std::string> args;
    std::string message;
  };
  // The root is missing in most of these cases, which alone would succeed, so the refusal comes
  // from the arguments. In the case with both a PHP binary and the version "x", the message about
  // the binary shows which check comes first.
  const std::vector<Refusal> refusals = {
      {{"list", "--kestrocache-root", "relative/root"}, "KestroCache install root must be an absolute trusted Unicode path"},
      {{"status", "--kestrocache-root", missing, "--kestrocache-php", "/usr/bin/php8.2"},
       "status/list are read-only and take no PHP binary or INI output"},
      {{"list", "--kestrocache-root", missing, "--kestrocache-write-ini", "/tmp/k.ini"},
       "status/list are read-only and take no PHP binary or INI output"},
      {{"status", "--kestrocache-root", missing, "--kestrocache-php", "/usr/bin/php8.2", "--kestrocache-version", "x"},
       "status/list are read-only and take no PHP binary or INI output"},
      {{"status", "--kestrocache-root", missing, "--kestrocache-version", "1.2.10"}, "invalid KestroCache module version"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> args = {"--kestrocache"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    testing::RunResult run = testing::run_kestro(args);
    EXPECT_EQ(run.exit_code, 1) << r.message;
    // A refusal leaves standard output empty, so a script reading it never receives part of a
    // document.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: " + r.message + "\n");
  }

  SlotRoot root;
  const auto run_on = [&](const std::string& action) {
    return testing::run_kestro({"--kestrocache", action, "--kestrocache-root", root.root});
  };
  // No slots directory yet.
  testing::RunResult none = run_on("status");
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_EQ(Json::parse(none.out)["slots"], Json::array());

  // A slots that is a file, then a link to a directory.
  std::ofstream(root.slots) << "x";
  ::chmod(root.slots.c_str(), 0600);
  EXPECT_EQ(run_on("list").err, "Error: KestroCache directory " + root.slots + " is not a real directory\n");
  fs::remove(root.slots);
  // The link leads to a real private directory, so the refusal is for the link itself.
  ASSERT_TRUE(create_private_directory(root.root + "/elsewhere"));
  fs::create_symlink(root.root + "/elsewhere", root.slots);
  EXPECT_EQ(run_on("status").err, "Error: KestroCache directory " + root.slots + " is not a real directory\n");
  fs::remove(root.slots);

  // Entries of every kind, each invalid beside the others, sorted by name bytes.
  ASSERT_TRUE(create_private_directory(root.slots));
  std::ofstream(root.slots + "/notes.txt") << "n";
  ::chmod((root.slots + "/notes.txt").c_str(), 0600);
  ASSERT_TRUE(create_private_directory(root.slots + "/.old"));
  ASSERT_TRUE(create_private_directory(root.slots + "/b-1"));
  ASSERT_TRUE(create_private_directory(root.slots + "/a-2"));
  // The capital letter tells byte order from alphabetical order: "Z" is 0x5A and sorts before "a",
  // 0x61.
  ASSERT_TRUE(create_private_directory(root.slots + "/Zeta"));
  ASSERT_TRUE(create_private_directory(root.slots + "/bad\xff"));
  // The snapshot is taken once all entries are in place and compared after both actions have run,
  // so it covers them together.
  const auto before = tree_state(root.root);
  const testing::RunResult status = run_on("status");
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json document = Json::parse(status.out);
  EXPECT_EQ(document["action"], "status");
  std::vector<std::string> order;
  for (const Json& slot : document["slots"]) {
    order.push_back(slot["slot"]);
    EXPECT_EQ(object_keys(slot), (std::vector<std::string>{"error", "slot", "valid"}));
    EXPECT_EQ(slot["valid"], false);
  }
  // The byte 0xff is printed as the replacement character, three bytes in UTF-8. "b-1" stands
  // before "bad" because "-" is 0x2D and "a" is 0x61.
  EXPECT_EQ(order, (std::vector<std::string>{".old", "Zeta", "a-2", "b-1", "bad\xef\xbf\xbd", "notes.txt"}));
  // The entry is an ordinary private directory, so the leading dot in its name is what makes it
  // invalid.
  EXPECT_EQ(document["slots"][0]["error"], kBadName);
  // This name is acceptable and the directory is empty, so the check gets as far as the receipt,
  // the first file found missing.
  EXPECT_EQ(document["slots"][1]["error"], "missing KestroCache slot file " + root.slots + "/Zeta/receipt.json: "
                                           "No such file or directory (os error 2)");
  EXPECT_EQ(document["slots"][4]["error"], kBadName);
  EXPECT_EQ(document["slots"][5]["error"], "KestroCache directory " + root.slots + "/notes.txt is not a real directory");
  // The same invalid entries in a list, and nothing written, locked or changed by either.
  const testing::RunResult list = run_on("list");
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(Json::parse(list.out)["slots"], document["slots"]);
  EXPECT_EQ(tree_state(root.root), before);

  // 256 entries of any kind are listed; a 257th fails the action.
  for (int i = static_cast<int>(order.size()); i < 256; ++i) std::ofstream(root.slots + "/f" + std::to_string(i));
  const testing::RunResult full = run_on("list");
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(Json::parse(full.out)["slots"].size(), 256u);
  std::ofstream(root.slots + "/one-more");
  // Going over the limit fails the whole action instead of cutting the list short, so a caller
  // cannot mistake part of the slots for all of them.
  const testing::RunResult over = run_on("list");
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "Error: too many KestroCache slots to inspect\n");
}

TEST(KestroCacheStatusBinary, AssembledSlots) {
  const SlotMaterials* m = slot_materials();
  if (!m) GTEST_SKIP() << "php8.2, php8.2-dev, cc, python3 or the test origins missing";
  SlotRoot root;
  // The three slots share an archive and differ in artifact id, which gives each its own name and
  // its own signed catalog.
  const std::string good = assemble_slot(*m, root.slots, "linux-good");
  const std::string payload_edited = assemble_slot(*m, root.slots, "linux-payload");
  const std::string module_edited = assemble_slot(*m, root.slots, "linux-module");
  for (const auto& [name, file] : {std::pair{payload_edited, "NOTICE.txt"}, std::pair{module_edited, "ext/kestrocache.so"}}) {
    const std::string path = root.slots + "/" + name + "/payload/" + file;
    unseal(path);
    // Both files are damaged in the same way, by one byte. Only the module should report the
    // signed hash; the notice is caught by the file list.
    std::ofstream(path, std::ios::app) << "!";
  }
  std::ofstream(root.slots + "/notes.txt") << "n";
  ::chmod((root.slots + "/notes.txt").c_str(), 0600);

  // Status and list run beside a held manager lock and change nothing.
  auto lock = acquire_manager_lock(root.root);
  ASSERT_TRUE(lock) << error_chain_text(lock.error());
  // The snapshot is taken after the lock, so anything that taking it leaves on disk is not counted
  // as a change.
  const auto before = tree_state(root.root);
  const auto run_on = [&](const std::vector<std::string>& extra) {
    // The first element is the action and goes before the root option; the remaining elements are
    // further options and follow it.
    std::vector<std::string> args = {"--kestrocache", extra[0], "--kestrocache-root", root.root};
    args.insert(args.end(), extra.begin() + 1, extra.end());
    const testing::RunResult run = testing::run_kestro(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.exit_code == 0 ? Json::parse(run.out) : Json();
  };
  const Json status = run_on({"status"});
  const Json list = run_on({"list"});
  EXPECT_EQ(tree_state(root.root), before);

  std::map<std::string, Json> by_name;
  for (const Json& slot : status["slots"]) by_name[slot["slot"]] = slot;
  ASSERT_EQ(by_name.size(), 4u);
  // References into a std::map stay good when other elements are inserted, so the lookups with []
  // below cannot invalidate this one.
  const Json& valid = by_name[good];
  EXPECT_EQ(object_keys(valid),
            (std::vector<std::string>{"artifact", "capability", "catalog_revision", "catalog_sha256", "executed_php",
                                      "load_probe_at_install", "module_path", "module_sha256_rehashed", "module_version",
                                      "notice_file", "recorded_runtime", "serving_qualification", "slot",
                                      "source_sha256", "stats_backend", "stats_backend_scope", "valid"}));
  EXPECT_EQ(valid["valid"], true);
  EXPECT_EQ(valid["capability"]["kestrocache"], true);
  EXPECT_EQ(valid["capability"]["apcu_opcache_redis_imply_support"], false);
  // The reported digest must equal that of the module as it was built, before packing and
  // extraction.
  EXPECT_EQ(valid["module_sha256_rehashed"], m->module_sha256);
  EXPECT_EQ(valid["module_path"], root.slots + "/" + good + "/payload/ext/kestrocache.so");
  EXPECT_EQ(valid["notice_file"], root.slots + "/" + good + "/payload/NOTICE.txt");
  EXPECT_EQ(valid["recorded_runtime"], runtime_to_json_value(m->runtime));
  // The report gives the artifact in byte order, beginning with "arch", whereas the receipt file
  // keeps the declared order and begins with "id".
  EXPECT_EQ(valid["artifact"].size(), 20u);
  EXPECT_EQ(valid["artifact"].begin().key(), "arch");
  EXPECT_EQ(by_name[payload_edited]["error"], kFilesDiffer);
  EXPECT_EQ(by_name[module_edited]["error"], kModuleDiffers);
  EXPECT_EQ(by_name["notes.txt"]["error"], "KestroCache directory " + root.slots + "/notes.txt is not a real directory");

  for (const Json& slot : list["slots"]) {
    if (slot["slot"] != good) {
      // An invalid entry looks the same in both actions; only valid slots are shortened in the
      // list.
      EXPECT_EQ(slot, by_name[slot["slot"]]);
      continue;
    }
    EXPECT_EQ(object_keys(slot), (std::vector<std::string>{"arch", "artifact_id", "catalog_revision", "module_path",
                                                           "module_version", "os", "php_version", "slot",
                                                           "thread_safety", "valid"}));
    EXPECT_EQ(slot["artifact_id"], "linux-good");
    EXPECT_EQ(slot["module_version"], kSlotVersion);
  }

  // A version filter keeps the invalid entries and only valid slots of exactly that version.
  EXPECT_EQ(run_on({"list", "--kestrocache-version", "0.3.4"})["slots"].size(), 3u);
  EXPECT_EQ(run_on({"list", "--kestrocache-version", kSlotVersion})["slots"].size(), 4u);

  // The listing's selections for the install and ini actions.
  auto listing = list_verified_slots(root.root, testing::module_test_key());
  ASSERT_TRUE(listing) << error_chain_text(listing.error());
  ASSERT_EQ(listing->size(), 4u);
  const auto identities = installed_catalog_identities(*listing);
  // Each assembled slot has its own catalog, so counting the damaged ones would give more than one
  // identity. Only the valid slot contributes.
  ASSERT_EQ(identities.size(), 1u);
  EXPECT_EQ(identities[0].revision, 7u);
  EXPECT_EQ(identities[0].catalog_sha256, valid["catalog_sha256"]);
  // Without a version the runtime alone decides; with one, the version must also match exactly.
  // The invalid entries are not selected in either case.
  EXPECT_EQ(select_slots_for_runtime(*listing, m->runtime, std::nullopt).size(), 1u);
  EXPECT_EQ(select_slots_for_runtime(*listing, m->runtime, std::string(kSlotVersion)).size(), 1u);
  EXPECT_EQ(select_slots_for_runtime(*listing, m->runtime, std::string("0.3.4")).size(), 0u);
  // Thread safety is the one field changed, which is enough to rule the slot out for this runtime.
  Runtime other = m->runtime;
  other.thread_safety = "ZTS";
  EXPECT_EQ(select_slots_for_runtime(*listing, other, std::nullopt).size(), 0u);
}

}  // namespace
}  // namespace kestro
