/*
 * Reads a tar archive as a forward-only stream of 512-byte blocks and hands out one entry at a
 * time. next() passes over what is left of the previous entry, gathers the extended header records
 * in front of the following one and merges them into it; read() then delivers that entry's data.
 * The two work together through the counts of data and padding still unread, so nothing else may
 * read from the source in between. Malformed or cut-off input ends with an invalid_data error.
 */
#include "common/tar_reader.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace kestro {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kSkipBuffer = 32768;

// Header fields: offset and length.
struct Field {
  std::size_t offset;
  std::size_t length;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeFlag = 156;
constexpr Field kLinkName{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kPrefix{345, 155};
constexpr std::size_t kGnuSparseExtended = 482;    // in a type "S" header
constexpr std::size_t kSparseBlockExtended = 504;  // in each extension block after it

using Block = std::array<char, kBlock>;

Error invalid_tar(std::string_view message) {
  return Error(std::string(message), ErrorKind::invalid_data);
}

Error unexpected_end() {
  return invalid_tar("unexpected end of tar archive");
}

std::string_view field(const Block& block, Field f) {
  return std::string_view(block.data() + f.offset, f.length);
}

// A NUL-terminated text field (a field filled to its end has no NUL).
std::string_view text_field(const Block& block, Field f) {
  // Without a NUL, find gives npos and substr keeps the whole field, so a name of exactly 100
  // bytes is read in full.
  std::string_view text = field(block, f);
  return text.substr(0, text.find('\0'));
}

// A numeric field: octal digits, optionally led by blanks and ended by blanks or NULs, or the
// GNU base-256 form (first byte 0x80, big-endian value). A field of blanks and NULs alone is 0.
Result<std::uint64_t> number_field(const Block& block, Field f) {
  std::string_view text = field(block, f);
  const auto first = static_cast<unsigned char>(text.front());
  if (first & 0x80) {
    // The top bit marks the binary form, which is needed for sizes that the octal digits cannot
    // hold: eleven of them end just below 8 GiB.
    if (first != 0x80) return invalid_tar("invalid tar header");  // 0xFF: negative; others: unknown
    std::uint64_t value = 0;
    for (char c : text.substr(1)) {
      // Checked before each shift, so a value beyond 64 bits is an error and never wraps to a
      // small size.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return invalid_tar("invalid tar header");
      value = (value << 8) | static_cast<unsigned char>(c);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return invalid_tar("invalid tar header");
    value = (value << 3) | static_cast<std::uint64_t>(text[i] - '0');
  }
  // Only filler may follow the digits: "0000644" and a NUL give 0644, while "12 7" is refused
  // because a digit comes after the blank.
  for (; i < text.size(); ++i) {
    if (text[i] != ' ' && text[i] != '\0') return invalid_tar("invalid tar header");
  }
  return value;
}

bool all_zero(const Block& block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// The stored checksum must be the sum of the header's bytes with the checksum field read as
// blanks, summed as unsigned bytes (POSIX) or, as some old writers did, as signed ones.
Status check_checksum(const Block& block) {
  const std::uint64_t stored = KESTRO_TRY(number_field(block, kChecksum));
  std::int64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
    const char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  if (static_cast<std::int64_t>(stored) != unsigned_sum && static_cast<std::int64_t>(stored) != signed_sum)
    return invalid_tar("invalid tar header checksum");
  return ok();
}

// The header's own path: the ustar prefix, when the header has one, before the name.
std::string header_path(const Block& block) {
  const std::string_view name = text_field(block, kName);
  // All six bytes must match, the NUL included. The GNU format has a blank in that place and uses
  // the prefix area for other fields, which must not end up in the path.
  if (field(block, kMagic) != std::string_view("ustar\0", 6)) return std::string(name);
  const std::string_view prefix = text_field(block, kPrefix);
  if (prefix.empty()) return std::string(name);
  std::string path(prefix);
  path += '/';
  path += name;
  return path;
}

// What the records before an entry say about it.
struct Pending {
  bool any = false;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  std::optional<std::string> pax_path;
  std::optional<std::string> pax_link;
  std::optional<std::string> sparse_name;  // GNU.sparse.name: the real name of a PAX sparse file
  std::optional<std::uint64_t> pax_size;
  bool pax_sparse = false;
};

Result<std::uint64_t> decimal(std::string_view text) {
  // The largest 64-bit value has 20 digits; the check in the loop refuses those of 20 digits that
  // are still too large.
  if (text.empty() || text.size() > 20) return invalid_tar("invalid tar extended header");
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid_tar("invalid tar extended header");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return invalid_tar("invalid tar extended header");
    value = value * 10 + digit;
  }
  return value;
}

// PAX records: "<length> <key>=<value>\n", the length counting the whole record. An empty value
// takes back what an earlier record set.
Status parse_pax(std::string_view data, Pending& pending) {
  while (!data.empty()) {
    const std::size_t space = data.find(' ');
    if (space == std::string_view::npos) return invalid_tar("invalid tar extended header");
    const std::uint64_t length = KESTRO_TRY(decimal(data.substr(0, space)));
    // The lower bound keeps the body length below from going under zero; the upper one keeps the
    // record inside the data.
    if (length <= space + 1 || length > data.size()) return invalid_tar("invalid tar extended header");
    const std::string_view record = data.substr(0, static_cast<std::size_t>(length));
    if (record.back() != '\n') return invalid_tar("invalid tar extended header");
    const std::string_view body = record.substr(space + 1, record.size() - space - 2);
    const std::size_t equals = body.find('=');
    if (equals == std::string_view::npos || equals == 0) return invalid_tar("invalid tar extended header");
    const std::string_view key = body.substr(0, equals);
    const std::string_view value = body.substr(equals + 1);
    if (key == "path") {
      pending.pax_path = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "linkpath") {
      pending.pax_link = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      pending.pax_size = value.empty() ? std::nullopt : std::optional<std::uint64_t>(KESTRO_TRY(decimal(value)));
    } else if (key.starts_with("GNU.sparse.")) {
      // Any key of this family marks the entry as sparse, and an empty value does not take the
      // mark back.
      pending.pax_sparse = true;
      if (key == "GNU.sparse.name")
        pending.sparse_name = value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    data.remove_prefix(record.size());
  }
  return ok();
}

// A GNU long name or link: the record's data less the NUL that ends it.
std::string long_name_text(std::string data) {
  if (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

std::uint64_t padding_after(std::uint64_t size) {
  // The outer remainder turns a full block into none: 1000 bytes need 24 more, 1024 need 0.
  return (kBlock - size % kBlock) % kBlock;
}

}  // namespace

TarReader::TarReader(ByteReader& source, TarLimits limits) : source_(source), limits_(limits) {}

// Reads and discards, as the source is only ever read forwards. The buffer is allocated at the
// first real skip and reused; a source that ends before `count` bytes is an error.
Status TarReader::skip(std::uint64_t count) {
  if (count == 0) return ok();
  if (scratch_.empty()) scratch_.resize(kSkipBuffer);
  while (count > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, scratch_.size()));
    const std::size_t n = KESTRO_TRY(source_.read(std::span<char>(scratch_.data(), want)));
    if (n == 0) return unexpected_end();
    count -= n;
  }
  return ok();
}

// Allocates the whole record at once, so the caller must have checked `size` against the limit
// first. The padding is consumed too, which leaves the source at the next header.
Result<std::string> TarReader::read_record(std::uint64_t size) {
  std::string data(static_cast<std::size_t>(size), '\0');
  if (KESTRO_TRY(read_fully(source_, data)) != data.size()) return unexpected_end();
  KESTRO_TRY(skip(padding_after(size)));
  return data;
}

Result<std::optional<TarEntry>> TarReader::next() {
  if (done_) return std::optional<TarEntry>();
  // Whatever the caller left unread is passed over here, so an entry may be read in part or not at
  // all.
  KESTRO_TRY(skip(data_left_));
  data_left_ = 0;
  KESTRO_TRY(skip(padding_left_));
  padding_left_ = 0;

  Pending pending;
  Block block{};
  for (;;) {
    const std::size_t n = KESTRO_TRY(read_fully(source_, block));
    // The archive ends at its first zero block or where the source stops on a block boundary; a
    // partial block is an error. Once `done_` is set, later calls return no entry without touching
    // the source.
    if (n == 0 || (n == kBlock && all_zero(block))) {
      if (pending.any) return invalid_tar("tar archive ends after an extended header");
      done_ = true;
      return std::optional<TarEntry>();
    }
    if (n != kBlock) return unexpected_end();
    KESTRO_TRY(check_checksum(block));
    const char type = block[kTypeFlag];
    const std::uint64_t header_size = KESTRO_TRY(number_field(block, kSize));

    if (type == 'x' || type == 'L' || type == 'K') {
      // Must come before read_record, which allocates this many bytes. It also keeps the sum below
      // from wrapping on a huge size.
      if (header_size > limits_.record_bytes) return invalid_tar("tar extended header record exceeds its bound");
      // The total is kept across calls, so many small records count against one limit for the
      // whole archive.
      records_total_ += kBlock + header_size;
      if (records_total_ > limits_.records_total_bytes)
        return invalid_tar("tar extended header records exceed their bound");
      std::string data = KESTRO_TRY(read_record(header_size));
      pending.any = true;
      if (type == 'x') {
        KESTRO_TRY(parse_pax(data, pending));
      } else if (type == 'L') {
        pending.long_name = long_name_text(std::move(data));
      } else {
        pending.long_link = long_name_text(std::move(data));
      }
      // The loop goes on, since several records may precede one entry. Every type other than these
      // three is returned to the caller as an entry, with its type byte unchanged.
      continue;
    }

    TarEntry entry;
    entry.type = type;
    // A GNU long name wins over the PAX names, and the header's own name, often a shortened one,
    // comes last. The sparse name goes before the PAX path, which for such files can be a made-up
    // one.
    entry.path = pending.long_name     ? *pending.long_name
                 : pending.sparse_name ? *pending.sparse_name
                 : pending.pax_path    ? *pending.pax_path
                                       : header_path(block);
    entry.link_path = pending.long_link  ? *pending.long_link
                      : pending.pax_link ? *pending.pax_link
                                         : std::string(text_field(block, kLinkName));
    // The PAX size replaces the header's, and the reader relies on it to find the next header. For
    // a sparse entry this is the number of bytes stored in the archive, not the size of the
    // expanded file.
    entry.size = pending.pax_size.value_or(header_size);
    entry.sparse = type == 'S' || pending.pax_sparse;
    // Only the permission, set-id and sticky bits are kept. It has to be read before the loop
    // below, which overwrites `block`.
    entry.mode = static_cast<std::uint32_t>(KESTRO_TRY(number_field(block, kMode)) & 07777);

    // An old GNU sparse header may be followed by blocks that continue its map, before its data.
    bool extended = type == 'S' && block[kGnuSparseExtended] != '\0';
    while (extended) {
      // Each block announces whether another follows, so this limit is what ends an endless chain.
      records_total_ += kBlock;
      if (records_total_ > limits_.records_total_bytes)
        return invalid_tar("tar extended header records exceed their bound");
      if (KESTRO_TRY(read_fully(source_, block)) != kBlock) return unexpected_end();
      extended = block[kSparseBlockExtended] != '\0';
    }

    data_left_ = entry.size;
    padding_left_ = padding_after(entry.size);
    return std::optional<TarEntry>(std::move(entry));
  }
}

// Returns 0 at the end of the entry or for an empty buffer, and may return less than asked, so
// callers loop until 0. It never goes past the entry's data; the padding is left for next(). A
// source that ends while data is still due is an error, not a short entry.
Result<std::size_t> TarReader::read(std::span<char> buffer) {
  if (data_left_ == 0 || buffer.empty()) return std::size_t{0};
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), data_left_));
  const std::size_t n = KESTRO_TRY(source_.read(buffer.first(want)));
  if (n == 0) return unexpected_end();
  data_left_ -= n;
  return n;
}

}  // namespace kestro
