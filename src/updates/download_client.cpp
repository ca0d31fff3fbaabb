// libcurl's multi interface on an Asio executor: curl tells through its socket and timer callbacks
// which sockets to watch and when to wake it; Asio waits for those events and hands them back to
// curl_multi_socket_action. A response's body is taken one piece at a time: while a piece waits
// for its consumer the transfer is paused, so memory holds one piece whatever the body's size.
#include "updates/download_client.hpp"

#include <curl/curl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/release.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace kestro {

namespace asio = boost::asio;

namespace {

// The connect limit runs inside the request limit. The latter covers the whole transfer, body
// included, so time a consumer spends between pieces counts against it too.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kRequestTimeoutMs = 180000;
// The largest piece of body curl hands over at once.
constexpr long kPieceBytes = 65536;

// curl_global_init must have finished before other curl calls; call_once also makes a second
// concurrent caller wait until the first is through.
void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `detail` may be null or an empty buffer, in which case the message is just curl's generic text
// for the code. Only curl's timeout code maps to timed_out, whether the connect or the request
// limit ran out.
Error curl_error(CURLcode code, const char* detail) {
  std::string message = curl_easy_strerror(code);
  std::string_view more = detail ? std::string_view(detail) : std::string_view();
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.remove_suffix(1);
  if (!more.empty()) {
    message += ": ";
    message += more;
  }
  return Error(std::move(message), code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timed_out : ErrorKind::io);
}

// The result is a view into the caller's buffer, so it must be copied if it is to outlive the
// header callback. The line end counts as space because curl passes header lines with their CRLF.
std::string_view trim_header_value(std::string_view value) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!value.empty() && space(value.front())) value.remove_prefix(1);
  while (!value.empty() && space(value.back())) value.remove_suffix(1);
  return value;
}

// A Content-Length value: decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  // UINT64_MAX has 20 digits, so longer text is refused, even when it is only padded with leading
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = c - '0';
    // Checked before multiplying, as the product could wrap. With 1844674407370955161 read so far,
    // a final 5 gives exactly UINT64_MAX and passes; for a final 6 the bound drops to
    // 1844674407370955160 and the value is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// One socket that curl asked us to watch.
struct SocketWatch {
  // Shared by the map in Core and by the pending wait handlers, so the flags can still be read by
  // a handler that runs after curl dropped the socket.
  explicit SocketWatch(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;  // never closes: curl owns the socket
  int wanted = 0;                             // CURL_POLL_IN / CURL_POLL_OUT bits
  // True while a wait for that direction is outstanding; arm() starts no second one beside it.
  bool reading = false;
  bool writing = false;
  // Tells a late handler that the descriptor is no longer its own: the number it captured may
  // already belong to another socket.
  bool removed = false;
};

}  // namespace

// Owned jointly by the client and each Transfer, so the multi handle outlives every easy handle
// added to it. Asio handlers hold only weak references, so a pending wait does not keep it alive.
struct DownloadClient::Core : std::enable_shared_from_this<Core> {
  explicit Core(const asio::any_io_executor& executor) : executor(executor), timer(executor) {}

  ~Core() {
    // Set first, because curl_multi_cleanup may call on_socket and on_timer, which must not touch
    // the watches or start waits on a Core being destroyed.
    closing = true;
    timer.cancel();
    for (auto& [fd, watch] : watches) {
      watch->removed = true;
      // Gives the socket up without closing it, since curl closes it itself; the descriptor's
      // destructor would otherwise close it first.
      watch->descriptor.release();
    }
    watches.clear();
    // Closes the idle connections; the socket and timer callbacks see `closing` meanwhile.
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(connect_to);
  }

  asio::any_io_executor executor;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  // Raised at each on_timer call. Cancelling cannot recall an expiry whose handler is already
  // queued, but that handler then finds a newer number and does nothing.
  std::uint64_t timer_generation = 0;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> watches;
  // curl keeps the pointer and not a copy, so the list must live as long as any transfer that was
  // given it.
  curl_slist* connect_to = nullptr;
  bool closing = false;

