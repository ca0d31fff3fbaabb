/*
 * Opens ZIP archives by their central directory and streams single entries out of them.
 * ZipArchive::open finds the end record, lets a ZIP64 record widen it, bounds the directory and
 * parses it into entries. open_entry then matches an entry's local header with its central record
 * and hands a State to a ZipEntryReader, whose read() copies or inflates the data and keeps a
 * running CRC-32. The CRC is compared only when the end is reached, so a caller must read until a
 * non-empty buffer gets 0. Entry data is read from the source on demand, so the source must
 * outlive the archive and its readers.
 */
#include "common/zip_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string_view>

#include "common/utf8.hpp"

namespace kestro {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::uint16_t kZip64BlockId = 0x0001;
// A 32-bit field with this value says that the real number is in a ZIP64 structure; kMarker16 does
// the same for 16-bit counts.
constexpr std::uint32_t kMarker32 = 0xFFFFFFFF;
constexpr std::uint16_t kMarker16 = 0xFFFF;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;
constexpr std::size_t kInflateInput = 32768;

Error invalid(std::string_view message) {
  return Error(std::string(message), ErrorKind::invalid_data);
}

// This and the two readers below build little-endian values whatever the host's byte order: 50 4B
// gives 0x4B50. They check no bounds, so callers must have made sure that the bytes are there.
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le16(b, at)) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

std::uint64_t le64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(le32(b, at)) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

Error bad_zip64_extra() {
  return invalid("invalid ZIP64 extra field");
}

// The data of the ZIP64 block of an extra field, none when there is none. The blocks must fill
// the field exactly and the ZIP64 block may appear once.
Result<std::optional<std::string_view>> zip64_block(std::string_view extra) {
  std::optional<std::string_view> found;
  std::size_t at = 0;
  while (at < extra.size()) {
    // A block starts with a 2-byte id and a 2-byte length. Both size tests subtract from what is
    // left, which cannot wrap because `at` never passes the end.
    if (extra.size() - at < 4) return bad_zip64_extra();
    const std::uint16_t id = le16(extra, at);
    const std::size_t length = le16(extra, at + 2);
    if (extra.size() - at - 4 < length) return bad_zip64_extra();
    if (id == kZip64BlockId) {
      if (found) return bad_zip64_extra();
      found = extra.substr(at + 4, length);
    }
    at += 4 + length;
  }
  return found;
}

// Replaces each field marked 0xFFFFFFFF by the next 8 bytes of the ZIP64 block, in the order the
// fields are given. The block must hold exactly the marked fields; a block where nothing is
// marked, or a marked field without one, is refused, since a reader could take either value.
Status resolve_zip64_fields(std::string_view extra, std::initializer_list<std::uint64_t*> fields) {
  const std::optional<std::string_view> block = KESTRO_TRY(zip64_block(extra));
  std::size_t marked = 0;
  for (const std::uint64_t* field : fields) marked += *field == kMarker32 ? 1 : 0;
  if (marked == 0 && !block) return ok();
  // With two fields marked the block must be 16 bytes: the first 8 go to the first marked field,
  // the next 8 to the second.
  if (!block || block->size() != 8 * marked) return bad_zip64_extra();
  std::size_t at = 0;
  for (std::uint64_t* field : fields) {
    if (*field != kMarker32) continue;
    *field = le64(*block, at);
    at += 8;
  }
  return ok();
}

// Code page 437, bytes 0x80..0xFF; the bytes below are ASCII.
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Every table value is below 0x10000, so a high byte needs two or three bytes of UTF-8: 0x82 maps
// to U+00E9 and becomes C3 A9.
std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
      continue;
    }
    const std::uint16_t cp = kCp437High[b - 0x80];
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

// Flag bit 11 declares the name to be UTF-8. Ill-formed bytes are replaced, so different raw names
// can decode to the same text; the comparison with the local header works on the raw bytes.
std::string decode_name(std::string_view raw, std::uint16_t flags) {
  if (flags & 0x0800) return replace_invalid_utf8(raw);
  return cp437_to_utf8(raw);
}

// What opening the archive needs from the end record, in 64 bits. `position` is the limit the
// directory may not pass: the end record's own offset, or the ZIP64 record's once that has been
// read.
struct EndRecord {
  std::uint64_t position = 0;
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
};

