// Compressed variants of static files: Accept-Encoding weights, the choice of a precompressed
// sibling (name.br, name.gz), the process-wide compression permits and the on-the-fly gzip job,
// which runs on the blocking pool.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "request/static_files.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Accept-Encoding

// The weight (0..1) the request's Accept-Encoding values give `coding`: values holding a byte
// other than tab or 0x20..0x7E are skipped; each item's weight is 1 unless its parameters say
// otherwise, and any parameter but a valid q=0..1 (lower-case q) sets it to 0; the last
// parameter decides; a coding listed several times weighs its smallest. Unlisted: "identity" is
// 1 unless "*;q=0" was seen; other codings take the weight of "*", else 0. Linear in the input.
float accept_encoding_quality(std::span<const std::string_view> values, std::string_view coding) noexcept;

// The three weights static delivery needs (EncodingWeights, request/static_files.hpp), in one
// pass.
EncodingWeights accept_encoding_weights(std::span<const std::string_view> values) noexcept;

// One coding to try, with its sibling suffix.
struct CodingCandidate {
  std::string_view coding;  // "br" or "gzip", also the content-encoding
  std::string_view suffix;  // ".br" or ".gz"
  float weight = 0;
};

// br then gzip, stably sorted by weight, highest first (br stays first on a tie). Candidates of
// weight 0 are never tried.
std::array<CodingCandidate, 2> coding_candidates(const EncodingWeights& weights) noexcept;

// ---------------------------------------------------------------------------------------------
// Precompressed siblings and negotiation

inline constexpr Refusal symlink_following_disabled{403, "Symlink following disabled\n"};
inline constexpr Refusal representation_target_denied{403, "Representation target denied\n"};
inline constexpr Refusal configuration_document_denied{403, "Configuration document denied\n"};
inline constexpr Refusal compression_busy{503, "Compression busy\n"};

// The largest file compressed on the fly (besides the cache's own max_file_bytes).
inline constexpr std::uint64_t max_on_the_fly_gzip_bytes = 8388608;

// What negotiation knows of the request's file and site.
struct NegotiationInput {
  const DirectoryHandle& root;      // the site's root directory handle
  std::string_view root_path;       // the site's root path
  std::string_view relative_path;   // of the requested file, without a leading '/'
  const FileFacts& requested;       // the requested file's facts
  EncodingWeights weights;
  bool symlinks_off = false;        // some level of the directory chain turns FollowSymLinks off
  bool static_gzip = true;          // on-the-fly gzip allowed at all
  std::uint64_t max_file_bytes = 1048576;
  const DocumentProofs* proofs = nullptr;  // the site's, when its proofs may be reused
  const FileIdentity* root_identity = nullptr;  // the site's, for the memo of missing paths
};

// The end of negotiation: nothing chosen (serve the file as it is), a sibling to serve instead,
// a complete refusal, or the on-the-fly gzip.
struct Negotiation {
  enum class Kind : std::uint8_t { none, sibling, refused, gzip_on_the_fly };
  Kind kind = Kind::none;
  // kind sibling: the sibling, open, its path below the root and the coding it carries.
  std::optional<OpenedFile> sibling = std::nullopt;
  std::string served_path;
  std::string_view coding;
  // kind refused
  Refusal refusal;
};

// Tries the candidates in order: a sibling that opens as a regular file not older than the
// requested file is chosen, unless a symbolic link on its path (with symlinks_off), a place
// outside the root or a PHP configuration name refuses it with 403; when gzip finds no sibling
// and static_gzip allows the file's size, the answer is the on-the-fly gzip. Blocking: call it
// off the event loop.
Result<Negotiation> negotiate_compressed_variant(const NegotiationInput& input);

// ---------------------------------------------------------------------------------------------
// Compression permits

class CompressionPermits;

// One permit, given back exactly once: when it is destroyed or released, whatever happened.
class CompressionPermit {
 public:
  CompressionPermit() = default;
  CompressionPermit(CompressionPermit&& other) noexcept
      : owner_(std::move(other.owner_)), count_(std::exchange(other.count_, 0)) {}
  CompressionPermit& operator=(CompressionPermit&& other) noexcept;
  CompressionPermit(const CompressionPermit&) = delete;
  CompressionPermit& operator=(const CompressionPermit&) = delete;
  ~CompressionPermit() { release(); }

  bool held() const noexcept { return count_ != 0; }
  void release() noexcept;

 private:
  friend class CompressionPermits;
  CompressionPermit(std::shared_ptr<CompressionPermits> owner, std::uint32_t count) noexcept
      : owner_(std::move(owner)), count_(count) {}
  std::shared_ptr<CompressionPermits> owner_;
  std::uint32_t count_ = 0;
};

// The process-wide limit of concurrent on-the-fly compressions (4), created once when serving
// starts and shared by every site and reload. Permits are only ever tried, never waited for.
class CompressionPermits : public std::enable_shared_from_this<CompressionPermits> {
 public:
  static constexpr std::uint32_t default_permits = 4;
  explicit CompressionPermits(std::uint32_t permits = default_permits) noexcept : available_(permits) {}

  // One permit, or nullopt at once when all are taken.
  std::optional<CompressionPermit> try_acquire() noexcept;
  std::uint32_t available() const noexcept { return available_.load(std::memory_order_relaxed); }

 private:
  friend class CompressionPermit;
  std::atomic<std::uint32_t> available_;
};

std::shared_ptr<CompressionPermits> new_compression_permits(
    std::uint32_t permits = CompressionPermits::default_permits);

// What to do when no permit is free: serve uncompressed (nullopt) while identity is acceptable,
// else 503 "Compression busy\n".
std::optional<Refusal> compression_busy_answer(const EncodingWeights& weights) noexcept;

// ---------------------------------------------------------------------------------------------
// The on-the-fly gzip job

// One gzip member: the header 1f 8b 08 00 00000000 04 ff (deflate, no name, comment or extra,
// mtime 0, fastest, no OS), the deflate stream at level 1, CRC-32 and length.
Result<std::string> gzip_bytes(std::string_view data);

// Reads `file` from its current position until its end or `size` bytes, closes it, encodes what
// was read with gzip_bytes, frees the input and gives the permit back, in that order. A read
// error drops what was read and returns the error; the permit goes back on every path.
Result<std::string> dynamic_gzip_job(CompressionPermit permit, FileHandle file, std::uint64_t size);

// Runs dynamic_gzip_job on `blocking_pool` and resumes the caller with its result on the caller's
// executor. The job runs to its end even when the caller is abandoned meanwhile; a job that never
// runs (the pool stopped) closes its file and gives its permit back when it is destroyed.
boost::asio::awaitable<Result<std::string>> run_dynamic_gzip_job(boost::asio::thread_pool& blocking_pool,
                                                                  CompressionPermit permit, FileHandle file,
                                                                  std::uint64_t size);

}  // namespace kestro
