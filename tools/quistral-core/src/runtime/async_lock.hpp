#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/waiter.hpp"

// Locks for tasks: a task that must wait yields its worker thread instead of blocking it.
// Both grant the lock to waiters in arrival order. A lock wait must never be raced against other
// waits (a granted lock whose result was dropped would stay taken); hold a lock only to copy a
// value in or out, never across network input or output.
namespace quistral::runtime {

namespace detail {

struct LockState {
  static constexpr int kExclusive = 0;
  static constexpr int kShared = 1;

  std::mutex mutex;
  WaiterList waiters;
  std::size_t readers = 0;
  bool writer = false;

  bool try_exclusive() {
    if (writer || readers != 0 || !waiters.empty()) return false;
    writer = true;
    return true;
  }
  bool try_shared() {
    if (writer || !waiters.empty()) return false;
    ++readers;
    return true;
  }
  // Hands the lock to the waiters at the head of the queue that can now have it.
  void grant();
  void after_cancel() { grant(); }
  void release_exclusive();
  void release_shared();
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

template <typename T>
class AsyncRwLock;

// Shared (read) access; unlocks when destroyed.
template <typename T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& other) noexcept : state_(std::move(other.state_)), value_(other.value_) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ReadGuard(const ReadGuard&) = delete;
  ~ReadGuard() {
    if (state_) state_->release_shared();
  }
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  friend class AsyncRwLock<T>;
  ReadGuard(std::shared_ptr<detail::LockState> state, const T* value)
      : state_(std::move(state)), value_(value) {}
  std::shared_ptr<detail::LockState> state_;
  const T* value_;
};

// Exclusive (write) access; unlocks when destroyed.
template <typename T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& other) noexcept : state_(std::move(other.state_)), value_(other.value_) {}
  WriteGuard& operator=(WriteGuard&&) = delete;
  WriteGuard(const WriteGuard&) = delete;
  ~WriteGuard() {
    if (state_) state_->release_exclusive();
  }
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  friend class AsyncRwLock<T>;
  WriteGuard(std::shared_ptr<detail::LockState> state, T* value)
      : state_(std::move(state)), value_(value) {}
  std::shared_ptr<detail::LockState> state_;
  T* value_;
};

// A value behind an asynchronous readers-writer lock: any number of readers at once, a writer
// alone. A reader that arrives while a writer waits queues behind it, so writers are not starved.
template <typename T>
class AsyncRwLock {
 public:
  template <typename... Args>
  explicit AsyncRwLock(Args&&... args)
      : state_(std::make_shared<detail::LockState>()), value_(std::forward<Args>(args)...) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard<T>> read() {
    co_await detail::async_park(
        state_, detail::LockState::kShared, [](detail::LockState& s) { return s.try_shared(); },
        boost::asio::use_awaitable);
    co_return ReadGuard<T>(state_, &value_);
  }

  boost::asio::awaitable<WriteGuard<T>> write() {
    co_await detail::async_park(
        state_, detail::LockState::kExclusive,
        [](detail::LockState& s) { return s.try_exclusive(); }, boost::asio::use_awaitable);
    co_return WriteGuard<T>(state_, &value_);
  }

  std::optional<ReadGuard<T>> try_read() {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_shared()) return std::nullopt;
    return ReadGuard<T>(state_, &value_);
  }

  std::optional<WriteGuard<T>> try_write() {
    std::lock_guard lock(state_->mutex);
    if (!state_->try_exclusive()) return std::nullopt;
    return WriteGuard<T>(state_, &value_);
  }

 private:
  std::shared_ptr<detail::LockState> state_;
  T value_;
};

}  // namespace quistral::runtime
