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

// A BIO on a socket descriptor whose sends never raise SIGPIPE (OpenSSL's own socket BIO uses
// write(2)); the descriptor is the BIO's data.
int bio_fd(BIO* bio) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const std::ptrdiff_t n = platform::socket_send_nowait(bio_fd(bio), data, static_cast<std::size_t>(size));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const std::ptrdiff_t n = platform::socket_receive_nowait(bio_fd(bio), data, static_cast<std::size_t>(size));
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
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
  ssl_ = SSL_new(context);
  BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
  if (!ssl_ || !bio) {
    BIO_free(bio);
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole records (and whatever follows them) in one read: one system call per record.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() {
  if (ssl_) SSL_free(ssl_);
}

std::array<std::byte, TlsSocket::kGatherLimit>& TlsSocket::scratch() noexcept {
  thread_local std::array<std::byte, kGatherLimit> buffer;
  return buffer;
}

TlsSocket::Step TlsSocket::failure(int result, int saved_errno) {
  const int error = SSL_get_error(ssl_, result);
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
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
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) return Step::done;
  return failure(result, errno);
}

TlsSocket::Step TlsSocket::read_step(void* data, std::size_t size, std::size_t& got) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_read_ex(ssl_, data, size, &got);
  if (result == 1) return Step::done;
  return failure(result, errno);
}

TlsSocket::Step TlsSocket::write_step(const void* data, std::size_t size, std::size_t& written) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_write_ex(ssl_, data, size, &written);
  if (result == 1) return Step::done;
  return failure(result, errno);
}

std::size_t TlsSocket::read_now(void* data, std::size_t size, boost::system::error_code& ec) {
  ec = {};
  std::size_t got = 0;
  const Step step = read_step(data, size, got);
  if (step == Step::done) return got;
  ec = step == Step::failed ? last_error_ : boost::system::error_code(boost::asio::error::would_block);
  return 0;
}

std::size_t TlsSocket::write_now(const void* data, std::size_t size, boost::system::error_code& ec) {
  ec = {};
  std::size_t total = 0;
  while (total < size) {
    std::size_t written = 0;
    const Step step = write_step(static_cast<const char*>(data) + total, size - total, written);
    if (step == Step::done) {
      total += written;
    } else {
      ec = step == Step::failed ? last_error_ : boost::system::error_code(boost::asio::error::would_block);
      break;
    }
  }
  return total;
}

TlsSocket::Step TlsSocket::shutdown_step() {
  if (!close_sent_) {
    ERR_clear_error();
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
    ERR_clear_error();
    errno = 0;
    const int result = SSL_read_ex(ssl_, sink, sizeof sink, &got);
    if (result == 1) continue;
    const Step step = failure(result, errno);
    if (step == Step::failed && last_error_ == boost::asio::error::eof) return Step::done;
    return step;
  }
}

}  // namespace kestro
