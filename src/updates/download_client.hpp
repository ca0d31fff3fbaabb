// The HTTPS client of the mirror layer: libcurl's multi interface driven by Asio on one executor.
//
// One client serves one operation (a catalog fetch or an artifact download, with its probes) and
// keeps its idle connections for reuse within it. Every request carries User-Agent
// "KestroHTTP/0.4.0" and no Accept-Encoding, goes only to https URLs, follows no redirect, verifies
// the server against the built-in roots alone (never the system store nor SSL_CERT_FILE), gives up
// on connecting after 10 s and on the whole request after 180 s, and takes proxies from the
// environment (test builds pin the mirror hosts to loopback and use no proxy).
//
// A client and its responses must be used from coroutines running on the executor the client was
// built with; several requests may be in flight at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"

namespace kestro {

class DownloadResponse;

class DownloadClient {
 public:
  ~DownloadClient();
  DownloadClient(const DownloadClient&) = delete;
  DownloadClient& operator=(const DownloadClient&) = delete;

  // Sends a GET for `url` (with "Cache-Control: no-cache" when `no_cache`) and waits for the head
  // of the final response. A failure to connect, send or receive the head is the client's error.
  boost::asio::awaitable<Result<std::unique_ptr<DownloadResponse>>> get(std::string url, bool no_cache);

  struct Core;

 private:
  friend Result<std::unique_ptr<DownloadClient>> build_download_client(const boost::asio::any_io_executor& executor);
  explicit DownloadClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

// The client for coroutines on `executor` (a strand where the context runs on several threads).
Result<std::unique_ptr<DownloadClient>> build_download_client(const boost::asio::any_io_executor& executor);

// A response whose head has arrived. Destroying it abandons the transfer: the rest of the body is
// never read.
class DownloadResponse {
 public:
  ~DownloadResponse();
  DownloadResponse(const DownloadResponse&) = delete;
  DownloadResponse& operator=(const DownloadResponse&) = delete;

  int status() const;
  // The body length the response declares (Content-Length without a transfer coding), if any.
  std::optional<std::uint64_t> content_length() const;

  // The next piece of the body as it arrives; an empty span once the body has ended completely.
  // The piece stays valid until the next call; the transfer waits meanwhile. A transport failure
  // (a connection cut short, the 180-second limit) is the client's error.
  boost::asio::awaitable<Result<std::span<const std::uint8_t>>> next_chunk();

  struct Transfer;

 private:
  friend class DownloadClient;
  explicit DownloadResponse(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

}  // namespace kestro
