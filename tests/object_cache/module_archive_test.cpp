// The module archive: the relative-path rule, and extraction of archives written at test time by
// python3's zipfile (with raw record patches where it writes no such form) and by Info-ZIP's zip.
// Good archives land with only 0600 files and 0700 directories; hostile ones give their message
// and leave nothing but plain directories and files inside the payload.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "object_cache/object_cache.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

namespace fs = std::filesystem;

// The tests compare these texts whole, so a changed word in the extractor's messages fails them.
// kUnsafePath answers faults found on the path as a whole: empty, a leading or trailing slash, a
// colon, a backslash, a NUL byte, or more than 512 bytes. kUnsafeComponent answers faults inside
// one part between slashes.
constexpr const char* kUnsafePath = "unsafe KestroCache archive path";
constexpr const char* kUnsafeComponent = "unsafe KestroCache archive path component";
constexpr const char* kReserved = "reserved Windows name in KestroCache archive path";
constexpr const char* kOrdinary = "KestroCache archives may contain only ordinary stored/deflated files and directories";
constexpr const char* kCount = "KestroCache archive entry count is out of bounds";
constexpr const char* kArchiveSize = "KestroCache archive exceeds 64 MiB or is empty";
constexpr const char* kLocalContradicts = "ZIP local header contradicts the central directory";

TEST(ModuleArchivePath, OneRuleForEveryRelativePath) {
  // 180 bytes is the longest component the rule accepts; the table refuses the same letter
  // repeated 181 times.
  const std::string long_component(180, 'c');
  // Builds an accepted path of the greatest length out of components that are themselves within
  // bounds. Each turn adds 181 bytes while the total stays within 512: 0, 181, 362, and then 543
  // would be too long, so the loop stops after two.
  std::string long_path;
  while (long_path.size() + 1 + long_component.size() <= 512) long_path += long_component + "/";
  // The last component takes the remaining 512 - 362 = 150 bytes, which stays under the 180-byte
  // component limit.
  long_path += std::string(512 - long_path.size(), 'p');
  // The limit rows depend on this exact size: the path as it stands must pass, and with one more
  // byte it must be refused for its length.
  ASSERT_EQ(long_path.size(), 512u);
  struct Row {
    std::string path;
    const char* message;  // nullptr: accepted
  };
  // The NUL row needs an explicit length of 3, because a plain literal would end at the NUL and
  // test the accepted path "a". A reserved name is judged on the part before the first dot and
  // without regard to case, so "ext/Nul.tar.gz" is refused, while "com0", "aux1" and "console.txt"
  // merely resemble reserved names and pass.
  const std::vector<Row> rows = {
      {"", kUnsafePath},
      {"/a", kUnsafePath},
      {"a/", kUnsafePath},
      {"a:b", kUnsafePath},
      {"a\\b", kUnsafePath},
      {std::string("a\0b", 3), kUnsafePath},
      {long_path + "x", kUnsafePath},
      {"a//b", kUnsafeComponent},
      {"./a", kUnsafeComponent},
      {"a/../b", kUnsafeComponent},
      {"a.", kUnsafeComponent},
      {"a ", kUnsafeComponent},
      {"\xC3\xA9.dll", kUnsafeComponent},
      {"a|b", kUnsafeComponent},
      {"a\x7F", kUnsafeComponent},
      {"tab\there", kUnsafeComponent},
      {std::string(181, 'c'), kUnsafeComponent},
      {"con.txt", kReserved},
      {"ext/Nul.tar.gz", kReserved},
      {"com7", kReserved},
      {"LPT1.log", kReserved},
      {"conout$", kReserved},
      {"com0", nullptr},
      {"aux1", nullptr},
      {"console.txt", nullptr},
      {long_component, nullptr},
      {long_path, nullptr},
      {"ext/kestrocache.so", nullptr},
  };
  for (const Row& row : rows) {
    // The result carries either the path or an error, so the two kinds of row read different
    // halves of it below.
    const Result<std::string> checked = check_module_archive_path(row.path);
    if (row.message == nullptr) {
      ASSERT_TRUE(checked) << row.path << ": " << checked.error().message();
      // An accepted path comes back unchanged; the check does not normalise it.
      EXPECT_EQ(*checked, row.path);
    } else {
      // A path that was wrongly accepted has no error to read, so a fixed word takes its place and
      // the row fails with a readable difference.
      EXPECT_EQ(checked ? std::string("accepted") : checked.error().message(), row.message) << row.path;
    }
  }
}

