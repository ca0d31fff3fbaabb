// The mirror URL and path rules. Properties: an accepted URL is "https://" + one of the three hosts
// + a path that the path rule accepts, checking its own text again gives the same URL, and its path
// replayed on every origin is accepted there too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/release.hpp"
#include "fuzz_support.hpp"
#include "updates/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kestro::fuzz::require;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool path_ok = kestro::check_mirror_path(input).has_value();
  if (path_ok) require(input.size() >= 2 && input.size() <= 2048 && input.front() == '/' && input.back() != '/');

  // The input as a whole URL, and as a path on the primary origin.
  for (const std::string& text : {std::string(input), kestro::mirror_origins()[0] + std::string(input)}) {
    kestro::Result<kestro::MirrorUrl> url = kestro::check_mirror_url(text);
    if (!url) continue;
    require(url->text == "https://" + url->host + url->path);
    require(url->host == kestro::release::kMirrorHosts[0] || url->host == kestro::release::kMirrorHosts[1] ||
            url->host == kestro::release::kMirrorHosts[2]);
    require(kestro::check_mirror_path(url->path).has_value());
    kestro::Result<kestro::MirrorUrl> again = kestro::check_mirror_url(url->text);
    require(again && *again == *url);
    for (const std::string& replayed : kestro::mirror_urls_for_path({0, 1, 2}, *url)) {
      kestro::Result<kestro::MirrorUrl> other = kestro::check_mirror_url(replayed);
      require(other && other->path == url->path);
    }
  }
  return 0;
}
