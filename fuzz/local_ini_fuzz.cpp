// A site's local php.ini: the whole strict read (size, UTF-8, NUL, section headers, extension
// lines) of a file whose content is the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "php_workers/php_worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::FileHandle file(::memfd_create("local-ini", MFD_CLOEXEC));
  if (!file.valid()) return 0;
  if (size > 0 && ::write(file.fd(), data, size) != static_cast<ssize_t>(size)) return 0;
  ::lseek(file.fd(), 0, SEEK_SET);
  auto read = kestro::php_worker::read_local_php_ini(std::move(file), "blog/php.ini",
                                                     kestro::php_worker::LocalIniKind::php_ini);
  if (read) {
    const auto& ini = **read;
    if (ini.text.size() != size || ini.text.size() > kestro::php_worker::kMaxLocalIniBytes) __builtin_trap();
    kestro::php_worker::LocalIniProfile profile;
    profile.files.push_back(*read);
    const auto joined = kestro::php_worker::join_ini_texts(profile);
    if (!joined || joined->size() > ini.text.size() + 2) __builtin_trap();
  }
  return 0;
}
