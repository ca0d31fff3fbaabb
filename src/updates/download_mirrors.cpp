// The mirror layer: origins and URL rules, the probe race, the catalog fetch and the verified
// artifact download with its destination checks.
#include "updates/download_mirrors.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "common/blocking.hpp"
#include "common/ascii_text.hpp"
#include "common/hash.hpp"
#include "common/release.hpp"
#include "common/text.hpp"
#include "platform/path_entries.hpp"
#include "platform/terminal.hpp"

namespace kestro {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Each probe gets this long for its whole exchange. One that has not finished by then counts as
// failed, so it sorts behind every mirror that answered.
constexpr auto kProbeLimit = 2500ms;

Error path_error() {
  return Error("mirror path must be a clean absolute ASCII file path", ErrorKind::invalid_input);
}

// The set has no '%', '?', '#', ':' or '@', so a path that passes cannot hold an escape, a query,
// a fragment or a port once it is appended to an origin.
bool path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/';
}

// Runs `work` (which returns a Result) on the blocking pool; "background task failed" when it
// could not complete.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_blocking_pool(const asio::any_io_executor& pool, F work) {
  using R = std::invoke_result_t<F&>;
  // The outcome stays empty both when run_blocking yields nothing and when it or the work throws.
  // The two cases give the caller the same error, and no exception leaves this coroutine.
  std::optional<R> outcome;
  try {
    std::optional<R> done = co_await run_blocking(pool, work);
    outcome = std::move(done);
  } catch (...) {
  }
  if (!outcome) co_return Error("background task failed");
  co_return std::move(*outcome);
}

// Puts the result in an optional because co_spawn needs a default-constructible value to hand over
// alongside an exception, and a Result need not have an empty state.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` on a strand of its own, so that its transfers, their callbacks and its bookkeeping
// never run at once on a context with several threads.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
  // The strand is built on the caller's executor, and the caller stays suspended until the task
  // ends, then resumes on its own executor rather than on the strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::optional<T> done = co_await asio::co_spawn(strand, wrapped(std::move(task)), asio::use_awaitable);
  // The optional is filled here, since wrapped always returns a value. If the task threw, the
  // co_await above has already rethrown the exception.
  co_return std::move(*done);
}

// ----- file work (blocking pool) ---------------------------------------------------------------

Result<FileHandle> create_destination(const std::string& path) {
  // Exclusive creation makes an existing entry a failure instead of overwriting it. Any creation
  // failure is reported with the already_exists kind, and the underlying error stays attached as
  // the cause.
  Result<FileHandle> created = create_exclusive_file(path);
  if (!created)
    return Error("download destination must be a new file", ErrorKind::already_exists).caused_by(created.error());
  return created;
}

// Looks at the object behind the open handle. path_kind looks at whatever the path names now; the
// two can differ once the path has been changed, so verify_download_destination asks both.
Result<FileKind> open_file_kind(const FileHandle* file) {
  FileFacts facts = KESTRO_TRY(file_facts(*file));
  return facts.kind;
}

Result<FileKind> path_kind(const std::string* path) {
  FileFacts facts = KESTRO_TRY(link_facts(*path));
  return facts.kind;
}

// Whether the object that `path` names (a final link not followed) is the open `file`.
Result<bool> same_file(const FileHandle* file, const std::string* path) {
  // The named entry is opened and kept open during the comparison, so both identities come from
  // objects that are held at the same time.
  const FileHandle named = KESTRO_TRY(open_path_entry(*path));
  const FileIdentity open_identity = KESTRO_TRY(file_identity(*file));
  const FileIdentity named_identity = KESTRO_TRY(file_identity(named));
  return open_identity == named_identity;
}

// Both steps are needed, because ftruncate does not move the file position. If a failed attempt
// wrote 5000 bytes, the next one would start at offset 5000 without the lseek and leave a run of
// zeros before its data.
Status empty_and_rewind(const FileHandle* file) {
  if (::ftruncate(file->fd(), 0) != 0) return Error::last_os_error();
  if (::lseek(file->fd(), 0, SEEK_SET) < 0) return Error::last_os_error();
  return ok();
}