  // Called by curl when its interest in a socket changes. It only updates the watch and starts
  // waits; curl is never re-entered from here.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* core = static_cast<Core*>(user);
    if (core->closing) return 0;
    auto found = core->watches.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found != core->watches.end()) {
        found->second->removed = true;
        // Also cancels the outstanding waits. Their handlers still run later, holding the watch
        // through their own shared_ptr, and return on seeing `removed`.
        found->second->descriptor.release();
        core->watches.erase(found);
      }
      return 0;
    }
    std::shared_ptr<SocketWatch> watch;
    if (found == core->watches.end()) {
      watch = std::make_shared<SocketWatch>(core->executor);
      boost::system::error_code ec;
      watch->descriptor.assign(fd, ec);
      // The watch is not in the map yet and owns no descriptor, so nothing needs undoing; -1
      // reports the failure to curl.
      if (ec) return -1;
      core->watches.emplace(fd, watch);
    } else {
      watch = found->second;
    }
    watch->wanted = what & (CURL_POLL_IN | CURL_POLL_OUT);
    core->arm(watch);
    return 0;
  }

  // curl keeps one timer per multi handle: each call replaces the previous timeout, a negative
  // value removes it, and 0 means as soon as possible.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* core = static_cast<Core*>(user);
    if (core->closing) return 0;
    const std::uint64_t generation = ++core->timer_generation;
    if (timeout_ms < 0) {
      core->timer.cancel();
      return 0;
    }
    // Never act from inside a callback: the wake-up always comes through the timer.
    core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    core->timer.async_wait([weak = core->weak_from_this(), generation](const boost::system::error_code& ec) {
      // The locked pointer also keeps Core alive while act() runs.
      auto self = weak.lock();
      if (ec || !self || self->closing || self->timer_generation != generation) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Asio's waits are one-shot, so each handler calls this again for as long as curl wants the
  // direction. A change of `wanted` leaves a pending wait in place; its handler checks the bits
  // when it completes.
  void arm(const std::shared_ptr<SocketWatch>& watch) {
    const int fd = watch->descriptor.native_handle();
    if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                   [weak = weak_from_this(), watch, fd](const boost::system::error_code& ec) {
                                     // Cleared before act(), since on_socket may run inside it and
                                     // call arm(); with the flag still set, no new wait would be
                                     // started there.
                                     watch->reading = false;
                                     auto self = weak.lock();
                                     if (!self || self->closing || watch->removed || ec) return;
                                     if (watch->wanted & CURL_POLL_IN) self->act(fd, CURL_CSELECT_IN);
                                     // act() may have made curl drop the socket, so `removed` is
                                     // checked again. If on_socket already started the next wait,
                                     // arm() finds `reading` set and does nothing.
                                     if (!watch->removed) self->arm(watch);
                                   });
    }
    // Independent of the read wait: when curl wants both directions, two waits stand side by side
    // on the same descriptor.
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                   [weak = weak_from_this(), watch, fd](const boost::system::error_code& ec) {
                                     watch->writing = false;
                                     auto self = weak.lock();
                                     if (!self || self->closing || watch->removed || ec) return;
                                     if (watch->wanted & CURL_POLL_OUT) self->act(fd, CURL_CSELECT_OUT);
                                     if (!watch->removed) self->arm(watch);
                                   });
    }
  }

  // Lets curl work on `fd` (or on its timers), then hands finished transfers their results.
  void act(curl_socket_t fd, int events);
};

// curl holds raw pointers to this object for its callbacks, its private data and the error buffer,
// so it must not move; it is passed around only by unique_ptr.
struct DownloadResponse::Transfer {
  // The parameter has the member's name and has been moved from by the time `wake` is built, hence
  // `this->core`.
  explicit Transfer(std::shared_ptr<DownloadClient::Core> core) : core(std::move(core)), wake(this->core->executor) {}

