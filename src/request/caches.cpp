// The access-file instance of the bounded cache and the cache counters as JSON.
#include "request/request.hpp"

namespace kestro {

// Typed front for a type-erased cache: insert hands over shared ownership of an AccessFile, and
// get casts the pointer found back without a runtime check, so the keys looked up must hold
// AccessFile values. A null from the lookup stays null. The counters are copied field by field.
std::shared_ptr<const AccessFile> access_file_cache_get(BoundedCache& cache, std::string_view key,
                                                        const CacheValidator& validator) {
  return std::static_pointer_cast<const AccessFile>(cache.get(key, validator));
}

void access_file_cache_insert(BoundedCache& cache, std::string key, const CacheValidator& validator,
                              std::shared_ptr<const AccessFile> value, std::uint64_t cost) {
  cache.insert(std::move(key), validator, std::move(value), cost);
}

std::uint64_t clear_access_file_cache(BoundedCache& cache) {
  return cache.clear();
}

Json cache_stats_json(const CacheStats& stats) {
  Json j = Json::object();
  j["entries"] = stats.entries;
  j["bytes"] = stats.bytes;
  j["max_bytes"] = stats.max_bytes;
  j["hits"] = stats.hits;
  j["misses"] = stats.misses;
  return j;
}

}  // namespace kestro
