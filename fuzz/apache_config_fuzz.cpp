// The Apache-style import over one configuration file: any bytes either import into a Config or
// give one error. The input is written as main.conf in a private directory that also holds a
// document root ("www") and the same bytes as "a.conf", so Include, Directory and DocumentRoot
// lines reach real files.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/config.hpp"

namespace {

// The private directory, removed with everything in it when the process exits normally.
struct FuzzDir {
  std::string path;
  FuzzDir() {
    char templ[] = "/tmp/kestro-apache-fuzz-XXXXXX";
    if (const char* made = ::mkdtemp(templ)) path = made;
    if (!path.empty()) ::mkdir((path + "/www").c_str(), 0700);
  }
  ~FuzzDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

const std::string& fuzz_dir() {
  static const FuzzDir dir;
  return dir.path;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256 * 1024) return 0;
  const std::string& dir = fuzz_dir();
  if (dir.empty()) return 0;
  write_file(dir + "/main.conf", data, size);
  write_file(dir + "/a.conf", data, size);
  (void)kestro::load_config_for_setup(dir + "/main.conf", "apache");
  return 0;
}
