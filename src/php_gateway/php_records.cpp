// The request and response records: header maps and environment texts.
#include <algorithm>
#include <numeric>

#include "php_gateway/php_io.hpp"
#include "php_gateway/wire.hpp"

namespace kestro {

// Keeps header fields as a flat list in arrival order, repeats included, and gives read access to
// environment texts. Names are lower-cased on the way in by append and set, while find, count and
// erase compare exactly, so their callers must pass lower-case names.
void PhpHeaderMap::append(std::string_view name, std::string value) {
  fields_.push_back(Field{ascii_lower(name), std::move(value)});
}

void PhpHeaderMap::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return f.name == name; });
}

// Drops every earlier value of the name, so the new one lands at the end of the order, not in the
// old place.
void PhpHeaderMap::set(std::string_view name, std::string value) {
  erase(ascii_lower(name));
  append(name, std::move(value));
}

// Gives the first value in arrival order, or null; the pointer refers into the map and does not
// outlive that field.
const std::string* PhpHeaderMap::find(std::string_view name) const noexcept {
  for (const Field& f : fields_)
    if (f.name == name) return &f.value;
  return nullptr;
}

std::size_t PhpHeaderMap::count(std::string_view name) const noexcept {
  return static_cast<std::size_t>(std::count_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; }));
}

std::vector<std::uint32_t> PhpHeaderMap::grouped_order() const {
  std::vector<std::uint32_t> order(fields_.size());
  grouped_order(order);
  return order;
}

// Writes field indexes, not values; out must hold exactly one slot per field. Names a, b, a give
// 0, 2, 1.
void PhpHeaderMap::grouped_order(std::span<std::uint32_t> out) const {
  const auto n = static_cast<std::uint32_t>(fields_.size());
  if (n <= kSmallGroupedOrder) {
    // A few values: each name's values gathered behind its first by direct comparison.
    std::size_t k = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::string& name = fields_[i].name;
      bool earlier = false;
      for (std::uint32_t j = 0; j < i && !earlier; ++j) earlier = fields_[j].name == name;
      // The name's first occurrence has already written this index.
      if (earlier) continue;
      out[k++] = i;
      for (std::uint32_t j = i + 1; j < n; ++j)
        if (fields_[j].name == name) out[k++] = j;
    }
    return;
  }

  // Sorting by name brings each name's values together (in arrival order, as the sort is
  // stable); the first index of each run is where that name first appeared.
  std::iota(out.begin(), out.end(), 0u);
  std::vector<std::uint32_t> by_name(out.begin(), out.end());
  std::stable_sort(by_name.begin(), by_name.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return fields_[a].name < fields_[b].name; });
  // Maps each index to its name's first index: b, a, b sorts to 1, 0, 2 and gives 0, 1, 0.
  std::vector<std::uint32_t> first(n);
  bool repeated = false;
  for (std::size_t i = 0; i < by_name.size();) {
    std::size_t j = i;
    while (j < by_name.size() && fields_[by_name[j]].name == fields_[by_name[i]].name) first[by_name[j++]] = by_name[i];
    repeated |= j - i > 1;
    i = j;
  }
  // Without repeats, out already holds the answer, 0 to n-1.
  if (!repeated) return;
  // Stability keeps equal keys, one name's values, in arrival order.
  std::stable_sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) { return first[a] < first[b]; });
}

// The view borrows from this object or its shared string; a null shared string reads as empty.
std::string_view PhpText::view() const noexcept {
  switch (text_.index()) {
    case 0:
      return std::get<0>(text_);
    case 1:
      return std::get<1>(text_);
    default: {
      const auto& shared = std::get<2>(text_);
      return shared ? std::string_view(*shared) : std::string_view();
    }
  }
}

// Both limits are inclusive, and bytes count names plus values without separators.
bool php_env_within_bounds(const PhpEnv& env) noexcept {
  if (env.size() > kMaxPhpEnvEntries) return false;
  std::size_t bytes = 0;
  for (const PhpEnvVar& var : env) bytes += var.name.view().size() + var.value.view().size();
  return bytes <= kMaxPhpEnvBytes;
}

}  // namespace kestro
