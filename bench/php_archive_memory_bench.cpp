// Peak resident memory of one runtime archive extraction, for bench/php_archive_memory.sh.
//
//   php_archive_memory_bench FORMAT ARCHIVE PAYLOAD   extracts ARCHIVE ("tar.gz" or "zip") into the
//                                                     new private directory PAYLOAD and prints the
//                                                     entries, bytes, seconds and peak RSS (KiB)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "php_runtime/php_runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FORMAT ARCHIVE PAYLOAD\n", argv[0]);
    return 2;
  }
  const std::string payload = argv[3];
  if (auto made = kestro::create_private_directory(payload); !made) {
    std::fprintf(stderr, "%s\n", made.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto summary = kestro::extract_php_archive(std::string(argv[2]), argv[1], payload);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!summary) {
    std::fprintf(stderr, "%s\n", summary.error().message().c_str());
    return 1;
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("entries=%llu bytes=%llu seconds=%.2f peak_rss_kib=%ld\n",
              static_cast<unsigned long long>(summary->archive_entries),
              static_cast<unsigned long long>(summary->expanded_bytes), seconds, usage.ru_maxrss);
  return 0;
}
