#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/waiter.hpp"
#include "util/expected.hpp"

// Queues between tasks, in two kinds: bounded (a send waits for room) and unbounded (a send
// never waits). Items arrive in the order sent. The receiving side has one owner; sending sides
// may be copied. Waiting on the receiving side (`async_ready`) consumes nothing: the item is taken
// afterwards with `try_receive`, which never suspends. So a receiver may race its wait against
// other waits and drop it without losing an item; `async_item` is the wait to race, since it
// leaves a closed channel out.
namespace quistral::runtime {

namespace detail {

template <typename T>
struct ChannelState {
  static constexpr int kReceiver = 0;
  static constexpr int kSender = 1;
  // A receiver's wait that only an item ends (see `Receiver::async_item`).
  static constexpr int kItem = 2;

  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;
  // A wait is ended, never dropped: its handler's context could be ending on another thread.
  ~ChannelState() { complete_all(waiters, -1, boost::asio::error::operation_aborted); }
  std::mutex mutex;
  WaiterList waiters;
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
  void after_cancel() {}
};

template <typename T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<ChannelState<T>> state) : state_(std::move(state)) {}
  SenderBase(const SenderBase& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderBase(SenderBase&& other) noexcept = default;
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) complete_all(state_->waiters, ChannelState<T>::kReceiver);
  }

  // The receiving side is gone: every further send fails.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 protected:
  enum class TrySend { Sent, Full, Closed };
  TrySend try_push(T& value) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return TrySend::Closed;
    if (!state_->has_room()) return TrySend::Full;
    state_->queue.push_back(std::move(value));
    complete_all(state_->waiters, ChannelState<T>::kReceiver);
    complete_all(state_->waiters, ChannelState<T>::kItem);
    return TrySend::Sent;
  }
  std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

inline constexpr std::string_view kChannelClosed = "channel closed";

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Takes the oldest item, if any. Never suspends.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->queue.front()));
    state_->queue.pop_front();
    // Every waiting sender retries; one that was cancelled meanwhile must not strand the rest.
    detail::complete_all(state_->waiters, detail::ChannelState<T>::kSender);
    return item;
  }

  // Every sending side is gone and nothing is left to take.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->queue.empty();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  // Completes when an item is queued or every sending side is gone; takes nothing.
  template <typename Token>
  auto async_ready(Token&& token) {
    return detail::async_park(
        state_, detail::ChannelState<T>::kReceiver,
        [](detail::ChannelState<T>& s) { return !s.queue.empty() || s.senders == 0; },
        std::forward<Token>(token));
  }

  // Completes when an item is queued; takes nothing. Unlike `async_ready` it does not complete
  // when the channel closes (only cancellation ends it then), so a wait raced with `wait_any`
  // leaves a closed channel out instead of waking again and again.
  template <typename Token>
  auto async_item(Token&& token) {
    return detail::async_park(
        state_, detail::ChannelState<T>::kItem,
        [](detail::ChannelState<T>& s) { return !s.queue.empty(); }, std::forward<Token>(token));
  }

  // Waits for the next item; none once the channel is closed. Not for racing: use
  // `async_ready` and `try_receive` for that.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto item = try_receive()) co_return item;
      if (closed()) co_return std::nullopt;
      co_await async_ready(boost::asio::use_awaitable);
    }
  }

 private:
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
    detail::complete_all(state_->waiters, detail::ChannelState<T>::kSender);
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sending side of a bounded channel: a send waits while the channel is full.
template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room, then queues the value. Fails with "channel closed" when the receiving side
  // is gone (also while waiting). Cancelling it while it waits sends nothing.
  boost::asio::awaitable<Expected<void>> send(T value) const {
    using Base = detail::SenderBase<T>;
    for (;;) {
      switch (this->try_push(value)) {
        case Base::TrySend::Sent:
          co_return Expected<void>{};
        case Base::TrySend::Closed:
          co_return Error{std::string(kChannelClosed)};
        case Base::TrySend::Full:
          break;
      }
      co_await detail::async_park(
          this->state_, detail::ChannelState<T>::kSender,
          [](detail::ChannelState<T>& s) { return !s.receiver_alive || s.has_room(); },
          boost::asio::use_awaitable);
    }
  }

  // Queues the value when there is room; false when full or closed (the value stays with the
  // caller).
  bool try_send(T& value) const {
    return this->try_push(value) == detail::SenderBase<T>::TrySend::Sent;
  }
};

// Sending side of an unbounded channel: a send never waits.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // False when the receiving side is gone; the value is then dropped.
  bool send(T value) const { return this->try_push(value) == detail::SenderBase<T>::TrySend::Sent; }
};

template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> make_bounded_channel(std::size_t capacity = 1) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> make_unbounded_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>(0);
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace quistral::runtime
