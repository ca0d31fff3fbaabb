// Compressed variants: Accept-Encoding weights, sibling negotiation, compression permits and the
// on-the-fly gzip job.
#include "request/compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>

#include "common/ascii_text.hpp"

namespace kestro {

namespace {

namespace asio = boost::asio;

using text::iequals;
using text::trim;

// "q=" followed by a number from 0 to 1; any other parameter weighs 0.
float parameter_weight(std::string_view parameter) noexcept {
  if (parameter.substr(0, 2) != "q=") return 0;
  std::string_view number = parameter.substr(2);
  // from_chars takes no leading '+', so one is dropped here. "+-0" keeps its sign and fails below;
  // stripped to "-0" it would parse and pass the range check.
  if (number.size() > 1 && number[0] == '+' && number[1] != '+' && number[1] != '-') number.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return 0;
  // Written as a negated range because from_chars also parses "nan", which fails both comparisons
  // and so weighs 0.
  if (!(value >= 0.0f && value <= 1.0f)) return 0;
  return value;
}

// The weights of some codings, and of "*", over all Accept-Encoding values.
struct CodingWeight {
  std::string_view name;
  bool found = false;
  float weight = 0;
};

// Collects in one pass what weight_of needs: run writes into the caller's codings and keeps "*"
// here, so weight_of means something only after run. The star is not reset between runs.
struct WeightScan {
  bool star_seen = false;
  float star_weight = 0;

  void run(std::span<const std::string_view> values, std::span<CodingWeight> codings) noexcept {
    for (std::string_view value : values) {
      if (!is_valid_header_value(value)) continue;
      text::any_piece(value, ',', [&](std::string_view item) {
        item = trim(item);
        std::string_view name;
        float weight = 1.0f;
        bool first = true;
        text::any_piece(item, ';', [&](std::string_view piece) {
          if (first) {
            name = trim(piece);
            first = false;
          } else {
            // Assigned, not combined: "gzip;q=0.5;x=1" goes from 0.5 to 0, as the last parameter
            // is no valid q.
            weight = parameter_weight(trim(piece));
          }
          return false;
        });
        for (CodingWeight& c : codings) {
          if (!iequals(name, c.name)) continue;
          // The found flag is needed because weight starts at 0, and a plain minimum would never
          // leave it. "gzip, gzip;q=0.5" gives 1, then 0.5.
          c.weight = c.found ? std::min(c.weight, weight) : weight;
          c.found = true;
        }
        if (name == "*") {
          star_weight = star_seen ? std::min(star_weight, weight) : weight;
          star_seen = true;
        }
        return false;
      });
    }
  }