// Hashes a piece of body and appends it to the file at its position.
Status hash_and_write(Sha256* hash, const FileHandle* file, const std::uint8_t* data, std::size_t size) {
  // The hash moves on even if the write below then fails. That does no harm, because a write error
  // ends the attempt and the next attempt starts a new hash.
  hash->update(std::span<const std::uint8_t>(data, size));
  return write_whole(*file, std::string_view(reinterpret_cast<const char*>(data), size));
}

}  // namespace

// ----- origins, URL and path rules ------------------------------------------------------------

const std::array<std::string, 3>& mirror_origins() {
  // Built once, on first use. The position of an origin here is the index used by MirrorProbes,
  // the mirror order and mirror_urls_for_path, so all of them must keep the same sequence.
  static const std::array<std::string, 3> origins = {
      "https://" + std::string(release::kMirrorHosts[0]),
      "https://" + std::string(release::kMirrorHosts[1]),
      "https://" + std::string(release::kMirrorHosts[2]),
  };
  return origins;
}

// Accepts 2 to 2048 bytes starting with '/', so "/" alone is refused. Callers append the path to
// an origin as it stands, without escaping it, which is why the rules are this strict.
Status check_mirror_path(std::string_view path) {
  if (path.size() < 2 || path.size() > 2048 || path.front() != '/') return path_error();
  if (!std::all_of(path.begin(), path.end(), path_byte)) return path_error();
  std::string_view rest = path.substr(1);
  // Checks one segment per pass. For "/a/" the first pass takes "a" and leaves an empty rest,
  // which the second pass refuses as an empty segment; "/a//b" fails the same way, and "/a/../b"
  // fails on "..".
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return path_error();
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return ok();
}

// Checks the raw text first, then parses it with Boost.URL and checks again, so both readings must
// agree before a URL is returned. The result is rebuilt from the parsed parts, not copied from the
// input.
Result<MirrorUrl> check_mirror_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < 8 || !url.starts_with(scheme)) return Error("mirror URL requires HTTPS", ErrorKind::invalid_input);
  const std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos)
    return Error("mirror URL requires an absolute file path", ErrorKind::invalid_input);
  std::string_view authority = rest.substr(0, slash);
  // The default port is removed once before the host is compared. "host:443" is looked up as
  // "host", while "host:443:443" is looked up as "host:443" and refused.
  if (authority.size() >= 4 && authority.ends_with(":443")) authority.remove_suffix(4);
  // This is an exact, case-sensitive comparison of the whole authority, so user info, another port
  // or a host in capitals also fails here.
  if (std::find(release::kMirrorHosts.begin(), release::kMirrorHosts.end(), authority) == release::kMirrorHosts.end())
    return Error("mirror URL is outside the fixed KestroHTTP HTTPS origins", ErrorKind::invalid_input);
  const std::string_view path = rest.substr(slash);
  KESTRO_TRY(check_mirror_path(path));

  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return Error(parsed.error().message(), ErrorKind::invalid_input);
  const boost::urls::url_view& u = *parsed;
  const bool port_ok = !u.has_port() || u.port() == "443";
  if (u.scheme() != "https" || u.has_userinfo() || u.has_query() || u.has_fragment() || !port_ok)
    return Error("invalid mirror URL authority or suffix", ErrorKind::invalid_input);
  const std::string host(u.encoded_host());
  std::string parsed_path(u.encoded_path());
  return MirrorUrl{"https://" + host + parsed_path, host, std::move(parsed_path)};
}

// Takes only the path from `url`, so the host it came with gets no preference. The result has one
// URL for each index in `order`, in that sequence.
std::vector<std::string> mirror_urls_for_path(const std::vector<std::size_t>& order, const MirrorUrl& url) {
  std::vector<std::string> urls;
  urls.reserve(order.size());
  for (std::size_t index : order) {
    if (index >= mirror_origins().size()) std::abort();  // a programming error, never an input
    urls.push_back(mirror_origins()[index] + url.path);
  }
  return urls;
}

