// The update catalog and the mode --check-update.
#include "updates/update_check.hpp"

#include <cstdio>
#include <set>
#include <tuple>

#include "common/ascii_text.hpp"
#include "common/hash.hpp"
#include "common/json_record.hpp"
#include "common/release.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/version.hpp"
#include "platform/terminal.hpp"
#include "platform/trust.hpp"
#include "updates/update_install.hpp"
#include "updates/update_schedule.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

// Fetches the signed update catalog, verifies it, compares its release with the installed one, and
// then reports, schedules or installs. run_update_check drives the flow: the envelope's signature
// is checked over the decoded payload before that payload is parsed, and its fields are checked
// before one artifact is chosen for this platform. The report is printed before any hand-over,
// whose outcome follows as a second document. The prompt appears only for the report action, at a
// terminal, when a newer release exists.
constexpr std::string_view kDownloadsPrefix = "/downloads/";

Error invalid_artifact() { return Error("invalid update artifact", ErrorKind::invalid_data); }

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed)
    if (value == a) return true;
  return false;
}

bool is_file_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// The table binds each JSON name to a member of `a`, so the reader fills the artifact in place.
// Ranges and permitted values are left to check_artifact_fields.
Status read_artifact(json_record::ValueReader& in, UpdateArtifact& a) {
  const json_record::Field fields[] = {
      json_record::field("os", a.os),         json_record::field("arch", a.arch),
      json_record::field("variant", a.variant), json_record::field("file", a.file),
      json_record::field("url", a.url),       json_record::field("bytes", a.bytes),
      json_record::field("sha256", a.sha256), json_record::field("qualification", a.qualification),
  };
  return in.record("Artifact", fields);
}

Result<UpdateCatalog> read_catalog(std::string_view payload) {
  UpdateCatalog c;
  const json_record::Field fields[] = {
      json_record::field("product", c.product),
      json_record::field("version", c.version),
      json_record::field("channel", c.channel),
      json_record::field("published_at", c.published_at),
      {"artifacts", json_record::Presence::required,
       [&](json_record::ValueReader& in) {
         return in.list([&](json_record::ValueReader& element) {
           // Each element is appended empty and filled through the returned reference, before the
           // next append can move the vector's storage. The number of entries is judged later, in
           // verify_update_catalog.
           return read_artifact(element, c.artifacts.emplace_back());
         });
       }},
  };
  KESTRO_TRY(json_record::read_document(payload, [&](json_record::ValueReader& in) { return in.record("Catalog", fields); }));
  return c;
}

Status check_artifact_fields(const UpdateArtifact& a) {
  if (a.bytes < 1 || a.bytes > kMaxArtifactBytes) return invalid_artifact();
  if (a.sha256.size() != 64) return invalid_artifact();
  for (char c : a.sha256)
    if (!text::is_hex_digit(c)) return invalid_artifact();
  // Together with the character check below, which admits no slash, this keeps the name a single
  // visible path component. apply_update_in_place relies on that when it appends the name to its
  // stage directory.
  if (a.file.empty() || a.file.size() > kArtifactFileMax || a.file.front() == '.') return invalid_artifact();
  for (char c : a.file)
    if (!is_file_name_char(c)) return invalid_artifact();
  // The three values are checked one by one, not as a combination: "windows" with "musl" passes
  // here and simply matches no installation that lacks that combination.
  if (!one_of(a.os, {"windows", "linux", "macos"}) || !one_of(a.arch, {"x86_64", "aarch64"}) ||
      !one_of(a.variant, {"gnu", "musl", "msvc", "native"}))
    return invalid_artifact();
  if (a.qualification.size() > kQualificationMax) return invalid_artifact();
  return ok();
}