// Every archive of the tests below, written into one directory by one python3 run.
constexpr const char* kArchiveWriter = R"PY(
import os, random, struct, sys, zipfile, zlib
d = sys.argv[1]
U, W = 3, 0  # host systems: Unix, MS-DOS/Windows

def info(name, mode=None, host=U, attr=None, method=zipfile.ZIP_STORED):
    i = zipfile.ZipInfo(name, (2026, 1, 1, 0, 0, 0))
    i.create_system = host
    i.compress_type = method
    i.external_attr = attr if attr is not None else ((mode << 16) if mode is not None else 0)
    return i

def write(name, entries):
    with zipfile.ZipFile(f"{d}/{name}", "w") as z:
        for e in entries:
            z.writestr(e[0], e[1])

def file(name, data, method=zipfile.ZIP_STORED, mode=0o100644):
    return (info(name, mode, method=method), data)

def folder(name, mode=0o40755):
    return (info(name, mode), b"")

def read(name):
    with open(f"{d}/{name}", "rb") as f:
        return bytearray(f.read())

def save(name, data):
    with open(f"{d}/{name}", "wb") as f:
        f.write(bytes(data))

def records(data, signature):
    at, found = 0, []
    while (at := data.find(signature, at)) >= 0:
        found.append(at)
        at += 4
    return found

def central(data, index):
    return records(data, b"PK\x01\x02")[index]

def local(data, index):
    return struct.unpack_from("<I", data, central(data, index) + 42)[0]

# Patches entry `index`: `c` bytes at central offset `co`, `l` bytes at local offset `lo`.
def patch(name, out, index, co=None, c=None, lo=None, l=None):
    data = read(name)
    if co is not None: data[central(data, index) + co:central(data, index) + co + len(c)] = c
    if lo is not None: data[local(data, index) + lo:local(data, index) + lo + len(l)] = l
    save(out, data)

