/*
 * Builds, edits and searches the fields of one message, and the status data of a response.
 * Inserting and copying lead to add(), which writes a field's line into the current text chunk and
 * then places a small entry pointing at it. Erasing drops entries and leaves the text and the name
 * marks alone, so old views stay good and a mark may outlast its fields. Chunks and the entry
 * array come from the block pool and go back with the size they were asked for, because the pool
 * picks the list from that size.
 */
#include "http/fields.hpp"

#include <boost/beast/http/field.hpp>
#include <cassert>
#include <cstring>
#include <new>
#include <stdexcept>

#include "http/block_pool.hpp"
#include "http/field_names.hpp"

namespace kestro {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kLimit = 65533;           // the longest name or value kept
// A response head of a static file holds ten fields or more: the first array takes sixteen entries
// of 24 bytes (one 384-byte pool block), so that it seldom grows.
constexpr std::uint32_t kFirstEntries = 16;
// The array doubles from 16, so one of 16, 32 or 64 entries survives clear() and one of 128 or
// more is given back.
constexpr std::uint32_t kKeptEntries = 64;      // clear() keeps an array up to this size
constexpr std::size_t kChunkBytes = 512;        // the usual text chunk: the pool's largest block

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); bytes outside A to Z pass unchanged, whatever
// the locale.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c; }

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

