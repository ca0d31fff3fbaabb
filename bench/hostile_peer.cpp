// Hostile HTTP/2 and HTTP/3 peers for bench/hostile_clients.sh, on the test clients (nghttp2,
// ngtcp2 and nghttp3):
//
//   hostile_peer h2stall PORT SOURCE PATH STREAMS SECONDS
//     one HTTP/2 connection from the loopback address SOURCE that announces a stream window of 0,
//     asks for PATH on STREAMS streams and then only answers the server's PINGs, for at most
//     SECONDS; prints how many streams the server reset and whether it closed the connection.
//   hostile_peer h3stall PORT SOURCE PATH STREAMS SECONDS
//     the same over HTTP/3: the client never extends its stream credit (and keeps its connection
//     alive with PINGs).
//   hostile_peer h3vanish PORT PATH COUNT FIRST
//     opens COUNT HTTP/3 connections, 25 from each loopback address from 127.0.0.FIRST on (within
//     the default connections per address), gets PATH on each, prints "held COUNT" and exits without
//     closing any of them: to the server the client has vanished.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/h2_client.hpp"
#include "support/h3_client.hpp"

namespace {

using namespace kestro::testing;
using clock_type = std::chrono::steady_clock;

int h2stall(int port, const std::string& source, const std::string& path, int streams, int seconds) {
  H2Client::Options options;
  options.source = source;
  options.initial_window = 0;
  H2Client client(port, options);
  if (!client.connected()) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }
  for (int i = 0; i < streams; ++i) client.request("GET", path);
  const auto start = clock_type::now();
  client.run_until([] { return false; }, std::chrono::seconds(seconds));
  const double took = std::chrono::duration<double>(clock_type::now() - start).count();
  int reset = 0;
  for (const auto& [id, response] : client.responses) reset += response.closed && response.error_code != 0 ? 1 : 0;
  std::printf("reset %d of %d streams; connection %s after %.1f s\n", reset, streams,
              client.ended || client.goaway ? "ended" : "still open", took);
  return 0;
}

int h3stall(int port, const std::string& source, const std::string& path, int streams, int seconds) {
  H3ClientOptions options;
  options.source = source;
  options.stream_window = 16384;
  options.read_bodies = false;
  options.keep_bodies = false;
  // PINGs keep the connection alive, as an attacker's client would: only the server's limits end it.
  options.keep_alive = std::chrono::milliseconds(1000);
  H3Client client(port, options);
  std::vector<H3Request> requests(static_cast<std::size_t>(streams), h3_get(port, path));
  client.send(requests);
  const auto start = clock_type::now();
  const auto end = start + std::chrono::seconds(seconds);
  while (clock_type::now() < end && !client.closed()) {
    client.step(std::chrono::milliseconds(100));
    bool all = true;
    for (const H3Reply& reply : client.replies()) all = all && reply.closed;
    if (all) break;
  }
  const double took = std::chrono::duration<double>(clock_type::now() - start).count();
  int reset = 0;
  for (const H3Reply& reply : client.replies()) reset += reply.reset_code ? 1 : 0;
  std::printf("reset %d of %d streams; connection %s after %.1f s\n", reset, streams,
              client.closed() ? "closed" : "still open", took);
  return 0;
}

int h3vanish(int port, const std::string& path, int count, int first) {
  // Never destroyed: a destructor would close the connections.
  auto* clients = new std::vector<std::unique_ptr<H3Client>>();
  for (int i = 0; i < count; ++i) {
    H3ClientOptions options;
    options.keep_bodies = false;
    options.source = "127.0.0." + std::to_string(first + i / 25);
    auto& client = *clients->emplace_back(std::make_unique<H3Client>(port, options));
    if (client.fetch(h3_get(port, path)).status != 200) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
  }
  std::printf("held %d\n", count);
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "h2stall" && argc == 7) {
      return h2stall(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    }
    if (mode == "h3stall" && argc == 7)
      return h3stall(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
    if (mode == "h3vanish" && argc == 6)
      return h3vanish(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr,
               "usage: hostile_peer h2stall PORT SOURCE PATH STREAMS SECONDS | h3stall PORT SOURCE PATH STREAMS SECONDS |"
               " h3vanish PORT PATH COUNT FIRST\n");
  return 2;
}
