// Extraction of an update package: every entry is checked from its declared facts, and only the
// engine entry is ever read and written, into a new candidate file.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/archive.hpp"
#include "common/tar_reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/zip_reader.hpp"
#include "platform/path_entries.hpp"
#include "updates/update_install.hpp"

namespace kestro::updates {

namespace {

constexpr std::size_t kMaxPathBytes = 512;
constexpr std::uint64_t kMaxEntries = 4096;
constexpr std::uint64_t kMaxExpandedBytes = 268435456;
constexpr std::uint64_t kMaxEngineBytes = 67108864;
constexpr std::size_t kCopyBuffer = 65536;

constexpr std::string_view kUnsupportedFormat = "unsupported update package format";
constexpr std::string_view kUnsafePath = "unsafe update archive path";
constexpr std::string_view kDuplicate = "duplicate update archive entry";
constexpr std::string_view kOverflow = "update expansion overflow";
constexpr std::string_view kBounds = "update archive exceeds extraction bounds";
constexpr std::string_view kSpecial = "update archive links or special files refused";
constexpr std::string_view kInvalidEngine = "invalid update executable";
constexpr std::string_view kLengthMismatch = "update executable length mismatch";
constexpr std::string_view kNoEngine = "signed package does not contain the engine executable";
constexpr std::string_view kNonUnicodePath = "only Unicode paths are supported on Windows: ";

Error fail(std::string_view message) {
  return Error(std::string(message));
}

// Strips the slashes so that "bin/" and "bin" count as the same entry for the duplicate check. A
// name made only of slashes becomes empty, which the path rule then refuses. The result is a view
// into the argument's storage.
std::string_view without_trailing_slashes(std::string_view name) {
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  return name;
}

// What one extraction has seen so far.
class PackageWalk {
 public:
  // Keeps a reference, not a copy: the destination string must outlive the walk.
  explicit PackageWalk(const std::string& destination) : destination_(destination) {}

  // The checks of one entry that its name and declared size decide, in order.
  Status admit(std::string_view name, std::uint64_t declared_size) {
    KESTRO_TRY(check_update_archive_path(name));
    // Keys are lower-cased, so "KestroHTTPD" after "kestrohttpd" is a duplicate, although only the
    // exact spelling is taken as the engine.
    if (!seen_.insert(ascii_lower(name)).second) return fail(kDuplicate);
    // Comparing against the room left keeps the addition below from wrapping: with a total of 100,
    // a declared size above UINT64_MAX - 100 stops here instead of yielding a small sum.
    if (declared_size > UINT64_MAX - total_) return fail(kOverflow);
    total_ += declared_size;
    // The count is compared before it is raised: the 4096th entry sees 4095 and passes, the 4097th
    // sees 4096 and fails.
    if (accepted_ >= kMaxEntries || total_ > kMaxExpandedBytes) return fail(kBounds);
    ++accepted_;
    return ok();
  }

  // Writes the engine entry's data to the destination.
  Status write_engine(bool is_directory, std::uint64_t declared_size, ByteReader& data) {
    // All of this is decided before the destination is created, so an engine entry refused here
    // leaves no file behind.
    if (is_directory || declared_size < 1 || declared_size > kMaxEngineBytes || engine_written_)
      return fail(kInvalidEngine);
    FileHandle file = KESTRO_TRY(create_exclusive_file(destination_, 0700));
    std::vector<char> buffer(kCopyBuffer);
    std::uint64_t copied = 0;
    // The limit is one byte above the largest allowed engine. Data that runs on stops at
    // 67,108,865 bytes, which can't equal a declared size of at most 67,108,864, so the length
    // check below refuses it without reading the rest.
    while (copied < kMaxEngineBytes + 1) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kMaxEngineBytes + 1 - copied));
      const std::size_t n = KESTRO_TRY(data.read(std::span<char>(buffer.data(), want)));
      if (n == 0) break;
      KESTRO_TRY(write_whole(file, std::string_view(buffer.data(), n)));
      copied += n;
    }
    if (copied != declared_size) return fail(kLengthMismatch);
    KESTRO_TRY(flush_file(file));
    KESTRO_TRY(platform::secure_private_path(destination_, false));
    // Set only after the length, flush and privacy steps have succeeded, because finish() takes
    // this flag as proof of a complete engine.
    engine_written_ = true;
    return ok();
  }

  Status finish() const { return engine_written_ ? ok() : Status(fail(kNoEngine)); }

 private:
  const std::string& destination_;
  std::unordered_set<std::string> seen_;
  std::uint64_t total_ = 0;
  std::uint64_t accepted_ = 0;
  bool engine_written_ = false;
};