// A value made only of blanks ends up empty, and blanks inside stay: " a b\t" gives "a b".
std::string_view trimmed(std::string_view value) noexcept {
  while (!value.empty() && is_blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A piece of text storage: its header, then `room` bytes of which `used` are taken.
struct HttpHeaders::Chunk {
  // Chunks form a chain from newest to oldest, which release() and clear() walk.
  Chunk* previous;
  std::uint32_t room;
  std::uint32_t used;

  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
  std::size_t total() const noexcept { return sizeof(Chunk) + room; }
};

// Stops at once when the current entry matches, so operator++ steps forward before calling it,
// while the constructor calls it directly to land on the first match. The name is held as a view,
// so its text must outlive an iterator that searches by text.
void HttpHeaders::name_iterator::skip() noexcept {
  if (known_ != field::unknown) {
    while (at_ != end_ && at_->known_ != known_) ++at_;
  } else {
    while (at_ != end_ && !(at_->name_size_ == name_.size() && ascii_iequals(at_->name_string(), name_))) ++at_;
  }
}

// The source already keeps equal names together, so adding in its order gives the same order. Only
// text still in use is copied, not that of erased fields.
HttpHeaders::HttpHeaders(const HttpHeaders& other) {
  for (const value_type& f : other) add(f.known_, f.name_string(), f.value(), f.clean_);
}

HttpHeaders& HttpHeaders::operator=(const HttpHeaders& other) {
  if (this != &other) {
    // The copy is complete before anything here is released, so a failed allocation leaves this
    // container as it was.
    HttpHeaders copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void HttpHeaders::release() noexcept {
  if (entries_) block_pool::deallocate(entries_, capacity_ * sizeof(value_type));
  for (Chunk* c = text_; c;) {
    // The link is read first because the pool writes its own link into a block it takes back.
    Chunk* previous = c->previous;
    block_pool::deallocate(c, c->total());
    c = previous;
  }
  entries_ = nullptr;
  size_ = capacity_ = 0;
  text_ = nullptr;
  names_ = 0;
}

void HttpHeaders::clear() noexcept {
  size_ = 0;
  names_ = 0;
  if (capacity_ > kKeptEntries) {
    block_pool::deallocate(entries_, capacity_ * sizeof(value_type));
    entries_ = nullptr;
    capacity_ = 0;
  }
  // Without text there is no chunk to rewind.
  if (!text_) return;
  // The oldest chunk is the usual size; the later ones go.
  Chunk* c = text_;
  while (c->previous) {
    Chunk* previous = c->previous;
    block_pool::deallocate(c, c->total());
    c = previous;
  }
  // Rewinding makes the next field overwrite the old text, which is why clear() ends the life of
  // earlier views.
  c->used = 0;
  text_ = c;
}

void HttpHeaders::grow_entries() {
  const std::uint32_t capacity = capacity_ == 0 ? kFirstEntries : capacity_ * 2;
  // The new array is obtained before the old one is touched, so a throw here changes nothing. Only
  // the entries move; the text they point at stays where it is.
  auto* grown = static_cast<value_type*>(block_pool::allocate(capacity * sizeof(value_type)));
  if (size_ > 0) std::memcpy(static_cast<void*>(grown), entries_, size_ * sizeof(value_type));
  if (entries_) block_pool::deallocate(entries_, capacity_ * sizeof(value_type));
  entries_ = grown;
  capacity_ = capacity;
}

// The slot returned holds stale or uninitialised data, so the caller must set every member.
inline HttpHeaders::value_type& HttpHeaders::add_entry(std::uint32_t index) {
  if (size_ == capacity_) grow_entries();
  if (index < size_) {
    std::memmove(static_cast<void*>(entries_ + index + 1), entries_ + index, (size_ - index) * sizeof(value_type));
  }
  ++size_;
  return entries_[index];
}

void HttpHeaders::add_chunk(std::size_t n) {
  // With a 16-byte header, a request for 17 bytes gets a 512-byte block with room for 496. A
  // request for 600 gets exactly 616, which is past the pool's largest block and comes from the
  // heap.
  const std::size_t total = std::max(kChunkBytes, sizeof(Chunk) + n);
  auto* c = static_cast<Chunk*>(block_pool::allocate(total));
  c->previous = text_;
  c->room = static_cast<std::uint32_t>(total - sizeof(Chunk));
  c->used = 0;
  text_ = c;
}

inline char* HttpHeaders::text_room(std::size_t n) {
  // A line is never split over two chunks: when it does not fit, the rest of the current chunk
  // stays unused.
  if (!text_ || text_->room - text_->used < n) add_chunk(n);
  char* at = text_->bytes() + text_->used;
  text_->used += static_cast<std::uint32_t>(n);
  return at;
}

std::string_view HttpHeaders::store(std::string_view text) {
  char* at = text_room(text.size());
  if (!text.empty()) std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

inline void HttpHeaders::add(field name, std::string_view name_string, std::string_view value, bool clean) {
  // Both limits are checked before trimming, so blanks at the ends of a value count towards its
  // length.
  if (name_string.size() > kLimit) throw std::length_error("field name too large");
  // The limits also keep a whole line, at most 131070 bytes, well within the 32-bit sizes of a
  // chunk.
  if (value.size() > kLimit) throw std::length_error("field value too large");
  // Most values have nothing to trim: one look at each end tells.
  if (!value.empty() && (is_blank(value.front()) || is_blank(value.back()))) value = trimmed(value);
  // The room is taken before the entry, so a failed allocation leaves no entry behind.
  char* line = text_room(name_string.size() + 2 + value.size() + 2);
  char* p = line;
  std::memcpy(p, name_string.data(), name_string.size());
  p += name_string.size();
  *p++ = ':';
  *p++ = ' ';
  if (!value.empty()) std::memcpy(p, value.data(), value.size());
  p += value.size();
  *p++ = '\r';
  *p = '\n';
  // After the last field of the same name, if there is one.
  std::uint32_t index = size_;
  // Known names share bits 0 to 31 and other names bits 32 to 63 by length: lengths 5 and 37 both
  // give bit 37. A clear bit proves the name absent, while a set one only calls for the search.
  const std::uint64_t mark = name_mark(name, name_string.size());
  if (names_ & mark) {
    // Searching from the back finds the end of the name's group: with A, A, B, a new A gets index
    // 2 and B moves to 3. If the mark was stale or shared, nothing matches and the field goes
    // last.
    for (std::uint32_t i = size_; i-- > 0;) {
      const value_type& f = entries_[i];
      if (name != field::unknown ? f.known_ == name
                                 : f.known_ == field::unknown && f.name_size_ == name_string.size() &&
                                       ascii_iequals(f.name_string(), name_string)) {
        index = i + 1;
        break;
      }
    }
  }
  // Set before the entry exists, which does no harm if growing the array throws, since a mark
  // without a field costs just a search.
  names_ |= mark;
  value_type& entry = add_entry(index);
  entry.line_ = line;
  entry.name_size_ = static_cast<std::uint32_t>(name_string.size());
  entry.value_size_ = static_cast<std::uint32_t>(value.size());
  entry.known_ = name;
  entry.clean_ = clean;
}

void HttpHeaders::insert(field name, std::string_view name_string, std::string_view value) {
  add(name, name_string, value, false);
}

void HttpHeaders::insert_clean(field name, std::string_view lower_name, std::string_view value) {
  // The explicit length of 29 (2 line-end characters, 26 letters and the NUL) keeps the NUL in the
  // set. With NDEBUG defined these checks vanish and the caller's promise stands alone.
  assert(lower_name.find_first_of(std::string_view("\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ\0", 29)) == std::string_view::npos);
  assert(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos);
  add(name, lower_name, value, true);
}

void HttpHeaders::insert_clean(field name, std::string_view value) {
  insert_clean(name, lower_field_name(name), value);
}

void HttpHeaders::insert(field name, std::string_view value) { insert(name, http::to_string(name), value); }

void HttpHeaders::insert(std::string_view name, std::string_view value) {
  // The code is found without regard to case, but the name is stored as given: "content-type" gets
  // the same code as "Content-Type".
  insert(http::string_to_field(name), name, value);
}

void HttpHeaders::set(field name, std::string_view value) {
  // Erasing comes first, or the new field would go too. The erased text stays in storage, so
  // `value` may be a view of the field being replaced.
  erase(name);
  insert(name, value);
}

void HttpHeaders::set(std::string_view name, std::string_view value) {
  const field known = http::string_to_field(name);
  if (known != field::unknown) {
    erase(known);
  } else {
    erase(name);
  }
  insert(known, name, value);
}

// `at` must be the position of a field, not end(), or the count of entries to move would wrap
// around. Erasing the last field returns the new end().
HttpHeaders::const_iterator HttpHeaders::erase(const_iterator at) noexcept {
  const std::size_t index = static_cast<std::size_t>(at - entries_);
  std::memmove(static_cast<void*>(entries_ + index), entries_ + index + 1, (size_ - index - 1) * sizeof(value_type));
  --size_;
  return entries_ + index;
}

std::size_t HttpHeaders::erase(field name) noexcept {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < size_; ++i) {
    // Kept entries slide down in order: erasing A from A, A, B moves B to slot 0 and returns 2.
    if (entries_[i].known_ != name) entries_[kept++] = entries_[i];
  }
  const std::size_t erased = size_ - kept;
  size_ = kept;
  return erased;
}

std::size_t HttpHeaders::erase(std::string_view name) noexcept {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < size_; ++i) {
    const value_type& f = entries_[i];
    if (!(f.name_size_ == name.size() && ascii_iequals(f.name_string(), name))) entries_[kept++] = f;
  }
  const std::size_t erased = size_ - kept;
  size_ = kept;
  return erased;
}

// Only codes are compared, so field::unknown finds the first field of whatever name without a
// code.
HttpHeaders::const_iterator HttpHeaders::find(field name) const noexcept {
  const value_type* it = entries_;
  const value_type* const last = entries_ + size_;
  while (it != last && it->known_ != name) ++it;
  return it;
}

HttpHeaders::const_iterator HttpHeaders::find(std::string_view name) const noexcept {
  const value_type* it = entries_;
  const value_type* const last = entries_ + size_;
  while (it != last && !(it->name_size_ == name.size() && ascii_iequals(it->name_string(), name))) ++it;
  return it;
}

std::size_t HttpHeaders::count(field name) const noexcept {
  std::size_t n = 0;
  for (const value_type& f : *this) n += f.known_ == name;
  return n;
}

std::size_t HttpHeaders::count(std::string_view name) const noexcept {
  std::size_t n = 0;
  for (const value_type& f : *this) n += f.name_size_ == name.size() && ascii_iequals(f.name_string(), name);
  return n;
}

// ---------------------------------------------------------------------------------------------

HttpResponseHead::HttpResponseHead(const HttpResponseHead& other)
    : HttpHeaders(other), status_(other.status_), version_(other.version_) {
  // The base copy takes only the fields, so a phrase that was set must be stored again in this
  // object's own text. The usual phrase is not stored, as reason() derives it from the status.
  if (other.reason_size_ > 0) reason(other.reason());
}

HttpResponseHead& HttpResponseHead::operator=(const HttpResponseHead& other) {
  if (this != &other) {
    HttpResponseHead copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void HttpResponseHead::result(unsigned value) {
  if (value > 999) throw std::invalid_argument("invalid status-code");
  status_ = value;
}

std::string_view HttpResponseHead::reason() const noexcept {
  // A phrase that was set wins even after result() changes the status, until it is replaced or
  // cleared.
  if (reason_size_ > 0) return {reason_, reason_size_};
  return http::obsolete_reason(static_cast<status>(status_));
}

void HttpResponseHead::reason(std::string_view text) {
  if (text.empty()) {
    reason_ = nullptr;
    reason_size_ = 0;
    return;
  }
  // Each call takes new room; the phrase it replaces keeps its bytes until the text storage is
  // cleared or released.
  const std::string_view kept = store(text);
  reason_ = kept.data();
  reason_size_ = static_cast<std::uint32_t>(kept.size());
}

}  // namespace kestro
