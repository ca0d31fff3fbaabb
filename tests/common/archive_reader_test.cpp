// The shared archive readers: tar (headers built here byte by byte, where no tool writes the
// form, and archives from python3's tarfile), gzip through the system's gzip, and ZIP from
// python3's zipfile with records patched where it will not write a hostile form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/archive.hpp"
#include "common/tar_reader.hpp"
#include "common/zip_reader.hpp"
#include "support/support.hpp"

namespace kestro {
namespace {

using testing::read_file;
using testing::run;
using testing::RunOptions;
using testing::TempDir;

// ---------------------------------------------------------------------------------------------
// Tar blocks

std::string octal_field(std::uint64_t value, std::size_t width) {
  // `width` counts the closing NUL, so octal_field(0644, 8) gives "0000644" and a NUL. The value
  // must fit in `width - 1` digits, because otherwise the unsigned subtraction for the padding
  // wraps around.
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  std::string out(width - 1 - digits.size(), '0');
  return out + digits + '\0';
}

// The defaults describe an empty regular file, so a test names only the fields it cares about.
// `size` is what the header claims and is not derived from the data given to tar_member, which
// lets a case make the two disagree.
struct TarHeader {
  std::string name{};
  char type = '0';
  std::uint64_t size = 0;
  std::string link{};
  std::string prefix{};
  std::string size_field{};  // raw, replacing the octal size when set
  bool gnu_magic = false;
};

std::string tar_header_block(const TarHeader& h) {
  // The block starts as 512 NULs, so whatever is not written stays zero. `put` checks no bounds: a
  // name over 100 bytes would run into the mode field at 100 and be partly overwritten by the
  // later writes.
  std::string b(512, '\0');
  auto put = [&](std::size_t at, std::string_view v) { std::memcpy(b.data() + at, v.data(), v.size()); };
  put(0, h.name);
  put(100, octal_field(0644, 8));
  put(108, octal_field(0, 8));
  put(116, octal_field(0, 8));
  // A raw `size_field` should be all 12 bytes long, since it is copied as given and can hold forms
  // that octal digits cannot, such as base-256.
  put(124, h.size_field.empty() ? octal_field(h.size, 12) : h.size_field);
  put(136, octal_field(0, 12));
  b[156] = h.type;
  put(157, h.link);
  static constexpr char kPosixMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
  static constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
  // The explicit length of 8 is needed because both magics contain a NUL, where a view made from
  // the pointer alone would end.
  put(257, std::string_view(h.gnu_magic ? kGnuMagic : kPosixMagic, 8));
  put(345, h.prefix);
  unsigned sum = 0;
  // The checksum is defined over the header with its own field read as eight spaces, so they go in
  // before the summing and the result replaces them afterwards. Any field written after this point
  // would make the sum wrong.
  put(148, "        ");
  // Plain `char` may be signed, and bytes such as 0x80 or 0xff from a base-256 size would then be
  // subtracted from the sum instead of added.
  for (char c : b) sum += static_cast<unsigned char>(c);
  // Six digits, a NUL and a space fill the 8-byte field. The largest possible sum, 512 * 255 =
  // 130560, is 377000 in octal and still fits.
  put(148, octal_field(sum, 7) + " ");
  return b;
}

std::string tar_member(const TarHeader& h, std::string_view data) {
  std::string out = tar_header_block(h) + std::string(data);
  // Data is padded to a whole block. One byte gets 511 NULs, while 0 or 512 bytes get none, thanks
  // to the outer modulo.
  out.append((512 - data.size() % 512) % 512, '\0');
  return out;
}

// The length at the front of a record counts its own digits too, so it is found by counting up
// until it agrees with itself. For path=ab the body has 9 bytes: 10 fails because 2 + 9 is 11,
// then 11 fits and the record is "11 path=ab\n". For size=3 the body has 8 bytes and the first
// guess, 9, already fits.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

std::string tar_end() {
  return std::string(1024, '\0');
}

struct SeenTarEntry {
  std::string path;
  char type;
  std::uint64_t size;
  std::string link;
  bool sparse;
  std::string data;
};

// Reads every entry with its data, or the first error's message.
std::vector<SeenTarEntry> read_tar_entries(std::string_view archive, std::string& error, TarLimits limits = {}) {
  // `error` is written only on failure, so callers pass in an empty string and compare it
  // afterwards. Entries completed before a failure are still returned.
  MemorySource source(archive);
  TarReader tar(source, limits);
  std::vector<SeenTarEntry> out;
  for (;;) {
    auto entry = tar.next();
    if (!entry) {
      error = entry.error().message();
      return out;
    }
    // next() has three outcomes: an error, an empty optional at the end of the archive, or an
    // entry.
    if (!*entry) return out;
    SeenTarEntry seen{(*entry)->path, (*entry)->type, (*entry)->size, (*entry)->link_path, (*entry)->sparse, {}};
    // 512 is 73 * 7 + 1, so a 7-byte read does not line up with the end of a block.
    char buffer[7];  // small reads cross block boundaries
    for (;;) {
      auto n = tar.read(buffer);
      if (!n) {
        // The entry being read is dropped here, because it joins `out` only once all its data has
        // arrived.
        error = n.error().message();
        return out;
      }
      if (*n == 0) break;
      seen.data.append(buffer, *n);
    }
    out.push_back(std::move(seen));
  }
}

TEST(TarReader, FoldsRecordsIntoTheEntryAfterThem) {
  // The path is 150 + 1 + 120 = 271 bytes, more than a ustar prefix (155), a slash and a name
  // (100) can hold together, so only an extended record can carry it.
  const std::string long_path = std::string(150, 'd') + "/" + std::string(120, 'f');
  // The size record says 3 while the header after it says 0, so the data "abc" is found only if
  // the record wins. The fractional mtime must not upset the parsing.
  const std::string pax = pax_record("path", long_path) + pax_record("size", "3") + pax_record("mtime", "1.5");
  struct Case {
    const char* what;
    std::string archive;
    std::vector<SeenTarEntry> expected;
  };
  // Literals with embedded NULs are given an explicit length, or they would end at the first one.
  // The GNU long names count their closing NUL in `size`, yet the expected paths do not contain
  // it. In the last case the leading 0x80 marks a binary big-endian size, here 5, and the archive
  // has no end blocks: input that stops exactly between members counts as a normal end.
  const std::vector<Case> cases = {
      {"PAX path and size override the header",
       tar_member({.name = "PaxHeaders/x", .type = 'x', .size = pax.size()}, pax) +
           tar_member({.name = "short", .size = 0}, "abc") + tar_end(),
       {{long_path, '0', 3, "", false, "abc"}}},
      {"an empty PAX value takes back an earlier one",
       [] {
         // Both records are in one block and are applied in order: "other" is set first, then the
         // empty value removes it, so the name comes from the header again.
         const std::string p = pax_record("path", "other") + pax_record("path", "");
         return tar_member({.name = "x", .type = 'x', .size = p.size()}, p) +
                tar_member({.name = "header-name", .size = 2}, "hi") + tar_end();
       }(),
       {{"header-name", '0', 2, "", false, "hi"}}},
      {"GNU long name and long link name",
       tar_member({.name = "././@LongLink", .type = 'L', .size = long_path.size() + 1, .gnu_magic = true},
                  long_path + '\0') +
           tar_member({.name = "././@LongLink", .type = 'K', .size = 10, .gnu_magic = true},
                      std::string("../target\0", 10)) +
           tar_member({.name = "cut", .type = '2', .link = "cut-target", .gnu_magic = true}, "") + tar_end(),
       {{long_path, '2', 0, "../target", false, ""}}},
      {"ustar prefix; GNU headers have none",
       tar_member({.name = "file", .size = 1, .prefix = "dir/sub"}, "1") +
           tar_member({.name = "gnu-file", .size = 1, .prefix = "ignored", .gnu_magic = true}, "2") + tar_end(),
       {{"dir/sub/file", '0', 1, "", false, "1"}, {"gnu-file", '0', 1, "", false, "2"}}},
      {"global headers, contiguous files, FIFOs and old sparse files are entries of their own",
       tar_member({.name = "global", .type = 'g', .size = 12}, "12 comment\n\n") +
           tar_member({.name = "contiguous", .type = '7', .size = 1}, "c") +
           tar_member({.name = "fifo", .type = '6'}, "") +
           tar_member({.name = "old-sparse", .type = 'S', .size = 1}, "s") + tar_end(),
       {{"global", 'g', 12, "", false, "12 comment\n\n"},
        {"contiguous", '7', 1, "", false, "c"},
        {"fifo", '6', 0, "", false, ""},
        {"old-sparse", 'S', 1, "", true, "s"}}},
      {"a GNU.sparse PAX record marks a regular-looking entry sparse",
       [] {
         // The lambda exists so that the header's `size` can be taken from the finished records.
         // The entry keeps type '0', so the sparse mark can only come from the GNU.sparse keys.
         const std::string p = pax_record("GNU.sparse.major", "1") + pax_record("GNU.sparse.minor", "0");
         return tar_member({.name = "x", .type = 'x', .size = p.size()}, p) +
                tar_member({.name = "GNUSparseFile.0/f", .size = 1}, "m") + tar_end();
       }(),
       {{"GNUSparseFile.0/f", '0', 1, "", true, "m"}}},
      {"base-256 size, old NUL type flag, end of input at a block boundary",
       tar_member({.name = "big", .type = '\0', .size_field = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x05", 12)},
                  "12345"),
       {{"big", '\0', 5, "", false, "12345"}}},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto entries = read_tar_entries(c.archive, error);
    EXPECT_EQ(error, "") << c.what;
    // This has to be an ASSERT, since the loop below indexes `expected` by the number of entries
    // that were read.
    ASSERT_EQ(entries.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].path, c.expected[i].path) << c.what;
      EXPECT_EQ(entries[i].type, c.expected[i].type) << c.what;
      EXPECT_EQ(entries[i].size, c.expected[i].size) << c.what;
      EXPECT_EQ(entries[i].link, c.expected[i].link) << c.what;
      EXPECT_EQ(entries[i].sparse, c.expected[i].sparse) << c.what;
      EXPECT_EQ(entries[i].data, c.expected[i].data) << c.what;
    }
  }
}

TEST(TarReader, RefusesBrokenAndUnboundedArchives) {
  const std::string good = tar_member({.name = "a", .size = 1}, "a");
  std::string bad_checksum = good;
  // Changing 'a' to 'b' raises the byte sum by one while the stored checksum stays as it was.
  bad_checksum[0] = 'b';
  // One byte over 64 KiB, to hit the bound for a single record exactly.
  const std::string big_record(64 * 1024 + 1, 'x');
  std::string many_records;
  // Each empty record is just a 512-byte header. 2049 of them make 1049088 bytes, one block over 1
  // MiB, so the headers themselves must count towards the total even when they carry no data.
  for (int i = 0; i < 2049; ++i) many_records += tar_member({.name = "x", .type = 'x'}, "");
  struct Case {
    const char* what;
    std::string archive;
    const char* message;
  };
  // Each case breaks one rule and leaves the rest valid, so that the message shows which check
  // fired. "9 path_a\n" really is 9 bytes long and lacks only the '='. "11 path=ab" claims 11
  // bytes where the member has 10. The cut at 800 leaves the full header and 288 of 600 data
  // bytes.
  const std::vector<Case> cases = {
      {"checksum", bad_checksum + tar_end(), "invalid tar header checksum"},
      {"header cut short", good.substr(0, 300), "unexpected end of tar archive"},
      {"data cut short", tar_member({.name = "a", .size = 600}, std::string(600, 'a')).substr(0, 800),
       "unexpected end of tar archive"},
      {"size not a number", tar_member({.name = "a", .size_field = std::string("0000000001x\0", 12)}, "") + tar_end(),
       "invalid tar header"},
      {"negative base-256 size", tar_member({.name = "a", .size_field = std::string(12, '\xff')}, "") + tar_end(),
       "invalid tar header"},
      {"malformed PAX record", tar_member({.name = "x", .type = 'x', .size = 9}, "9 path_a\n") + good + tar_end(),
       "invalid tar extended header"},
      {"PAX length past the record",
       tar_member({.name = "x", .type = 'x', .size = 10}, "11 path=ab") + good + tar_end(),
       "invalid tar extended header"},
      {"record over 64 KiB", tar_member({.name = "x", .type = 'x', .size = big_record.size()}, big_record) + good,
       "tar extended header record exceeds its bound"},
      {"long name over 64 KiB", tar_member({.name = "L", .type = 'L', .size = big_record.size()}, big_record) + good,
       "tar extended header record exceeds its bound"},
      {"2049 empty records: over 1 MiB of headers", many_records + good + tar_end(),
       "tar extended header records exceed their bound"},
      {"records with no entry after them", tar_member({.name = "L", .type = 'L', .size = 2}, "a\0") + tar_end(),
       "tar archive ends after an extended header"},
  };
  for (const auto& c : cases) {
    std::string error;
    read_tar_entries(c.archive, error);
    EXPECT_EQ(error, c.message) << c.what;
  }
  // 2048 empty records stay within 1 MiB.
  std::string error;
  // Dropping the first 512 bytes removes exactly one empty record. The other 2048 come to 1048576
  // bytes, which is 1 MiB to the byte and still allowed.
  const std::string within = many_records.substr(512) + good + tar_end();
  EXPECT_EQ(read_tar_entries(within, error).size(), 1u);
  EXPECT_EQ(error, "");
}

TEST(TarReader, StopsRightAfterTheEndBlockAndSkipsUnreadData) {
  // The 700 bytes occupy two blocks, so the second next() has to pass over the unread data and
  // also its 324 bytes of padding to find the next header.
  const std::string archive = tar_member({.name = "skipped", .size = 700}, std::string(700, 's')) +
                              tar_member({.name = "second", .size = 1}, "2") + tar_end() + "after";
  MemorySource source(archive);
  TarReader tar(source);
  auto first = tar.next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->path, "skipped");
  auto second = tar.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->path, "second");
  auto end = tar.next();
  // The result itself must be a success, and the optional inside it must be empty: the end of the
  // archive is not an error.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // The source stands after the first zero block: the second one and what follows are left.
  char rest[600];
  // The buffer is larger than the 517 bytes that remain, so `*n` shows exactly how much the reader
  // left in the source.
  auto n = read_fully(source, rest);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(rest, *n), std::string(512, '\0') + "after");
  // The source is drained by now, and asking again still reports the end and no error.
  auto again = tar.next();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