  ~Transfer() {
    if (easy) {
      // The handle leaves the multi handle before it is freed. The header list goes last, as curl
      // refers to it without copying.
      if (added) curl_multi_remove_handle(core->multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }

  std::shared_ptr<DownloadClient::Core> core;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  char errors[CURL_ERROR_SIZE] = {};
  // Cancelled to wake the coroutine that waits for this transfer.
  asio::steady_timer wake;

  // The head of the final response.
  bool head_done = false;
  int status = 0;
  // The raw Content-Length values of the current head, judged together in finish_head().
  std::vector<std::string> lengths;
  bool transfer_coded = false;
  std::optional<std::uint64_t> content_length;
  bool bad_length = false;

  // The piece of body waiting for its consumer, and whether curl was told to pause meanwhile.
  std::vector<std::uint8_t> piece;
  // Stays true while the consumer reads the piece, until its next call to next_chunk(), so
  // on_write cannot overwrite memory that is lent out.
  bool piece_ready = false;
  bool piece_lent = false;
  bool paused = false;

  // Set by Core::act() when curl reports the end; `result` means nothing before that.
  bool done = false;
  CURLcode result = CURLE_OK;

  // Wakes only a wait already under way and is not remembered, so callers test their flags before
  // each wait.
  void notify() { wake.cancel(); }

  // Waits for notify(); an error when the waiting coroutine was cancelled.
  asio::awaitable<Status> wait() {
    wake.expires_at(asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // notify() and a cancelled coroutine both end the wait with the same error code, so `ec` says
    // nothing; the coroutine's cancellation state tells them apart.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return Error("download cancelled", ErrorKind::interrupted);
    co_return ok();
  }

  void finish_head() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    // With a Transfer-Encoding the Content-Length values are ignored. Otherwise repeats must
    // agree: "5" and "5" give 5, while "5" and "6" set bad_length. Without the header the length
    // stays empty.
    if (!transfer_coded && !lengths.empty()) {
      for (const std::string& text : lengths) {
        std::optional<std::uint64_t> value = parse_length(text);
        if (!value || (content_length && *content_length != *value)) {
          bad_length = true;
          break;
        }
        content_length = value;
      }
    }
    head_done = true;
    notify();
  }

  // Called once per header line. Returning anything but the full byte count would make curl abort
  // the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->head_done) return n;  // trailers
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      // A new response head: an informational one before it is forgotten.
      t->lengths.clear();
      t->transfer_coded = false;
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      // The blank line after an informational head, such as 100, does not end the wait: the final
      // head is still to come.
      if (code >= 100 && code < 200) return n;
      t->finish_head();
      return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string name = ascii_lower(line.substr(0, colon));
    if (name == "content-length") t->lengths.emplace_back(trim_header_value(line.substr(colon + 1)));
    if (name == "transfer-encoding") t->transfer_coded = true;
    return n;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Covers a body that arrives without a blank line having completed the head.
    if (!t->head_done) t->finish_head();
    if (n == 0) return 0;
    if (t->piece_ready) {
      // The consumer still holds the last piece: curl keeps this one until it is resumed.
      t->paused = true;
      // curl passes the same bytes again after the transfer is resumed, so nothing is lost by not
      // copying them here.
      return CURL_WRITEFUNC_PAUSE;
    }
    // curl's buffer is valid only during this call, so the bytes are copied.
    t->piece.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + n);
    t->piece_ready = true;
    t->notify();
    return n;
  }

  // A failure at any step just returns; the destructor frees whatever was created so far.
  Status start(const std::string& url, bool no_cache) {
    easy = curl_easy_init();
    if (!easy) return Error("cannot create an HTTPS transfer", ErrorKind::io);
    const auto set = [](CURLcode code) -> Status {
      if (code != CURLE_OK) return curl_error(code, nullptr);
      return ok();
    };
    // curl copies string options, so this local and `url` may go once start() returns. The root
    // certificates are not copied: their bytes must outlast the transfer.
    const std::string user_agent(kServerHeaderValue);
    curl_blob roots{const_cast<char*>(release::kRootCertificates.data()), release::kRootCertificates.size(),
                    CURL_BLOB_NOCOPY};
    if (no_cache) {
      headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
      if (!headers) return Error("cannot create an HTTPS transfer", ErrorKind::io);
    }
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str())));
    // Lets Core::act() find this Transfer from the easy handle curl reports as finished.
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_PRIVATE, this)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https")));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https")));
    // Redirects are not followed: a 3xx response reaches the caller with its own status.
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_USERAGENT, user_agent.c_str())));
    // HTTP/1.1 only: the body is paused and resumed piece by piece, which curl of this
    // generation does reliably on HTTP/1.1 connections.
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1)));
    // The body exactly as sent: no Accept-Encoding, no decoding of a content coding.
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kPieceBytes)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)));
    // The built-in roots and nothing else: no CA file, no CA directory, no store of the system.
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots)));
    // Otherwise a proxy's answer to CONNECT would go through on_header and be taken for the head
    // of the response.
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)));
    if (core->connect_to) {
      KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, core->connect_to)));
      KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_PROXY, "")));
    }
    if (headers) KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, this)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_write)));
    KESTRO_TRY(set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this)));
    // Comes last, once all options are set. It only schedules the work: curl asks for a wake-up
    // through on_timer, and the transfer starts from the loop.
    const CURLMcode added_code = curl_multi_add_handle(core->multi, easy);
    if (added_code != CURLM_OK) return Error(curl_multi_strerror(added_code), ErrorKind::io);
    added = true;
    return ok();
  }

  Error failure() const {
    // The transfer ended without an error, yet no head was ever completed.
    if (result == CURLE_OK) return Error("the mirror closed the response before its head", ErrorKind::io);
    return curl_error(result, errors);
  }
};

