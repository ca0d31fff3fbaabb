// The shared limiter's reply reader: any bytes from a Redis server are read as reply lines until
// an error or the end, and a rate reply is judged from the first two lines; nothing crashes,
// nothing is read past its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "admission/redis_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view buffered(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (;;) {
    auto line = kestro::take_redis_reply(buffered, true);
    if (!line || !*line) break;
    if ((*line)->size() + 2 > kestro::kRedisReplyLineLimit) __builtin_trap();
    lines.emplace_back(**line);
  }
  if (lines.size() >= 2) {
    auto wait = kestro::parse_rate_reply(lines[0], lines[1]);
    if (wait && *wait > 3600000) __builtin_trap();
  }
  // The same bytes arriving in two pieces give the same first line.
  if (size > 1) {
    std::string_view first(reinterpret_cast<const char*>(data), size / 2);
    auto partial = kestro::take_redis_reply(first, false);
    std::string_view whole(reinterpret_cast<const char*>(data), size);
    auto complete = kestro::take_redis_reply(whole, true);
    if (partial && *partial && complete && *complete && **partial != **complete) __builtin_trap();
  }
  return 0;
}
