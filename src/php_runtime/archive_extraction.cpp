// Extraction of a runtime archive into the private payload directory: every entry becomes a new
// private directory or file, written as it is read, and nothing else is ever made, followed or
// overwritten.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "common/archive.hpp"
#include "common/tar_reader.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/zip_reader.hpp"
#include "php_runtime/php_runtime.hpp"
#include "platform/path_entries.hpp"
#include "platform/trust.hpp"

namespace kestro {

namespace {

// Unpacks a tar.gz or zip archive below an already existing payload directory. Each format has a
// driver that walks the entries and refuses unwanted types, then hands every accepted entry to one
// shared step, which settles name, duplicates, budgets and spelling before it touches the disk.
// The ArchiveTree carries what must persist between entries: the payload handle, the names seen
// and the running totals. Directories and files are made relative to open handles, not through
// full paths. The first failure ends the run, and what was written until then stays for the caller
// to deal with.
constexpr std::uint64_t kMaxArchiveEntries = 8192;
// 512 MiB, summed from the sizes that entries declare; write_file then holds the content to those
// sizes.
constexpr std::uint64_t kMaxExpandedBytes = 536870912;
// What a tar.gz may decompress to, end blocks and padding included: the expanded limit and 16 MiB
// for headers, extended records and padding.
constexpr std::uint64_t kDecompressionBudget = 553648128;
constexpr std::size_t kCopyBufferBytes = 8192;
constexpr std::size_t kTrailingChunkBytes = 8192;

constexpr std::string_view kBudgetExceeded = "PHP archive decompression budget exceeded";
constexpr ArchiveTreeMessages kPhpArchiveTree{"case-colliding PHP archive paths",
                                              "PHP archive parent is not a real directory",
                                              "PHP archive file length differs from its header"};

Error refuse(std::string_view message) {
  return Error(std::string(message), ErrorKind::invalid_data);
}

// Writes one entry below the payload after the checks that its name and declared size decide.
// `executable` asks for an owner-executable file (0700 instead of 0600).
Status extract_archive_entry(ArchiveTree& state, std::string_view path, bool is_directory,
                             std::uint64_t declared_size, bool executable, ByteReader& content) {
  // Makes "lib/" and "lib" the same name for the duplicate test. One slash is removed; a second
  // one is left for the path check to judge.
  if (is_directory && path.ends_with('/')) path.remove_suffix(1);
  KESTRO_TRY(check_archive_path(path));

  // Compared in ASCII lower case, so "lib/A.php" and "lib/a.php" count as duplicates. Only names
  // of entries go into the set, not their parents, so a "lib/" entry may still follow "lib/a.php".
  const std::string lower = ascii_lower(path);
  if (!state.seen_paths.insert(lower).second) return refuse("duplicate PHP archive entry");

  state.entry_count += 1;
  // Tested before adding, since an unsigned sum would wrap to a small number and slip under the
  // limit.
  if (declared_size > UINT64_MAX - state.expanded_total) return refuse("PHP archive expanded-size overflow");
  state.expanded_total += declared_size;
  // Both limits are inclusive: entry 8192 passes and entry 8193 fails. Because this uses the
  // declared size, an oversized entry is refused before any of it is written.
  if (state.expanded_total > kMaxExpandedBytes || state.entry_count > kMaxArchiveEntries)
    return refuse("PHP archive extraction budget exceeded");

  KESTRO_TRY(state.record_spellings(path, lower));

  const std::vector<std::string_view> components = path_components(path);
  // For a file the last component is left to write_file: "a/b/c.php" makes "a" and "a/b" here.
  const std::span<const std::string_view> directories =
      is_directory ? std::span<const std::string_view>(components)
                   : std::span<const std::string_view>(components).first(components.size() - 1);
  const DirectoryHandle parent = KESTRO_TRY(state.make_directories(directories));
  if (is_directory) {
    if (declared_size != 0) return refuse("PHP archive directory has a payload");
    return ok();
  }
  // The owner-execute bit is all that the archive's mode decides.
  return state.write_file(parent, components.back(), executable ? 0700 : 0600, content, declared_size);
}

// The budget sits between decompression and tar parsing, so it counts headers and padding as well
// as file content. Entry content is read from the same tar reader, so an entry must be extracted
// before next() moves on.
Status extract_tar_gz(FileSource& source, ArchiveTree& state) {
  GzipReader gzip(source);
  BudgetReader budget(gzip, kDecompressionBudget, std::string(kBudgetExceeded));
  TarReader tar(budget);
  for (;;) {
    const std::optional<TarEntry> entry = KESTRO_TRY(tar.next());
    if (!entry) break;
    if (!entry->is_regular_file() && !entry->is_directory())
      return refuse("PHP archives may contain only ordinary files and directories");
    if (const std::optional<Utf8Error> bad = utf8_error(entry->path)) return refuse(bad->message());
    KESTRO_TRY(extract_archive_entry(state, entry->path, entry->is_directory(), entry->size,
                                     (entry->mode & S_IXUSR) != 0, tar));
  }
  // After the end block only zero padding may follow, up to the end of the member, and the
  // member must end within the budget.
  std::array<char, kTrailingChunkBytes> rest{};
  for (;;) {
    // Reads from the budget reader because the tar reader has already stopped at its end. Only the
    // first n bytes are new in each round, so the zero test must not look past them.
    const std::size_t n = KESTRO_TRY(budget.read(rest));
    if (n == 0) return ok();
    if (std::any_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n), [](char c) { return c != 0; }))
      return refuse("PHP tar archive has trailing non-padding data");
  }
}

