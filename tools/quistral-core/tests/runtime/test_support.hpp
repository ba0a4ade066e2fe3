#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quistral::runtime::testing {

namespace asio = boost::asio;

// Starts a coroutine on a single-threaded context; the test steps it with `poll()`, so what has
// or has not happened is decided, not timed.
inline void start(asio::io_context& ctx, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(
      ctx, [body = std::move(body)]() -> asio::awaitable<void> { co_await body(); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

// Runs the context until `done()` or a generous limit; false on the limit.
inline bool run_until(asio::io_context& ctx, const std::function<bool()>& done,
                      std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quistral::runtime::testing

namespace quistral::runtime::testing {
// Runs every handler that is ready now.
inline void step(asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) return;
  }
}
}  // namespace quistral::runtime::testing
