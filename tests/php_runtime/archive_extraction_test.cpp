// Runtime archive extraction against archives written by python3's tarfile, gzip and zipfile:
// good archives land byte for byte with only the owner-execute bit taken, hostile ones are
// refused with their message, having written nothing but plain directories and files inside the
// payload.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "php_archive_fixture.hpp"
#include "php_runtime/php_runtime.hpp"

namespace kestro::testing {
namespace {

namespace fs = std::filesystem;

// A private payload directory in a directory of its own, so that anything written beside it shows.
class PhpArchiveExtraction : public ::testing::Test {
 protected:
  void SetUp() override {
    payload_ = (tmp_.path() / "payload").string();
    // A fatal failure in SetUp keeps the test body from running, so no test works on a missing
    // payload directory.
    ASSERT_TRUE(create_private_directory(payload_)) << payload_;
  }

  // Takes the bare name of a fixture archive and always extracts into the current payload. The
  // format is passed as given and not derived from the name, so a test can pair an archive with a
  // wrong format.
  Result<ExtractionSummary> extract(const std::string& archive, std::string_view format) {
    return extract_php_archive((php_archive_dir() / archive).string(), format, payload_);
  }

  // Every entry below the payload: "dir", "file" or "other" (links, FIFOs, ...).
  std::map<std::string, std::string> payload_entries() const {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(payload_)) {
      // Looks at the entry itself and does not follow links. With the plain status, a link to a
      // file would be listed as a file and a forbidden link would go unnoticed.
      const auto status = entry.symlink_status();
      const std::string kind = fs::is_directory(status) ? "dir" : fs::is_regular_file(status) ? "file" : "other";
      // Keys are relative to the payload, so expected maps can be written without the temporary
      // path.
      entries[entry.path().lexically_relative(payload_).string()] = kind;
    }
    return entries;
  }

  // The names beside the payload: nothing may ever be written there.
  std::vector<std::string> beside_payload() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp_.path())) names.push_back(entry.path().filename().string());
    return names;
  }

  // Reads the mode with lstat, so a link put in place of a file would show its own mode and not
  // that of its target.
  static mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the nine permission
    // bits. With 0777 a leaked set-user-ID bit would be cut off and 04700 would look like 0700.
    return st.st_mode & 07777;
  }

  TempDir tmp_;
  std::string payload_;
};

// Success is turned into a word of its own, so a hostile archive that is accepted shows up as a
// readable mismatch with its expected message.
std::string extraction_message(const Result<ExtractionSummary>& r) {
  return r ? std::string("extracted") : r.error().message();
}