// The end of central directory record: the last one whose comment reaches exactly to the end of
// the archive.
// The ZIP64 end record that the locator just before the end record at `position` points to. Each
// field of `end` must be its marker or equal the 64-bit value, which then replaces it.
Status read_zip64_end(RandomAccessSource& source, std::uint64_t position, std::string_view locator, EndRecord& end,
                      std::uint16_t disk_entries) {
  // Cannot wrap: the caller looks for a locator only when `position` is at least
  // kZip64LocatorSize.
  const std::uint64_t locator_at = position - kZip64LocatorSize;
  if (le32(locator, 4) != 0 || le32(locator, 16) > 1) return invalid("multi-disk ZIP archives are not supported");
  const std::uint64_t record_at = le64(locator, 8);
  // The first test keeps the subtraction from wrapping. The distance may exceed 56 bytes, since
  // the record can carry more data after its fixed fields; at exactly 56 its size field must be
  // 44.
  if (record_at > locator_at || locator_at - record_at < kZip64EndSize)
    return invalid("invalid ZIP64 end of central directory record");
  char fixed[kZip64EndSize];
  KESTRO_TRY(source.read_exact_at(record_at, fixed));
  const std::string_view record(fixed, kZip64EndSize);
  // The record's own size counts what follows its first 12 bytes; it must end at the locator.
  if (le32(record, 0) != kZip64EndSignature || le64(record, 4) != locator_at - record_at - 12)
    return invalid("invalid ZIP64 end of central directory record");
  const std::uint64_t entries_here = le64(record, 24);
  const std::uint64_t entries = le64(record, 32);
  if (le32(record, 16) != 0 || le32(record, 20) != 0 || entries_here != entries)
    return invalid("multi-disk ZIP archives are not supported");
  const auto agrees = [](std::uint64_t narrow, std::uint64_t marker, std::uint64_t wide) {
    return narrow == marker || narrow == wide;
  };
  // The per-disk count is passed in separately because EndRecord keeps only the total. A narrow
  // count of 0xFFFF accepts any wide value, while 12 accepts only 12.
  if (!agrees(disk_entries, kMarker16, entries_here) || !agrees(end.entries, kMarker16, entries) ||
      !agrees(end.directory_size, kMarker32, le64(record, 40)) ||
      !agrees(end.directory_offset, kMarker32, le64(record, 48)))
    return invalid("ZIP64 end record contradicts the end of central directory record");
  end.entries = entries;
  end.directory_size = le64(record, 40);
  end.directory_offset = le64(record, 48);
  // The directory then ends where the ZIP64 record begins.
  end.position = record_at;
  return ok();
}

Result<EndRecord> find_end_record(RandomAccessSource& source, bool allow_zip64) {
  const std::uint64_t size = source.size();
  if (size < kEndSize) return invalid("invalid ZIP archive: no end of central directory record");
  // A comment is at most 65535 bytes, so the record must begin within the last 65557 bytes.
  const std::uint64_t window = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
  std::string tail(static_cast<std::size_t>(window), '\0');
  KESTRO_TRY(source.read_exact_at(size - window, tail));
  // Walks backwards from the last offset where a whole record fits. Testing before the decrement
  // lets the body see offset 0 and then stop: a 22-byte archive starts at 1 and checks only 0.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (le32(tail, at) != kEndSignature) continue;
    if (le16(tail, at + 20) != tail.size() - at - kEndSize) continue;
    const std::uint64_t position = size - window + at;
    const std::uint16_t disk = le16(tail, at + 4);
    const std::uint16_t directory_disk = le16(tail, at + 6);
    const std::uint16_t disk_entries = le16(tail, at + 8);
    const std::uint16_t entries = le16(tail, at + 10);
    // From here on a failure ends the search; no earlier candidate is tried.
    if (disk != 0 || directory_disk != 0 || disk_entries != entries)
      return invalid("multi-disk ZIP archives are not supported");
    EndRecord end{position, entries, le32(tail, at + 12), le32(tail, at + 16)};
    // The locator is read from the source and not from `tail`, because it may lie before the
    // window, as it does with a comment of the greatest length.
    if (position >= kZip64LocatorSize) {
      char locator[kZip64LocatorSize];
      KESTRO_TRY(source.read_exact_at(position - kZip64LocatorSize, locator));
      const std::string_view view(locator, kZip64LocatorSize);
      if (le32(view, 0) == kZip64LocatorSignature) {
        // The locator alone decides: the archive is refused even when no field holds a marker.
        if (!allow_zip64) return invalid("ZIP64 archives are not supported");
        KESTRO_TRY(read_zip64_end(source, position, view, end, disk_entries));
      }
    }
    return end;
  }
  return invalid("invalid ZIP archive: no end of central directory record");
}

