#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

}  // namespace quistral::runtime
