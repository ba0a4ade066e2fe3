#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/waiter.hpp"

// A lock for tasks: a task that must wait yields its worker thread instead of blocking it. The
// lock goes to waiters in arrival order. A lock wait must never be raced against other
// waits (a granted lock whose result was dropped would stay taken); hold a lock only to copy a
// value in or out, never across network input or output.
namespace quistral::runtime {

namespace detail {

struct LockState {
  static constexpr int kExclusive = 0;

  std::mutex mutex;
  WaiterList waiters;
  bool held = false;

  bool try_exclusive() {
    if (held || !waiters.empty()) return false;
    held = true;
    return true;
  }
  // Hands the lock to the waiter at the head of the queue when it is free.
  void grant();
  void after_cancel() { grant(); }
  void release_exclusive();
  ~LockState();
};

}  // namespace detail

template <typename T>
class AsyncMutex;

// Exclusive access to the value of an AsyncMutex; unlocks when destroyed.
template <typename T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : state_(std::move(other.state_)), value_(other.value_) {}
  MutexGuard& operator=(MutexGuard&&) = delete;
  MutexGuard(const MutexGuard&) = delete;
  ~MutexGuard() {
    if (state_) state_->release_exclusive();
  }
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  friend class AsyncMutex<T>;
  MutexGuard(std::shared_ptr<detail::LockState> state, T* value)
      : state_(std::move(state)), value_(value) {}
  // Shared, so a guard that outlives its lock (a task torn down late) still unlocks safely.
  std::shared_ptr<detail::LockState> state_;
  T* value_;
};

// A value behind an asynchronous mutex.
template <typename T>
class AsyncMutex {
 public:
  template <typename... Args>
  explicit AsyncMutex(Args&&... args)
      : state_(std::make_shared<detail::LockState>()), value_(std::forward<Args>(args)...) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<MutexGuard<T>> lock() {
    co_await detail::async_park(
        state_, detail::LockState::kExclusive,
        [](detail::LockState& s) { return s.try_exclusive(); }, boost::asio::use_awaitable);
    co_return MutexGuard<T>(state_, &value_);
  }

  std::optional<MutexGuard<T>> try_lock() {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_exclusive()) return std::nullopt;
    return MutexGuard<T>(state_, &value_);
  }

 private:
  std::shared_ptr<detail::LockState> state_;
  T value_;
};

}  // namespace quistral::runtime
