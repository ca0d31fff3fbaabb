#include "server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "platform/socket_io.hpp"

namespace kestro {

namespace {

using detail::TlsOutbox;

// A few outbox buffers per thread, so that a connection whose socket filled up takes one without
// an allocation and an idle connection holds none.
class OutboxSpares {
 public:
  ~OutboxSpares() {
    for (std::size_t i = 0; i < count_; ++i) delete[] spares_[i];
  }
  std::byte* take() {
    if (count_ > 0) return spares_[--count_];
    return new std::byte[TlsOutbox::kCapacity];
  }
  void give(std::byte* buffer) noexcept {
    if (count_ < spares_.size()) {
      spares_[count_++] = buffer;
    } else {
      delete[] buffer;
    }
  }

 private:
  std::array<std::byte*, 8> spares_{};
  std::size_t count_ = 0;
};

OutboxSpares& outbox_spares() {
  thread_local OutboxSpares spares;
  return spares;
}

void release_outbox(TlsOutbox& box) noexcept {
  box.begin = box.end = 0;
  if (box.data) outbox_spares().give(std::exchange(box.data, nullptr));
}

// Empties the thread's OpenSSL error queue, which has to be empty before an I/O call for
// SSL_get_error() to tell that call's outcome. It mostly is already, and looking costs a small
// part of ERR_clear_error(), which resets every slot of the queue (two frees each) even when
// none is used.
void clear_error_queue() noexcept {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

enum class Sent { all, blocked, failed };

// Sends the queued records until all are out or the socket is full; errno tells a failure.
Sent send_queued(TlsOutbox& box) noexcept {
  while (!box.empty()) {
    const std::ptrdiff_t n = platform::socket_send_nowait(box.fd, box.data + box.begin, box.end - box.begin);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::blocked : Sent::failed;
    box.begin += static_cast<std::size_t>(n);
  }
  box.begin = box.end = 0;
  return Sent::all;
}

// A BIO on a socket descriptor whose sends never raise SIGPIPE (OpenSSL's own socket BIO uses
// write(2)); its data is the socket's TlsOutbox. While a write or handshake step gathers, records
// are queued in the outbox and the step sends them together when OpenSSL returns to it; a full
// outbox refuses the next record (a retry, which the step answers by sending). Otherwise a
// record goes straight to the socket, or behind the queued ones when there are any, so nothing
// is ever reordered.
TlsOutbox& outbox_of(BIO* bio) {
  return *static_cast<TlsOutbox*>(BIO_get_data(bio));
}

int queue_record(TlsOutbox& box, const char* data, std::size_t size) {
  if (!box.data) box.data = outbox_spares().take();
  if (box.empty()) box.begin = box.end = 0;
  std::memcpy(box.data + box.end, data, size);
  box.end += size;
  return static_cast<int>(size);
}

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  TlsOutbox& box = outbox_of(bio);
  const auto length = static_cast<std::size_t>(size);
  if (!box.empty() || box.gather) {
    if (box.end + length <= TlsOutbox::kCapacity) return queue_record(box, data, length);
    if (!box.empty()) {
      if (box.gather) {
        BIO_set_retry_write(bio);
        return -1;
      }
      const Sent sent = send_queued(box);
      if (sent == Sent::failed) return -1;
      if (sent == Sent::blocked) {
        BIO_set_retry_write(bio);
        return -1;
      }
    }
    // An empty outbox and a record larger than it: sent as it is.
  }
  const std::ptrdiff_t n = platform::socket_send_nowait(box.fd, data, length);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  TlsOutbox& box = outbox_of(bio);
  const std::ptrdiff_t n = platform::socket_receive_nowait(box.fd, data, static_cast<std::size_t>(size));
  const int error = n < 0 ? errno : 0;
  if (n > 0) box.socket->host().loop().count_received(static_cast<std::size_t>(n));
  // A receive that took less than it asked for empties the socket too, unless the loop was told
  // of the peer's end of the stream, which may lie behind the bytes taken (data and FIN that came
  // together are one readiness edge).
  box.drained = box.socket->note_received(static_cast<std::size_t>(size), n, error);
  if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  TlsOutbox& box = outbox_of(bio);
  switch (command) {
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(bio);
      // While a write or handshake step gathers, it sends the queue itself when OpenSSL returns.
      if (box.gather) return 1;
      const Sent sent = send_queued(box);
      if (sent == Sent::all) return 1;
      if (sent == Sent::blocked) BIO_set_retry_write(bio);
      return -1;
    }
    case BIO_CTRL_WPENDING:
      return static_cast<long>(box.end - box.begin);
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "kestro socket");
    if (!m) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

TlsSocket::TlsSocket(socket_type socket, SSL_CTX* context) : socket_(std::move(socket)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  outbox_.fd = socket_.native_handle();
  outbox_.socket = &socket_;
  ssl_ = SSL_new(context);
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!ssl_ || !bio) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, &outbox_);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Until the handshake is done (see handshake_step()).
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Whole records (and whatever follows them) in one read: one system call per record.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      outbox_(std::exchange(other.outbox_, detail::TlsOutbox{})),
      unreported_(std::exchange(other.unreported_, 0)),
      close_sent_(other.close_sent_) {
  outbox_.socket = &socket_;
  if (ssl_) BIO_set_data(SSL_get_wbio(ssl_), &outbox_);
}

TlsSocket::~TlsSocket() {
  if (ssl_) SSL_free(ssl_);
  release_outbox(outbox_);
}

std::array<std::byte, TlsSocket::kGatherLimit>& TlsSocket::scratch() noexcept {
  thread_local std::array<std::byte, kGatherLimit> buffer;
  return buffer;
}

TlsSocket::Step TlsSocket::failure(int result, int saved_errno) {
  const int error = SSL_get_error(ssl_, result);
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Step::want_read;
    case SSL_ERROR_WANT_WRITE:
      return Step::want_write;
    case SSL_ERROR_ZERO_RETURN:
      last_error_ = boost::asio::error::eof;
      return Step::failed;
    case SSL_ERROR_SYSCALL:
      if (code == 0) {
        last_error_ = saved_errno != 0 ? boost::system::error_code(saved_errno, boost::system::system_category())
                                       : boost::system::error_code(boost::asio::ssl::error::stream_truncated);
        return Step::failed;
      }
      break;
    default:
      break;
  }
  if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    last_error_ = boost::asio::ssl::error::stream_truncated;
  } else {
    last_error_ = boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
  }
  return Step::failed;
}

