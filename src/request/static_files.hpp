// Static delivery's building blocks: validators (ETag, Last-Modified), conditional requests, the
// media-type table, request-header text, the shared cache's record and keys, and the small file
// tests of the site handler. Everything takes plain values (header texts as string_view, sizes,
// times) so any protocol codec can drive it; nothing here touches a request or response type.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/platform.hpp"
#include "request/request.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Small texts

// Text of at most N bytes held inline, for header values formatted per request without a heap
// allocation. Appending past the capacity is a programming error and is cut off.
template <std::size_t N>
class FixedText {
 public:
  void append(std::string_view s) noexcept {
    const std::size_t n = s.size() < N - size_ ? s.size() : N - size_;
    for (std::size_t i = 0; i < n; ++i) data_[size_ + i] = s[i];
    size_ += n;
  }
  void push_back(char c) noexcept {
    if (size_ < N) data_[size_++] = c;
  }
  std::string_view view() const noexcept { return {data_.data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return size_; }
  friend bool operator==(const FixedText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  std::array<char, N> data_{};
  std::size_t size_ = 0;
};

// A short answer of static delivery: its status and its text/plain body.
struct Refusal {
  std::uint16_t status = 0;
  std::string_view body;
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

inline constexpr Refusal method_not_allowed{405, "Method not allowed\n"};
inline constexpr Refusal no_acceptable_encoding{406, "No acceptable encoding\n"};

// Static delivery answers GET and HEAD only.
bool static_method_allowed(std::string_view method) noexcept;

// ---------------------------------------------------------------------------------------------
// Validators

using EtagText = FixedText<64>;
using HttpDateText = FixedText<32>;

// W/"<length hex>-<nanoseconds since 1970 hex><suffix>", lower-case hex without leading zeros; a
// 1234-byte file dated 2024-01-01T00:00:00Z gives W/"4d2-17a6101701650000". `modified` must not
// be before 1970 (see modification_seconds).
EtagText format_weak_etag(std::uint64_t length, const FileTime& modified, std::string_view suffix);

// Whole seconds from 1970-01-01 UTC to `modified`; a time before 1970 fails the request.
Result<std::int64_t> modification_seconds(const FileTime& modified);

// IMF-fixdate, "Mon, 01 Jan 2024 00:00:00 GMT". `seconds` counts from 1970 and lies before
// year 10000.
HttpDateText format_http_date(std::int64_t seconds);

// Seconds since 1970 (negative before) of an HTTP date in one of its three forms: IMF-fixdate,
// RFC 850 ("Monday, 01-Jan-24 00:00:00 GMT"; years 70-99 are 19xx, 00-69 20xx) and asctime
// ("Mon Jan  1 00:00:00 2024"). The weekday must name the date; anything else is nullopt.
std::optional<std::int64_t> parse_http_date(std::string_view text) noexcept;

// ---------------------------------------------------------------------------------------------
// Request-header text

// A header value every byte of which is a tab or 0x20..0x7E.
bool is_valid_header_value(std::string_view value) noexcept;

// The value as text when it passes is_valid_header_value; otherwise (or without a value) none.
// Every request header static delivery reads goes through this, first value of the name.
std::optional<std::string_view> header_value_text(std::optional<std::string_view> value) noexcept;

// True when a Cache-Control text contains "no-cache" or "no-store" (exact case).
bool request_forbids_cache(std::optional<std::string_view> cache_control) noexcept;

// True when an item of the comma-separated list (each trimmed) is "*" or equals `etag` once all
// leading "W/" prefixes are removed from both. None gives false. Linear in the list's length.
bool if_none_match_matches(std::optional<std::string_view> list, std::string_view etag) noexcept;
bool etag_list_matches(std::optional<std::string_view> list, std::string_view tag) noexcept;

// ---------------------------------------------------------------------------------------------
// Conditional requests

// The conditional headers of a request, each its first value through header_value_text; the
// `has_` flags tell whether the header was sent at all (with any value).
struct ConditionalHeaders {
  bool has_if_none_match = false;
  std::optional<std::string_view> if_none_match = std::nullopt;
  std::optional<std::string_view> if_modified_since = std::nullopt;
};

enum class ConditionalOutcome : std::uint8_t { send, not_modified };

// 304 when If-None-Match matches `etag`; otherwise, only when no If-None-Match was sent at all,
// 304 when If-Modified-Since is a date from 1970 on whose seconds are at least
// `modified_seconds`. Else send.
ConditionalOutcome evaluate_cache_validators(const ConditionalHeaders& headers, std::string_view etag,
                                             std::int64_t modified_seconds) noexcept;

// The weights of br, gzip and identity over a request's Accept-Encoding values (see
// accept_encoding_weights, request/compression.hpp).
struct EncodingWeights {
  float br = 0;
  float gzip = 0;
  float identity = 1;
};

// The facts of a request that static delivery reads, each read once: views into the request's
// fields, valid as long as the request is and its fields are not changed.
struct StaticRequestFacts {
  bool head = false;
  bool has_range = false;
  std::optional<std::string_view> range;  // the first values, as sent
  std::optional<std::string_view> if_range;
  bool has_authorization = false;
  bool has_cookie = false;
  std::optional<std::string_view> cache_control;  // through header_value_text
  ConditionalHeaders conditional;
  EncodingWeights weights;
};


// ---------------------------------------------------------------------------------------------
// Media types

// The extension of the last path segment (after its last '.'), or none for a segment without
// '.', one that starts with its only '.' (".htaccess"), "..", or an extension that is no UTF-8.
std::optional<std::string_view> path_extension(std::string_view path) noexcept;

// The media type for the path's extension (ASCII case-insensitive), "application/octet-stream"
// when it has none or an unknown one.
std::string_view content_type_for_path(std::string_view path) noexcept;

// The override (an AddType media type) when present, else content_type_for_path.
std::string_view content_type_with_override(std::optional<std::string_view> override_type,
                                            std::string_view path) noexcept;

// html, css, mjs, js, json, svg, xml and txt: the extensions (already lower case) that are
// negotiated and carry "vary: Accept-Encoding".
bool is_compressible_extension(std::string_view lower_extension) noexcept;

// ---------------------------------------------------------------------------------------------
// The shared static cache

// The bytes of a record: a buffer sized once and filled by a read (never zeroed first), or a text
// made elsewhere (a gzip body), taken over without a copy. Read buffers of the common sizes
// (record_buffer_capacity) come from, and go back to, a small free list of the thread that
// takes or lets go of them: a cache that keeps replacing files reuses the memory of the records
// it evicts instead of asking the allocator for fresh pages (and having it hand them back to the
// system) for every miss.
class RecordBytes {
 public:
  RecordBytes() = default;
  explicit RecordBytes(std::string text) noexcept : text_(std::move(text)) {}
  // `size` bytes whose contents are whatever the caller writes through data().
  static RecordBytes uninitialized(std::size_t size);

  char* data() noexcept { return raw_ ? raw_.get() : text_.data(); }
  const char* data() const noexcept { return raw_ ? raw_.get() : text_.data(); }
  std::size_t size() const noexcept { return raw_ ? raw_size_ : text_.size(); }
  std::string_view view() const noexcept { return {data(), size()}; }
  friend bool operator==(const RecordBytes& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  // Gives a buffer of `capacity` bytes back to this thread's free list, or to the allocator.
  struct Release {
    std::size_t capacity;
    void operator()(char* buffer) const noexcept;
  };
  std::unique_ptr<char[], Release> raw_;
  std::size_t raw_size_ = 0;
  std::string text_;
};

// The capacity of the read buffer for a record of `size` bytes: sizes from 16 KiB to 1 MiB round
// up to one of four classes per doubling (at most a quarter more) and are reused; others are
// allocated as they are.
std::size_t record_buffer_capacity(std::size_t size) noexcept;
// The bytes held in this thread's free list of record buffers (at most 8 MiB).
std::size_t record_buffers_kept() noexcept;

// The file a whole-file record was made from, as it was then: a record answers only for that
// same file (device and inode), not written to or changed since (size, modification and change
// time), even when a different file has the validators of the record. A record that keeps no
// copy of the bytes also keeps the file open when it may (see record_source), so that its
// answers go out as a region of it: by the kernel on plain HTTP/1.1, read from it elsewhere.
// Closed when the last record and response holding it go.
struct RecordSource {
  std::shared_ptr<const FileHandle> handle;  // may be null
  FileIdentity identity;
  std::int64_t changed_ns = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t size = 0;
};

// Whole files up to this size are kept as a copy of their bytes (while the cache's byte budget
// has room for them); larger ones as their open file and facts, with no copy.
inline constexpr std::uint64_t record_bytes_max_size = 16 * 1024;

// How many files records may keep open in the process at a time: a quarter of the descriptor
// limit (RLIMIT_NOFILE) the process started with, at most 8192. Past it, a record keeps only the
// facts of its file, and its answers go out from the file the request opened.
std::size_t record_files_limit() noexcept;

// The source of a record made from a file with these `facts`. `handle`, when given, is kept open
// with it unless records already keep record_files_limit() files open.
RecordSource record_source(const FileFacts& facts, std::shared_ptr<const FileHandle> handle = nullptr);
// How many record files are kept open now.
std::size_t record_files_open() noexcept;

// True when `facts` (a lookup's of the record's path, or of the file opened there) describe the
// record's source file, unchanged since it was read.
bool record_source_matches(const RecordSource& source, const FileFacts& facts) noexcept;

// What the shared cache keeps of a whole file or an on-the-fly gzip body: immutable, shared by
// reference; a response built from it keeps its own reference to the body (or file).
struct CachedRepresentation {
  RecordBytes body;  // empty for a record of the file itself
  // Set for a record that holds no copy of the file's bytes: its answers send the file, from the
  // source's handle or, when it keeps none, from the file the request opened and proved to be it.
  bool of_file = false;
  std::optional<RecordSource> source = std::nullopt;  // whole files only
  std::optional<std::string> content_type = std::nullopt;  // absent for paths over 256 bytes or an invalid type
  std::string path;                         // the relative path it was built for
  std::string content_length;
  std::string etag;
  std::string last_modified;
};

// A record of `body` with its header values. Fails when the ETag is not a valid header value.
Result<std::shared_ptr<const CachedRepresentation>> build_cached_representation(RecordBytes body,
                                                                                 std::string_view etag,
                                                                                 std::int64_t modified_seconds,
                                                                                 std::string_view relative_path,
                                                                                 std::string_view content_type,
                                                                                 std::optional<RecordSource> source = std::nullopt);
inline Result<std::shared_ptr<const CachedRepresentation>> build_cached_representation(
    std::string body, std::string_view etag, std::int64_t modified_seconds, std::string_view relative_path,
    std::string_view content_type) {
  return build_cached_representation(RecordBytes(std::move(body)), etag, modified_seconds, relative_path, content_type);
}
// A record of the file `source` describes (source.size bytes), holding no copy of its bytes.
// Fails like build_cached_representation.
Result<std::shared_ptr<const CachedRepresentation>> build_file_record(RecordSource source, std::string_view etag,
                                                                      std::int64_t modified_seconds,
                                                                      std::string_view relative_path,
                                                                      std::string_view content_type);

// Keys: "<root>:<served path>" for whole files, "<root>:<relative path>:dynamic-gzip" for gzip
// bodies. The validator is the source file's length and modification time.
std::string static_cache_key(std::string_view root_path, std::string_view served_path);
std::string gzip_cache_key(std::string_view root_path, std::string_view relative_path);

// The same keys for a lookup, built in place when they fit (the usual case: no allocation per
// hit), else on the heap. Neither copied nor moved: view() points into it.
class CacheKeyText {
 public:
  enum class Kind : std::uint8_t { whole_file, gzip };
  CacheKeyText(std::string_view root_path, std::string_view path, Kind kind);
  CacheKeyText(const CacheKeyText&) = delete;
  CacheKeyText& operator=(const CacheKeyText&) = delete;
  std::string_view view() const noexcept { return view_; }

 private:
  std::array<char, 320> inline_;
  std::string heap_;
  std::string_view view_;
};
CacheValidator static_cache_validator(std::uint64_t length, const FileTime& modified) noexcept;

std::shared_ptr<const CachedRepresentation> gzip_cache_get(BoundedCache& cache, std::string_view key,
                                                           const CacheValidator& validator);
// The same with the key's hash (BoundedCache::key_hash), kept for the insert after a miss.
std::shared_ptr<const CachedRepresentation> gzip_cache_get(BoundedCache& cache, std::string_view key, std::size_t hash,
                                                           const CacheValidator& validator);
// A record of a file (of_file) is never kept in threads' fronts of the cache: it closes its file
// as soon as it leaves the cache and the responses sending it are done.
void gzip_cache_insert(BoundedCache& cache, std::string key, const CacheValidator& validator,
                       std::shared_ptr<const CachedRepresentation> value, std::uint64_t cost);
void gzip_cache_insert(BoundedCache& cache, std::string key, std::size_t hash, const CacheValidator& validator,
                       std::shared_ptr<const CachedRepresentation> value, std::uint64_t cost);
std::uint64_t clear_gzip_cache(BoundedCache& cache);

// A header edit of the access files that makes a response private: it names "cache-control"
// (ASCII case-insensitive) and its value contains "private", "no-store" or "no-cache". For whole
// files the value is matched as written; for gzip bodies (policy-wide, whatever the Files
// pattern) after lower-casing. An edit without a value never counts.
bool file_header_edit_forbids_sharing(std::string_view name, std::optional<std::string_view> value) noexcept;
bool policy_header_edit_forbids_sharing(std::string_view name, std::optional<std::string_view> value) noexcept;

// What decides whether a full response may come from, and go into, the shared cache.
struct SharingFacts {
  bool file_headers_forbid_sharing = false;
  bool cache_enabled = true;
  std::uint64_t max_file_bytes = 1048576;
  std::uint64_t length = 0;
  std::uint16_t status = 200;
  bool has_authorization = false;
  bool has_cookie = false;
  std::optional<std::string_view> cache_control = std::nullopt;  // through header_value_text
};
bool shared_cache_eligible(const SharingFacts& facts) noexcept;

// ---------------------------------------------------------------------------------------------
// File windows

// The bytes of a file a response sends: first..last (inclusive), `length` bytes, and the status
// that goes with them. An empty file's full window is 0..0 with length 0.
struct FileWindow {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length = 0;
  std::uint16_t status = 200;
  friend bool operator==(const FileWindow&, const FileWindow&) = default;
};
FileWindow full_window(std::uint64_t file_length) noexcept;

// The error a file body ends with when its file ends before the window does: a body never
// carries fewer bytes than it declared.
inline constexpr std::string_view static_file_changed = "static file changed";

// Reads one window of a file in chunks, never beyond the window: a file that grew sends only the
// window, and one that shrank fails the read with `changed_message` instead of ending early.
// Reads block: run them on the blocking pool.
class WindowReader {
 public:
  WindowReader(std::uint64_t first, std::uint64_t length, std::string_view changed_message) noexcept
      : next_(first), remaining_(length), changed_message_(changed_message) {}

  std::uint64_t remaining() const noexcept { return remaining_; }
  bool done() const noexcept { return remaining_ == 0; }
  // The next at most buffer.size() bytes of the window into `buffer`; their count (0 once done).
  Result<std::size_t> read(const FileHandle& file, std::span<char> buffer);

 private:
  std::uint64_t next_;
  std::uint64_t remaining_;
  std::string_view changed_message_;
};

using ContentRangeText = FixedText<80>;
// "bytes <first>-<last>/<length>".
ContentRangeText content_range_text(const FileWindow& window, std::uint64_t file_length);
// "bytes */<length>", for 416.
ContentRangeText unsatisfied_range_text(std::uint64_t file_length);

// Decimal text of an unsigned number.
FixedText<20> u64_text(std::uint64_t value) noexcept;

// ---------------------------------------------------------------------------------------------
// File tests of the site handler

// True for a lower-case path ending in "~", ".bak", ".orig", ".old", ".save" or ".swp" whose
// text before that suffix ends in ".php", ".phtml", ".phar", ".php3", ".php4", ".php5", ".php7"
// or ".php8": an editor's or admin's copy of a PHP source that must never be sent as text.
bool is_php_backup_source(std::string_view lower_path) noexcept;

// The first of `names` that, appended to the directory's relative path (ending in '/', empty for
// the root), stat_site_path finds as a regular file; none when no name qualifies. Blocking.
std::optional<std::string> find_directory_index(std::span<const std::string> names, std::string_view directory,
                                                LookupMemo& memo, const DirectoryHandle& root,
                                                const FileIdentity* root_identity = nullptr);

namespace detail {
struct MimeRow {
  std::string_view extension;  // lower case
  std::string_view type;
};
extern const MimeRow mime_rows[];
extern const std::size_t mime_row_count;
// The hash that indexes the rows by their extension (FNV-1a over its bytes).
constexpr std::size_t mime_key_hash(std::string_view lower_extension) noexcept {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (char c : lower_extension) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
  return static_cast<std::size_t>(h ^ (h >> 29));
}
// The row of a lower-case extension whose mime_key_hash is `hash`, or null.
const MimeRow* find_mime_row(std::string_view lower_extension, std::size_t hash) noexcept;
}  // namespace detail

}  // namespace kestro