Status check_artifact_url(const UpdateArtifact& a) {
  const MirrorUrl url = KESTRO_TRY(check_mirror_url(a.url));
  const std::string_view path = url.path;
  // The prefix guarantees a slash, so rfind finds one. For "/downloads/1.4.0/a.tar.gz" the part
  // after the last slash is "a.tar.gz", which must equal `file`; directories in between are
  // allowed.
  if (path.size() < kDownloadsPrefix.size() || !path.starts_with(kDownloadsPrefix) ||
      path.substr(path.rfind('/') + 1) != a.file)
    return Error("update artifact must use a fixed KestroHTTP HTTPS download origin and its declared filename",
                 ErrorKind::invalid_data);
  return ok();
}

// Writes `text` on standard error and flushes it.
Status write_prompt(std::string_view text) {
  // The prompts end without a line feed, so the flush makes sure they are visible before the
  // program waits for the answer.
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0)
    return Error::last_os_error();
  return ok();
}

// The value of `key` in the clock object when it is a string, else `otherwise`.
std::string clock_text(const Json& clock, const char* key, std::string_view otherwise) {
  const auto found = clock.find(key);
  if (found != clock.end() && found->is_string()) return found->get<std::string>();
  return std::string(otherwise);
}

Json decline_document() {
  Json document = Json::object();
  document["choice"] = "Not Now";
  document["installed"] = false;
  document["scheduled"] = false;
  return document;
}

// Prints the document a hand-over returned, after the report.
Status print_result(Result<Json> document) {
  // A failed hand-over becomes the status of the command; the report printed before it stands.
  if (!document) return std::move(document).error();
  print_json_report(sorted_json(*document));
  return ok();
}

}  // namespace

Result<CatalogTrustKey> decode_update_trust_key() {
  return decode_trust_key_text(release::kCatalogTrustKeyText, "invalid embedded update trust key");
}

Result<std::string> open_update_envelope(std::string_view document, std::span<const std::uint8_t> key) {
  if (document.size() > kUpdateEnvelopeLimit) return Error("update catalog exceeds 128KiB", ErrorKind::invalid_data);
  const SignedEnvelope envelope = KESTRO_TRY(read_signed_envelope(document));
  if (envelope.schema != kUpdateCatalogSchema) return Error("unsupported signed update schema", ErrorKind::invalid_data);
  DecodedEnvelope decoded = KESTRO_TRY(decode_signed_envelope(envelope));
  // The limit counts decoded bytes. A full payload of 65,536 bytes takes 87,384 base64 characters,
  // so it still fits into an envelope of 131,072 bytes.
  if (decoded.payload.size() > kUpdatePayloadLimit)
    return Error("signed payload exceeds 64KiB", ErrorKind::invalid_data);
  // The signature covers the decoded payload bytes, not the envelope around them. Callers must
  // therefore parse exactly the bytes returned here and take nothing else from the document.
  if (!verify_ed25519(key, decoded.payload, decoded.signature))
    return Error("update signature verification failed", ErrorKind::invalid_data);
  return std::move(decoded.payload);
}

Result<UpdateCatalog> verify_update_catalog(std::string_view document, std::span<const std::uint8_t> key) {
  const std::string payload = KESTRO_TRY(open_update_envelope(document, key));
  UpdateCatalog catalog = KESTRO_TRY(read_catalog(payload));
  if (catalog.product != "KestroHTTP" || catalog.channel != "stable" || catalog.published_at.size() > kPublishedAtMax ||
      catalog.artifacts.empty() || catalog.artifacts.size() > kUpdateArtifactsMax)
    return Error("invalid KestroHTTP catalog metadata", ErrorKind::invalid_data);
  // Only the form matters here, so the parsed value is dropped; run_update_check parses the same
  // text again for the comparison.
  KESTRO_TRY(parse_release_version(catalog.version));
  // The set holds views into the strings of catalog.artifacts, so the vector must not change while
  // the loop runs. A second entry for linux, x86_64 and gnu rejects the whole catalog, even if its
  // file differs.
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> platforms;
  for (const UpdateArtifact& a : catalog.artifacts) {
    KESTRO_TRY(check_artifact_fields(a));
    KESTRO_TRY(check_artifact_url(a));
    if (!platforms.emplace(a.os, a.arch, a.variant).second)
      return Error("duplicate update platform", ErrorKind::invalid_data);
  }
  return catalog;
}