# Deflate data of exactly `size` compressed bytes that inflates to `expanded` bytes: incompressible
# bytes first, zeros after.
def deflated_exactly(expanded, size):
    rng = random.Random(7)
    noise = bytes(rng.getrandbits(8) for _ in range(size))
    for k in range(size // 2, size):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        raw = noise[:k] + bytes(expanded - k)
        out = c.compress(raw) + c.flush()
        if len(out) == size:
            return raw
    raise SystemExit(f"no deflate stream of {size} bytes")

ratio328 = deflated_exactly(65537, 328)
ratio327 = deflated_exactly(65537, 327)
module = bytes(range(256)) * 273 + b"end"

write("good.zip", [
    folder("ext/"),
    file("ext/kestrocache.so", module, zipfile.ZIP_DEFLATED, 0o100755),
    file("ext/b.so", b"second module"),
    (info("NOTICE.txt", host=W, attr=0x20), b"KestroCache notice...\n"),
    (info("win/", host=W, attr=0x10), b""),
    file("zeros.bin", bytes(65536), zipfile.ZIP_DEFLATED),
    file("ratio328.bin", ratio328, zipfile.ZIP_DEFLATED),
    (info("plain/x.txt"), b"plain"),
])

zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = 10, 1
write("zip64.zip", [folder("ext/"), file("ext/kestrocache.so", module, zipfile.ZIP_DEFLATED), file("NOTICE.txt", b"n" * 40)])
zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = (1 << 31) - 1, (1 << 16) - 1
z64 = read("zip64.zip")
end64 = records(z64, b"PK\x06\x06")[0]
bad = bytearray(z64); bad[end64 + 32] = 2; bad[end64 + 24] = 2; save("zip64-count.zip", bad)
m = central(z64, 1)
name_len, extra_len = struct.unpack_from("<HH", z64, m + 28)
block = m + 46 + name_len
assert struct.unpack_from("<H", z64, block)[0] == 1
bad = bytearray(z64); bad[block + 2] -= 8; bad[block + 4 + 16:block + 4 + 24] = b"\x01\x00\x08\x00" + b"\0" * 4
save("zip64-extra.zip", bad)
# The local ZIP64 block names another compressed size than the central one.
lm = records(z64, b"PK\x03\x04")[1]
lname, lextra = struct.unpack_from("<HH", z64, lm + 26)
bad = bytearray(z64); bad[lm + 30 + lname + 4 + 8] ^= 1; save("zip64-local.zip", bad)

write("ratio327.zip", [file("big.bin", ratio327, zipfile.ZIP_DEFLATED)])
write("dirs4096.zip", [folder(f"d{i:04}/") for i in range(4096)])
write("dirs4097.zip", [folder(f"d{i:04}/") for i in range(4097)])
write("empty.zip", [])
write("symlink.zip", [file("ext/a.so", b"a"), file("ext/link.so", b"/etc/passwd", mode=0o120777)])
write("bzip2.zip", [file("ext/a.so", b"a" * 100, zipfile.ZIP_BZIP2)])
write("file-slash.zip", [file("x/", b"", mode=0o100644)])
write("dir-noslash.zip", [folder("docs")])
write("traversal.zip", [file("../evil.so", b"x")])
write("absolute.zip", [file("/evil.so", b"x")])
write("reserved.zip", [file("ext/con.txt", b"x")])
write("backslash.zip", [(info("docs\\"), b"")])
write("doubleslash.zip", [folder("docs//")])
write("readme-twice.zip", [file("Readme.txt", b"a"), file("README.TXT", b"b")])
write("dir-then-file.zip", [folder("x/"), file("x", b"b")])
write("case-collide.zip", [file("Ext/a.so", b"a"), file("ext/b.so", b"b")])
write("file-then-dir.zip", [file("lib", b"a"), file("lib/x", b"b")])
write("dir-payload.zip", [file("docs/", b"x", mode=0o40755)])
write("sizes.zip", [file("a.so", b"0123456789"), file("b.so", b"abc" * 100, zipfile.ZIP_DEFLATED)])
for delta, tag in ((1, "longer"), (-1, "shorter")):
    for index, length in ((0, 10), (1, 300)):
        v = struct.pack("<I", length + delta)
        patch("sizes.zip", f"sizes-{tag}-{index}.zip", index, 24, v, 22, v)
patch("sizes.zip", "encrypted.zip", 1, 8, b"\x01", 6, b"\x01")
patch("sizes.zip", "crc.zip", 0, 16, b"\0\0\0\0", 14, b"\0\0\0\0")
patch("sizes.zip", "local-name.zip", 1, lo=30, l=b"c")
patch("sizes.zip", "local-size.zip", 1, lo=18, l=b"\x01")
patch("sizes.zip", "local-method.zip", 1, lo=8, l=b"\0")
# 10 bytes, then one entry whose declared size takes the total past 128 MiB; its 700,000
# compressed bytes keep it inside the ratio bound.
noise = random.Random(3).randbytes(700000)
write("budget.zip", [file("a.so", b"0123456789"), file("big.so", noise)])
v = struct.pack("<I", 134217728 - 10 + 1)
patch("budget.zip", "budget.zip", 1, 24, v, 22, v)
patch("budget.zip", "budget.zip", 1, 10, b"\x08", 8, b"\x08")
open(f"{d}/zero.zip", "wb").close()
for name, size in (("max.zip", 67108864), ("over.zip", 67108865)):
    with open(f"{d}/{name}", "wb") as f:
        f.truncate(size)
)PY";

// Folds success and failure into one string, so a table row needs a single comparison. "extracted"
// equals none of the expected messages, so an archive that is wrongly accepted shows up as a
// mismatch.
std::string module_extraction_message(const Result<ExtractionSummary>& r) {
  return r ? std::string("extracted") : r.error().message();
}

