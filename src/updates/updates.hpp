// Signed catalogs, mirrored downloads and self-update: what other subsystems use.
//
// The mirror layer (download_mirrors.cpp). Every download of the program comes from three fixed
// HTTPS origins (`mirror_origins`: the primary origin and two regional ones, build settings, see
// src/common/release.hpp). A catalog fetch or an artifact download first races a probe of the
// fixed 65,536-byte object "/downloads/mirror-probe.bin" on all three origins (at most 2.5 s),
// then tries the origins fastest first, failed probes last, one at a time:
//
//   Result<std::string> bytes = co_await fetch_catalog_from_mirrors("/updates/php/stable.json", 131072);
//   for (const Artifact& a : catalog.artifacts) KESTRO_CO_TRY(check_mirror_url(a.url));
//   Result<DownloadReceipt> receipt = co_await download_verified_artifact(
//       VerifiedArtifact{a.url, a.sha256, a.bytes}, stage / "runtime.zip", blocking_pool);
//   report["download"] = download_receipt_json(*receipt);
//
// `download_verified_artifact_file` returns the verified file open as well, so that a caller can
// read exactly the bytes that were verified instead of opening the path again.
//
// All of them are coroutines for a caller on any executor; they write no log lines. The downloads
// use libcurl's multi interface on the caller's event loop: no event-loop thread waits on a transfer,
// and file work runs on the blocking pool the caller passes.
//
// Signed catalogs (signed_catalog.cpp). The update, PHP runtime and KestroCache catalogs travel in
// one envelope, {"schema", "payload", "signature"}: the catalog's JSON text in base64 and an Ed25519
// signature over the decoded bytes, verified with the one built-in catalog trust key. Each catalog
// opens it with its own schema name, limits and messages, always in this order, so that nothing of
// a payload is read before its signature verified:
//
//   if (document.size() > 131072) return Error("PHP catalog exceeds 128 KiB");
//   SignedEnvelope envelope = KESTRO_TRY(read_signed_envelope(document));
//   if (envelope.schema != "kestrohttp-signed-php-catalog/1") return Error("unsupported PHP catalog schema");
//   DecodedEnvelope decoded = KESTRO_TRY(decode_signed_envelope(envelope));
//   if (decoded.payload.size() > 65536) return Error("signed PHP payload exceeds 64 KiB");
//   if (!verify_ed25519(key, decoded.payload, decoded.signature)) return Error("PHP catalog signature ...");
//   // only now: json_record::read_document(decoded.payload, ...)
//
// The update check (update_check.cpp), the mode --check-update: `run_update_check`.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

