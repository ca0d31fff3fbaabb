// TlsSocket: a TLS server stream that runs OpenSSL straight on the TCP socket's descriptor.
// OpenSSL reads records into its read buffer and writes them from its write buffer, both given
// back while the connection is idle (SSL_MODE_RELEASE_BUFFERS). The records of one write are
// gathered in an outbox and go to the socket in one send; the outbox is held only while it has
// records the socket did not take yet (it comes from, and goes back to, a few spares per thread),
// so an idle TLS connection costs little more than its SSL object. Reads and writes may be
// pending at the same time (HTTP/2 reads while it writes); both run on the connection's one event
// loop.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace kestro {

namespace detail {

// The state of a TlsSocket's socket BIO: the descriptor, the records queued for one send
// (data[begin, end)), and what the last receive saw.
struct TlsOutbox {
  int fd = -1;
  std::byte* data = nullptr;  // kCapacity bytes while records are queued, else null
  std::size_t begin = 0;
  std::size_t end = 0;
  bool gather = false;   // a write runs: its records are queued, not sent one by one
  bool drained = false;  // the last receive found nothing (would block)

  // Room for five full records (record overhead is under 64 bytes): 64 KiB of output and the
  // frame headers in it leave in one send, and a connection whose peer reads slowly holds no
  // more than that beside the socket's own buffer.
  static constexpr std::size_t kCapacity = 5 * (16 * 1024 + 64);
  bool empty() const noexcept { return begin == end; }
};

}  // namespace detail

class TlsSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;

  // Creates the connection's SSL object from `context` (which it keeps alive) on `socket`.
  TlsSocket(socket_type socket, SSL_CTX* context);
  ~TlsSocket();
  TlsSocket(TlsSocket&& other) noexcept;
  TlsSocket& operator=(TlsSocket&&) = delete;
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  socket_type& next_layer() noexcept { return socket_; }
  SSL* native_handle() const noexcept { return ssl_; }
  // True when OpenSSL holds received bytes not yet read: a read completes without the socket.
  bool has_pending() const noexcept { return SSL_has_pending(ssl_) == 1; }
  // True when the last receive from the socket emptied it and OpenSSL holds nothing received: a
  // read made now would find nothing, so the reader may wait for readability at once. Only right
  // after a read: once the event loop has run, bytes may have come.
  bool read_drained() const noexcept { return outbox_.drained && SSL_has_pending(ssl_) == 0; }
  // True when the last read or write stopped because OpenSSL has to write first and the socket
  // is full.
  bool wants_write() const noexcept { return SSL_want_write(ssl_) != 0; }

  // The server side of the handshake. Completes with (error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return drive<void(boost::system::error_code)>([this](std::size_t&) { return handshake_step(); },
                                                   std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer. Completes with (error_code, bytes); the peer's
  // close_notify is asio::error::eof, a close without one ssl::error::stream_truncated.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      into = boost::asio::mutable_buffer(*it);
      if (into.size() > 0) break;
    }
    return drive<void(boost::system::error_code, std::size_t)>(
        [this, into](std::size_t& got) { return into.size() == 0 ? Step::done : read_step(into.data(), into.size(), got); },
        std::forward<Token>(token));
  }

  // Writes from the buffers; small buffers are gathered into one record. Completes with
  // (error_code, bytes) once the bytes counted are on the socket; the bytes not counted must be
  // offered again, from the first, by the next write.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return drive<void(boost::system::error_code, std::size_t)>(
        [this, buffers](std::size_t& written) {
          // Gathered again on every attempt: a retried write must carry the same bytes, and the
          // caller's buffers hold them until the write completes.
          const auto [data, size] = gather(buffers);
          if (size == 0) return Step::done;
          const Step step = write_step(data, size, written);
          // Part written: the caller goes on from there.
          return written > 0 && step != Step::failed ? Step::done : step;
        },
        std::forward<Token>(token));
  }

  // Reads into `data` what has arrived, without waiting: the bytes read (the plaintext of every
  // record OpenSSL holds, as far as `size` allows), or 0 with `ec` set (would_block when nothing
  // has arrived or OpenSSL first needs to write; eof at the peer's close_notify,
  // ssl::error::stream_truncated at a close without one).
  std::size_t read_now(void* data, std::size_t size, boost::system::error_code& ec);

  // Writes from `data` what the socket takes now, without waiting, in records of up to 16 KiB
  // sent together: the bytes written, with `ec` set to would_block when the socket is full (or
  // OpenSSL first needs to read). The bytes not written must be offered again, from the first,
  // by the next write: some of them may be records already made and queued, which that write
  // sends first.
  std::size_t write_now(const void* data, std::size_t size, boost::system::error_code& ec);
  // The same from a buffer sequence, whose small buffers are gathered into one record as
  // async_write_some() does.
  template <class ConstBufferSequence>
  std::size_t write_now(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    const auto [data, size] = gather(buffers);
    if (size == 0) {
      ec = {};
      return 0;
    }
    return write_now(data, size, ec);
  }

  // Sends close_notify and waits for the peer's. Completes with (error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return drive<void(boost::system::error_code)>([this](std::size_t&) { return shutdown_step(); },
                                                   std::forward<Token>(token));
  }

 private:
  enum class Step { done, want_read, want_write, failed };

  static boost::asio::socket_base::wait_type wait_for(Step step) noexcept {
    return step == Step::want_read ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write;
  }

  // One attempt of each operation; Step::failed leaves the error in last_error_. write_step()
  // writes as much as the socket takes and counts the bytes that are on it in `written`; it is
  // Step::done only when all are.
  Step handshake_step();
  Step read_step(void* data, std::size_t size, std::size_t& got);
  Step write_step(const void* data, std::size_t size, std::size_t& written);
  Step shutdown_step();
  // Sends the queued records: Step::done once all are out, Step::want_write when the socket is
  // full. The outbox goes back to the thread's spares once empty.
  Step flush_outbox();
  // The outcome of an OpenSSL call that did not succeed; `saved_errno` is errno right after it.
  Step failure(int result, int saved_errno);

  // Up to kGatherLimit bytes of a buffer sequence as one span (in a per-thread scratch buffer when
  // there is more than one piece); otherwise the first non-empty buffer.
  static constexpr std::size_t kGatherLimit = 16 * 1024;
  static std::array<std::byte, kGatherLimit>& scratch() noexcept;
  template <class ConstBufferSequence>
  static std::pair<const void*, std::size_t> gather(const ConstBufferSequence& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {nullptr, 0};
    const boost::asio::const_buffer first(*it);
    std::size_t total = 0;
    std::size_t pieces = 0;
    for (auto i = it; i != end && total <= kGatherLimit; ++i) {
      const std::size_t n = boost::asio::const_buffer(*i).size();
      if (n == 0) continue;
      total += n;
      ++pieces;
    }
    if (pieces < 2 || first.size() >= kGatherLimit / 2) return {first.data(), first.size()};
    auto& out = scratch();
    std::size_t used = 0;
    for (auto i = it; i != end && used < kGatherLimit; ++i) {
      const boost::asio::const_buffer b(*i);
      const std::size_t n = std::min(b.size(), kGatherLimit - used);
      std::memcpy(out.data() + used, b.data(), n);
      used += n;
    }
    return {out.data(), used};
  }

  // Runs `attempt` until it is done or fails, waiting on the socket whenever OpenSSL wants to
  // read or write. A result at the first attempt is posted, never delivered inside the call.
  template <class Signature, class Attempt, class Token>
  auto drive(Attempt attempt, Token&& token) {
    return boost::asio::async_compose<Token, Signature>(
        [this, attempt, state = 0](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (state == 2 || ec) return finish<Signature>(self, ec, ec && state != 2 ? 0 : n);
          std::size_t moved = 0;
          const Step step = attempt(moved);
          if (step == Step::want_read || step == Step::want_write) {
            state = 1;
            return socket_.async_wait(wait_for(step), std::move(self));
          }
          const boost::system::error_code result = step == Step::failed ? last_error_ : boost::system::error_code();
          if (state == 0) {
            state = 2;
            return boost::asio::post(socket_.get_executor(), boost::asio::append(std::move(self), result, moved));
          }
          finish<Signature>(self, result, moved);
        },
        token, socket_);
  }

  template <class Signature, class Self>
  static void finish(Self& self, const boost::system::error_code& ec, std::size_t n) {
    if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>) {
      (void)n;
      self.complete(ec);
    } else {
      self.complete(ec, n);
    }
  }

  socket_type socket_;
  SSL* ssl_ = nullptr;
  detail::TlsOutbox outbox_;
  // Bytes that OpenSSL took from the caller whose records are still queued: they count as
  // written once the outbox is empty. The caller offers them again, first, meanwhile.
  std::size_t unreported_ = 0;
  boost::system::error_code last_error_;
  bool close_sent_ = false;
};

}  // namespace kestro
