// Work that can block, run on the blocking pool from a coroutine.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "http/http.hpp"

namespace kestro {

// Runs `work` on the blocking pool and resumes the caller with its result on the caller's
// executor. The caller's frame stays alive until the result is handed back, so `work` may refer
// to it: the operation takes no cancellation, and a caller cancelled meanwhile sees it at its
// next wait.
//
// The work is passed as a temporary inside a co_await expression, and GCC 12 may destroy such a
// temporary twice: what it captures must be trivially destructible (pointers, references, plain
// values), never an owner such as a shared_ptr or a string.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(BlockingPool& pool, Work work) {
  static_assert(std::is_trivially_destructible_v<Work>, "blocking work captures only what needs no destructor");
  namespace asio = boost::asio;
  using Value = std::invoke_result_t<Work&>;
  auto initiate = [&pool](auto handler, Work work) {
    auto resume = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(pool, [handler = std::move(handler), resume = std::move(resume), work = std::move(work)]() mutable {
      Value value = work();
      asio::post(resume, [handler = std::move(handler), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Value)>(initiate, asio::use_awaitable,
                                                                                      std::move(work));
}

}  // namespace kestro