// The archives are written once and shared by the tests of this suite, which only read them. The
// temporary directory and the payload belong to the fixture object, and GoogleTest makes a new one
// for each test.
class ModuleArchive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Owned by the suite through a static pointer, because no fixture object exists yet at this
    // point; TearDownTestSuite deletes it.
    archives_ = new testing::TempDir();
    // With "-c" the script is the program text, and the directory that follows arrives as
    // sys.argv[1].
    const testing::RunResult written = testing::run({"python3", "-c", kArchiveWriter, archives_->path().string()});
    // The script stops with a nonzero exit when it cannot build what a test relies on, for example
    // when no deflate stream of the wanted size is found or the ZIP64 block is not where it is
    // patched. Its stderr then becomes the failure text.
    ASSERT_EQ(written.exit_code, 0) << written.err;
    // Info-ZIP, ZIP64 records forced, from a tree on disk.
    if (testing::have_program("zip")) {
      // The source tree sits among the archives, outside the payload's temporary directory, so it
      // cannot disturb the checks on what lies beside the payload.
      const fs::path tree = archives_->path() / "tree";
      archives_->write("tree/ext/kestrocache.so", std::string(5000, 'k'));
      archives_->write("tree/NOTICE.txt", "notice\n");
      testing::RunOptions options;
      // Running zip from inside the tree makes the stored names relative, such as
      // "ext/kestrocache.so". The output path is passed in full because the working directory
      // differs.
      options.cwd = tree;
      const testing::RunResult zipped =
          testing::run({"zip", "-q", "-r", "-fz", (archives_->path() / "infozip.zip").string(), "ext", "NOTICE.txt"}, options);
      ASSERT_EQ(zipped.exit_code, 0) << zipped.err;
    }
  }
  static void TearDownTestSuite() {
    // Runs after the last test of the suite, so no test still needs the archives; the pointer is
    // cleared so that it does not dangle.
    delete archives_;
    archives_ = nullptr;
  }

  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0700);
    // The payload is one level below the temporary directory, so a file that lands in its parent
    // can be seen by beside_payload.
    payload_ = (tmp_.path() / "payload").string();
    // Extraction starts from a directory that already exists. Tests that extract more than once
    // remove and recreate it in the same way.
    ASSERT_TRUE(create_private_directory(payload_));
  }

  // Extraction goes into payload_ as it stands. Leftovers of an earlier run would change the
  // outcome, since an existing file is refused, so a caller that wants a fresh start must empty it
  // first.
  Result<ExtractionSummary> extract(const std::string& name) {
    return extract_module_archive((archives_->path() / name).string(), payload_);
  }

  // Every entry below the payload with its kind and mode ("dir 700", "file 600", "other").
  std::map<std::string, std::string> payload_entries() const {
    // A sorted map makes the comparison independent of the order in which the file system lists
    // entries.
    std::map<std::string, std::string> entries;
    // By default this iterator does not descend through links to directories, so a link is
    // reported as one entry and its target is not walked.
    for (const auto& entry : fs::recursive_directory_iterator(payload_)) {
      struct stat st {};
      // lstat looks at the entry itself. With stat, a link to a file or directory would be
      // reported as its target and would not be seen as "other".
      EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
      const char* kind = S_ISDIR(st.st_mode) ? "dir " : S_ISREG(st.st_mode) ? "file " : "other ";
      // The mask 07777 leaves at most four octal digits, which fit in eight bytes together with
      // the terminating NUL.
      char mode[8];
      std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
      // Keys are relative to the payload, so the expected trees can be written as the archives
      // name their entries, without the trailing slash of directories.
      entries[entry.path().lexically_relative(payload_).string()] = kind + std::string(mode);
    }
    return entries;
  }

  // Lists the payload's parent directory. The tests expect exactly one name there, "payload", so a
  // file such as the "../evil.so" of traversal.zip would appear here if it were written.
  std::vector<std::string> beside_payload() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) names.push_back(entry.path().filename().string());
    return names;
  }

  static testing::TempDir* archives_;
  testing::TempDir tmp_;
  std::string payload_;
};

testing::TempDir* ModuleArchive::archives_ = nullptr;

