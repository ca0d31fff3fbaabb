// The password-file reader and the hash-format check: any text either gives an error or entries
// that all pass the format check, with distinct users, at most 256 of them.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "admission/protection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = kestro::parse_htpasswd(text);
  if (file) {
    if (file->entries.empty() || file->entries.size() > 256) __builtin_trap();
    std::set<std::string_view> users;
    for (const auto& entry : file->entries) {
      if (!users.insert(entry.user).second) __builtin_trap();
      if (!kestro::check_htpasswd_hash_format(entry.hash)) __builtin_trap();
    }
  }
  // Each line on its own as a stored hash. Cheap verifications only: bcrypt and SHA-crypt cost
  // real time by design and are exercised by the tests.
  auto checked = kestro::check_htpasswd_hash_format(text);
  if (checked && (text.rfind("{SHA}", 0) == 0 || text.rfind("$apr1$", 0) == 0))
    (void)kestro::verify_htpasswd("pw", text);
  return 0;
}
