// Update package extraction against archives made here by GNU tar and gzip and by python3's
// tarfile and zipfile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/support.hpp"
#include "updates/update_install.hpp"

namespace kestro::updates {
namespace {

using testing::read_file;
using testing::run;
using testing::TempDir;

// The tests compare these texts with the extractor's messages as whole strings, so rewording one
// in the program fails the cases here until the constant is changed too.
constexpr const char* kSpecial = "update archive links or special files refused";
// Expected for an engine entry of zero bytes, one of 64 MiB plus one byte, and one that is a
// directory. An engine entry that is there but unusable is thus told apart from kNoEngine, where
// no entry has the exact name at the top level.
constexpr const char* kInvalidEngine = "invalid update executable";
constexpr const char* kNoEngine = "signed package does not contain the engine executable";
constexpr const char* kDuplicate = "duplicate update archive entry";
constexpr const char* kUnsafe = "unsafe update archive path";
// Covers two separate limits: 4097 entries where 4096 pass, and a declared total of 256 MiB plus
// one byte where exactly 256 MiB passes.
constexpr const char* kBounds = "update archive exceeds extraction bounds";

// Archives built by real tools, once for all tests.
constexpr const char* kPythonPackages = R"PY(
import io, random, struct, sys, tarfile, zipfile
d = sys.argv[1]
engine = random.Random(55).randbytes(50_000)
open(f"{d}/engine.bin", "wb").write(engine)

def zip_of(name, *entries):
    with zipfile.ZipFile(f"{d}/{name}", "w") as z:
        for arcname, data, mode, method in entries:
            info = zipfile.ZipInfo(arcname)
            info.compress_type = method
            if mode: info.external_attr = mode << 16
            z.writestr(info, data, compresslevel=1)

def tgz_of(name, *entries):
    with tarfile.open(f"{d}/{name}", "w:gz", format=tarfile.PAX_FORMAT) as t:
        for arcname, data, kind, pax in entries:
            info = tarfile.TarInfo(arcname)
            info.type = kind
            info.pax_headers = pax
            info.size = len(data) if kind in (tarfile.REGTYPE, tarfile.CONTTYPE) else 0
            t.addfile(info, io.BytesIO(data))

D = zipfile.ZIP_DEFLATED
F, DIR = tarfile.REGTYPE, tarfile.DIRTYPE
zip_of("good.zip", ("docs/", b"", 0o40755, D), ("docs/readme.txt", b"read me", 0o100644, D), ("kestrohttpd", engine, 0o100755, D))
tgz_of("good.tar.gz", ("docs/", b"", DIR, {}), ("docs/readme.txt", b"read me", F, {}), ("kestrohttpd", engine, F, {}))
zip_of("zero.zip", ("kestrohttpd", b"", 0, D))
zip_of("oversized.zip", ("kestrohttpd", bytes(64 * 1024 * 1024 + 1), 0, D))
tgz_of("type7.tar.gz", ("kestrohttpd", engine, F, {}), ("contiguous", b"c", tarfile.CONTTYPE, {}))
zip_of("symlink-mode.zip", ("lib/x", b"../kestrohttpd", 0o120777, D), ("kestrohttpd", engine, 0, D))
zip_of("engine-dir.zip", ("kestrohttpd/", b"", 0, D))
tgz_of("engine-dir.tar.gz", ("kestrohttpd", b"", DIR, {}))
zip_of("readme-case.zip", ("Readme.txt", b"a", 0, D), ("README.TXT", b"b", 0, D), ("kestrohttpd", engine, 0, D))
zip_of("docs-twice.zip", ("docs", b"", 0, D), ("docs/", b"", 0, D))
zip_of("upper-case.zip", ("KESTROHTTPD", engine, 0, D))
tgz_of("nested.tar.gz", ("bin/kestrohttpd", engine, F, {}))
zip_of("empty.zip")
tgz_of("empty.tar.gz")
tgz_of("pax-2mib.tar.gz", ("kestrohttpd", engine, F, {"comment": "x" * (2 << 20)}))
zip_of("bzip2.zip", ("kestrohttpd", engine, 0, zipfile.ZIP_BZIP2))
zip_of("traversal.zip", ("../x", b"", 0, D), ("kestrohttpd", engine, 0, D))
zip_of("zip4097.zip", *[(f"f{i}", b"", 0, D) for i in range(4096)], ("kestrohttpd", engine, 0, D))
tgz_of("overflow.tar.gz", ("a", b"1", F, {}), ("b", b"", F, {"size": str(2**64 - 1)}))

def declare(name, *sizes):  # sets the declared sizes of the central records and local headers, in order
    raw = bytearray(open(f"{d}/{name}", "rb").read())
    at = raw.find(b"PK\x01\x02")
    for size in sizes:
        if size is not None:
            struct.pack_into("<I", raw, at + 24, size)
            struct.pack_into("<I", raw, struct.unpack_from("<I", raw, at + 42)[0] + 22, size)
        at = raw.find(b"PK\x01\x02", at + 4)
    open(f"{d}/{name}", "wb").write(raw)

half = 128 * 1024 * 1024
for name, extra in (("total-exact.zip", 0), ("total-over.zip", 1)):
    zip_of(name, ("a", b"", 0, D), ("b", b"", 0, D), ("kestrohttpd", engine, 0, D))
    declare(name, half, half - len(engine) + extra)
zip_of("length.zip", ("kestrohttpd", engine, 0, D))
declare("length.zip", len(engine) - 1)
)PY";

// Needs the engine.bin that the Python script leaves in the same directory, since fresh() copies
// it into each tree as kestrohttpd. pack() takes the output name and the tree, and hands what is
// left to tar, so options and member order are chosen per archive. The long GNU name is 200 + 1 +
// 200 + 1 + 111 = 513 bytes with its slashes, one over the path limit, and list4096 is 4095 empty
// files plus the engine.
constexpr const char* kGnuTarPackages = R"SH(
set -eu
d="$1"; cd "$d"
pack() { out="$1"; dir="$2"; shift 2; tar -C "$dir" "$@" -cf - | gzip -c > "$out"; }
fresh() { rm -rf "$1"; mkdir "$1"; cp engine.bin "$1/kestrohttpd"; }

fresh symlink; mkdir symlink/lib; ln -s ../kestrohttpd symlink/lib/x
pack symlink.tar.gz symlink lib kestrohttpd
fresh hardlink; echo a > hardlink/a; ln hardlink/a hardlink/b
pack hardlink.tar.gz hardlink a b kestrohttpd
fresh fifo; mkfifo fifo/pipe
pack fifo.tar.gz fifo pipe kestrohttpd
fresh sparse; truncate -s 4M sparse/holes; printf data >> sparse/holes
pack sparse.tar.gz sparse --sparse holes kestrohttpd
pack sparse-pax.tar.gz sparse --sparse --format=pax holes kestrohttpd

a150=$(printf '%0150d' 0 | tr 0 a)
fresh paxlong; echo long > "paxlong/$a150"
pack paxlong.tar.gz paxlong --format=pax "$a150" kestrohttpd
a200=$(printf '%0200d' 0 | tr 0 a); b200=$(printf '%0200d' 0 | tr 0 b); c111=$(printf '%0111d' 0 | tr 0 c)
fresh gnulong; mkdir -p "gnulong/$a200/$b200"; echo x > "gnulong/$a200/$b200/$c111"
pack gnulong.tar.gz gnulong --format=gnu "$a200" kestrohttpd

fresh nonutf8; touch "nonutf8/$(printf 'bad\377name')"
pack nonutf8.tar.gz nonutf8 --format=gnu "$(printf 'bad\377name')" kestrohttpd

fresh many; (cd many && seq -f 'f%g' 1 4096 | xargs touch)
{ seq -f 'f%g' 1 4095; echo kestrohttpd; } > list4096
{ seq -f 'f%g' 1 4096; echo kestrohttpd; } > list4097
pack many4096.tar.gz many -T "$d/list4096"
pack many4097.tar.gz many -T "$d/list4097"
)SH";