Status extract_zip(FileSource& source, ArchiveTree& state) {
  ZipLimits limits;
  limits.max_entries = kMaxArchiveEntries;
  limits.bound_message = "too many PHP ZIP entries";
  const ZipArchive archive = KESTRO_TRY(ZipArchive::open(source, limits));
  if (archive.entries().size() > kMaxArchiveEntries) return refuse("too many PHP ZIP entries");
  for (const ZipEntry& entry : archive.entries()) {
    ZipEntryReader content = KESTRO_TRY(archive.open_entry(entry.index));
    // The top four mode bits give the file type: 0x8000 is a regular file, 0x4000 a directory, and
    // 0 means none was recorded. A symbolic link, 0xA000, is refused.
    const std::uint32_t file_type = entry.unix_mode() & 0xF000;
    const bool type_ok = file_type == 0 || file_type == 0x8000 || file_type == 0x4000;
    // Method 0 is stored and 8 is deflate.
    if (!type_ok || (entry.method != 0 && entry.method != 8)) return refuse("unsupported or linked PHP ZIP entry");
    // The entry's name, not its mode, decides between directory and file.
    KESTRO_TRY(extract_archive_entry(state, entry.name, entry.has_directory_name(), entry.uncompressed_size,
                                     (entry.unix_mode() & S_IXUSR) != 0, content));
  }
  return ok();
}

}  // namespace

Result<ArchiveTree> ArchiveTree::open(const std::string& payload, const ArchiveTreeMessages& messages) {
  ArchiveTree tree;
  tree.messages = messages;
  tree.payload = KESTRO_TRY(platform::open_private_path(payload));
  if (KESTRO_TRY(file_facts(tree.payload)).kind != FileKind::directory) return Error::from_errno(ENOTDIR);
  return tree;
}

// Ties each prefix of a path to the first spelling used for it. "Lib/x.php" records "lib" as
// "Lib", so a later "lib/y.php" is refused although the two full names differ. The duplicate test
// alone would let that pass, and the two directories would merge on a file system that ignores
// case. `lower` must have the same length as `path`, because one offset cuts both.
Status ArchiveTree::record_spellings(std::string_view path, std::string_view lower) {
  for (std::size_t end = 0; end != std::string_view::npos;) {
    // Finds the next slash after the previous one; npos stands for the whole path and ends the
    // loop after this pass. The path may not begin with a slash, as `end` would then stay 0.
    end = path.find('/', end == 0 ? 0 : end + 1);
    const std::size_t length = end == std::string_view::npos ? path.size() : end;
    const std::string_view prefix = path.substr(0, length);
    const auto [found, inserted] = prefix_spellings.try_emplace(std::string(lower.substr(0, length)), std::string(prefix));
    if (!inserted && found->second != prefix) return refuse(messages.case_colliding);
  }
  return ok();
}

