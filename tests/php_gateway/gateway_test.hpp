// Helpers of the PHP gateway tests: running a coroutine to its end, building requests, and turning
// bytes into text and back.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "php_gateway/php_io.hpp"

namespace kestro::testing {

// Runs `task` on a single-threaded io_context until it ends and returns its value.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

// An io_context run by a thread of its own, as a server thread runs its loop.
struct RunningLoop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~RunningLoop() {
    guard.reset();
    io.stop();
    thread.join();
  }
  // Runs `phase` there and waits for its result.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> phase) {
    return boost::asio::co_spawn(io, phase(), boost::asio::use_future).get();
  }
};

inline std::vector<std::byte> to_bytes(std::string_view text) {
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  return {p, p + text.size()};
}

inline std::string to_text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline PhpBodyBytes body_of(std::string_view text) {
  return std::make_shared<const std::vector<std::byte>>(to_bytes(text));
}

// A request with the two variables every encoder needs (and the other two LSAPI needs), `headers`
// as name-value pairs and `body`; content-length is set as the site handler sets it.
inline PhpRequest make_request(std::string script, std::string method = "GET",
                               std::vector<std::pair<std::string, std::string>> headers = {},
                               std::string_view body = {}) {
  PhpRequest request;
  request.env.push_back({PhpText::fixed("SCRIPT_FILENAME"), std::move(script)});
  request.env.push_back({PhpText::fixed("SCRIPT_NAME"), "/script.php"});
  request.env.push_back({PhpText::fixed("QUERY_STRING"), ""});
  request.env.push_back({PhpText::fixed("REQUEST_METHOD"), std::move(method)});
  request.env.push_back({PhpText::fixed("CONTENT_LENGTH"), std::to_string(body.size())});
  for (auto& [name, value] : headers) request.headers.append(name, std::move(value));
  request.headers.set("content-length", std::to_string(body.size()));
  if (!body.empty()) request.body = body_of(body);
  return request;
}

// Turns logging on once per test process, with DEBUG for the gateway's targets.
inline void enable_gateway_logs() {
  static const bool done = [] {
    ::setenv(log::kFilterVariable, "kestrohttpd=debug", 1);
    static auto guard = log::init_logging(false);
    return true;
  }();
  (void)done;
}

}  // namespace kestro::testing
