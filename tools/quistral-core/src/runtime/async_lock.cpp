#include "runtime/async_lock.hpp"

namespace quistral::runtime::detail {

void LockState::grant() {
  while (!waiters.empty()) {
    const WaiterPtr& head = waiters.front();
    if (head->kind() == kExclusive) {
      if (writer || readers != 0) return;
      writer = true;
      head->complete({});
      waiters.pop_front();
      return;
    }
    if (writer) return;
    ++readers;
    head->complete({});
    waiters.pop_front();
  }
}

void LockState::release_exclusive() {
  std::lock_guard lock(mutex);
  writer = false;
  grant();
}

void LockState::release_shared() {
  std::lock_guard lock(mutex);
  --readers;
  grant();
}

LockState::~LockState() {
  complete_all(waiters, -1, boost::asio::error::operation_aborted);
}

}  // namespace quistral::runtime::detail