Result<std::vector<ZipEntry>> parse_directory(std::string_view directory, std::uint64_t count,
                                              const ZipLimits& limits) {
  std::vector<ZipEntry> entries;
  // open() has checked `count` against max_entries, which bounds this allocation.
  entries.reserve(static_cast<std::size_t>(count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (directory.size() - at < kCentralSize || le32(directory, at) != kCentralSignature)
      return invalid("invalid ZIP central directory");
    const std::string_view record = directory.substr(at);
    const std::size_t name_length = le16(record, 28);
    const std::size_t extra_length = le16(record, 30);
    const std::size_t comment_length = le16(record, 32);
    if (name_length > limits.max_name_bytes || extra_length > limits.max_extra_bytes ||
        comment_length > limits.max_comment_bytes)
      return invalid(limits.bound_message);
    // The lengths are 16-bit fields, so their sum cannot overflow. This check also ensures that
    // the substr calls below are not cut short.
    if (record.size() - kCentralSize < name_length + extra_length + comment_length)
      return invalid("invalid ZIP central directory");
    ZipEntry e;
    e.index = static_cast<std::size_t>(i);
    e.version_made_by = le16(record, 4);
    e.version_needed = le16(record, 6);
    e.flags = le16(record, 8);
    e.method = le16(record, 10);
    e.crc32 = le32(record, 16);
    e.compressed_size = le32(record, 20);
    e.uncompressed_size = le32(record, 24);
    if (le16(record, 34) != 0) return invalid("multi-disk ZIP archives are not supported");
    e.internal_attributes = le16(record, 36);
    e.external_attributes = le32(record, 38);
    e.local_header_offset = le32(record, 42);
    e.raw_name = record.substr(kCentralSize, name_length);
    e.extra = record.substr(kCentralSize + name_length, extra_length);
    if (limits.allow_zip64) {
      // The order is that of the ZIP64 block: uncompressed size, compressed size, offset. Listing
      // the sizes the other way round would exchange their values.
      KESTRO_TRY(resolve_zip64_fields(e.extra, {&e.uncompressed_size, &e.compressed_size, &e.local_header_offset}));
    } else if (e.compressed_size == kMarker32 || e.uncompressed_size == kMarker32 ||
               e.local_header_offset == kMarker32) {
      return invalid("ZIP64 archives are not supported");
    }
    e.comment = record.substr(kCentralSize + name_length + extra_length, comment_length);
    e.name = decode_name(e.raw_name, e.flags);
    entries.push_back(std::move(e));
    at += kCentralSize + name_length + extra_length + comment_length;
  }
  // The records must use up the directory exactly, so a count below the real number of records
  // fails here, and an archive without entries needs an empty directory.
  if (at != directory.size()) return invalid("invalid ZIP central directory");
  return entries;
}

// Whether an entry's local header says what its central record says: the same name bytes, method
// and encryption, and (unless a data descriptor follows the data, where the local fields may be
// zero) the same CRC-32 and sizes. Extraction trusts the central record alone, so a local header
// that tells another story is refused rather than ignored.
bool local_header_agrees(const ZipEntry& entry, const ZipLocalHeader& local) {
  if (local.raw_name != entry.raw_name || local.method != entry.method) return false;
  // Bit 0 is the encryption flag; the other flag bits may differ between the two headers.
  if ((local.flags & 0x0001) != (entry.flags & 0x0001)) return false;
  const bool same_facts = local.crc32 == entry.crc32 && local.compressed_size == entry.compressed_size &&
                          local.uncompressed_size == entry.uncompressed_size;
  if (same_facts) return true;
  const bool descriptor_follows = (local.flags & 0x0008) != 0;
  return descriptor_follows && local.crc32 == 0 && local.compressed_size == 0 && local.uncompressed_size == 0;
}

}  // namespace