Json download_receipt_json(const DownloadReceipt& receipt) {
  Json object = Json::object();
  object["attempts"] = receipt.attempts;
  object["bytes"] = receipt.bytes;
  object["sha256"] = receipt.sha256;
  object["url"] = receipt.url;
  return object;
}

// Gives "404 Not Found" for 404 and "299 <unknown status code>" for 299, a code that Beast does
// not list.
std::string status_text(int status) {
  namespace http = boost::beast::http;
  const http::status known = http::int_to_status(static_cast<unsigned>(status));
  std::string text = std::to_string(status) + " ";
  if (known == http::status::unknown) {
    text += "<unknown status code>";
  } else {
    text += std::string(http::obsolete_reason(known));
  }
  return text;
}

// ----- probes ---------------------------------------------------------------------------------

bool compare_mirror_probes(std::size_t a, std::size_t b, const MirrorProbes& probes) {
  // A failed probe counts as the longest possible time and so sorts last. Equal times fall back to
  // the index, which gives std::sort a strict order and a repeatable result.
  const auto key = [&](std::size_t i) { return probes[i].value_or(std::chrono::nanoseconds::max()); };
  if (key(a) != key(b)) return key(a) < key(b);
  return a < b;
}

// For probes {none, 80 ms, 30 ms} the order is 2, 1, 0. If all three failed it is 0, 1, 2, so
// every mirror is still tried.
std::vector<std::size_t> order_mirror_probes(const MirrorProbes& probes) {
  std::vector<std::size_t> order = {0, 1, 2};
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return compare_mirror_probes(a, b, probes); });
  return order;
}

// The time runs from before the request until the body has been received and its digest checked,
// so mirrors are ranked by a complete verified exchange and not by the first answer.
asio::awaitable<Result<std::chrono::nanoseconds>> probe_mirror(DownloadClient& client, std::string origin) {
  const auto start = std::chrono::steady_clock::now();
  auto got = co_await client.get(origin + std::string(kMirrorProbePath), true);
  if (!got) co_return std::move(got).error();
  DownloadResponse& response = **got;
  // A response that declares no length passes here; the byte count in the loop then decides.
  if (response.status() != 200 || (response.content_length() && *response.content_length() != kMirrorProbeBytes))
    co_return Error("mirror probe status or size mismatch");
  Sha256 hash;
  std::uint64_t count = 0;
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) co_return std::move(piece).error();
    if (piece->empty()) break;
    if (piece->size() > UINT64_MAX - count) co_return Error("mirror probe length overflow");
    count += piece->size();
    // Stops at the first piece that goes past the fixed size, so an endless body is not read until
    // the time limit.
    if (count > kMirrorProbeBytes) co_return Error("mirror probe exceeds its fixed size");
    hash.update(*piece);
  }
  // The count catches a body that ended early, and the digest catches one of the right length with
  // other content.
  if (count != kMirrorProbeBytes || to_hex(hash.finish()) != release::kMirrorProbeSha256)
    co_return Error("mirror probe size/SHA256 mismatch");
  co_return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

asio::awaitable<std::optional<std::chrono::nanoseconds>> probe_mirror_timed(DownloadClient& client,
                                                                            std::string origin) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kProbeLimit);
  auto probe = probe_mirror(client, std::move(origin));
  // The side that finishes first cancels the other. A probe that fails returns an error Result
  // without throwing, so it also ends the race at once and does not wait for the timer.
  auto outcome = co_await (std::move(probe) || limit.async_wait(asio::use_awaitable));
  // Index 0 means the probe finished first; index 1 means the limit ran out.
  if (outcome.index() != 0) co_return std::nullopt;
  Result<std::chrono::nanoseconds>& elapsed = std::get<0>(outcome);
  if (!elapsed) co_return std::nullopt;
  co_return *elapsed;
}

