// The module archive: the relative-path rule of the manager and the extraction of the signed
// module's ZIP into the staged slot's payload.
#include <sys/stat.h>

#include "common/text.hpp"
#include "common/zip_reader.hpp"
#include "object_cache/object_cache.hpp"
#include "platform/platform.hpp"

namespace kestro {

namespace {

// 64 MiB, a figure also spelled out in the refusal text of extract_module_archive, so the two must
// change together.
constexpr std::uint64_t kMaxModuleArchiveBytes = 67108864;
constexpr std::uint64_t kMaxModuleEntries = 4096;
// 128 MiB, summed over the declared sizes of all files in the archive rather than applied to each
// one.
constexpr std::uint64_t kMaxModuleExpandedBytes = 134217728;
// Entries declaring at most this many bytes skip the ratio test, since tiny repetitive files can
// compress very well.
constexpr std::uint64_t kRatioFreeBytes = 65536;
constexpr std::uint64_t kMaxExpansionRatio = 200;

constexpr ArchivePathRule kModulePaths{"unsafe KestroCache archive path", "unsafe KestroCache archive path component",
                                       "reserved Windows name in KestroCache archive path", 0x7E};
constexpr ArchiveTreeMessages kModuleTree{"case-colliding KestroCache archive paths",
                                          "KestroCache archive parent is not a real directory",
                                          "KestroCache archive file length differs from its header"};
constexpr std::string_view kEntryCount = "KestroCache archive entry count is out of bounds";
constexpr std::string_view kOrdinaryOnly =
    "KestroCache archives may contain only ordinary stored/deflated files and directories";

Error module_refusal(std::string_view message) {
  return Error(std::string(message), ErrorKind::invalid_data);
}

// The value unrecorded means that the attributes settle nothing and the entry's name decides;
// unsupported covers Unix types such as symbolic links and devices.
enum class ModuleEntryKind { unrecorded, file, directory, unsupported };

// The kind the entry's external attributes record: a Unix mode in their upper half, else the
// MS-DOS directory bit when an MS-DOS or Windows host made the entry.
ModuleEntryKind recorded_kind(const ZipEntry& entry) {
  const std::uint32_t attributes = entry.external_attributes;
  if (attributes == 0) return ModuleEntryKind::unrecorded;
  // Attributes 0x81A40000 give mode 0x81A4, octal 100644, whose type bits say regular file.
  if (const std::uint32_t mode = attributes >> 16; mode != 0) {
    switch (mode & S_IFMT) {
      // Permission bits without a type say nothing about the kind.
      case 0: return ModuleEntryKind::unrecorded;
      case S_IFREG: return ModuleEntryKind::file;
      case S_IFDIR: return ModuleEntryKind::directory;
      default: return ModuleEntryKind::unsupported;
    }
  }
  if ((entry.version_made_by >> 8) == 0)
    return (attributes & 0x10) != 0 ? ModuleEntryKind::directory : ModuleEntryKind::file;
  return ModuleEntryKind::unrecorded;
}

// Whether the entry is a directory, or the refusal of a kind or method the manager never writes.
Result<bool> module_entry_is_directory(const ZipEntry& entry) {
  // The name decides the result, and a recorded kind may only confirm it: a file with a directory
  // name, or a directory without one, is refused. Methods 0 and 8 are stored and deflated.
  const bool directory_named = entry.has_directory_name();
  const ModuleEntryKind kind = recorded_kind(entry);
  if (kind == ModuleEntryKind::unsupported || (kind == ModuleEntryKind::file && directory_named) ||
      (kind == ModuleEntryKind::directory && !directory_named) || (entry.method != 0 && entry.method != 8))
    return module_refusal(kOrdinaryOnly);
  return directory_named;
}

// Kind, ratio, path, duplicate and budget checks all come before the first directory or file is
// made for this entry.
Status extract_module_entry(const ZipArchive& archive, const ZipEntry& entry, ArchiveTree& tree) {
  const bool is_directory = KESTRO_TRY(module_entry_is_directory(entry));
  ZipEntryReader content = KESTRO_TRY(archive.open_entry(entry.index));

  const std::uint64_t declared = entry.uncompressed_size;
  // The division guard keeps the product within 64 bits; a compressed size beyond it could not be
  // exceeded 200 times by a 64-bit length anyway. With 1000 compressed bytes, 200000 declared
  // bytes pass and 200001 are refused.
  if (declared > kRatioFreeBytes && entry.compressed_size <= UINT64_MAX / kMaxExpansionRatio &&
      declared > entry.compressed_size * kMaxExpansionRatio)
    return module_refusal("KestroCache archive entry expansion ratio exceeds its bound");

  std::string_view name = entry.name;
  // The slash goes before the path rule runs, so "lib/" and "lib" become the same path and count
  // as duplicates below.
  if (name.ends_with('/')) name.remove_suffix(1);
  const std::string path = KESTRO_TRY(check_module_archive_path(name));

  // "Lib/A.so" and "lib/a.so" share one key, so the second is refused instead of overwriting the
  // first on a case-insensitive file system. Only ASCII letters are folded.
  const std::string lower = ascii_lower(path);
  if (!tree.seen_paths.insert(lower).second) return module_refusal("duplicate KestroCache archive entry");

  // Counting before comparing lets entry 4096 through and stops 4097. The subtraction cannot wrap,
  // because only sizes that passed this test are added to expanded_total.
  tree.entry_count += 1;
  if (tree.entry_count > kMaxModuleEntries || declared > kMaxModuleExpandedBytes - tree.expanded_total)
    return module_refusal("KestroCache archive extraction budget exceeded");

  KESTRO_TRY(tree.record_spellings(path, lower));

  // These views point into path, which must stay alive and unchanged until the file is written.
  const std::vector<std::string_view> components = path_components(path);
  // For the file "lib/x.so" only "lib" is made as a directory; for the directory "lib/sub/" both
  // components are.
  const std::span<const std::string_view> directories =
      is_directory ? std::span<const std::string_view>(components)
                   : std::span<const std::string_view>(components).first(components.size() - 1);
  const DirectoryHandle parent = KESTRO_TRY(tree.make_directories(directories));
  if (is_directory) {
    if (declared != 0) return module_refusal("KestroCache archive directory has a payload");
    return ok();
  }
  // A module is loaded, never executed: no file of the archive gets an execute bit.
  KESTRO_TRY(tree.write_file(parent, components.back(), 0600, content, declared));
  tree.expanded_total += declared;
  return ok();
}

}  // namespace

// The catalog checks module_path and notice_file with this same function, so signed paths and
// archive entries obey one rule.
Result<std::string> check_module_archive_path(std::string_view path) {
  return check_relative_archive_path(path, kModulePaths);
}

// The payload tree is opened only after the archive's size, directory and entry count are
// accepted. Entries then follow in archive order, and the first refusal ends the run.
Result<ExtractionSummary> extract_module_archive(const FileHandle& archive, const std::string& payload) {
  const FileFacts facts = KESTRO_TRY(file_facts(archive));
  if (facts.size == 0 || facts.size > kMaxModuleArchiveBytes)
    return module_refusal("KestroCache archive exceeds 64 MiB or is empty");
  FileSource source = KESTRO_TRY(FileSource::open(archive.fd()));
  ZipLimits limits;
  limits.max_entries = kMaxModuleEntries;
  // Only the entry count bounds the directory: names, extras and comments are bounded by the
  // 16-bit fields and the archive's size.
  limits.max_name_bytes = 0xFFFF;
  limits.max_extra_bytes = 0xFFFF;
  limits.max_comment_bytes = 0xFFFF;
  limits.bound_message = std::string(kEntryCount);
  limits.allow_zip64 = true;
  const ZipArchive zip = KESTRO_TRY(ZipArchive::open(source, limits));
  if (zip.entries().empty() || zip.entries().size() > kMaxModuleEntries) return module_refusal(kEntryCount);

  ArchiveTree tree = KESTRO_TRY(ArchiveTree::open(payload, kModuleTree));
  for (const ZipEntry& entry : zip.entries()) KESTRO_TRY(extract_module_entry(zip, entry, tree));
  // The count includes directory entries, while the byte total comes from files alone.
  return ExtractionSummary{tree.entry_count, tree.expanded_total};
}

// Opens the archive by path and keeps the handle for the whole extraction.
Result<ExtractionSummary> extract_module_archive(const std::string& archive, const std::string& payload) {
  const FileHandle file = KESTRO_TRY(open_regular_file(archive));
  return extract_module_archive(file, payload);
}

}  // namespace kestro