TlsSocket::Step TlsSocket::handshake_step() {
  // Each flight (and the session tickets after the handshake) leaves in one send.
  if (const Step step = flush_outbox(); step != Step::done) return step;
  clear_error_queue();
  errno = 0;
  outbox_.gather = true;
  const int result = SSL_do_handshake(ssl_);
  outbox_.gather = false;
  const Step step = result == 1 ? Step::done : failure(result, errno);
  // Released whenever they emptied, OpenSSL's buffers would be allocated again for every record
  // written (partial writes make one record per call): from now on they are kept while the
  // connection is busy and given back by release_buffers().
  if (step == Step::done) SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  if (step == Step::failed) {
    // The alert that tells the client why goes out if the socket takes it.
    (void)send_queued(outbox_);
    return step;
  }
  if (const Step flushed = flush_outbox(); flushed != Step::done) return flushed;
  return step;
}

TlsSocket::Step TlsSocket::read_step(void* data, std::size_t size, std::size_t& got) {
  clear_error_queue();
  errno = 0;
  const int result = SSL_read_ex(ssl_, data, size, &got);
  if (result == 1) return Step::done;
  return failure(result, errno);
}

TlsSocket::Step TlsSocket::flush_outbox() {
  if (outbox_.empty()) return Step::done;
  const Sent sent = send_queued(outbox_);
  if (sent == Sent::blocked) return Step::want_write;
  if (sent == Sent::failed) {
    last_error_ = boost::system::error_code(errno, boost::system::system_category());
    return Step::failed;
  }
  release_outbox(outbox_);
  return Step::done;
}

std::pair<const void*, std::size_t> TlsSocket::record_at(const Pieces& pieces, std::size_t offset) noexcept {
  std::size_t i = 0;
  while (offset >= pieces.at[i].size()) offset -= pieces.at[i++].size();
  const auto* first = static_cast<const std::byte*>(pieces.at[i].data()) + offset;
  const std::size_t rest = pieces.at[i].size() - offset;
  // A buffer of half a record or more makes records of its own; a smaller one would make a small
  // record, so the buffers after it fill that record up.
  if (rest >= kGatherLimit / 2 || i + 1 == pieces.count) return {first, rest};
  auto& out = scratch();
  std::memcpy(out.data(), first, rest);
  std::size_t used = rest;
  for (++i; i < pieces.count && used < kGatherLimit; ++i) {
    const std::size_t n = std::min(pieces.at[i].size(), kGatherLimit - used);
    std::memcpy(out.data() + used, pieces.at[i].data(), n);
    used += n;
  }
  return {out.data(), used};
}