asio::awaitable<std::vector<std::size_t>> order_mirrors(DownloadClient& client) {
  using namespace asio::experimental::awaitable_operators;
  const auto& origins = mirror_origins();
  auto first = probe_mirror_timed(client, origins[0]);
  auto second = probe_mirror_timed(client, origins[1]);
  auto third = probe_mirror_timed(client, origins[2]);
  // The awaitables do nothing until they are awaited here, and then run side by side, so the race
  // takes about 2.5 s at worst instead of 7.5 s. A failed probe arrives as an empty optional, not
  // as an exception, which would cancel the other two.
  auto [a, b, c] = co_await (std::move(first) && std::move(second) && std::move(third));
  co_return order_mirror_probes(MirrorProbes{a, b, c});
}

// ----- catalog fetch --------------------------------------------------------------------------

namespace {

asio::awaitable<Result<std::string>> fetch_catalog_attempt(DownloadClient& client, std::string url,
                                                           std::uint64_t read_limit) {
  auto got = co_await client.get(std::move(url), true);
  if (!got) co_return std::move(got).error();
  DownloadResponse& response = **got;
  if (response.status() != 200) co_return Error("catalog mirror returned " + status_text(response.status()));
  // Refuses a declared oversize before reading any of the body. The check in the loop is still
  // needed for responses that declare no length.
  if (response.content_length() && *response.content_length() > read_limit)
    co_return Error("catalog exceeds its read limit");
  std::string buffer;
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) co_return std::move(piece).error();
    if (piece->empty()) break;
    // The subtraction cannot wrap, because the buffer never grows past the limit. With a limit of
    // 100 and 90 bytes held, a piece of 10 is accepted and one of 11 is refused before it is
    // copied.
    if (piece->size() > read_limit - buffer.size()) co_return Error("catalog exceeds its read limit");
    buffer.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  if (buffer.empty()) co_return Error("catalog mirror returned empty content");
  co_return buffer;
}

// Mirrors are tried one after another in probe order, and the first body that passes the attempt's
// checks wins. Any failed attempt moves on to the next mirror, and only the last error is kept as
// the cause.
asio::awaitable<Result<std::string>> fetch_catalog_on_strand(std::string path, std::uint64_t read_limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto client = build_download_client(executor);
  if (!client) co_return std::move(client).error();
  const std::vector<std::size_t> order = co_await order_mirrors(**client);
  std::optional<Error> last;
  for (std::size_t index : order) {
    auto fetched = co_await fetch_catalog_attempt(**client, mirror_origins()[index] + path, read_limit);
    if (fetched) co_return std::move(*fetched);
    last = std::move(fetched).error();
  }
  if (!last) co_return Error("no catalog mirror attempted");
  co_return Error("all KestroHTTP catalog mirrors failed").caused_by(*last);
}

}  // namespace

// Both arguments are checked before a strand or a client exists, so bad input causes no network
// traffic.
asio::awaitable<Result<std::string>> fetch_catalog_from_mirrors(std::string path, std::uint64_t read_limit) {
  if (Status checked = check_mirror_path(path); !checked) co_return std::move(checked).error();
  if (read_limit < 1 || read_limit > kCatalogReadLimit)
    co_return Error("catalog read limit must be 1..128KiB", ErrorKind::invalid_input);
  co_return co_await on_own_strand(fetch_catalog_on_strand(std::move(path), read_limit));
}

// ----- destination checks ---------------------------------------------------------------------

Result<FileIdentity> file_identity(const FileHandle& file) {
  // The new message wraps the cause but keeps its error kind, so callers can still tell failures
  // apart by kind.
  Result<FileFacts> facts = file_facts(file);
  if (!facts) return Error("cannot identify download destination", facts.error().kind()).caused_by(facts.error());
  return facts->identity;
}