  float weight_of(const CodingWeight& c) const noexcept {
    if (c.found) return c.weight;
    // Only a star of exactly 0 touches identity: under "*;q=0.3" br weighs 0.3 while identity
    // stays at 1.
    if (iequals(c.name, "identity")) return star_seen && star_weight == 0 ? 0.0f : 1.0f;
    return star_seen ? star_weight : 0.0f;
  }
};

Negotiation refused(Refusal refusal) {
  Negotiation n;
  n.kind = Negotiation::Kind::refused;
  n.refusal = refusal;
  return n;
}

// A usable sibling: it opens below the root as a regular file and is not older than the file it
// compresses. Anything else is passed over.
std::optional<OpenedFile> usable_sibling(const NegotiationInput& input, const std::string& path) {
  if (input.root_identity && known_missing(*input.root_identity, path)) return std::nullopt;
  auto opened = open_site_file(input.root, path);
  // Only ENOENT is noted as missing. Another failure, such as a denied permission, does not show
  // that the name is absent, so the next request tries the open again.
  if (!opened && input.root_identity && opened.error().os_code() == ENOENT)
    note_missing(input.root, *input.root_identity, path);
  // Equal times pass; only a strictly older sibling is taken as out of date.
  if (!opened || opened->facts.modified < input.requested.modified) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Accept-Encoding

float accept_encoding_quality(std::span<const std::string_view> values, std::string_view coding) noexcept {
  CodingWeight wanted{coding};
  WeightScan scan;
  scan.run(values, std::span<CodingWeight>(&wanted, 1));
  return scan.weight_of(wanted);
}

EncodingWeights accept_encoding_weights(std::span<const std::string_view> values) noexcept {
  // The order matters: the results are read back by index and fill EncodingWeights by position.
  std::array<CodingWeight, 3> codings{CodingWeight{"br"}, CodingWeight{"gzip"}, CodingWeight{"identity"}};
  WeightScan scan;
  scan.run(values, codings);
  return EncodingWeights{scan.weight_of(codings[0]), scan.weight_of(codings[1]), scan.weight_of(codings[2])};
}

std::array<CodingCandidate, 2> coding_candidates(const EncodingWeights& weights) noexcept {
  const CodingCandidate br{"br", ".br", weights.br};
  const CodingCandidate gzip{"gzip", ".gz", weights.gzip};
  if (gzip.weight > br.weight) return {gzip, br};
  return {br, gzip};
}

// ---------------------------------------------------------------------------------------------
// Negotiation

Result<Negotiation> negotiate_compressed_variant(const NegotiationInput& input) {
  // The first candidate with an outcome ends the loop. With gzip at 1 and br at 0.5, a missing .gz
  // can lead to on-the-fly gzip even though a .br exists; on a tie the .br is tried first.
  for (const CodingCandidate& candidate : coding_candidates(input.weights)) {
    if (!(candidate.weight > 0)) continue;
    std::string sibling_path(input.relative_path);
    sibling_path.append(candidate.suffix);
    if (auto sibling = usable_sibling(input, sibling_path)) {
      // A refusal ends the negotiation: a sibling that exists but may not be served does not fall
      // through to the other coding or to the plain file.
      if (input.symlinks_off && path_has_symlink(input.root, "/" + sibling_path)) return refused(symlink_following_disabled);
      // Without the site's proofs, a proof of its own that is kept nowhere.
      std::optional<DocumentProofs> unshared;
      if (!input.proofs) unshared = DocumentProofs{nullptr, std::string(input.root_path)};
      auto document = prove_confined_document(input.proofs ? *input.proofs : *unshared, sibling_path, *sibling);
      // A failed proof becomes a 403 for the client, not an Error in the Result, whatever its
      // cause.
      if (!document) return refused(representation_target_denied);
      // Judged by the path the kernel reports for the open handle, so a sibling that is a symbolic
      // link is checked by its target's name.
      if (names_php_config_file((*document)->below_root)) return refused(configuration_document_denied);
      Negotiation chosen;
      chosen.kind = Negotiation::Kind::sibling;
      chosen.sibling = std::move(*sibling);
      chosen.served_path = std::move(sibling_path);
      chosen.coding = candidate.coding;
      return chosen;
    }
    const std::uint64_t length = input.requested.size;
    // Both limits are inclusive and the smaller one decides: with the default max_file_bytes of
    // 1048576, a file of 2097152 bytes is not compressed here.
    if (candidate.coding == "gzip" && input.static_gzip && length <= max_on_the_fly_gzip_bytes &&
        length <= input.max_file_bytes) {
      Negotiation gzip;
      gzip.kind = Negotiation::Kind::gzip_on_the_fly;
      gzip.coding = candidate.coding;
      return gzip;
    }
  }
  return Negotiation{};
}

// ---------------------------------------------------------------------------------------------
// Compression permits

CompressionPermit& CompressionPermit::operator=(CompressionPermit&& other) noexcept {
  // Without this check a self-move would release the permit it is meant to keep. Otherwise the
  // permit held so far goes back before the other's is taken over.
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void CompressionPermit::release() noexcept {
  // Zeroing the count makes a second release do nothing, so explicit calls and the destructor can
  // follow each other. The shared owner keeps the counter alive until the permit is back.
  if (count_ != 0 && owner_) owner_->available_.fetch_add(count_, std::memory_order_acq_rel);
  count_ = 0;
  owner_.reset();
}

std::optional<CompressionPermit> CompressionPermits::try_acquire() noexcept {
  std::uint32_t available = available_.load(std::memory_order_relaxed);
  // A failed exchange reloads the count, and the loop tests it again, so it cannot wrap below 0.
  // With one permit left and two callers, one moves 1 to 0 and the other reads 0 and gets nullopt.
  while (available > 0) {
    if (available_.compare_exchange_weak(available, available - 1, std::memory_order_acq_rel))
      return CompressionPermit(shared_from_this(), 1);
  }
  return std::nullopt;
}

std::shared_ptr<CompressionPermits> new_compression_permits(std::uint32_t permits) {
  // Shared ownership is required: try_acquire calls shared_from_this, which throws on an object no
  // shared_ptr owns, and try_acquire is noexcept.
  return std::make_shared<CompressionPermits>(permits);
}

std::optional<Refusal> compression_busy_answer(const EncodingWeights& weights) noexcept {
  // "gzip" alone leaves identity at 1, so the file goes out uncompressed; "gzip, *;q=0" brings it
  // to 0 and yields the 503.
  if (weights.identity > 0) return std::nullopt;
  return compression_busy;
}

// ---------------------------------------------------------------------------------------------
// The on-the-fly gzip job

Result<std::string> gzip_bytes(std::string_view data) {
  static constexpr unsigned char header[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};
  constexpr std::size_t step = std::size_t{1} << 30;  // zlib counts in 32-bit units

  z_stream z{};
  // Negative window bits ask zlib for a raw deflate stream, without its own header and trailer,
  // since the gzip framing is written by hand here.
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip encoder could not start", ErrorKind::io);
  const std::size_t bound = deflateBound(&z, data.size());
  std::string out(sizeof header + bound + 8, '\0');
  std::memcpy(out.data(), header, sizeof header);

  std::size_t in_pos = 0;
  std::size_t out_pos = sizeof header;
  // Stops short of the last 8 bytes, which stay reserved for the CRC and length.
  const std::size_t out_end = sizeof header + bound;
  for (;;) {
    if (z.avail_in == 0 && in_pos < data.size()) {
      const std::size_t chunk = std::min(data.size() - in_pos, step);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      z.avail_in = static_cast<uInt>(chunk);
      in_pos += chunk;
    }
    const uInt room = static_cast<uInt>(std::min(out_end - out_pos, step));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
    z.avail_out = room;
    // Z_FINISH starts once the last chunk is handed over and repeats until Z_STREAM_END. Three GiB
    // go in as three chunks, the first two with Z_NO_FLUSH; empty data finishes at once.
    const int rc = deflate(&z, in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH);
    out_pos += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only means no progress was possible, so the loop goes on with fresh input or
    // room; it is fatal once the output space is used up.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && out_pos == out_end)) {
      deflateEnd(&z);
      return Error("gzip encoding failed", ErrorKind::io);
    }
  }
  deflateEnd(&z);

  const auto crc = crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size());
  // The gzip length field is the input size modulo 2^32, lowest byte first: 300 is stored as 2c 01
  // 00 00.
  const auto length = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out[out_pos++] = static_cast<char>((crc >> (8 * i)) & 0xFF);
  for (int i = 0; i < 4; ++i) out[out_pos++] = static_cast<char>((length >> (8 * i)) & 0xFF);
  out.resize(out_pos);
  out.shrink_to_fit();  // the cache charges the compressed length; hold no more than that
  return out;
}

Result<std::string> dynamic_gzip_job(CompressionPermit permit, FileHandle file, std::uint64_t size) {
  try {
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::size_t>::max()));
    auto input = read_up_to(file, limit);
    file.reset();
    if (!input) {
      permit.release();
      return std::move(input).error();
    }
    auto encoded = gzip_bytes(*input);
    // Swapping with an empty temporary frees the buffer, where clear() would keep its capacity.
    std::string().swap(*input);
    permit.release();
    return encoded;
  } catch (const std::exception& e) {
    // Reached for instance when an allocation fails. Both calls may repeat work already done
    // above, which has no further effect.
    file.reset();
    permit.release();
    return Error(std::string("gzip job failed: ") + e.what(), ErrorKind::io);
  }
}

asio::awaitable<Result<std::string>> run_dynamic_gzip_job(asio::thread_pool& blocking_pool, CompressionPermit permit,
                                                          FileHandle file, std::uint64_t size) {
  // The pool is captured by reference and must outlive the initiation; permit and file are moved
  // along, so the job owns them.
  auto initiate = [&blocking_pool](auto handler, CompressionPermit permit, FileHandle file, std::uint64_t size) {
    // Keeps the caller's executor working until the result is handed back to it.
    auto resume = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(blocking_pool, [handler = std::move(handler), resume = std::move(resume), permit = std::move(permit),
                               file = std::move(file), size]() mutable {
      Result<std::string> result = dynamic_gzip_job(std::move(permit), std::move(file), size);
      // Posted rather than called directly, so that the caller does not continue on a thread of
      // the blocking pool.
      asio::post(resume, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<std::string>)>(
      initiate, asio::use_awaitable, std::move(permit), std::move(file), size);
}

}  // namespace kestro
