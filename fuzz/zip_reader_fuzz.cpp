// The ZIP reader: the central directory under small bounds, and every entry's data read up to a
// cap, as an extractor would; once refusing ZIP64 records and once reading them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/archive.hpp"
#include "common/zip_reader.hpp"
#include "fuzz_support.hpp"

namespace {

void read_zip_archive(std::string_view input, bool allow_zip64) {
  kestro::MemorySource source(input);
  kestro::ZipLimits limits;
  limits.allow_zip64 = allow_zip64;
  limits.max_entries = 256;
  limits.max_name_bytes = 512;
  limits.max_extra_bytes = 512;
  limits.max_comment_bytes = 512;
  auto archive = kestro::ZipArchive::open(source, limits);
  if (!archive) return;
  kestro::fuzz::require(archive->entries().size() <= limits.max_entries);
  char buffer[4096];
  for (const auto& entry : archive->entries()) {
    kestro::fuzz::require(entry.raw_name.size() <= limits.max_name_bytes);
    auto reader = archive->open_entry(entry.index);
    if (!reader) continue;
    // Stored data is never longer than what the record says was stored.
    const std::uint64_t cap = 4 * 1024 * 1024;
    std::uint64_t read = 0;
    while (read < cap) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      read += *n;
    }
    if (entry.method == 0) kestro::fuzz::require(read <= entry.compressed_size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_zip_archive(input, false);
  read_zip_archive(input, true);
  return 0;
}
