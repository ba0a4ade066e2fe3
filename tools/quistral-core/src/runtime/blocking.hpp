#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quistral::runtime {

// Runs the blocking call `work` (an HTTP request, a file write, a keyring call) on `blocking`, an
// executor kept apart from the I/O threads, and resumes the caller on its own executor with the
// result. An exception thrown by `work` is rethrown to the caller.
template <typename Executor, typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Executor blocking, Work work) {
  using Result = std::invoke_result_t<Work&>;
  // The optional lets results without a default constructor, such as Expected, pass through.
  // Named rather than a temporary of the co_await expression: g++ 12 destroys such a temporary
  // twice once it holds values of its own.
  auto call = [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
    co_return std::optional<Result>(work());
  };
  auto result = co_await boost::asio::co_spawn(std::move(blocking), std::move(call),
                                               boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace quistral::runtime
