#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quistral {

// Runs blocking work (an HTTP request, a file write) on `blocking_executor`, typically a
// boost::asio::thread_pool kept for such calls, and resumes the awaiting coroutine on its own
// executor with the result. An exception thrown by `work` is rethrown to the awaiting coroutine.
template <typename Executor, typename Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Executor blocking_executor,
                                                                 Work work) {
  using Result = std::invoke_result_t<Work&>;
  // The optional lets results without a default constructor, such as Expected, pass through.
  auto result = co_await boost::asio::co_spawn(
      std::move(blocking_executor),
      [work = std::move(work)]() mutable -> boost::asio::awaitable<std::optional<Result>> {
        co_return std::optional<Result>(work());
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace quistral