// Succeeds only if the handle and the path are both regular files and both name the same object.
// The caller must keep `file` alive until this completes, since it is held by reference across
// several suspensions.
asio::awaitable<Status> verify_download_destination(const FileHandle& file, std::filesystem::path destination,
                                                    asio::any_io_executor blocking_pool) {
  const std::string path = destination.string();
  // The pool lambdas capture plain pointers to this coroutine's data. They stay valid because each
  // lambda is awaited before the coroutine goes on.
  const FileHandle* handle = &file;
  const std::string* named = &path;
  Result<FileKind> open_kind = co_await on_blocking_pool(blocking_pool, [handle] { return open_file_kind(handle); });
  if (!open_kind) co_return std::move(open_kind).error();
  Result<FileKind> path_entry = co_await on_blocking_pool(blocking_pool, [named] { return path_kind(named); });
  if (!path_entry) co_return std::move(path_entry).error();
  // A directory, a link or anything else that is not a plain file.
  if (*open_kind != FileKind::regular || *path_entry != FileKind::regular)
    co_return Error("download destination was replaced");
  Result<bool> same = co_await on_blocking_pool(blocking_pool, [handle, named] { return same_file(handle, named); });
  if (!same) co_return std::move(same).error();
  // Reached when both are plain files but different ones, for example when the created file was
  // renamed and another was put at its path.
  if (!*same) co_return Error("download destination was replaced");
  co_return ok();
}

// ----- verified artifact download -------------------------------------------------------------

namespace {

// What all attempts of one download share. The pointers own nothing and refer to locals of
// download_on_strand, which must outlive each attempt.
struct AttemptInput {
  DownloadClient* client;
  const VerifiedArtifact* artifact;
  const std::string* expected_sha256;  // lower case
  const FileHandle* file;
  const std::filesystem::path* destination;
  asio::any_io_executor pool;
};

// Returns a receipt only after the status, the size, the digest, the flush and the destination
// check have all passed. On failure it may leave part of the body in the file, which the caller's
// loop empties before the next attempt.
asio::awaitable<Result<DownloadReceipt>> download_attempt(const AttemptInput& in, std::string url,
                                                          std::uint64_t attempt) {
  auto got = co_await in.client->get(url, false);
  if (!got) co_return std::move(got).error();
  DownloadResponse& response = **got;
  if (response.status() != 200) co_return Error("artifact mirror returned " + status_text(response.status()));
  // A wrong declared length ends the attempt before anything is written.
  if (response.content_length() && *response.content_length() != in.artifact->bytes)
    co_return Error("artifact Content-Length disagrees with trusted metadata");
  Sha256 hash;
  // The pool work uses the hash and the file through pointers. Each piece is awaited before the
  // next is requested, so no two pool tasks touch them at once and `data` stays valid while it is
  // being written.
  Sha256* running = &hash;
  const FileHandle* file = in.file;
  std::uint64_t count = 0;
  for (;;) {
    auto piece = co_await response.next_chunk();
    if (!piece) co_return std::move(piece).error();
    if (piece->empty()) break;
    if (piece->size() > UINT64_MAX - count) co_return Error("download length overflow");
    count += piece->size();
    // The piece that crosses the trusted size is neither hashed nor written.
    if (count > in.artifact->bytes) co_return Error("artifact exceeds trusted size");
    const std::uint8_t* data = piece->data();
    const std::size_t size = piece->size();
    Status written = co_await on_blocking_pool(
        in.pool, [running, file, data, size] { return hash_and_write(running, file, data, size); });
    if (!written) co_return std::move(written).error();
  }
  const std::string digest = to_hex(hash.finish());
  // The loop stops only bodies that are too long, so the count must be compared again for one that
  // ended early. to_hex is matched against the lower-case digest as plain text.
  if (count != in.artifact->bytes || digest != *in.expected_sha256)
    co_return Error("artifact size/SHA256 verification failed");
  // The data is flushed before the path is checked, so the check is the last step before the
  // receipt is given out.
  Status flushed = co_await on_blocking_pool(in.pool, [file] { return flush_file(*file); });
  if (!flushed) co_return std::move(flushed).error();
  Status still = co_await verify_download_destination(*in.file, *in.destination, in.pool);
  if (!still) co_return std::move(still).error();
  co_return DownloadReceipt{std::move(url), count, digest, attempt};
}

// The mirrors are probed before the destination is created, so a client that cannot be built
// leaves no file behind.
asio::awaitable<Result<VerifiedDownload>> download_on_strand(VerifiedArtifact artifact, MirrorUrl parsed,
                                                             std::filesystem::path destination,
                                                             asio::any_io_executor pool) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto client = build_download_client(executor);
  if (!client) co_return std::move(client).error();
  const std::vector<std::size_t> order = co_await order_mirrors(**client);
  const std::vector<std::string> urls = mirror_urls_for_path(order, parsed);

