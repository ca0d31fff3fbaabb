// Replays saved fuzz inputs through a fuzz target without libFuzzer:
//   fuzz_replay <target> <dir>...
// passes every regular file under the directories once to the target. Used by the test suite so
// that every input that once crashed or hung a parser keeps being checked.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "replay_targets.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_replay <target> <dir>...\n");
    return 2;
  }
  const std::string_view wanted = argv[1];
  const FuzzTarget* target = nullptr;
  for (const auto& candidate : fuzz_targets()) {
    if (candidate.name == wanted) target = &candidate;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "fuzz_replay: no fuzz target named %s\n", argv[1]);
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path dir(argv[i]);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    for (const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target->run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