Status extract_zip(FileSource& source, PackageWalk& walk) {
  ZipLimits limits;
  limits.max_entries = kMaxEntries;
  // Looser than the 512 bytes of the path rule, which admit() applies later to the name without
  // its trailing slashes.
  limits.max_name_bytes = 1024;
  limits.max_extra_bytes = 1024;
  limits.max_comment_bytes = 1024;
  limits.bound_message = std::string(kBounds);
  const ZipArchive archive = KESTRO_TRY(ZipArchive::open(source, limits));
  for (const ZipEntry& entry : archive.entries()) {
    const std::string_view name = without_trailing_slashes(entry.name);
    KESTRO_TRY(walk.admit(name, entry.uncompressed_size));
    // A Unix mode, where the entry has one, may only be a regular file's or a directory's.
    const std::uint32_t file_type = entry.unix_mode() & 0xF000;
    // 0x4000 is a directory and 0x8000 a regular file; a symbolic link (0xA000), for one, is
    // refused even when it isn't the engine entry.
    if (file_type != 0 && file_type != 0x4000 && file_type != 0x8000) return fail(kSpecial);
    if (name != kEngineEntryName) continue;
    // The comparison above used the stripped name, so a directory entry "kestrohttpd/" gets this
    // far and has to be refused here.
    if (entry.has_directory_name()) return fail(kInvalidEngine);
    ZipEntryReader data = KESTRO_TRY(archive.open_entry(entry.index));
    KESTRO_TRY(walk.write_engine(false, entry.uncompressed_size, data));
  }
  // Reached only after the whole list was walked: entries behind the engine are checked too, and a
  // bad one fails the extraction even though the candidate is already written.
  return walk.finish();
}

// The tar is a stream, so entries become known one at a time, and the engine may already be
// written when a later entry is refused.
Status extract_tar_gz(FileSource& source, PackageWalk& walk) {
  GzipReader gzip(source);
  TarReader tar(gzip);
  for (;;) {
    const std::optional<TarEntry> entry = KESTRO_TRY(tar.next());
    if (!entry) break;
    if (!is_valid_utf8(entry->path))
      return Error(std::string(kNonUnicodePath) + escape_control_characters(replace_invalid_utf8(entry->path)));
    const std::string_view name = without_trailing_slashes(entry->path);
    KESTRO_TRY(walk.admit(name, entry->size));
    if (!entry->is_regular_file() && !entry->is_directory()) return fail(kSpecial);
    if (name != kEngineEntryName) continue;
    // Links and special files were refused above, so an entry that isn't a regular file is a
    // directory here. The tar reader itself supplies the current entry's data.
    KESTRO_TRY(walk.write_engine(!entry->is_regular_file(), entry->size, tar));
  }
  return walk.finish();
}

enum class PackageFormat { zip, tar_gz };

// The suffix match is case-sensitive: "x.ZIP" is unsupported.
Result<PackageFormat> package_format(std::string_view file_name) {
  if (file_name.ends_with(".zip")) return PackageFormat::zip;
  if (file_name.ends_with(".tar.gz")) return PackageFormat::tar_gz;
  return fail(kUnsupportedFormat);
}

}  // namespace

Status check_update_archive_path(std::string_view name) {
  if (name.empty() || name.size() > kMaxPathBytes) return fail(kUnsafePath);
  // The explicit length 5 is needed because the literal starts with a NUL; without it the set
  // would be empty and nothing would be found.
  if (name.find_first_of(std::string_view("\0\n\r:\\", 5)) != std::string_view::npos) return fail(kUnsafePath);
  if (name.front() == '/') return fail(kUnsafePath);
  std::size_t start = 0;
  for (;;) {
    // Walks the pieces between slashes. "a//b" yields an empty second piece and fails; "a/b"
    // checks "a", then "b", and succeeds when no further slash is found.
    const std::size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // "." and ".." end in a full stop as well.
    if (piece.empty() || piece.back() == ' ' || piece.back() == '.') return fail(kUnsafePath);
    if (slash == std::string_view::npos) return ok();
    start = slash + 1;
  }
}

Status extract_update_package(const FileHandle& package, std::string_view package_file_name,
                              const std::string& destination) {
  const PackageFormat format = KESTRO_TRY(package_format(package_file_name));
  FileSource source = KESTRO_TRY(FileSource::open(package.fd()));
  PackageWalk walk(destination);
  return format == PackageFormat::zip ? extract_zip(source, walk) : extract_tar_gz(source, walk);
}

Status extract_update_package(const std::string& package_path, std::string_view package_file_name,
                              const std::string& destination) {
  // Checked before the file is opened, so an unsupported name gives the format error whether or
  // not the file can be read.
  KESTRO_TRY(package_format(package_file_name));
  const FileHandle package = KESTRO_TRY(open_regular_file(package_path));
  return extract_update_package(package, package_file_name, destination);
}

}  // namespace kestro::updates