Result<ZipArchive> ZipArchive::open(RandomAccessSource& source, const ZipLimits& limits) {
  const EndRecord end = KESTRO_TRY(find_end_record(source, limits.allow_zip64));
  if (end.entries > limits.max_entries) return invalid(limits.bound_message);
  const std::uint64_t largest_record =
      kCentralSize + limits.max_name_bytes + limits.max_extra_bytes + limits.max_comment_bytes;
  // The product is formed in 128 bits because a large max_entries could overflow 64. Passing this
  // bound caps the size of the buffer allocated below.
  if (static_cast<unsigned __int128>(limits.max_entries) * largest_record < end.directory_size)
    return invalid(limits.bound_message);
  // The offset is tested first so that the subtraction cannot wrap. A gap between the directory's
  // end and `position` is accepted.
  if (end.directory_offset > end.position || end.directory_size > end.position - end.directory_offset)
    return invalid("invalid ZIP central directory");
  std::string directory(static_cast<std::size_t>(end.directory_size), '\0');
  KESTRO_TRY(source.read_exact_at(end.directory_offset, directory));
  auto entries = KESTRO_TRY(parse_directory(directory, end.entries, limits));
  // The directory's offset goes along because open_entry uses it as the upper limit for local
  // headers and entry data.
  return ZipArchive(source, end.directory_offset, std::move(entries), limits.allow_zip64);
}

// Decoding state of one open entry, held by pointer in ZipEntryReader. open_entry fills it in;
// after that read() advances it through read_stored or read_deflated.
struct ZipEntryReader::State {
  RandomAccessSource* source = nullptr;
  ZipLocalHeader local;
  std::uint16_t method = 0;
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;
  std::uint64_t position = 0;         // next compressed byte to read
  std::uint64_t compressed_left = 0;  // compressed bytes not yet read
  bool stream_ended = false;          // deflate: the stream's last block has been decoded
  bool finished = false;              // the end has been reported
  bool inflating = false;             // inflateInit2 succeeded
  // zlib's inflate state points back to this struct, so it must keep its address after
  // inflateInit2. Moving a reader moves only the pointer to State.
  z_stream stream{};
  // stream.next_in points into this buffer, so it must not be resized or refilled while avail_in
  // is above 0. It stays empty for stored entries.
  std::vector<char> input;

  ~State() {
    if (inflating) inflateEnd(&stream);
  }

  // On a mismatch `finished` stays false, so a later read() comes back here and fails again
  // instead of reporting a normal end.
  Result<std::size_t> finish() {
    if (crc != expected_crc) return invalid("ZIP entry CRC-32 mismatch");
    finished = true;
    return std::size_t{0};
  }

  Result<std::size_t> read_stored(std::span<char> buffer) {
    // read() adds the last bytes to `crc` only after they are returned, so the check has to wait
    // for the call that follows them.
    if (compressed_left == 0) return finish();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), compressed_left));
    KESTRO_TRY(source->read_exact_at(position, buffer.first(n)));
    position += n;
    compressed_left -= n;
    return n;
  }

  Result<std::size_t> read_deflated(std::span<char> buffer) {
    if (stream_ended) return finish();
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    // zlib counts in uInt, so a larger buffer is filled only in part and the caller reads again.
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), std::numeric_limits<uInt>::max()));
    const uInt wanted = stream.avail_out;
    // Repeats until there is output, because a return of 0 would tell the caller that the entry is
    // over, and a chunk of input may yield nothing by itself.
    while (stream.avail_out == wanted) {
      if (stream.avail_in == 0 && compressed_left > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), compressed_left));
        KESTRO_TRY(source->read_exact_at(position, std::span<char>(input.data(), n)));
        position += n;
        compressed_left -= n;
        stream.next_in = reinterpret_cast<Bytef*>(input.data());
        stream.avail_in = static_cast<uInt>(n);
      }
      // Z_BUF_ERROR is not treated as a failure: it means that no progress was possible, and the
      // loop then refills the input or reports truncated data below.
      const int rc = inflate(&stream, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Output may have come together with the stream's end; it is returned first, and the next
        // call goes to finish().
        stream_ended = true;
        break;
      }
      if (rc == Z_MEM_ERROR) return Error("ZIP decoder out of memory");
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
        const char* reason = stream.msg != nullptr ? stream.msg : "invalid data";
        return invalid(std::string("corrupt deflate data in ZIP entry: ") + reason);
      }
      // The input is used up without an end of stream. Had this call produced output, that would
      // be returned first and the next call would fail here.
      if (stream.avail_in == 0 && compressed_left == 0 && stream.avail_out == wanted)
        return invalid("ZIP entry data ends before its deflate stream");
    }
    const std::size_t n = wanted - stream.avail_out;
    // Reached when the stream ended without new output, as with an empty file, so the CRC is
    // checked at once.
    if (n == 0) return finish();
    return n;
  }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
