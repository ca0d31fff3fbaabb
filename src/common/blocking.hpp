// Running blocking work (file and process work) on the blocking pool from a coroutine, which
// resumes on its own executor with the result.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kestro {

// The default for run_blocking's cancellation hook: nothing can end the work early.
struct NoEarlyEnd {
  void operator()() const noexcept {}
};

// Runs `work()` on `pool`; `co_await` gives its result (an exception it throws is rethrown in the
// caller), wrapped in an optional that is always set. The work always runs to its end; when the
// awaiting coroutine is cancelled meanwhile, `end_early()` is called once (from the caller's
// executor) so the work can finish sooner, and the caller still waits for the result.
//
// Not a coroutine itself: its arguments are ordinary function arguments.
template <class F, class C = NoEarlyEnd>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_blocking(const boost::asio::any_io_executor& pool,
                                                                             F work, C end_early = {}) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_void_v<R>, "blocking work returns a value");
  auto initiate = [pool](auto handler, F owned, C cancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([cancel = std::make_shared<std::optional<C>>(std::move(cancel))](asio::cancellation_type) {
        if (*cancel) {
          (**cancel)();
          cancel->reset();
        }
      });
    }
    auto caller = asio::prefer(asio::get_associated_executor(handler, pool), asio::execution::outstanding_work.tracked);
    asio::post(pool, [handler = std::move(handler), owned = std::move(owned), caller]() mutable {
      std::exception_ptr failure;
      std::optional<R> result;
      try {
        result.emplace(owned());
      } catch (...) {
        failure = std::current_exception();
      }
      asio::dispatch(caller, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(failure, std::move(result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<R>)>(
      std::move(initiate), asio::use_awaitable, std::move(work), std::move(end_early));
}

}  // namespace kestro