// Walks down one component at a time and returns a handle to the last directory, or to the payload
// itself for an empty list.
Result<DirectoryHandle> ArchiveTree::make_directories(std::span<const std::string_view> components) const {
  // A separate handle to the payload, so that replacing `current` below never closes the tree's
  // own.
  const int top = ::openat(payload.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return Error::last_os_error();
  DirectoryHandle current(top);
  for (std::string_view component : components) {
    const std::string name(component);
    struct stat st {};
    // Without AT_SYMLINK_NOFOLLOW a link to a directory would pass as a directory and lead the
    // walk out of the payload.
    if (::fstatat(current.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Error::last_os_error();
      DirectoryHandle created = KESTRO_TRY(platform::create_private_directory_at(current, name));
      current = std::move(created);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return refuse(messages.parent_not_directory);
    // The name can change between the look and this open, so O_NOFOLLOW and O_DIRECTORY enforce
    // the same rule again.
    const int next = ::openat(current.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return refuse(messages.parent_not_directory);
    current = DirectoryHandle(next);
  }
  return current;
}

Status ArchiveTree::write_file(const DirectoryHandle& parent, std::string_view name, unsigned mode,
                               ByteReader& content, std::uint64_t declared) const {
  const std::string file_name(name);
  // O_EXCL makes an existing name, even a dangling link, an error, so nothing is opened for
  // overwriting or truncated.
  const int fd = ::openat(parent.fd(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
  if (fd < 0) return Error::last_os_error();
  const FileHandle file(fd);
  // Exactly these bits, whatever the umask; no other mode bit of the archive is ever applied.
  if (::fchmod(file.fd(), static_cast<mode_t>(mode)) != 0) return Error::last_os_error();
  // Done while the file is still empty, before any content is written to it.
  KESTRO_TRY(platform::secure_private_handle(file));
  // At most the declared size and one byte more, so that content longer than its header is seen
  // without reading all of it.
  std::array<char, kCopyBufferBytes> buffer{};
  const std::uint64_t limit = declared + 1;  // declared sizes stay far below 2^64 - 1
  std::uint64_t copied = 0;
  while (copied < limit) {
    // With 10000 bytes declared the limit is 10001: the first request is for 8192 bytes, the next
    // for at most 1809. An empty file still gets a one-byte request that must find nothing.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - copied));
    const std::size_t n = KESTRO_TRY(content.read(std::span<char>(buffer.data(), want)));
    if (n == 0) break;
    KESTRO_TRY(write_whole(file, std::string_view(buffer.data(), n)));
    copied += n;
  }
  // Catches both directions: content that ended early, and content that reached the extra byte.
  if (copied != declared) return refuse(messages.length_differs);
  return flush_file(file);
}

Result<ExtractionSummary> extract_php_archive(const FileHandle& archive, std::string_view format,
                                              const std::string& payload) {
  const bool tar_gz = format == "tar.gz";
  if (!tar_gz && format != "zip") return refuse("unsupported PHP archive format");
  // Reads through the caller's descriptor, so `archive` must stay open for the whole call.
  FileSource source = KESTRO_TRY(FileSource::open(archive.fd()));
  ArchiveTree state = KESTRO_TRY(ArchiveTree::open(payload, kPhpArchiveTree));
  KESTRO_TRY(tar_gz ? extract_tar_gz(source, state) : extract_zip(source, state));
  if (state.entry_count == 0) return refuse("empty PHP runtime archive");
  return ExtractionSummary{state.entry_count, state.expanded_total};
}

Result<ExtractionSummary> extract_php_archive(const std::string& archive, std::string_view format,
                                              const std::string& payload) {
  // Tested before opening, so an unknown format is reported even when the archive cannot be
  // opened.
  if (format != "tar.gz" && format != "zip") return refuse("unsupported PHP archive format");
  const FileHandle file = KESTRO_TRY(open_regular_file(archive));
  return extract_php_archive(file, format, payload);
}

}  // namespace kestro
