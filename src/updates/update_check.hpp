// The update catalog and the steps of the update check (update_check.cpp), for the check itself,
// its tests and its fuzz target.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "updates/updates.hpp"

namespace kestro {

// The schema of the update catalog's envelope and its limits.
inline constexpr std::string_view kUpdateCatalogSchema = "kestrohttp-signed-catalog/1";
inline constexpr std::size_t kUpdateEnvelopeLimit = 131072;
inline constexpr std::size_t kUpdatePayloadLimit = 65536;
// Limits of the catalog's contents.
inline constexpr std::size_t kUpdateArtifactsMax = 16;
inline constexpr std::size_t kPublishedAtMax = 64;
inline constexpr std::size_t kArtifactFileMax = 160;
inline constexpr std::size_t kQualificationMax = 512;
// One answer at the prompt: a line of at most 128 bytes, its line end included.
inline constexpr std::size_t kUpdateAnswerBound = 128;

// One downloadable build of a release, as the catalog lists it.
struct UpdateArtifact {
  std::string os;       // "windows", "linux" or "macos"
  std::string arch;     // "x86_64" or "aarch64"
  std::string variant;  // "gnu", "musl", "msvc" or "native"
  std::string file;     // the download's file name
  std::string url;      // a mirror URL under "/downloads/" ending in `file`
  std::uint64_t bytes = 0;
  std::string sha256;   // 64 hexadecimal digits, either case
  std::string qualification;
  friend bool operator==(const UpdateArtifact&, const UpdateArtifact&) = default;
};

// The update catalog: the signed payload of "/updates/stable.json".
struct UpdateCatalog {
  std::string product;  // "KestroHTTP"
  std::string version;  // the newest release, as the catalog writes it
  std::string channel;  // "stable"
  std::string published_at;
  std::vector<UpdateArtifact> artifacts;  // 1 to 16, at most one per (os, arch, variant)
};

// A release version: major.minor.patch, compared in that order.
struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};

// The built-in trust key, decoded afresh on every call: "invalid embedded update trust key", or
// "invalid digit found in string".
Result<CatalogTrustKey> decode_update_trust_key();

// The verified payload of an update catalog document. In this order: "update catalog exceeds
// 128KiB" (before any parsing), the record reader's error, "unsupported signed update schema", the
// base64 decoder's error for the payload, then for the signature, "signed payload exceeds 64KiB",
// "update signature verification failed".
Result<std::string> open_update_envelope(std::string_view document, std::span<const std::uint8_t> key);

// The whole verification: open_update_envelope, then the payload read as a "Catalog" with its
// "Artifact" entries (the reader's error), then "invalid KestroHTTP catalog metadata", the version
// (parse_release_version), and each artifact in order: "invalid update artifact", the mirror URL
// rule's error, "update artifact must use a fixed KestroHTTP HTTPS download origin and its
// declared filename", "duplicate update platform".
Result<UpdateCatalog> verify_update_catalog(std::string_view document, std::span<const std::uint8_t> key);

// Three dot-separated parts of 1 to 4 ASCII digits without a leading zero ("invalid release
// version"), the patch below 10 ("release patch must be 0..9; advance the minor version").
Result<ReleaseVersion> parse_release_version(std::string_view text);

// The artifact for this installation, ("linux", the build's architecture, "gnu"), or nullptr.
const UpdateArtifact* select_update_artifact(const std::vector<UpdateArtifact>& artifacts);

// The artifact as a JSON object, its eight members sorted by key; `bytes` a number.
Json update_artifact_json(const UpdateArtifact& artifact);

// The operator's answer at the prompt.
enum class UpdateChoice { install_now, schedule_update, not_now };

// One line from standard input, its line feed included ("" at the end of input): "stream did not
// contain valid UTF-8", "update response exceeds its input bound" past 128 bytes, or the read error.
Result<std::string> read_update_answer();

// The choice an answer names, after trimming white space and lower-casing ASCII letters: "", "3"
// and "not now"; "1" and "install now"; "2", "schedule" and "schedule the update". Anything else:
// "choose 1 (Install Now), 2 (Schedule the Update), or 3 (Not Now)".
Result<UpdateChoice> parse_update_choice(std::string_view text);

}  // namespace kestro