Result<ReleaseVersion> parse_release_version(std::string_view text) {
  const Error invalid("invalid release version", ErrorKind::invalid_data);
  // The form of all three parts is checked before any is converted.
  std::string_view parts[3];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == 3) return invalid;
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    // After a trailing dot `start` equals the text's size, for which substr gives an empty view.
    // "1.2." thus yields an empty third part, which the form check refuses.
    start = dot + 1;
  }
  if (count != 3) return invalid;
  for (std::string_view part : parts) {
    // "0" passes and "01" does not. Four digits at most keep a part at or below 9999, so the
    // conversion below cannot overflow 32 bits.
    if (part.empty() || part.size() > 4 || (part.size() > 1 && part.front() == '0')) return invalid;
    for (char c : part)
      if (c < '0' || c > '9') return invalid;
  }
  std::uint32_t numbers[3] = {};
  for (std::size_t i = 0; i < 3; ++i)
    for (char c : parts[i]) numbers[i] = numbers[i] * 10 + static_cast<std::uint32_t>(c - '0');
  // "1.4.10" is well formed and gets this message of its own; "1.4.9" is the last patch of its
  // minor version.
  if (numbers[2] >= 10) return Error("release patch must be 0..9; advance the minor version", ErrorKind::invalid_data);
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

const UpdateArtifact* select_update_artifact(const std::vector<UpdateArtifact>& artifacts) {
  // The result points into the caller's vector and is valid only as long as that vector is
  // unchanged. In a verified catalog at most one entry can match, so the order of entries does not
  // matter.
  for (const UpdateArtifact& a : artifacts)
    if (a.os == platform::host_os() && a.arch == platform::build_arch() && a.variant == platform::host_libc())
      return &a;
  return nullptr;
}

Json update_artifact_json(const UpdateArtifact& artifact) {
  Json out = Json::object();
  out["arch"] = artifact.arch;
  out["bytes"] = artifact.bytes;
  out["file"] = artifact.file;
  out["os"] = artifact.os;
  out["qualification"] = artifact.qualification;
  out["sha256"] = artifact.sha256;
  out["url"] = artifact.url;
  out["variant"] = artifact.variant;
  return out;
}

Result<std::string> read_update_answer() {
  // One byte more than the bound is requested, so that a line of exactly 128 bytes can be told
  // from a longer one.
  std::string line = KESTRO_TRY(platform::read_standard_input_line(kUpdateAnswerBound + 1));
  if (!is_valid_utf8(line)) return Error("stream did not contain valid UTF-8", ErrorKind::invalid_data);
  if (line.size() > kUpdateAnswerBound)
    return Error("update response exceeds its input bound", ErrorKind::invalid_input);
  return line;
}

Result<UpdateChoice> parse_update_choice(std::string_view text) {
  const std::string answer = ascii_lower(trim_unicode_whitespace(text));
  // An empty answer covers both a bare line feed and the end of input, so the choice that the
  // prompt shows as its default changes nothing.
  if (answer.empty() || answer == "3" || answer == "not now") return UpdateChoice::not_now;
  if (answer == "1" || answer == "install now") return UpdateChoice::install_now;
  if (answer == "2" || answer == "schedule" || answer == "schedule the update") return UpdateChoice::schedule_update;
  return Error("choose 1 (Install Now), 2 (Schedule the Update), or 3 (Not Now)", ErrorKind::invalid_input);
}