  const std::string path = destination.string();
  const std::string* named = &path;
  Result<FileHandle> created = co_await on_blocking_pool(pool, [named] { return create_destination(*named); });
  if (!created) {
    Error failure = std::move(created).error();
    // This compares the text set in on_blocking_pool, so the two strings must change together. It
    // turns a pool failure into an error about the destination and keeps the original as its
    // cause.
    if (failure.message() == "background task failed")
      co_return Error("download destination must be a new file").caused_by(failure);
    co_return failure;
  }
  FileHandle file = std::move(*created);
  if (urls.empty()) co_return Error("no artifact mirror attempted");

  // Callers may give the digest in capitals, but the comparison in download_attempt is exact.
  const std::string expected = ascii_lower(artifact.sha256);
  // `input` points at `file` and the other locals, so none of them may be moved while attempts can
  // still run; `file` is moved out only when the function returns.
  const AttemptInput input{client->get(), &artifact, &expected, &file, &destination, pool};
  const FileHandle* handle = &file;
  std::optional<Error> last;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    // Before every attempt the path must still name the file created above.
    Status checked = co_await verify_download_destination(file, destination, pool);
    // A changed destination ends the whole download here. Another mirror could not help, since the
    // handle would no longer be the file at the path.
    if (!checked) co_return std::move(checked).error();
    // Removes what a failed attempt wrote, so that each attempt starts with an empty file at
    // offset 0.
    Status emptied = co_await on_blocking_pool(pool, [handle] { return empty_and_rewind(handle); });
    if (!emptied) co_return std::move(emptied).error();
    // Attempts are numbered from 1, so a receipt from the second mirror in the order says 2.
    Result<DownloadReceipt> receipt = co_await download_attempt(input, urls[i], i + 1);
    if (receipt) co_return VerifiedDownload{std::move(*receipt), std::move(file)};
    last = std::move(receipt).error();
  }
  // `last` is set here: the list was not empty, and each pass either returned or stored its error.
  co_return Error("all KestroHTTP artifact mirrors failed").caused_by(*last);
}

}  // namespace

// Checks everything that can be checked without the network or the disk, then runs the download on
// its own strand. On success the result carries the open file as well, so the caller can go on
// with the very object that was verified.
asio::awaitable<Result<VerifiedDownload>> download_verified_artifact_file(VerifiedArtifact artifact,
                                                                          std::filesystem::path destination,
                                                                          asio::any_io_executor blocking_pool) {
  Result<MirrorUrl> parsed = check_mirror_url(artifact.url);
  if (!parsed) co_return std::move(parsed).error();
  const bool size_ok = artifact.bytes >= 1 && artifact.bytes <= kMaxArtifactBytes;
  // Accepts capitals as well as lower case; download_on_strand lowers the digest before comparing.
  const bool digest_ok =
      artifact.sha256.size() == 64 && std::all_of(artifact.sha256.begin(), artifact.sha256.end(), text::is_hex_digit);
  if (!size_ok || !digest_ok || !destination.is_absolute())
    co_return Error("invalid verified artifact or destination", ErrorKind::invalid_input);
  co_return co_await on_own_strand(
      download_on_strand(std::move(artifact), std::move(*parsed), std::move(destination), blocking_pool));
}

