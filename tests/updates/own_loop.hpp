// Running a coroutine of the code under test to its end on an event loop of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace kestro::testing {

template <class T>
boost::asio::awaitable<std::optional<T>> own_loop_wrap(boost::asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` to its end; an exception it throws is rethrown here.
template <class T>
T run_on_own_loop(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, own_loop_wrap(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
    failure = e;
    out = std::move(value);
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace kestro::testing