std::string run_python_script(const std::string& script, const std::filesystem::path& dir) {
  // With `-c`, the directory reaches the script as sys.argv[1]. A failing script is recorded
  // without ending the test, so a later read of its output may fail as well.
  const auto result = run({"python3", "-c", script, dir.string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(TarReader, ReadsWhatTarfileWritesInEachFormat) {
  TempDir tmp;
  // The same four members are written in three formats. Ustar gets a shorter file name and link
  // target because its name and link fields hold 100 bytes each. Its 151-byte path still has to be
  // split between prefix and name, so the joining of the two is tested there.
  run_python_script(R"(
import io, sys, tarfile
d = sys.argv[1]
for fmt, name in ((tarfile.GNU_FORMAT, "gnu"), (tarfile.PAX_FORMAT, "pax"), (tarfile.USTAR_FORMAT, "ustar")):
    with tarfile.open(f"{d}/{name}.tar", "w", format=fmt) as t:
        deep = "d" * 90 + "/" + ("n" * 120 if fmt != tarfile.USTAR_FORMAT else "n" * 60)
        for path, data in ((deep, b"deep"), ("plain.txt", b"x" * 1000)):
            info = tarfile.TarInfo(path); info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        link = tarfile.TarInfo("link"); link.type = tarfile.SYMTYPE; link.linkname = "t" * 150 if fmt != tarfile.USTAR_FORMAT else "t"
        t.addfile(link)
        folder = tarfile.TarInfo("folder/"); folder.type = tarfile.DIRTYPE
        t.addfile(folder)
)",
         tmp.path());
  for (const char* format : {"gnu", "pax", "ustar"}) {
    const std::string archive = read_file(tmp.path() / (std::string(format) + ".tar"));
    std::string error;
    const auto entries = read_tar_entries(archive, error);
    EXPECT_EQ(error, "") << format;
    // Long names and links add extra records to the GNU and PAX archives, but these are folded
    // into the members, so the count is four for each format.
    ASSERT_EQ(entries.size(), 4u) << format;
    const bool ustar = std::string(format) == "ustar";
    EXPECT_EQ(entries[0].path, std::string(90, 'd') + "/" + std::string(ustar ? 60 : 120, 'n')) << format;
    EXPECT_EQ(entries[0].data, "deep") << format;
    EXPECT_EQ(entries[1].data, std::string(1000, 'x')) << format;
    EXPECT_EQ(entries[2].type, '2') << format;
    EXPECT_EQ(entries[2].link, ustar ? std::string("t") : std::string(150, 't')) << format;
    EXPECT_EQ(entries[3].type, '5') << format;
    EXPECT_EQ(entries[3].path, "folder/") << format;
  }
}

// ---------------------------------------------------------------------------------------------
// gzip and the budget

std::string gzip_with_tool(const std::string& bytes) {
  // `-n` leaves the file name and time out of the gzip header.
  RunOptions options;
  options.stdin_text = bytes;
  const auto result = run({"gzip", "-c", "-n"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

Result<std::string> gunzip_with_reader(std::string_view compressed, std::size_t chunk) {
  MemorySource source(compressed);
  GzipReader gzip(source);
  std::string out;
  // `chunk` must be at least 1, since a read of 0 bytes is taken as the end of the stream.
  std::vector<char> buffer(chunk);
  for (;;) {
    const std::size_t n = KESTRO_TRY(gzip.read(buffer));
    if (n == 0) return out;
    out.append(buffer.data(), n);
  }
}

TEST(GzipReader, DecodesOneMemberAndChecksItsTrailer) {
  std::string plain;
  // The multiplication spreads the numbers out (0, 7919, 5831, ...) so that the text is not one
  // trivial run. The largest product is about 158 million and fits in an int.
  for (int i = 0; i < 20000; ++i) plain += std::to_string(i * 7919 % 10007) + ",";
  const std::string member = gzip_with_tool(plain);
  // The sizes go from one byte per read to a buffer larger than the whole text, which is at most
  // 120000 bytes.
  for (std::size_t chunk : {1, 4096, 1 << 20}) {
    auto out = gunzip_with_reader(member + gzip_with_tool("second member"), chunk);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, plain) << chunk;  // the second member is never read
  }

  std::string bad_crc = member;
  // A gzip member ends with four bytes of CRC-32 and four of length, both little-endian. The byte
  // at size - 8 is the lowest of the CRC, and the last byte is the highest of the length. XOR with
  // a nonzero value is certain to change the byte.
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_length = member;
  bad_length[bad_length.size() - 1] ^= 1;
  std::string bad_data = member;
  bad_data[member.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // The "cut short" case loses only three bytes of the length field, so all the data and its CRC
  // are there and the stream must still be refused.
  const std::vector<Case> cases = {
      {"CRC-32", bad_crc, "corrupt gzip stream: incorrect data check"},
      {"length", bad_length, "corrupt gzip stream: incorrect length check"},
      {"cut short", member.substr(0, member.size() - 3), "unexpected end of gzip stream"},
      {"empty", "", "unexpected end of gzip stream"},
      {"not gzip", std::string(64, 'x'), "corrupt gzip stream: incorrect header check"},
  };
  for (const auto& c : cases) {
    auto out = gunzip_with_reader(c.bytes, 4096);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().message(), c.message) << c.what;
  }
  // A flipped bit somewhere in the deflate data fails one way or another, never silently.
  EXPECT_FALSE(gunzip_with_reader(bad_data, 4096));
}

TEST(BudgetReader, FailsOnceTheBudgetIsSpent) {
  // The source holds 10 bytes, so the budget of 4 runs out first: a read of 3, then the 1 byte
  // left, then failure while data remains.
  MemorySource inner("0123456789");
  BudgetReader budget(inner, 4, "budget exceeded");
  char buffer[3];
  EXPECT_EQ(*budget.read(buffer), 3u);
  EXPECT_EQ(*budget.read(buffer), 1u);
  // A request for no bytes succeeds even with the budget spent. Only asking for more data fails.
  EXPECT_EQ(*budget.read(std::span<char>()), 0u);
  auto spent = budget.read(buffer);
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().message(), "budget exceeded");
  EXPECT_EQ(spent.error().kind(), ErrorKind::invalid_data);
}

// ---------------------------------------------------------------------------------------------
// ZIP

std::string read_zip_entry(const ZipArchive& archive, std::size_t index, std::string& error) {
  // As with the tar helper, `error` is touched only on failure, so a string used for several calls
  // stays empty until one goes wrong. Data read before a failure is returned, which matters
  // because a CRC mismatch can show up only after the bytes have been delivered.
  auto reader = archive.open_entry(index);
  if (!reader) {
    error = reader.error().message();
    return {};
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) {
      error = n.error().message();
      return out;
    }
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

// The offset of the central record of entry `index` (0-based) in `zip`.
std::size_t central_record(const std::string& zip, int index) {
  // This searches for the signature bytes alone, so it relies on their not occurring in entry data
  // or names. `index` must belong to an existing entry. Adding 4 steps past the signature just
  // found.
  std::size_t at = zip.find("PK\x01\x02");
  for (int i = 0; i < index; ++i) at = zip.find("PK\x01\x02", at + 4);
  return at;
}

TEST(ZipReader, ShowsRecordsInDirectoryOrderAndReadsStoredAndDeflatedData) {
  TempDir tmp;
  // The raw string hands the backslash escapes to Python unchanged. The archive comment contains
  // the end record's signature, so a reader that took the last match in the file as the end record
  // would go astray.
  run_python_script(R"(
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(f"{d}/a.zip", "w") as z:
    z.comment = b"archive comment PK\x05\x06 inside"
    z.writestr(zipfile.ZipInfo("stored.txt"), b"plain bytes", compress_type=zipfile.ZIP_STORED)
    z.writestr("deflated.bin", bytes(range(256)) * 300, compress_type=zipfile.ZIP_DEFLATED)
    link = zipfile.ZipInfo("link"); link.external_attr = 0o120777 << 16; link.create_system = 3
    z.writestr(link, "target")
    z.writestr("dir/", b"")
    z.writestr("caf\u00e9.txt", b"utf-8 name")
    z.writestr("bz.txt", b"b" * 100, compress_type=zipfile.ZIP_BZIP2)
)",
         tmp.path());
  std::string zip = read_file(tmp.path() / "a.zip");
  // An old-style name in code page 437: byte 0x81 is U+00FC.
  const std::size_t cafe = zip.find("caf\xC3\xA9.txt");
  ASSERT_NE(cafe, std::string::npos);
  MemorySource source(zip);
  auto archive = ZipArchive::open(source);
  ASSERT_TRUE(archive) << archive.error().message();
  const auto& entries = archive->entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "stored.txt");
  EXPECT_EQ(entries[0].method, 0);
  EXPECT_EQ(entries[1].method, 8);
  EXPECT_EQ(entries[1].uncompressed_size, 256u * 300);
  EXPECT_LT(entries[1].compressed_size, entries[1].uncompressed_size);
  // The script puts the mode in the upper 16 bits of the external attributes and sets the creating
  // system to 3, Unix.
  EXPECT_EQ(entries[2].unix_mode(), 0120777u);
  EXPECT_TRUE(entries[3].has_directory_name());
  EXPECT_EQ(entries[4].name, "caf\xC3\xA9.txt");
  // Method 12 is bzip2. The directory lists it without complaint, and only opening or reading the
  // entry reports it as unsupported.
  EXPECT_EQ(entries[5].method, 12);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].index, i);

  std::string error;
  EXPECT_EQ(read_zip_entry(*archive, 0, error), "plain bytes");
  EXPECT_EQ(error, "");
  std::string expected;
  for (int i = 0; i < 300; ++i)
    for (int b = 0; b < 256; ++b) expected.push_back(static_cast<char>(b));
  EXPECT_EQ(read_zip_entry(*archive, 1, error), expected);
  EXPECT_EQ(error, "");
  auto reader = archive->open_entry(1);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->local_header().raw_name, "deflated.bin");
  // This comes last among the reads because it fills `error`, which the checks above need empty.
  read_zip_entry(*archive, 5, error);
  EXPECT_EQ(error, "unsupported ZIP compression method 12");

  // The same name bytes without the UTF-8 flag decode as code page 437.
  std::string old_style = zip;
  // The flags are a little-endian pair at offset 8 of the central record, so the UTF-8 flag, bit
  // 11 (0x0800), is 0x08 in the byte at offset 9.
  const std::size_t record = central_record(old_style, 4);
  old_style[record + 9] = static_cast<char>(old_style[record + 9] & ~0x08);
  // Both names are 9 bytes long, so no offset moves. The search starts at the central record and
  // leaves the local header's copy alone, which is enough because the test only opens the archive
  // and never reads this entry.
  old_style.replace(old_style.find("caf\xC3\xA9.txt", record), 9, "caf\x81\x81.txt");
  MemorySource old_source(old_style);
  auto old_archive = ZipArchive::open(old_source);
  ASSERT_TRUE(old_archive) << old_archive.error().message();
  EXPECT_EQ(old_archive->entries()[4].raw_name, "caf\x81\x81.txt");
  EXPECT_EQ(old_archive->entries()[4].name, "caf\xC3\xBC\xC3\xBC.txt");
}

