#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/waiter.hpp"

namespace quistral::runtime {

namespace detail {
// Waits that the sender's going ends as well, and waits that only a change ends.
inline constexpr int kChangeOrClose = 0;
inline constexpr int kChangeOnly = 1;

template <typename T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  WatchState(const WatchState&) = delete;
  WatchState& operator=(const WatchState&) = delete;
  // A wait is ended, never dropped: its handler's context could be ending on another thread.
  ~WatchState() { complete_all(waiters, -1, boost::asio::error::operation_aborted); }
  std::mutex mutex;
  WaiterList waiters;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  void after_cancel() {}
};
}  // namespace detail

template <typename T>
class WatchReceiver;

// The sending side of a watched value. Every `send` is a change that each receiver sees once,
// also when it was made while the receiver was not waiting. Dropping the sender wakes every
// receiver, which then reports `closed()`.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { release(); }

  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    detail::complete_all(state_->waiters, -1);
  }

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    detail::complete_all(state_->waiters, detail::kChangeOrClose);
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

// A receiving side. Copies are independent receivers that start with the same seen version.
// Waiting for a change consumes nothing; reading the value marks it seen. So a change wait can
// be raced against other waits and dropped without losing the change.
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // The current value; marks it seen.
  T value() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // The current value without marking it seen.
  T peek() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // The sender is gone and every change has been seen: waiting would never end.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->sender_alive && state_->version == seen_;
  }

  // Completes once there is a change this receiver has not seen, or at once when `closed()`.
  // Completes with operation_aborted when cancelled.
  template <typename Token>
  auto async_changed(Token&& token) {
    const std::uint64_t seen = seen_;
    return detail::async_park(
        state_, detail::kChangeOrClose,
        [seen](detail::WatchState<T>& s) { return s.version != seen || !s.sender_alive; },
        std::forward<Token>(token));
  }

  // Completes once there is a change this receiver has not seen. Unlike `async_changed` it does
  // not complete when the sender goes (only cancellation ends it then), so a wait raced with
  // `wait_any` leaves a signal that can no longer change out instead of spinning on it.
  template <typename Token>
  auto async_update(Token&& token) {
    const std::uint64_t seen = seen_;
    return detail::async_park(
        state_, detail::kChangeOnly, [seen](detail::WatchState<T>& s) { return s.version != seen; },
        std::forward<Token>(token));
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

// The application shutdown signal and the per-client stop signal are watched booleans.
using SignalSender = WatchSender<bool>;
using SignalReceiver = WatchReceiver<bool>;

}  // namespace quistral::runtime