// The three archives must give the same tree and the same summary, whichever format they use.
TEST_F(PhpArchiveExtraction, GoodArchivesLandByteForByteWithPrivateModes) {
  struct Good {
    std::string archive;
    std::string format;
  };
  for (const Good& good : {Good{"good.tar.gz", "tar.gz"}, Good{"padded.tar.gz", "tar.gz"}, Good{"good.zip", "zip"}}) {
    SCOPED_TRACE(good.archive);
    // Each archive starts with an empty payload. Leftovers of the previous one would already
    // contain every name the next one wants to create.
    fs::remove_all(payload_);
    ASSERT_TRUE(create_private_directory(payload_));
    const Result<ExtractionSummary> summary = extract(good.archive, good.format);
    ASSERT_TRUE(summary) << summary.error().message();
    // Six entries; the ext directory was made without an entry of its own.
    EXPECT_EQ(summary->archive_entries, 6u);
    // One term for each of the five files, 73045 bytes together. The sixth entry is a directory
    // and adds nothing.
    EXPECT_EQ(summary->expanded_bytes, 3005u + 70005u + 13u + 0u + 22u);

    // The packed bytes, compared with what python3 reads back from the same archive.
    const RunResult listing = run({"python3", "-c",
                                   "import sys, tarfile, zipfile\n"
                                   "p = sys.argv[1]\n"
                                   "if p.endswith('.zip'):\n"
                                   "    z = zipfile.ZipFile(p)\n"
                                   "    items = [(i.filename, z.read(i)) for i in z.infolist() if not i.is_dir()]\n"
                                   "else:\n"
                                   "    t = tarfile.open(p)\n"
                                   "    items = [(m.name, t.extractfile(m).read()) for m in t if m.isfile()]\n"
                                   "for name, data in items: sys.stdout.write(name + ' ' + data.hex() + '\\n')\n",
                                   (php_archive_dir() / good.archive).string()});
    ASSERT_EQ(listing.exit_code, 0) << listing.err;
    std::size_t files = 0;
    std::size_t at = 0;
    // Every line ends in a newline, so the search finds one on each pass and the position moves on
    // to the start of the next line.
    while (at < listing.out.size()) {
      const std::size_t end = listing.out.find('\n', at);
      const std::string line = listing.out.substr(at, end - at);
      at = end + 1;
      const std::string name = line.substr(0, line.find(' '));
      // For the empty file the line ends right after the blank. The hex is then empty and so are
      // the expected bytes.
      const std::string hex = line.substr(line.find(' ') + 1);
      std::string bytes;
      // Two hex digits make one byte, so ff becomes 255 and is narrowed to a char of the same bit
      // pattern.
      for (std::size_t i = 0; i < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
      EXPECT_EQ(read_file(fs::path(payload_) / name), bytes) << name;
      ++files;
    }
    // Guards against a listing that is empty or short, with which the loop would compare too
    // little and still pass.
    EXPECT_EQ(files, 5u);

    // Owner-execute gives 0700 (never the set-user-ID bit of php/php), anything else 0600.
    const std::map<std::string, mode_t> modes = {{"php", 0700},        {"php/ext", 0700},     {"php/php", 0700},
                                                 {"php/php-cgi", 0700}, {"php/ext/a.so", 0600}, {"php/empty", 0600},
                                                 {"NOTICE.txt", 0600}};
    for (const auto& [name, mode] : modes) EXPECT_EQ(mode_of(fs::path(payload_) / name), mode) << name;
    // Together with the mode checks, which name all seven entries, an equal count means that
    // nothing else was created.
    EXPECT_EQ(payload_entries().size(), modes.size());
  }
}

// Each hostile archive with its message and exactly what it left in the payload.
TEST_F(PhpArchiveExtraction, HostileArchivesAreRefusedWithTheirMessage) {
  // What is left behind matters as much as the message, because it shows how far extraction came
  // before the refusal.
  struct Hostile {
    std::string archive;
    std::string message;
    // Empty by default: unless a case says otherwise, the refusal must come before anything is
    // written.
    std::map<std::string, std::string> left = {};
  };
  const std::string ordinary = "PHP archives may contain only ordinary files and directories";
  const std::string unlisted = "unsupported or linked PHP ZIP entry";
  // The tree left by archives whose php/a reaches the payload before extraction is refused.
  const std::map<std::string, std::string> php_a = {{"php", "dir"}, {"php/a", "file"}};
  // The faults after the tar end come when the good runtime has been written in full.
  const std::map<std::string, std::string> runtime = {
      {"php", "dir"},          {"php/php", "file"},   {"php/php-cgi", "file"}, {"php/ext", "dir"},
      {"php/ext/a.so", "file"}, {"php/empty", "file"}, {"NOTICE.txt", "file"}};
  // Extraction does not undo its work when it fails, so a caller must not use a payload after an
  // error. Some checks can only come late: zip-bad-crc leaves php/a because the checksum is known
  // once the data has been read, and cut.tar.gz leaves the full runtime because the fault lies
  // behind the last file. A wrong local header or a declared size over the budget is refused with
  // nothing written.
  const std::vector<Hostile> cases = {
      {"dotdot.tar.gz", "unsafe PHP archive path component"},
      {"absolute.tar.gz", "unsafe PHP archive path"},
      {"current-dir.tar.gz", "unsafe PHP archive path component"},
      {"symlink-last.tar.gz", ordinary, php_a},
      {"hardlink.tar.gz", ordinary, php_a},
      {"fifo.tar.gz", ordinary},
      {"chardev.tar.gz", ordinary},
      {"blockdev.tar.gz", ordinary},
      {"contiguous.tar.gz", ordinary},
      {"gnu-sparse.tar.gz", ordinary},
      {"pax-sparse.tar.gz", ordinary},
      {"pax-global.tar.gz", ordinary},
      {"latin1.tar.gz", "invalid utf-8 sequence of 1 bytes from index 4"},
      {"duplicate.tar.gz", "duplicate PHP archive entry", {{"php", "dir"}, {"php/README", "file"}}},
      {"case-collision.tar.gz", "case-colliding PHP archive paths",
       {{"php", "dir"}, {"php/ext", "dir"}, {"php/ext/a.so", "file"}}},
      {"file-then-below.tar.gz", "PHP archive parent is not a real directory", {{"php", "file"}}},
      {"dir-payload.tar.gz", "PHP archive directory has a payload", {{"php", "dir"}}},
      {"long-name.tar.gz", ordinary,
       {{"php", "dir"}, {"php/" + std::string(150, 'd'), "dir"},
        {"php/" + std::string(150, 'd') + "/" + std::string(150, 'n'), "file"}}},
      {"overflow.tar.gz", "PHP archive expanded-size overflow", php_a},
      {"declared-over.tar.gz", "PHP archive extraction budget exceeded"},
      {"empty.tar.gz", "empty PHP runtime archive"},
      {"trailing.tar.gz", "PHP tar archive has trailing non-padding data", runtime},
      {"bomb.tar.gz", "PHP archive decompression budget exceeded", runtime},
      {"cut.tar.gz", "unexpected end of gzip stream", runtime},
      {"bad-gzip-crc.tar.gz", "corrupt gzip stream: incorrect data check", runtime},
      {"corrupt-deflate.tar.gz", "corrupt gzip stream: invalid block type"},
      {"zip-dotdot.zip", "unsafe PHP archive path component"},
      {"zip-absolute.zip", "unsafe PHP archive path"},
      {"zip-backslash-dir.zip", "unsafe PHP archive path"},
      {"zip-symlink.zip", unlisted, php_a},
      {"zip-fifo.zip", unlisted},
      {"zip-bzip2.zip", "unsupported ZIP compression method 12"},
      {"zip-encrypted.zip", "encrypted ZIP entries are not supported"},
      {"zip-bad-crc.zip", "ZIP entry CRC-32 mismatch", php_a},
      {"zip-local-name.zip", "ZIP local header contradicts the central directory"},
      {"zip-local-size.zip", "ZIP local header contradicts the central directory"},
      {"zip-shorter.zip", "PHP archive file length differs from its header", php_a},
      {"zip-longer.zip", "PHP archive file length differs from its header", php_a},
      {"zip-declared-over.zip", "PHP archive extraction budget exceeded"},
      {"zip-dir-payload.zip", "PHP archive directory has a payload", {{"php", "dir"}}},
      {"zip-case-collision.zip", "case-colliding PHP archive paths",
       {{"php", "dir"}, {"php/ext", "dir"}, {"php/ext/a.so", "file"}}},
      {"zip-duplicate.zip", "duplicate PHP archive entry", {{"php", "dir"}, {"php/README", "file"}}},
      {"zip-empty.zip", "empty PHP runtime archive"},
      {"zip-entries-8193.zip", "too many PHP ZIP entries"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.archive);
    fs::remove_all(payload_);
    ASSERT_TRUE(create_private_directory(payload_));
    // The format follows from the file name here, since each archive in the table is offered under
    // its proper format.
    const Result<ExtractionSummary> r = extract(c.archive, c.archive.ends_with(".zip") ? "zip" : "tar.gz");
    EXPECT_EQ(extraction_message(r), c.message);
    // The maps are compared whole, so an extra entry, a missing one or one of the wrong kind each
    // fail the case.
    EXPECT_EQ(payload_entries(), c.left);
    // An archive that climbed out of the payload with dot-dot would leave a second name next to
    // it.
    EXPECT_EQ(beside_payload(), std::vector<std::string>{"payload"});
  }
}

// The steps share one payload and build on each other: the 8,192 directories from the first step
// stay, and the last line uses their count to show that the later refusals added nothing at the
// top level.
TEST_F(PhpArchiveExtraction, EntryBoundsAndFormatNames) {
  // 8,192 entries are written; the 8,193rd is refused before it is.
  const auto top_level_names = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(payload_)) ++n;
    return n;
  };
  // A tar has no list of entries up front, so the limit is met only while writing. The ZIP with
  // 8193 entries in the table above is refused with nothing written.
  EXPECT_EQ(extraction_message(extract("entries-8193.tar.gz", "tar.gz")), "PHP archive extraction budget exceeded");
  EXPECT_EQ(top_level_names(), 8192u);
  // The names count from zero, so d8191 is the 8,192nd entry and d8192 the first one over the
  // limit.
  EXPECT_TRUE(fs::is_directory(fs::path(payload_) / "d8191"));
  EXPECT_FALSE(fs::exists(fs::path(payload_) / "d8192"));

  // The format is the catalog's text, exactly.
  for (const std::string format : {"ZIP", "tgz", "tar", ""})
    EXPECT_EQ(extraction_message(extract("good.zip", format)), "unsupported PHP archive format") << format;
  // A name that is a link is not opened.
  fs::create_symlink(php_archive_dir() / "good.zip", tmp_.path() / "link.zip");
  // The link leads to an archive that extracts well in the first test. Only the refusal is
  // checked, not its message.
  EXPECT_FALSE(extract_php_archive((tmp_.path() / "link.zip").string(), "zip", payload_));
  EXPECT_EQ(top_level_names(), 8192u);
}

}  // namespace
}  // namespace kestro::testing
