// The header fields of one message, kept flat: an array of entries in insertion order and the
// text of each field as its line "Name: value\r\n" in chunks of pooled storage. A message has a
// few fields; adding one is an append (no per-field allocation), a lookup by a known name compares
// field codes, a lookup by text compares lengths first and then the bytes without regard to case.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <utility>

namespace kestro {

// True when `a` and `b` are the same ASCII text but for the case of letters.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// Header fields in insertion order, but that a field whose name is there already goes right after
// the last field of that name (the fields of one name stay together, in the order they were added).
//
// The text of a field never moves once stored: the views name_string() and value() return stay
// valid until clear(), assignment to or destruction of the container, whatever is added or erased
// meanwhile. Iterators are positions in the entry array: an insert may move the array (every
// iterator is invalidated), an erase moves the fields after the erased ones down (iterators at or
// after the first erased field are invalidated; erase(it) returns the next field's position).
//
// Names and values are limited to 65533 bytes (std::length_error beyond); leading and trailing
// spaces and tabs of a value are not kept.
class HttpHeaders {
 public:
  using field = boost::beast::http::field;

  // One field as iteration shows it.
  class value_type {
   public:
    // The field's code, or field::unknown for a name without one.
    field name() const noexcept { return known_; }
    // The name as it was given (its case kept).
    std::string_view name_string() const noexcept { return {line_, name_size_}; }
    std::string_view value() const noexcept { return {line_ + name_size_ + 2, value_size_}; }
    // The field as the line "Name: value" (without the line end that follows it in storage).
    std::string_view line() const noexcept { return {line_, name_size_ + 2 + value_size_}; }
    // True when the field was added by insert_clean(): its line holds no CR, LF or NUL and its
    // name is in lower case.
    bool clean() const noexcept { return clean_; }

   private:
    friend class HttpHeaders;
    const char* line_;
    std::uint32_t name_size_;
    std::uint32_t value_size_;
    field known_;
    bool clean_;
  };
  using const_iterator = const value_type*;
  using iterator = const_iterator;

  // The fields of one name, in insertion order (what equal_range() gives).
  class name_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HttpHeaders::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    name_iterator() noexcept = default;
    reference operator*() const noexcept { return *at_; }
    pointer operator->() const noexcept { return at_; }
    name_iterator& operator++() noexcept {
      ++at_;
      skip();
      return *this;
    }
    name_iterator operator++(int) noexcept {
      name_iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const name_iterator& other) const noexcept { return at_ == other.at_; }
    // The position in the container (for erase()).
    const_iterator base() const noexcept { return at_; }

   private:
    friend class HttpHeaders;
    name_iterator(const value_type* at, const value_type* end, field known, std::string_view name) noexcept
        : at_(at), end_(end), name_(name), known_(known) {
      skip();
    }
    void skip() noexcept;

    const value_type* at_ = nullptr;
    const value_type* end_ = nullptr;
    std::string_view name_;
    field known_ = field::unknown;
  };

  HttpHeaders() noexcept = default;
  HttpHeaders(const HttpHeaders& other);
  HttpHeaders(HttpHeaders&& other) noexcept
      : entries_(other.entries_), size_(other.size_), capacity_(other.capacity_), text_(other.text_), names_(other.names_) {
    other.entries_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.text_ = nullptr;
    other.names_ = 0;
  }
  HttpHeaders& operator=(const HttpHeaders& other);
  HttpHeaders& operator=(HttpHeaders&& other) noexcept {
    if (this != &other) {
      release();
      entries_ = other.entries_;
      size_ = other.size_;
      capacity_ = other.capacity_;
      text_ = other.text_;
      names_ = other.names_;
      other.entries_ = nullptr;
      other.size_ = other.capacity_ = 0;
      other.text_ = nullptr;
      other.names_ = 0;
    }
    return *this;
  }
  ~HttpHeaders() { release(); }