// Building the archives is slow, so one directory serves the whole suite. The tests must treat it
// as read-only and extract into directories of their own, or one test would change the input of
// the next.
class UpdatePackage : public ::testing::Test {
 protected:
  // The order matters: the shell script copies the engine.bin that the Python script writes. A
  // failed ASSERT returns at once, so the second script is not run on a half-filled directory.
  static void SetUpTestSuite() {
    packages_ = new TempDir();
    const auto py = run({"python3", "-c", kPythonPackages, packages_->path().string()});
    ASSERT_EQ(py.exit_code, 0) << py.err;
    // With sh -c the first argument after the script becomes $0, so the extra "sh" is needed for
    // the directory to arrive as $1. Python puts "-c" in sys.argv[0] by itself and needs no such
    // filler.
    const auto sh = run({"sh", "-c", kGnuTarPackages, "sh", packages_->path().string()});
    ASSERT_EQ(sh.exit_code, 0) << sh.err;
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }
  static std::string package(const std::string& name) { return (packages_->path() / name).string(); }
  // The 50,000 bytes come from a random generator with a fixed seed. Such bytes hardly compress,
  // and they serve as the expected content of a good extraction.
  static std::string engine() { return read_file(packages_->path() / "engine.bin"); }

  static TempDir* packages_;
};
TempDir* UpdatePackage::packages_ = nullptr;