void DownloadClient::Core::act(curl_socket_t fd, int events) {
  int running = 0;
  // All of curl's callbacks may run inside this call: sockets and timer on Core, headers and body
  // on the transfers.
  curl_multi_socket_action(multi, fd, events, &running);
  int left = 0;
  // One call can finish several transfers, so the queue is emptied. notify() only queues the
  // waiting coroutine's resumption, so no Transfer is destroyed during the loop.
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    const CURLcode result = message->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
    auto* transfer = reinterpret_cast<DownloadResponse::Transfer*>(owner);
    if (!transfer) continue;
    transfer->done = true;
    transfer->result = result;
    transfer->notify();
  }
}

Result<std::unique_ptr<DownloadClient>> build_download_client(const asio::any_io_executor& executor) {
  init_curl();
  auto core = std::make_shared<DownloadClient::Core>(executor);
  core->multi = curl_multi_init();
  if (!core->multi) return Error("cannot create the HTTPS client", ErrorKind::io);
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, &DownloadClient::Core::on_socket);
  // A raw pointer is enough: ~Core cleans up the multi handle, so curl cannot call back with it
  // afterwards.
  curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
  curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, &DownloadClient::Core::on_timer);
  curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
  for (const std::string& pin : release::mirror_connect_to()) {
    // On failure the old list is untouched and still held by Core, which frees it; assigning the
    // null directly would leak it.
    curl_slist* more = curl_slist_append(core->connect_to, pin.c_str());
    if (!more) return Error("cannot create the HTTPS client", ErrorKind::io);
    core->connect_to = more;
  }
  return std::unique_ptr<DownloadClient>(new DownloadClient(std::move(core)));
}

DownloadClient::~DownloadClient() = default;

// Returns once the head is in, with the body still to be read. `url` is taken by value so that it
// lives in the coroutine's frame.
asio::awaitable<Result<std::unique_ptr<DownloadResponse>>> DownloadClient::get(std::string url, bool no_cache) {
  auto transfer = std::make_unique<DownloadResponse::Transfer>(core_);
  if (Status started = transfer->start(url, no_cache); !started) co_return std::move(started).error();
  while (!transfer->head_done && !transfer->done) {
    if (Status waited = co_await transfer->wait(); !waited) co_return std::move(waited).error();
  }
  // When the transfer failed after its head, the response is still returned and next_chunk()
  // reports the error.
  if (!transfer->head_done) co_return transfer->failure();
  if (transfer->bad_length) co_return Error("the mirror sent an invalid Content-Length", ErrorKind::invalid_data);
  co_return std::unique_ptr<DownloadResponse>(new DownloadResponse(std::move(transfer)));
}

DownloadResponse::DownloadResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
DownloadResponse::~DownloadResponse() = default;

int DownloadResponse::status() const { return transfer_->status; }

std::optional<std::uint64_t> DownloadResponse::content_length() const { return transfer_->content_length; }

// Yields the body in order; an empty span marks its end. Each span points into the transfer's own
// buffer and is valid until the next call.
asio::awaitable<Result<std::span<const std::uint8_t>>> DownloadResponse::next_chunk() {
  Transfer& t = *transfer_;
  if (t.piece_lent) {
    // The consumer is done with the last piece: take the next one curl kept back.
    t.piece_lent = false;
    t.piece_ready = false;
    if (t.paused && !t.done) {
      t.paused = false;
      // curl may call on_write from within this call, so `piece_ready` and `paused` are cleared
      // beforehand. With `piece_ready` still set, the kept piece would be refused again and the
      // transfer would stay paused.
      const CURLcode resumed = curl_easy_pause(t.easy, CURLPAUSE_CONT);
      if (resumed != CURLE_OK) co_return curl_error(resumed, nullptr);
    }
  }
  while (!t.piece_ready && !t.done) {
    if (Status waited = co_await t.wait(); !waited) co_return std::move(waited).error();
  }
  // Tested before the result, so a piece that arrived before the transfer ended or failed is still
  // delivered; the end or the error follows on the next call.
  if (t.piece_ready) {
    t.piece_lent = true;
    co_return std::span<const std::uint8_t>(t.piece);
  }
  if (t.result != CURLE_OK) co_return t.failure();
  co_return std::span<const std::uint8_t>();
}

}  // namespace kestro
