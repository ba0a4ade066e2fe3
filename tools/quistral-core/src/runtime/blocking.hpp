#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quistral::runtime {

// Runs the blocking call `f` (a file write, a keyring call) on `blocking`, an executor kept apart
// from the I/O threads, and resumes the caller on its own executor with the result.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(boost::asio::any_io_executor blocking,
                                                             F f) {
  using R = std::invoke_result_t<F>;
  co_return co_await boost::asio::co_spawn(
      blocking, [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); },
      boost::asio::use_awaitable);
}

}  // namespace quistral::runtime