namespace kestro {

// ---------------------------------------------------------------------------------------------
// Signed catalogs

// The catalog trust key: an Ed25519 public key.
using CatalogTrustKey = std::array<std::uint8_t, 32>;

// Decodes the text form of a trust key (release::kCatalogTrustKeyText): white space trimmed at both
// ends, then exactly 64 hexadecimal digits in either case, two per byte, the high half first.
// Errors: `length_message` when the trimmed text is not 64 bytes long, "invalid digit found in
// string" for a pair that is not hexadecimal.
Result<CatalogTrustKey> decode_trust_key_text(std::string_view text, std::string_view length_message);

// The signed catalog document.
struct SignedEnvelope {
  std::string schema;
  std::string payload;    // standard base64 of the catalog's JSON text
  std::string signature;  // standard base64 of an Ed25519 signature over the decoded payload
};

// Reads `document` as a record "Envelope" of exactly the three string members in that order (an
// object, or an array of the three values), followed by nothing but white space; the record
// reader's errors (src/common/json_record.hpp) come back unchanged.
Result<SignedEnvelope> read_signed_envelope(std::string_view document);

// The two encoded members, decoded by the strict base64 decoder: the payload first, so that its
// error wins when both are faulty. The decoder's errors come back unchanged.
struct DecodedEnvelope {
  std::string payload;
  std::string signature;
};
Result<DecodedEnvelope> decode_signed_envelope(const SignedEnvelope& envelope);

// ---------------------------------------------------------------------------------------------
// The update check

// What --check-update does after its report.
enum class UpdateActionKind {
  report,            // --check-update alone: ask at the terminal when an update is available
  auto_install,      // --auto-install (and the scheduled job): install a newer release at once
  schedule_install,  // --schedule-install TIME: register a scheduled installation
};
struct UpdateAction {
  UpdateActionKind kind = UpdateActionKind::report;
  std::string schedule_time;  // schedule_install: the option's text, unchanged
  friend bool operator==(const UpdateAction&, const UpdateAction&) = default;
};

// The mode --check-update: fetches and verifies the signed update catalog, refuses a release
// older than this one, prints the report "kestrohttp-update-result/2" on standard output and then
// follows the action: installs, schedules, or (for a report at a terminal, with an update
// available) asks the operator on standard error and reads the answer from standard input. Every
// further document goes to standard output after the report.
boost::asio::awaitable<Status> run_update_check(UpdateAction action);

// ---------------------------------------------------------------------------------------------
// Origins, URL and path rules

// The three origins, "https://" + host, in table order (primary, first regional, second regional).
const std::array<std::string, 3>& mirror_origins();

// The path of the probe object and its fixed size.
inline constexpr std::string_view kMirrorProbePath = "/downloads/mirror-probe.bin";
inline constexpr std::uint64_t kMirrorProbeBytes = 65536;
// The catalogs and their read limit.
inline constexpr std::string_view kUpdateCatalogPath = "/updates/stable.json";
inline constexpr std::string_view kPhpCatalogPath = "/updates/php/stable.json";
inline constexpr std::string_view kKestroCacheCatalogPath = "/updates/kestrocache/stable.json";
inline constexpr std::uint64_t kCatalogReadLimit = 131072;
// The largest artifact a verified download accepts (512 MiB).
inline constexpr std::uint64_t kMaxArtifactBytes = 536870912;

// A URL that passed check_mirror_url: scheme https, one of the three hosts, no port, no user
// information, a clean path, no query, no fragment.
struct MirrorUrl {
  std::string text;  // "https://" + host + path (a ":443" in the checked text is gone)
  std::string host;
  std::string path;
  friend bool operator==(const MirrorUrl&, const MirrorUrl&) = default;
};

// "/" followed by non-empty segments of ASCII letters, digits, "-", "." and "_" (never "." or
// ".."), 2 to 2048 bytes. Else "mirror path must be a clean absolute ASCII file path".
Status check_mirror_path(std::string_view path);

// Accepts only "https://" + one of the three hosts (optionally ":443") + a path that passes
// check_mirror_path. Errors, in the order they are checked: "mirror URL requires HTTPS", "mirror URL
// requires an absolute file path", "mirror URL is outside the fixed KestroHTTP HTTPS origins", the
// path message, the URL parser's error, "invalid mirror URL authority or suffix".
Result<MirrorUrl> check_mirror_url(std::string_view url);

// One URL per origin index in `order` (each 0, 1 or 2), in that order: the origin followed by the
// path of `url`, whichever of the three hosts `url` names.
std::vector<std::string> mirror_urls_for_path(const std::vector<std::size_t>& order, const MirrorUrl& url);

// ---------------------------------------------------------------------------------------------
// Probes

// The probe result of each origin, by origin index: the elapsed time, or nullopt for a failure.
using MirrorProbes = std::array<std::optional<std::chrono::nanoseconds>, 3>;

// Whether origin `a` goes before origin `b`: faster first, equal times in table order, failed
// probes last in table order.
bool compare_mirror_probes(std::size_t a, std::size_t b, const MirrorProbes& probes);

// The three origin indices, best first.
std::vector<std::size_t> order_mirror_probes(const MirrorProbes& probes);

// ---------------------------------------------------------------------------------------------
// Catalogs

// The bytes (1 to `read_limit`) of the first complete 200 response for `path`, the origins tried
// in probe order. Errors: the path rule's, "catalog read limit must be 1..128KiB", the client's,
// or "all KestroHTTP catalog mirrors failed" caused by the last origin's failure ("catalog mirror
// returned 404 Not Found", "catalog exceeds its read limit", "catalog mirror returned empty
// content", a transport error).
boost::asio::awaitable<Result<std::string>> fetch_catalog_from_mirrors(std::string path, std::uint64_t read_limit);

// ---------------------------------------------------------------------------------------------
// Verified artifact downloads

// What a signed catalog says of an artifact.
struct VerifiedArtifact {
  std::string url;     // must pass check_mirror_url
  std::string sha256;  // 64 hexadecimal digits, either case
  std::uint64_t bytes = 0;  // 1 to kMaxArtifactBytes
};

// The record of a completed verified download.
struct DownloadReceipt {
  std::string url;            // the mirror URL that delivered the file (origin + artifact path)
  std::uint64_t bytes = 0;    // bytes received and written
  std::string sha256;         // their SHA-256, 64 lower-case hexadecimal digits
  std::uint64_t attempts = 0; // 1-based position of that URL among the URLs tried
  friend bool operator==(const DownloadReceipt&, const DownloadReceipt&) = default;
};

// {"attempts", "bytes", "sha256", "url"}, in that (sorted) order.
Json download_receipt_json(const DownloadReceipt& receipt);

// A verified download with its file still open (read and write, mode 0600; its position at the
// end of the file: read it with pread or seek to 0 first).
struct VerifiedDownload {
  DownloadReceipt receipt;
  FileHandle file;
};

// Downloads `artifact` into `destination`, an absolute path at which nothing may exist yet (it is
// created O_EXCL|O_NOFOLLOW, mode 0600, and never replaced or removed). The origins are tried in
// probe order; a body is accepted only with exactly the trusted size and SHA-256, and the path must
// still name the file that was created before every attempt and after the body. File work runs on
// `blocking_pool`. Errors: check_mirror_url's, "invalid verified artifact or destination",
// "download destination must be a new file" (cause: the OS error), "download destination was
// replaced", "all KestroHTTP artifact mirrors failed" caused by the last attempt's failure
// ("artifact mirror returned 404 Not Found", "artifact Content-Length disagrees with trusted
// metadata", "artifact exceeds trusted size", "artifact size/SHA256 verification failed", ...). On
// failure the file stays at `destination`, empty or partly written: the caller's stage owns it.
boost::asio::awaitable<Result<DownloadReceipt>> download_verified_artifact(VerifiedArtifact artifact,
                                                                          std::filesystem::path destination,
                                                                          boost::asio::any_io_executor blocking_pool);
boost::asio::awaitable<Result<VerifiedDownload>> download_verified_artifact_file(
    VerifiedArtifact artifact, std::filesystem::path destination, boost::asio::any_io_executor blocking_pool);

// The line "Downloading <name>: N of M MiB" on standard error while a download fills `path`,
// redrawn every quarter second on `executor`, for an install run by an operator at a console:
// nothing is drawn unless standard error is a terminal, so standard output keeps only the
// command's document. finish() ends the line (drawn complete after a success); destroying the
// line without it ends the redrawing silently.
class DownloadProgressLine {
 public:
  DownloadProgressLine(const boost::asio::any_io_executor& executor, std::string_view name, std::uint64_t total,
                       std::string path);
  DownloadProgressLine(const DownloadProgressLine&) = delete;
  DownloadProgressLine& operator=(const DownloadProgressLine&) = delete;
  ~DownloadProgressLine();
  void finish(bool completed);

  struct State;  // shared with the redrawing task

 private:
  std::shared_ptr<State> state_;
};

// The (device, inode) identity of an open file; "cannot identify download destination" with the
// OS error as its cause.
Result<FileIdentity> file_identity(const FileHandle& file);

// Proves that `destination` still names `file` (the open download), and that neither is a
// directory, a link or anything but a regular file ("download destination was replaced"). Metadata
// errors of the OS come back unchanged (a deleted destination gives "No such file or directory").
// Changes nothing, not even the file's position.
boost::asio::awaitable<Status> verify_download_destination(const FileHandle& file, std::filesystem::path destination,
                                                           boost::asio::any_io_executor blocking_pool);

}  // namespace kestro