TEST_F(ModuleArchive, GoodArchivesLandWithPrivateModesAndTheirCounts) {
  // `entries` counts records in the archive, whereas `tree` lists what is on disk. The two can
  // differ: good.zip has 8 records but leaves 9 nodes, because "plain" has no record of its own
  // and is created for "plain/x.txt".
  struct Good {
    const char* archive;
    std::uint64_t entries;
    std::uint64_t bytes;
    std::map<std::string, std::string> tree;
  };
  // The module is the 256 byte values repeated 273 times plus "end": 69888 + 3 = 69891 bytes.
  const std::uint64_t module_bytes = 256 * 273 + 3;
  // good.zip also covers the expansion rule from its accepted side. 65536 zero bytes shrink to a
  // tiny stream and still pass, so the ratio is not applied at that size. ratio328.bin is one byte
  // larger and built to deflate to 328 bytes, a ratio of about 199.8; its partner in ratio327.zip,
  // at about 200.4, is refused in the next test.
  const std::vector<Good> goods = {
      {"good.zip",
       8,
       module_bytes + 13 + 22 + 65536 + 65537 + 5,
       {{"ext", "dir 700"},
        {"ext/kestrocache.so", "file 600"},
        {"ext/b.so", "file 600"},
        {"NOTICE.txt", "file 600"},
        {"win", "dir 700"},
        {"zeros.bin", "file 600"},
        {"ratio328.bin", "file 600"},
        {"plain", "dir 700"},
        {"plain/x.txt", "file 600"}}},
      {"zip64.zip",
       3,
       module_bytes + 40,
       {{"ext", "dir 700"}, {"ext/kestrocache.so", "file 600"}, {"NOTICE.txt", "file 600"}}},
      {"infozip.zip",
       3,
       5000 + 7,
       {{"ext", "dir 700"}, {"ext/kestrocache.so", "file 600"}, {"NOTICE.txt", "file 600"}}},
  };
  for (const Good& good : goods) {
    SCOPED_TRACE(good.archive);
    // Of the archives in this table only infozip.zip may be absent; the others come from the
    // script whose exit code the suite setup has checked.
    if (!fs::exists(archives_->path() / good.archive)) continue;  // no zip program
    // Each archive needs an empty payload: the names ext and NOTICE.txt recur in the three
    // archives, and files left by the last one would be in the way.
    fs::remove_all(payload_);
    ASSERT_TRUE(create_private_directory(payload_));
    const Result<ExtractionSummary> summary = extract(good.archive);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->archive_entries, good.entries);
    EXPECT_EQ(summary->expanded_bytes, good.bytes);
    // Comparing whole maps catches extra entries as well as missing ones. It also shows that
    // stored modes are not carried over: the module is stored as 0755 in good.zip and lands as
    // 0600.
    EXPECT_EQ(payload_entries(), good.tree);
  }
  // Rebuilds in C++ the bytes the script made with range(256) * 273, so the contents are compared
  // with a value that did not pass through the archive.
  std::string module;
  for (int i = 0; i < 273; ++i)
    for (int b = 0; b < 256; ++b) module.push_back(static_cast<char>(b));
  // The loop above left the tree of its last archive, so good.zip is extracted again before its
  // contents are read.
  fs::remove_all(payload_);
  ASSERT_TRUE(create_private_directory(payload_));
  ASSERT_TRUE(extract("good.zip"));
  EXPECT_EQ(testing::read_file(fs::path(payload_) / "ext" / "kestrocache.so"), module + "end");
  // Only the size is checked here, because the contents come from Python's random generator and
  // are not reproduced in C++.
  EXPECT_EQ(testing::read_file(fs::path(payload_) / "ratio328.bin").size(), 65537u);

  fs::remove_all(payload_);
  ASSERT_TRUE(create_private_directory(payload_));
  // 4096 entries is the largest count accepted; dirs4097.zip in the next test has one more and is
  // refused. Directories count as entries but add no expanded bytes.
  const Result<ExtractionSummary> dirs = extract("dirs4096.zip");
  ASSERT_TRUE(dirs) << dirs.error().message();
  EXPECT_EQ(dirs->archive_entries, 4096u);
  EXPECT_EQ(dirs->expanded_bytes, 0u);
}

