#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/async_lock.hpp"

namespace quistral::runtime {

// One operation at a time, in the order they ask: a task takes the turn and keeps it across its
// awaits (a file save, the sends after it) until the operation is whole. A turn guards no value,
// so nothing is ever read or written under it; values stay behind their own plain locks, each
// held only to copy in or out, and no lock is held across an await.
class Turn {
 public:
  struct Nothing {};
  using Held = MutexGuard<Nothing>;

  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // Waits until every turn taken before has ended; the turn ends when the result goes.
  boost::asio::awaitable<Held> take() { co_return co_await order_.lock(); }

 private:
  AsyncMutex<Nothing> order_;
};

}  // namespace quistral::runtime