asio::awaitable<Status> run_update_check(UpdateAction action) {
  Result<std::string> document = co_await fetch_catalog_from_mirrors(std::string(kUpdateCatalogPath), kCatalogReadLimit);
  if (!document) co_return std::move(document).error();
  const CatalogTrustKey key = KESTRO_CO_TRY(decode_update_trust_key());
  const UpdateCatalog catalog = KESTRO_CO_TRY(verify_update_catalog(*document, key));
  const ReleaseVersion installed = KESTRO_CO_TRY(parse_release_version(kVersion));
  const ReleaseVersion latest = KESTRO_CO_TRY(parse_release_version(catalog.version));
  // An equal version passes and leads to a report without an available update. For an installed
  // 1.5.0, a catalog with 1.4.9 is refused although its signature is valid.
  if (latest < installed)
    co_return Error("signed catalog is older than the installed version; downgrade refused", ErrorKind::invalid_data);
  // The pointer refers into `catalog`, a constant local of this coroutine, and so stays valid
  // across the suspensions below.
  const UpdateArtifact* artifact = select_update_artifact(catalog.artifacts);
  if (artifact == nullptr)
    co_return Error("no signed update for this installation's platform/variant", ErrorKind::not_found);
  // The question goes to standard error and the answer comes from standard input, so both must be
  // terminals.
  const bool at_terminal = platform::standard_input_is_terminal() && platform::standard_error_is_terminal();
  // One reading of the clock serves the report and the scheduling prompt.
  const Json clock = server_clock_json();
  const bool update_available = latest > installed;
  const bool prompt = action.kind == UpdateActionKind::report && at_terminal && update_available;

  Json report = Json::object();
  report["artifact"] = update_artifact_json(*artifact);
  report["catalog"] = mirror_origins()[0] + std::string(kUpdateCatalogPath);
  report["current_version"] = kVersion;
  report["interactive_prompt"] = prompt;
  report["latest_version"] = catalog.version;
  report["product"] = "KestroHTTP";
  report["schema"] = "kestrohttp-update-result/2";
  report["server_clock"] = clock;
  // This can be a constant: a failed verification has already returned above.
  report["signature_verified"] = true;
  report["update_available"] = update_available;
  print_json_report(sorted_json(report));

  // Unlike the automatic installation, scheduling does not depend on update_available.
  if (action.kind == UpdateActionKind::schedule_install) {
    Result<Json> scheduled = co_await schedule_update(action.schedule_time);
    co_return print_result(std::move(scheduled));
  }
  if (action.kind == UpdateActionKind::auto_install) {
    // Being up to date is a success, with the report as the only output.
    if (!update_available) co_return ok();
    Result<Json> applied = co_await apply_update_in_place(catalog.version, *artifact);
    co_return print_result(std::move(applied));
  }
  if (!prompt) co_return ok();

  KESTRO_CO_TRY(write_prompt("KestroHTTP " + catalog.version +
                             " is available.\n  1) Install Now\n  2) Schedule the Update\n  3) Not Now\nChoose [3]: "));
  const std::string answer = KESTRO_CO_TRY(read_update_answer());
  const UpdateChoice choice = KESTRO_CO_TRY(parse_update_choice(answer));
  if (choice == UpdateChoice::not_now) {
    print_json_report(decline_document());
    co_return ok();
  }
  if (choice == UpdateChoice::install_now) {
    Result<Json> applied = co_await apply_update_in_place(catalog.version, *artifact);
    co_return print_result(std::move(applied));
  }
  KESTRO_CO_TRY(write_prompt("Server timezone: " + clock_text(clock, "server_timezone", "local") + " (UTC offset " +
                             clock_text(clock, "utc_offset", "") + ")\nCurrent server time: " +
                             clock_text(clock, "server_current_time", "") + "\nUse YYYY-MM-DD HH:MM, for example: " +
                             clock_text(clock, "example", "") + "\nSchedule the Update at: "));
  const std::string time = KESTRO_CO_TRY(read_update_answer());
  // The answer still has its line feed, which the trimming removes before the time is handed over.
  Result<Json> scheduled = co_await schedule_update(std::string(trim_unicode_whitespace(time)));
  co_return print_result(std::move(scheduled));
}

}  // namespace kestro
