/*
 * Passes the task lock along its waiter queue and aborts any waits left when the state is
 * destroyed.
 */
#include "runtime/async_lock.hpp"

namespace quistral::runtime::detail {

// Callers hold mutex; held is set before waking, so try_exclusive refuses newcomers.
void LockState::grant() {
  if (held || waiters.empty()) return;
  held = true;
  waiters.front()->complete({});
  waiters.pop_front();
}

void LockState::release_exclusive() {
  std::lock_guard lock(mutex);
  held = false;
  grant();
}

LockState::~LockState() {
  complete_all(waiters, -1, boost::asio::error::operation_aborted);
}

}  // namespace quistral::runtime::detail