TlsSocket::Step TlsSocket::write_step(const Pieces& pieces, std::size_t& written) {
  written = 0;
  const std::size_t size = pieces.size;
  // The caller offers again, first, the bytes whose records are queued from the last write.
  const std::size_t carried = std::min(unreported_, size);
  if (const Step step = flush_outbox(); step != Step::done) return step;
  unreported_ -= carried;
  if (unreported_ > 0) {
    // Less offered than was queued: all of it is on the socket now.
    written = carried;
    return Step::done;
  }
  std::size_t encrypted = carried;
  std::size_t sent = encrypted;

  Step step = Step::done;
  outbox_.gather = true;
  while (encrypted < size) {
    // One record per call (partial writes): a record refused for a full outbox is offered again
    // from the same byte, which makes the same span.
    const auto [data, length] = record_at(pieces, encrypted);
    std::size_t n = 0;
    clear_error_queue();
    errno = 0;
    const int result = SSL_write_ex(ssl_, data, length, &n);
    if (result == 1) {
      encrypted += n;
      continue;
    }
    step = failure(result, errno);
    if (step != Step::want_write || outbox_.empty()) break;
    // The outbox is full: it goes out, and OpenSSL then offers the record it refused again.
    step = flush_outbox();
    if (step != Step::done) break;
    sent = encrypted;
  }
  outbox_.gather = false;
  // What is queued goes out now, unless the socket has just been found full (after a failure,
  // as far as the socket takes it: an alert may be among it).
  if (step == Step::done || step == Step::want_read) {
    if (const Step flushed = flush_outbox(); flushed != Step::done) step = flushed;
  } else if (step == Step::failed) {
    (void)send_queued(outbox_);
  }
  if (step != Step::failed && outbox_.empty()) sent = encrypted;
  unreported_ = encrypted - sent;
  written = sent;
  return step;
}

std::size_t TlsSocket::read_now(void* data, std::size_t size, boost::system::error_code& ec) {
  ec = {};
  std::size_t got = 0;
  const Step step = read_step(data, size, got);
  if (step != Step::done) {
    ec = step == Step::failed ? last_error_ : boost::system::error_code(boost::asio::error::would_block);
    return 0;
  }
  // Records that came with this one are taken too, so that the caller handles them together. A
  // failure here is left for the next read to meet.
  while (got < size && SSL_has_pending(ssl_) == 1) {
    std::size_t more = 0;
    if (read_step(static_cast<char*>(data) + got, size - got, more) != Step::done) break;
    got += more;
  }
  return got;
}

void TlsSocket::release_buffers() noexcept {
  // SSL_free_buffers() itself refuses while a record is half written or unread bytes wait in the
  // read buffer (read-ahead may have taken the start of the next record).
  if (SSL_has_pending(ssl_) == 0) (void)SSL_free_buffers(ssl_);
}

std::size_t TlsSocket::write_now(const void* data, std::size_t size, boost::system::error_code& ec) {
  return write_now(one_piece(data, size), ec);
}

std::size_t TlsSocket::write_now(const Pieces& pieces, boost::system::error_code& ec) {
  ec = {};
  if (pieces.size == 0) return 0;
  std::size_t written = 0;
  const Step step = write_step(pieces, written);
  if (step == Step::failed) {
    ec = last_error_;
  } else if (step != Step::done) {
    ec = boost::asio::error::would_block;
  }
  return written;
}

TlsSocket::Step TlsSocket::shutdown_step() {
  // Records still queued go before the close_notify.
  if (const Step step = flush_outbox(); step != Step::done) return step;
  if (!close_sent_) {
    clear_error_queue();
    errno = 0;
    const int result = SSL_shutdown(ssl_);
    if (result == 1) return Step::done;
    if (result < 0) return failure(result, errno);
    close_sent_ = true;
  }
  // Our close_notify is out; what the peer still sends before its own is dropped.
  for (;;) {
    char sink[512];
    std::size_t got = 0;
    clear_error_queue();
    errno = 0;
    const int result = SSL_read_ex(ssl_, sink, sizeof sink, &got);
    if (result == 1) continue;
    const Step step = failure(result, errno);
    if (step == Step::failed && last_error_ == boost::asio::error::eof) return Step::done;
    return step;
  }
}

}  // namespace kestro