// Does the same download but passes on only the receipt; the file handle stays in `done` and is
// dropped with it on return.
asio::awaitable<Result<DownloadReceipt>> download_verified_artifact(VerifiedArtifact artifact,
                                                                    std::filesystem::path destination,
                                                                    asio::any_io_executor blocking_pool) {
  Result<VerifiedDownload> done =
      co_await download_verified_artifact_file(std::move(artifact), std::move(destination), std::move(blocking_pool));
  if (!done) co_return std::move(done).error();
  co_return std::move(done->receipt);
}

// ---------------------------------------------------------------------------------------------
// The download's progress line

struct DownloadProgressLine::State {
  // Guards `done` and the drawing. The other fields are set before the redraw coroutine starts and
  // are only read after that, so they need no lock.
  std::mutex lock;
  // Once this is true the redraw coroutine draws nothing more, and it exits at its next tick.
  bool done = false;
  std::string line_start;
  std::uint64_t total = 0;
  std::string path;

  // One drawing of the line; the last one shows the whole size and ends the line.
  void draw(bool last) {
    // Progress is read from the size of the file at `path`, so the download itself reports
    // nothing. If the file cannot be examined, for example because it does not exist yet, the line
    // shows 0.0.
    std::uint64_t bytes = 0;
    if (Result<FileFacts> facts = path_facts(path)) bytes = facts->size;
    // The final figure comes from the expected total, so it does not depend on the file still
    // being at the path.
    if (last) bytes = total;
    constexpr double kMiB = 1048576.0;
    // The carriage return makes each drawing overwrite the last. For 1572864 of 3145728 bytes it
    // prints "1.5 of 3.0 MiB".
    std::fprintf(stderr, "\r%s%.1f of %.1f MiB%s", line_start.c_str(), static_cast<double>(bytes) / kMiB,
                 static_cast<double>(total) / kMiB, last ? "\n" : "");
    std::fflush(stderr);
  }
};

namespace {

// Holds its own share of the state, because it can outlive the DownloadProgressLine by up to one
// 250 ms wait.
asio::awaitable<void> redraw_download_progress(std::shared_ptr<DownloadProgressLine::State> state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(250ms);
    boost::system::error_code ignored;
    // The error code is redirected so that a cancelled wait does not throw out of this detached
    // coroutine.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    // Taken after the wait and released before the next one, so the mutex is never held across a
    // suspension.
    std::lock_guard<std::mutex> held(state->lock);
    if (state->done) co_return;
    state->draw(false);
  }
}

}  // namespace

DownloadProgressLine::DownloadProgressLine(const asio::any_io_executor& executor, std::string_view name,
                                           std::uint64_t total, std::string path) {
  // Without a terminal `state_` stays empty, which turns the destructor and finish into no-ops and
  // starts no coroutine.
  if (!platform::standard_error_is_terminal()) return;
  state_ = std::make_shared<State>();
  state_->line_start = "Downloading " + std::string(name) + ": ";
  state_->total = total;
  state_->path = std::move(path);
  // The first drawing needs no lock, since nothing else can reach the state until the coroutine is
  // spawned below.
  state_->draw(false);
  asio::co_spawn(executor, redraw_download_progress(state_), asio::detached);
}

// Stops the redrawing but prints nothing; ending the line is left to finish. After finish has run,
// setting the flag again changes nothing.
DownloadProgressLine::~DownloadProgressLine() {
  if (!state_) return;
  std::lock_guard<std::mutex> held(state_->lock);
  state_->done = true;
}

// Only the first call has an effect. The flag and the last output are handled under one lock, so a
// redraw cannot land after the line has ended.
void DownloadProgressLine::finish(bool completed) {
  if (!state_) return;
  std::lock_guard<std::mutex> held(state_->lock);
  if (state_->done) return;
  state_->done = true;
  if (completed)
    state_->draw(true);
  else
    std::fputs("\n", stderr);
}

}  // namespace kestro
