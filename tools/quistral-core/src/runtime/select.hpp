#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/waiter.hpp"

namespace quistral::runtime {

// Waits for the first of several deferred waits (`rx.async_item(asio::deferred)`, a timer's
// `async_wait(asio::deferred)`, ...) and returns the index of the one that finished first; the
// others are cancelled and awaited. Race only waits that consume nothing: a wake-up, a timer, a
// readiness wait. After it returns, look at the sources in your own order of priority.
//
// Race a channel with `async_item` and a watched value with `async_update`: those waits never
// complete for a closed source, so one call serves whichever sources are still open and a closed
// one cannot wake the loop again and again.
//
// Each wait is bound to the calling coroutine's executor (its strand), so the waits complete and
// are cancelled on that one strand and never race each other's cancellation.
template <typename... Ops>
boost::asio::awaitable<std::size_t> wait_any(Ops... ops) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto result =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::bind_executor(ex, std::move(ops))...)
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  co_return std::get<0>(result)[0];
}

// Waits until one of several sources could end its wait (`rx.item_wait()`,
// `signal.update_wait()`, the waits `async_item` and `async_update` make) and takes nothing:
// look at the sources afterwards. Unlike `wait_any` it parks one wait on every source at once,
// so waking costs one hand-off to the caller's executor and nothing is left to cancel: the cheap
// choice for a loop that parks after almost every item. Cancelling it ends it with
// operation_aborted.
template <typename... Specs>
boost::asio::awaitable<void> wait_first(Specs... specs) {
  namespace asio = boost::asio;
  std::array<detail::WaiterPtr, sizeof...(Specs)> proxies{};
  const auto unpark = [&] {
    std::size_t i = 0;
    (detail::unpark_proxy(specs, proxies[i++]), ...);
  };
  try {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [&](auto handler) {
          using H = std::decay_t<decltype(handler)>;
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = std::make_shared<detail::HandlerWaiter<H>>(0, std::move(handler));
          waiter->enrol(waiter);
          // One owner's lock at a time; a source found ready ends the wait before the rest.
          std::size_t i = 0;
          if ((detail::park_proxy(specs, waiter, proxies[i++]) || ...)) {
            waiter->complete({});
            return;
          }
          if (slot.is_connected()) {
            slot.template emplace<detail::CancelFirst>(detail::CancelFirst{waiter});
          }
        },
        asio::use_awaitable);
  } catch (...) {
    unpark();
    throw;
  }
  unpark();
}

}  // namespace quistral::runtime