// Defaulted here, where State is complete, since destroying the unique_ptr needs the full type.
ZipEntryReader::~ZipEntryReader() = default;

// A moved-from reader has no State, so neither this nor read() may be called on it.
const ZipLocalHeader& ZipEntryReader::local_header() const noexcept {
  return state_->local;
}

Result<std::size_t> ZipEntryReader::read(std::span<char> buffer) {
  State& s = *state_;
  // A 0 for an empty buffer does not mean the end, and the CRC has not been checked by then.
  if (s.finished || buffer.empty()) return std::size_t{0};
  const std::size_t n = KESTRO_TRY(s.method == 0 ? s.read_stored(buffer) : s.read_deflated(buffer));
  s.crc = static_cast<std::uint32_t>(crc32_z(s.crc, reinterpret_cast<const Bytef*>(buffer.data()), n));
  return n;
}

// Each call builds its own State and reads at explicit offsets, so readers of several entries can
// be open together and share only the source.
Result<ZipEntryReader> ZipArchive::open_entry(std::size_t index) const {
  if (index >= entries_.size()) return Error("no such ZIP entry", ErrorKind::invalid_input);
  const ZipEntry& entry = entries_[index];
  if (entry.encrypted()) return invalid("encrypted ZIP entries are not supported");
  if (entry.method != 0 && entry.method != 8)
    return invalid("unsupported ZIP compression method " + std::to_string(entry.method));

  char fixed[kLocalSize];
  // The fixed header must lie wholly before the central directory; testing the offset first keeps
  // the subtraction from wrapping.
  if (entry.local_header_offset > directory_offset_ || directory_offset_ - entry.local_header_offset < kLocalSize)
    return invalid("invalid ZIP local header");
  KESTRO_TRY(source_->read_exact_at(entry.local_header_offset, fixed));
  const std::string_view header(fixed, kLocalSize);
  if (le32(header, 0) != kLocalSignature) return invalid("invalid ZIP local header");

  auto state = std::make_unique<ZipEntryReader::State>();
  ZipLocalHeader& local = state->local;
  local.version_needed = le16(header, 4);
  local.flags = le16(header, 6);
  local.method = le16(header, 8);
  local.crc32 = le32(header, 14);
  local.compressed_size = le32(header, 18);
  local.uncompressed_size = le32(header, 22);
  const std::size_t name_length = le16(header, 26);
  const std::size_t extra_length = le16(header, 28);
  const std::uint64_t variable_start = entry.local_header_offset + kLocalSize;
  local.data_offset = variable_start + name_length + extra_length;
  // The central record's size is used because the local one may be zero. An entry of 100
  // compressed bytes must start at least 100 bytes before the directory.
  if (local.data_offset > directory_offset_ || directory_offset_ - local.data_offset < entry.compressed_size)
    return invalid("invalid ZIP local header");
  std::string variable(name_length + extra_length, '\0');
  KESTRO_TRY(source_->read_exact_at(variable_start, variable));
  local.raw_name = variable.substr(0, name_length);
  local.extra = variable.substr(name_length);
  // A local ZIP64 block holds both sizes, expanded first, whenever either is marked.
  if (allow_zip64_ && (local.compressed_size == kMarker32 || local.uncompressed_size == kMarker32)) {
    // A malformed field, a missing block and a block of another size are all refused. When ZIP64
    // is not allowed this step is skipped, and a marker fails the comparison below because no
    // central value can be one.
    const auto block = zip64_block(local.extra);
    if (!block || !*block || (*block)->size() != 16)
      return invalid("ZIP local header contradicts the central directory");
    local.uncompressed_size = le64(**block, 0);
    local.compressed_size = le64(**block, 8);
  }
  if (!local_header_agrees(entry, local)) return invalid("ZIP local header contradicts the central directory");

  state->source = source_;
  state->method = entry.method;
  // Taken from the central record, since the local field may be zero when a data descriptor
  // follows.
  state->expected_crc = entry.crc32;
  state->position = local.data_offset;
  state->compressed_left = entry.compressed_size;
  if (entry.method == 8) {
    state->input.resize(kInflateInput);
    // -15: raw deflate data, no zlib or gzip wrapper.
    if (inflateInit2(&state->stream, -MAX_WBITS) != Z_OK) return Error("ZIP decoder out of memory");
    // Set only after success, so that ~State does not end a stream that was never initialised.
    state->inflating = true;
  }
  return ZipEntryReader(std::move(state));
}

}  // namespace kestro
