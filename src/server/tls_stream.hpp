// TlsSocket: a TLS server stream that runs OpenSSL straight on the TCP socket's descriptor.
// OpenSSL reads records into its read buffer and writes them from its write buffer. During the
// handshake both are given back whenever they empty (SSL_MODE_RELEASE_BUFFERS), so a client that
// stalls between its flights holds none; once it is done they stay for as long as the connection
// is busy, so that the records of one response share one write buffer instead of allocating it
// record by record, and the protocol gives them back when it goes idle (release_buffers()).
// The records of one write are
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

#include "net/asio_socket.hpp"

namespace kestro {

namespace detail {

// The state of a TlsSocket's socket BIO: the descriptor, the records queued for one send
// (data[begin, end)), and what the last receive saw.
struct TlsOutbox {
  int fd = -1;
  // The socket, which tells its loop what each receive found; the loop counts what is received.
  net::AsioSocket* socket = nullptr;
  std::byte* data = nullptr;  // kCapacity bytes while records are queued, else null
  std::size_t begin = 0;
  std::size_t end = 0;
  bool gather = false;   // a write runs: its records are queued, not sent one by one
  // The last receive left the socket empty: it found nothing (would block), or took less than it
  // asked for while the loop had no report of the peer's end of the stream (see
  // net::AsioSocket::note_received, which also tells the loop).
  bool drained = false;

  // Room for five full records (record overhead is under 64 bytes): 64 KiB of output and the
  // frame headers in it leave in one send, and a connection whose peer reads slowly holds no
  // more than that beside the socket's own buffer.
  static constexpr std::size_t kCapacity = 5 * (16 * 1024 + 64);
  bool empty() const noexcept { return begin == end; }
};

}  // namespace detail

class TlsSocket {
 public:
  using socket_type = net::AsioSocket;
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
  // Gives OpenSSL's record buffers back, unless it holds received bytes not yet read or a record
  // not yet written (they are then kept, to be given back at a later call). For a connection
  // about to wait for its peer, or one that has read what it wanted and will write next.
  void release_buffers() noexcept;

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

  // Writes from the buffers: their records go to the socket together, small buffers gathered into
  // full records. Completes with (error_code, bytes) once the bytes counted are on the socket; the
  // bytes not counted must be offered again, from the first, by the next write.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return drive<void(boost::system::error_code, std::size_t)>(
        [this, buffers](std::size_t& written) {
          // Taken again on every attempt: a retried write must carry the same bytes, and the
          // caller's buffers hold them until the write completes.
          const Pieces pieces = pieces_of(buffers);
          if (pieces.size == 0) return Step::done;
          const Step step = write_step(pieces, written);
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
  // The same from a buffer sequence (the first kMaxPieces non-empty buffers of it): the records
  // of all of them leave together, small buffers gathered into full records (a response head
  // shares its record with the body's first bytes).
  template <class ConstBufferSequence>
  std::size_t write_now(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    return write_now(pieces_of(buffers), ec);
  }

  // Sends close_notify and waits for the peer's. Completes with (error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return drive<void(boost::system::error_code)>([this](std::size_t&) { return shutdown_step(); },
                                                   std::forward<Token>(token));
  }

 private:
  enum class Step { done, want_read, want_write, failed };

  // The bytes of one write: up to kMaxPieces non-empty buffers.
  static constexpr std::size_t kMaxPieces = 16;
  struct Pieces {
    std::array<boost::asio::const_buffer, kMaxPieces> at;
    std::size_t count = 0;
    std::size_t size = 0;
  };
  template <class ConstBufferSequence>
  static Pieces pieces_of(const ConstBufferSequence& buffers) {
    Pieces pieces;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end && pieces.count < kMaxPieces; ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      pieces.at[pieces.count++] = b;
      pieces.size += b.size();
    }
    return pieces;
  }
  static Pieces one_piece(const void* data, std::size_t size) {
    Pieces pieces;
    if (size > 0) {
      pieces.at[0] = boost::asio::const_buffer(data, size);
      pieces.count = 1;
      pieces.size = size;
    }
    return pieces;
  }
  std::size_t write_now(const Pieces& pieces, boost::system::error_code& ec);

  static boost::asio::socket_base::wait_type wait_for(Step step) noexcept {
    return step == Step::want_read ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write;
  }

  // One attempt of each operation; Step::failed leaves the error in last_error_. write_step()
  // writes as much as the socket takes and counts the bytes that are on it in `written`; it is
  // Step::done only when all are.
  Step handshake_step();
  Step read_step(void* data, std::size_t size, std::size_t& got);
  Step write_step(const Pieces& pieces, std::size_t& written);
  Step shutdown_step();
  // Sends the queued records: Step::done once all are out, Step::want_write when the socket is
  // full. The outbox goes back to the thread's spares once empty.
  Step flush_outbox();
  // The outcome of an OpenSSL call that did not succeed; `saved_errno` is errno right after it.
  Step failure(int result, int saved_errno);


  // The plaintext of the next record, from byte `offset` of `pieces`: the rest of the buffer it
  // lies in, unless that is small and more follow, which are then gathered with it (up to a full
  // record) in a per-thread scratch buffer.
  static constexpr std::size_t kGatherLimit = 16 * 1024;
  static std::array<std::byte, kGatherLimit>& scratch() noexcept;
  static std::pair<const void*, std::size_t> record_at(const Pieces& pieces, std::size_t offset) noexcept;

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