// An empty result stands for success, which lets one table column hold both outcomes. error() is
// read only after the status has tested false.
std::string message_or_empty(const Status& status) {
  return status ? std::string() : status.error().message();
}

// Directory order is unspecified and the names are not sorted, so the result suits a comparison
// with a single expected name, as below.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST_F(UpdatePackage, EachArchiveGivesItsMessage) {
  struct Case {
    std::string package;
    std::string file_name;  // the catalog's name for it; the package's own when empty
    std::string message;
  };
  // Some rows turn on arithmetic. total-exact.zip declares 134,217,728 + 134,167,728 + 50,000 =
  // 268,435,456 bytes, and total-over.zip one more. In overflow.tar.gz one byte is followed by a
  // declared size of 2^64 - 1, a sum that would wrap to 0 in 64 bits. length.zip declares 49,999
  // bytes for an engine of 50,000. The row named just "zip" shows that the suffix needs its dot.
  const std::vector<Case> cases = {
      {"good.zip", "", ""},
      {"good.tar.gz", "", ""},
      {"good.zip", "kestrohttp-0.4.1-linux-x86_64.ZIP", "unsupported update package format"},
      {"good.tar.gz", "kestrohttp-0.4.1-linux-x86_64.tgz", "unsupported update package format"},
      {"good.zip", "zip", "unsupported update package format"},
      {"zero.zip", "", kInvalidEngine},
      {"oversized.zip", "", kInvalidEngine},
      {"engine-dir.zip", "", kInvalidEngine},
      {"engine-dir.tar.gz", "", kInvalidEngine},
      {"type7.tar.gz", "", kSpecial},
      {"symlink-mode.zip", "", kSpecial},
      {"symlink.tar.gz", "", kSpecial},
      {"hardlink.tar.gz", "", kSpecial},
      {"fifo.tar.gz", "", kSpecial},
      {"sparse.tar.gz", "", kSpecial},
      {"sparse-pax.tar.gz", "", kSpecial},
      {"readme-case.zip", "", kDuplicate},
      {"docs-twice.zip", "", kDuplicate},
      {"upper-case.zip", "", kNoEngine},
      {"nested.tar.gz", "", kNoEngine},
      {"empty.zip", "", kNoEngine},
      {"empty.tar.gz", "", kNoEngine},
      {"traversal.zip", "", kUnsafe},
      {"gnulong.tar.gz", "", kUnsafe},  // the folded name is 513 bytes
      {"paxlong.tar.gz", "", ""},
      {"nonutf8.tar.gz", "", "only Unicode paths are supported on Windows: bad\xEF\xBF\xBDname"},
      {"many4096.tar.gz", "", ""},
      {"many4097.tar.gz", "", kBounds},
      {"pax-2mib.tar.gz", "", "tar extended header record exceeds its bound"},
      {"bzip2.zip", "", "unsupported ZIP compression method 12"},
      {"length.zip", "", "update executable length mismatch"},
      {"zip4097.zip", "", kBounds},
      {"total-exact.zip", "", ""},  // 256 MiB declared in all
      {"total-over.zip", "", kBounds},
      {"overflow.tar.gz", "", "update expansion overflow"},
  };
  const std::string engine_bytes = engine();
  for (const auto& c : cases) {
    // A new directory for each case is needed twice over: extraction refuses a destination that
    // exists, and the listing below expects the candidate to be the only entry.
    TempDir out;
    const std::string candidate = (out.path() / "candidate").string();
    const std::string file_name = c.file_name.empty() ? c.package : c.file_name;
    EXPECT_EQ(message_or_empty(extract_update_package(package(c.package), file_name, candidate)), c.message)
        << c.package << " as " << file_name;
    // The checks that follow need an extracted candidate, so a case that expects a refusal ends
    // here.
    if (!c.message.empty()) continue;
    // Only the engine is written: the candidate, private and executable, equal to the packed one.
    EXPECT_EQ(names_in(out.path()), std::vector<std::string>{"candidate"}) << c.package;
    EXPECT_EQ(read_file(candidate), engine_bytes) << c.package;
    // lstat does not follow links, so a symbolic link at the candidate's path would fail the
    // regular-file check instead of passing as its target.
    struct stat st {};
    ASSERT_EQ(::lstat(candidate.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the setuid, setgid and sticky bits as well as the permissions. good.zip
    // packs the engine as 0755 and good.tar.gz with tarfile's default 0644, yet both must give
    // 0700, so the mode cannot come from the archive.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << c.package;
  }
}

// One descriptor serves three extractions in a row, each of which must begin at offset 0 whatever
// position the one before left. The two refused targets come after a good extraction, so their
// failure is due to the destination and not to the archive.
TEST_F(UpdatePackage, ReadsAVerifiedDescriptorFromItsStartAndNeverOverwrites) {
  for (const std::string name : {"good.zip", "good.tar.gz"}) {
    const int fd = ::open(package(name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileHandle handle(fd);
    ASSERT_GT(::lseek(fd, 0, SEEK_END), 0);  // as a download leaves it
    TempDir out;
    const std::string candidate = (out.path() / "candidate").string();
    ASSERT_TRUE(extract_update_package(handle, name, candidate)) << name;
    EXPECT_EQ(read_file(candidate), engine()) << name;

    // A destination that exists (a link included) is never written.
    const std::string existing = (out.path() / "existing").string();
    out.write("existing", "keep");
    // The link's target is relative and resolves beside it, to the file holding "keep". Writing
    // through the link would therefore show in the content check after the loop.
    ASSERT_EQ(::symlink("existing", (out.path() / "link").c_str()), 0);
    for (const std::string& target : {existing, (out.path() / "link").string()}) {
      const Status again = extract_update_package(handle, name, target);
      ASSERT_FALSE(again) << name;
      // The code is compared, not the text. EEXIST is also what open gives with O_CREAT and O_EXCL
      // for a symbolic link, wherever it points.
      EXPECT_EQ(again.error().os_code(), EEXIST) << name;
    }
    EXPECT_EQ(read_file(existing), "keep");
  }
  EXPECT_EQ(message_or_empty(extract_update_package(package("missing.zip"), "missing.zip", "/nonexistent/x")),
            "No such file or directory (os error 2)");
}

// This calls the path check directly and uses no fixture, so it runs without building the
// archives.
TEST(UpdateArchivePath, Rules) {
  struct Case {
    std::string name;
    bool safe;
  };
  // The limit is 512 bytes for the whole path, not for a component: 255 + 1 + 256 = 512 passes and
  // 513 fails. A leading dot is fine, while a component that ends in a dot or a space is refused,
  // in the middle of a path as well as at its end. The name with a NUL gives its length, 3,
  // because a plain literal would stop at "a" and test a valid name.
  const std::vector<Case> cases = {
      {"kestrohttpd", true},
      {"docs/readme.txt", true},
      {"a.b/c", true},
      {".hidden", true},
      {std::string(512, 'a'), true},
      {std::string(255, 'a') + "/" + std::string(256, 'b'), true},
      {"", false},
      {std::string(513, 'a'), false},
      {"../x", false},
      {"/x", false},
      {"a\\b", false},
      {"c:x", false},
      {"a/./b", false},
      {"a//b", false},
      {"a./b", false},
      {"a/b.", false},
      {"a ", false},
      {"a /b", false},
      {".", false},
      {"..", false},
      {"x/..", false},
      {std::string("a\0b", 3), false},
      {"a\nb", false},
      {"a\rb", false},
  };
  for (const auto& c : cases) {
    const Status status = check_update_archive_path(c.name);
    EXPECT_EQ(static_cast<bool>(status), c.safe) << c.name;
    // Every refused name must give the same message, whichever rule it broke.
    if (!status) {
      EXPECT_EQ(status.error().message(), kUnsafe);
    }
  }
}

}  // namespace
}  // namespace kestro::updates
