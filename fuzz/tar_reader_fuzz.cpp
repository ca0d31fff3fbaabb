// The tar reader, over raw tar bytes or, when the input begins with the gzip magic, through the
// gzip decoder, with a decompression budget: every entry is visited and its data read, and what
// follows the end of the archive is read on to the end of the stream, as the runtime extraction
// reads it for its trailing check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/archive.hpp"
#include "common/tar_reader.hpp"
#include "fuzz_support.hpp"

namespace {

void read_all_entries(kestro::ByteReader& source) {
  kestro::TarLimits limits;
  limits.record_bytes = 4096;
  limits.records_total_bytes = 65536;
  kestro::TarReader tar(source, limits);
  char buffer[1024];
  for (int entries = 0; entries < 10000; ++entries) {
    auto entry = tar.next();
    if (!entry) return;
    if (!*entry) {
      // The reader stands right after the end block: the rest belongs to the source.
      char rest[8192];
      for (;;) {
        auto n = source.read(rest);
        if (!n || *n == 0) return;
      }
    }
    std::uint64_t read = 0;
    for (;;) {
      auto n = tar.read(buffer);
      if (!n || *n == 0) break;
      read += *n;
      // Never more than the entry's size.
      kestro::fuzz::require(read <= (*entry)->size);
    }
    kestro::fuzz::require((*entry)->mode <= 07777);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  kestro::MemorySource source(input);
  if (input.starts_with("\x1f\x8b")) {
    kestro::GzipReader gzip(source);
    kestro::BudgetReader budget(gzip, 16 * 1024 * 1024, "budget exceeded");
    read_all_entries(budget);
  } else {
    read_all_entries(source);
  }
  return 0;
}
