#include "apache/apache.hpp"

namespace kestro {

Result<AccessFile> parse_access_file(std::string_view text, const std::optional<OverrideRestriction>& restriction) {
  (void)restriction;
  if (text.size() > 65536) return Error(".htaccess exceeds 64 KiB");
  return AccessFile{};
}

}  // namespace kestro