TEST(ZipReader, RefusesBrokenArchivesAndEntries) {
  TempDir tmp;
  run_python_script(R"(
import sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(f"{d}/b.zip", "w") as z:
    z.writestr(zipfile.ZipInfo("stored"), b"0123456789", compress_type=zipfile.ZIP_STORED)
    z.writestr("deflated", b"abc" * 1000, compress_type=zipfile.ZIP_DEFLATED)
    for i in range(3):
        z.writestr(f"more{i}", b"")
)",
         tmp.path());
  const std::string zip = read_file(tmp.path() / "b.zip");
  // The script sets no archive comment, so the last signature in the file is the real end record.
  const std::size_t end = zip.rfind("PK\x05\x06");
  const std::size_t first = central_record(zip, 0);
  const std::size_t second = central_record(zip, 1);
  const std::size_t stored_data = zip.find("0123456789");
  const std::size_t deflated_data = zip.find("deflated") + 8;  // the local header's name comes first

  // Going back over the 8-byte name and the 30 fixed bytes of a local header gives its start. This
  // counts on there being no extra field between the name and the data.
  const std::size_t second_local = deflated_data - 8 - 30;
  // The replacement is as long as what it covers, so the offsets computed above hold in the
  // patched copy too.
  auto patched = [&](std::size_t at, std::string_view bytes) {
    std::string z = zip;
    z.replace(at, bytes.size(), bytes);
    return z;
  };
  // The same change in the second entry's central record and local header.
  auto patched_both = [&](std::size_t central_at, std::size_t local_at, std::string_view bytes) {
    // The same field sits at different offsets in the two records: the CRC-32 at 16 and 14, the
    // compressed size at 20 and 18. Patching both keeps them in agreement, so the entry gets past
    // the comparison and fails in the later check.
    std::string z = patched(second + central_at, bytes);
    z.replace(second_local + local_at, bytes.size(), bytes);
    return z;
  };
  struct Case {
    const char* what;
    std::string zip;
    ZipLimits limits;
    const char* open_message;  // "" when the archive opens
    // -1 means the case is about opening only and no entry is read.
    int entry = -1;
    const char* read_message = "";
  };
  // The archive has five entries, one more than this allows.
  ZipLimits four;
  four.max_entries = 4;
  four.bound_message = "too many";
  // Five entries pass this count. With 4-byte names and no extras or comments, five 46-byte
  // records come to at most 250 bytes, while the real directory takes 230 + 29 = 259.
  ZipLimits short_names;
  short_names.max_entries = 5;
  short_names.max_name_bytes = 4;
  short_names.max_extra_bytes = 0;
  short_names.max_comment_bytes = 0;
  short_names.bound_message = "too large";
  std::string zip64 = zip;
  // A ZIP64 locator is 20 bytes long and stands directly before the end record. Inserting it there
  // leaves the directory and its recorded offset valid.
  zip64.insert(end, std::string("PK\x06\x07", 4) + std::string(16, '\0'));
  // The count patch at end + 8 covers two 16-bit fields, entries on this disk and in total, and
  // sets both to 6 where 5 exist. The byte 0xff at the start of the deflate data sets both block
  // type bits, a value that deflate reserves. Damage to the end record or directory bounds shows
  // on opening, and damage to one entry only when that entry is read.
  const std::vector<Case> cases = {
      {"no end record", zip.substr(0, end), {}, "invalid ZIP archive: no end of central directory record"},
      {"tiny file", "PK", {}, "invalid ZIP archive: no end of central directory record"},
      {"trailing bytes after the end record", zip + "x", {}, "invalid ZIP archive: no end of central directory record"},
      {"disk number", patched(end + 4, std::string("\x01\x00", 2)), {}, "multi-disk ZIP archives are not supported"},
      {"ZIP64 locator", zip64, {}, "ZIP64 archives are not supported"},
      {"more entries than allowed", zip, four, "too many"},
      {"directory larger than its records can be", zip, short_names, "too large"},
      {"entry count larger than the directory",
       patched(end + 8, std::string("\x06\x00\x06\x00", 4)),
       {},
       "invalid ZIP central directory"},
      {"directory past the end record",
       patched(end + 16, std::string("\xff\xff\x00\x00", 4)),
       {},
       "invalid ZIP central directory"},
      {"encrypted", patched(first + 8, std::string("\x01", 1)), {}, "", 0, "encrypted ZIP entries are not supported"},
      {"local header offset",
       patched(second + 42, std::string("\x05\x00\x00\x00", 4)),
       {},
       "",
       1,
       "invalid ZIP local header"},
      {"stored data changed", patched(stored_data, "X"), {}, "", 0, "ZIP entry CRC-32 mismatch"},
      {"CRC-32 changed in the directory and the local header",
       patched_both(16, 14, std::string("\0\0\0\0", 4)),
       {},
       "",
       1,
       "ZIP entry CRC-32 mismatch"},
      {"CRC-32 changed in the directory only",
       patched(second + 16, std::string("\0\0\0\0", 4)),
       {},
       "",
       1,
       "ZIP local header contradicts the central directory"},
      {"another name in the local header",
       patched(second_local + 30, "D"),
       {},
       "",
       1,
       "ZIP local header contradicts the central directory"},
      {"another method in the local header",
       patched(second_local + 8, std::string("\0\0", 2)),
       {},
       "",
       1,
       "ZIP local header contradicts the central directory"},
      {"deflate data changed",
       patched(deflated_data, std::string("\xff\xff", 2)),
       {},
       "",
       1,
       "corrupt deflate data in ZIP entry: invalid block type"},
      {"deflate data cut by a smaller compressed size",
       patched_both(20, 18, std::string("\x03\x00\x00\x00", 4)),
       {},
       "",
       1,
       "ZIP entry data ends before its deflate stream"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.zip);
    auto archive = ZipArchive::open(source, c.limits);
    // A successful open is turned into an empty string, so one comparison covers both outcomes and
    // also catches an archive that opens when it should not.
    EXPECT_EQ(archive ? std::string() : archive.error().message(), c.open_message) << c.what;
    if (!archive || c.entry < 0) continue;
    std::string error;
    read_zip_entry(*archive, static_cast<std::size_t>(c.entry), error);
    EXPECT_EQ(error, c.read_message) << c.what;
  }
}

TEST(ZipReader, ReadsThroughAFileSource) {
  TempDir tmp;
  run_python_script(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1] + "/c.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("x", b"from a file" * 5000)
)",
         tmp.path());
  const std::string path = (tmp.path() / "c.zip").string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);  // the descriptor's own position does not matter
  // The test closes the descriptor itself, and only after the last read, because the archive goes
  // on reading through `source` and `fd`.
  auto source = FileSource::open(fd);
  ASSERT_TRUE(source);
  auto archive = ZipArchive::open(*source);
  ASSERT_TRUE(archive) << archive.error().message();
  std::string error;
  std::string expected;
  // 55000 bytes are far more than the 4096-byte buffer in read_zip_entry, so the entry arrives
  // over many reads.
  for (int i = 0; i < 5000; ++i) expected += "from a file";
  EXPECT_EQ(read_zip_entry(*archive, 0, error), expected);
  EXPECT_EQ(error, "");
  ::close(fd);
}

}  // namespace
}  // namespace kestro
