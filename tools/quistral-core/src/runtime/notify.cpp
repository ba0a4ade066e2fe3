/*
 * Stores or delivers Notify's wake-ups under its state mutex, waking parked waits oldest first,
 * and aborts any still parked at destruction.
 */
#include "runtime/notify.hpp"

namespace quistral::runtime {

Notify::~Notify() {
  std::lock_guard lock(state_->mutex);
  detail::complete_all(state_->waiters, -1, boost::asio::error::operation_aborted);
}

// With no waiter, repeated calls set the same flag, so they count as one wake-up.
void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->stored = true;
    return;
  }
  state_->waiters.front()->complete({});
  state_->waiters.pop_front();
}

bool Notify::has_stored_wakeup() const {
  std::lock_guard lock(state_->mutex);
  return state_->stored;
}

}  // namespace quistral::runtime
