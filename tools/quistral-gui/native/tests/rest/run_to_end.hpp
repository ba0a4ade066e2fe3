#pragma once

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace quistral::test {

template <typename T>
boost::asio::awaitable<std::optional<T>> into_optional(boost::asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Runs one coroutine to its end on a pool of one thread and gives its value: the REST code
// never blocks that thread, so one is all it needs however long the server takes.
template <typename T>
T run_to_end(boost::asio::awaitable<T> work) {
  boost::asio::thread_pool pool(1);
  auto future =
      boost::asio::co_spawn(pool, into_optional(std::move(work)), boost::asio::use_future);
  std::optional<T> result = future.get();
  return std::move(*result);
}

}  // namespace quistral::test