  const_iterator begin() const noexcept { return entries_; }
  const_iterator end() const noexcept { return entries_ + size_; }
  const_iterator cbegin() const noexcept { return begin(); }
  const_iterator cend() const noexcept { return end(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // Adds a field (last, or after the last of its name). `name` must not be field::unknown.
  void insert(field name, std::string_view value);
  // Adds a field by its name's text; a name with a code gets it.
  void insert(std::string_view name, std::string_view value);
  // Adds a field whose code `name` (field::unknown when it has none) matches `name_string`.
  void insert(field name, std::string_view name_string, std::string_view value);
  void insert(field, std::nullptr_t) = delete;
  void insert(std::string_view, std::nullptr_t) = delete;
  // insert() for a field whose name and value hold no CR, LF or NUL and whose name is in lower
  // case, which the caller knows (a literal, a number or a date it formatted): the field is marked
  // clean(), finalisation does not look at its bytes again, and a head writer need not lower its
  // name.
  void insert_clean(field name, std::string_view lower_name, std::string_view value);
  // The same for a name the header type knows (not field::unknown), written in lower case.
  void insert_clean(field name, std::string_view value);

  // Removes every field of the name and appends the new one, last.
  void set(field name, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void set(field, std::nullptr_t) = delete;
  void set(std::string_view, std::nullptr_t) = delete;

  // Removes the field at `at`; the position of the field after it.
  const_iterator erase(const_iterator at) noexcept;
  // Removes every field of the name; how many there were.
  std::size_t erase(field name) noexcept;
  std::size_t erase(std::string_view name) noexcept;
  // Removes every field. The first text chunk and the entry array are kept for the next fields.
  void clear() noexcept;

  // The first field of the name, or end().
  const_iterator find(field name) const noexcept;
  const_iterator find(std::string_view name) const noexcept;
  std::size_t count(field name) const noexcept;
  std::size_t count(std::string_view name) const noexcept;
  // The value of the first field of the name, empty when there is none.
  std::string_view operator[](field name) const noexcept {
    const_iterator it = find(name);
    return it == end() ? std::string_view() : it->value();
  }
  std::string_view operator[](std::string_view name) const noexcept {
    const_iterator it = find(name);
    return it == end() ? std::string_view() : it->value();
  }
  // False when no field of the name is there, told without a look at the fields (true says
  // nothing). `name_string` is the name's text, `name` its code or field::unknown.
  bool may_contain(field name, std::string_view name_string) const noexcept {
    return (names_ & name_mark(name, name_string.size())) != 0;
  }
  // Every field of the name, in insertion order.
  std::pair<name_iterator, name_iterator> equal_range(field name) const noexcept {
    return {name_iterator(begin(), end(), name, {}), name_iterator(end(), end(), name, {})};
  }
  std::pair<name_iterator, name_iterator> equal_range(std::string_view name) const noexcept {
    return {name_iterator(begin(), end(), field::unknown, name), name_iterator(end(), end(), field::unknown, name)};
  }

 protected:
  // Stores `text` with the container's fields (kept as long as they are); a view of the copy.
  std::string_view store(std::string_view text);

 private:
  struct Chunk;
  void add(field name, std::string_view name_string, std::string_view value, bool clean);
  // Room for one more entry at `index` (the entries from there on move up).
  value_type& add_entry(std::uint32_t index);
  // A larger entry array (add_entry when the array is full).
  void grow_entries();
  // A mark of a name, for `names_`.
  static std::uint64_t name_mark(field known, std::size_t size) noexcept {
    return std::uint64_t(1) << (known != field::unknown ? static_cast<unsigned>(known) % 32 : 32 + size % 32);
  }
  // Room for `n` bytes of text that never move.
  char* text_room(std::size_t n);
  // A new chunk with room for `n` bytes (text_room when the chunk in hand is full).
  void add_chunk(std::size_t n);
  void release() noexcept;

  value_type* entries_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = 0;
  Chunk* text_ = nullptr;  // the chunk being filled; the earlier ones are linked behind it
  // The marks of every name added since the container was last empty: a name whose mark is
  // missing is not there (an added field goes last without a search).
  std::uint64_t names_ = 0;
};

// A response's status line and header fields.
class HttpResponseHead : public HttpHeaders {
 public:
  using status = boost::beast::http::status;

  HttpResponseHead() noexcept = default;
  HttpResponseHead(status result, unsigned version = 11) noexcept
      : status_(static_cast<unsigned>(result)), version_(version) {}
  HttpResponseHead(const HttpResponseHead& other);
  HttpResponseHead(HttpResponseHead&& other) noexcept
      : HttpHeaders(std::move(other)),
        status_(other.status_),
        version_(other.version_),
        reason_(std::exchange(other.reason_, nullptr)),
        reason_size_(std::exchange(other.reason_size_, 0)) {}
  HttpResponseHead& operator=(const HttpResponseHead& other);
  HttpResponseHead& operator=(HttpResponseHead&& other) noexcept {
    if (this != &other) {
      HttpHeaders::operator=(std::move(other));
      status_ = other.status_;
      version_ = other.version_;
      reason_ = std::exchange(other.reason_, nullptr);
      reason_size_ = std::exchange(other.reason_size_, 0);
    }
    return *this;
  }
  // Removes every field and the reason phrase set.
  void clear() noexcept {
    HttpHeaders::clear();
    reason_ = nullptr;
    reason_size_ = 0;
  }

  status result() const noexcept { return boost::beast::http::int_to_status(status_); }
  void result(status value) noexcept { status_ = static_cast<unsigned>(value); }
  // std::invalid_argument for a code above 999.
  void result(unsigned value);
  unsigned result_int() const noexcept { return status_; }
  unsigned version() const noexcept { return version_; }
  void version(unsigned value) noexcept { version_ = value; }
  // The reason phrase set, or the usual one of the status when none is.
  std::string_view reason() const noexcept;
  // Sets the reason phrase; an empty one gives back the usual phrase.
  void reason(std::string_view text);

 private:
  unsigned status_ = 200;
  unsigned version_ = 11;
  const char* reason_ = nullptr;  // in the fields' text storage
  std::uint32_t reason_size_ = 0;
};

}  // namespace kestro