// Extraction handles entries in order and does not undo earlier ones on failure, so a refusal can
// leave a partial tree. The rows state that tree exactly, which also shows how early each fault is
// found.
TEST_F(ModuleArchive, HostileArchivesGiveTheirMessageAndWriteOnlyInsideThePayload) {
  struct Hostile {
    const char* archive;
    std::string message;
    // An empty map means the archive was refused before anything was written. local-name.zip
    // breaks its second entry, so a.so remains and b.so is never created, whereas crc.zip breaks
    // the first, whose file exists by the time the mismatch is known.
    std::map<std::string, std::string> left;  // what the payload holds afterwards
  };
  // The budget row declares 10 bytes and then 134217719, together 134217729, one past 128 MiB.
  // Against 700000 compressed bytes the second entry's ratio is about 192, so the total is what
  // refuses it. Names that match apart from case count as duplicates when they denote the same
  // entry (Readme.txt and README.TXT), and as colliding when a parent directory is spelled two
  // ways (Ext and ext).
  const std::vector<Hostile> rows = {
      {"zero.zip", kArchiveSize, {}},
      {"over.zip", kArchiveSize, {}},
      {"max.zip", "invalid ZIP archive: no end of central directory record", {}},  // read, not refused for size
      {"empty.zip", kCount, {}},
      {"dirs4097.zip", kCount, {}},
      {"ratio327.zip", "KestroCache archive entry expansion ratio exceeds its bound", {}},
      {"symlink.zip", kOrdinary, {{"ext", "dir 700"}, {"ext/a.so", "file 600"}}},
      {"bzip2.zip", kOrdinary, {}},
      {"file-slash.zip", kOrdinary, {}},
      {"dir-noslash.zip", kOrdinary, {}},
      {"traversal.zip", kUnsafeComponent, {}},
      {"absolute.zip", kUnsafePath, {}},
      {"reserved.zip", kReserved, {}},
      {"backslash.zip", kUnsafePath, {}},
      {"doubleslash.zip", kUnsafePath, {}},
      {"readme-twice.zip", "duplicate KestroCache archive entry", {{"Readme.txt", "file 600"}}},
      {"dir-then-file.zip", "duplicate KestroCache archive entry", {{"x", "dir 700"}}},
      {"case-collide.zip", "case-colliding KestroCache archive paths", {{"Ext", "dir 700"}, {"Ext/a.so", "file 600"}}},
      {"file-then-dir.zip", "KestroCache archive parent is not a real directory", {{"lib", "file 600"}}},
      {"dir-payload.zip", "KestroCache archive directory has a payload", {{"docs", "dir 700"}}},
      {"sizes-longer-0.zip", "KestroCache archive file length differs from its header", {{"a.so", "file 600"}}},
      {"sizes-shorter-0.zip", "KestroCache archive file length differs from its header", {{"a.so", "file 600"}}},
      {"sizes-longer-1.zip",
       "KestroCache archive file length differs from its header",
       {{"a.so", "file 600"}, {"b.so", "file 600"}}},
      {"sizes-shorter-1.zip",
       "KestroCache archive file length differs from its header",
       {{"a.so", "file 600"}, {"b.so", "file 600"}}},
      {"encrypted.zip", "encrypted ZIP entries are not supported", {{"a.so", "file 600"}}},
      {"crc.zip", "ZIP entry CRC-32 mismatch", {{"a.so", "file 600"}}},
      {"local-name.zip", kLocalContradicts, {{"a.so", "file 600"}}},
      {"local-size.zip", kLocalContradicts, {{"a.so", "file 600"}}},
      {"local-method.zip", kLocalContradicts, {{"a.so", "file 600"}}},
      {"budget.zip", "KestroCache archive extraction budget exceeded", {{"a.so", "file 600"}}},
      {"zip64-count.zip", "ZIP64 end record contradicts the end of central directory record", {}},
      {"zip64-extra.zip", "invalid ZIP64 extra field", {}},
      {"zip64-local.zip", kLocalContradicts, {{"ext", "dir 700"}}},
  };
  for (const Hostile& row : rows) {
    SCOPED_TRACE(row.archive);
    // Without this the tree left by the previous row would be counted in this row's `left`, or
    // would change its message.
    fs::remove_all(payload_);
    ASSERT_TRUE(create_private_directory(payload_));
    const Result<ExtractionSummary> summary = extract(row.archive);
    EXPECT_EQ(module_extraction_message(summary), row.message);
    // A failed extraction must leave no trace beyond the listed entries, and those must already
    // have their private modes.
    EXPECT_EQ(payload_entries(), row.left);
    EXPECT_EQ(beside_payload(), std::vector<std::string>{"payload"});
  }
}

TEST_F(ModuleArchive, NothingIsWrittenThroughALinkOrOverAFile) {
  // A link where the archive's directory would go, and a file where its module would go.
  ASSERT_EQ(::symlink(tmp_.path().c_str(), (fs::path(payload_) / "ext").c_str()), 0);
  // The link points to a real directory, the payload's own parent, so a check that followed links
  // would accept it and write the module there. The refusal shows that the link itself is
  // examined.
  EXPECT_EQ(module_extraction_message(extract("good.zip")), "KestroCache archive parent is not a real directory");
  // Removes the link and not the directory it points to.
  fs::remove(fs::path(payload_) / "ext");
  // A real ext directory that already exists is acceptable to the archive's "ext/" entry, so the
  // second attempt gets as far as the module file. The stream below is closed by its braces, which
  // puts "kept" on disk before the extraction starts.
  ASSERT_TRUE(create_private_directory(payload_ + "/ext"));
  { std::ofstream(fs::path(payload_) / "ext" / "kestrocache.so") << "kept"; }
  // The message is the system's EEXIST: an existing file is neither truncated nor replaced.
  EXPECT_EQ(module_extraction_message(extract("good.zip")), "File exists (os error 17)");
  EXPECT_EQ(testing::read_file(fs::path(payload_) / "ext" / "kestrocache.so"), "kept");
  // Covers both attempts: the link led to this directory, so anything written through it would be
  // listed next to the payload.
  EXPECT_EQ(beside_payload(), std::vector<std::string>{"payload"});
}

}  // namespace
}  // namespace kestro
