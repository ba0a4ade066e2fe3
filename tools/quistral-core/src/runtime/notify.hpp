#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>

#include "runtime/waiter.hpp"

namespace quistral::runtime {

// A wake-up that stores at most one pending notification. Notifying while a task waits wakes
// the oldest waiter and stores nothing; notifying while nobody waits stores one wake-up, which
// the next wait consumes at once; further notifications before that wait add nothing.
class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_one();

  // Completes with success on a wake-up, or with operation_aborted when cancelled (then it has
  // consumed nothing). Per-operation cancellation must come from the waiter's own strand.
  template <typename Token>
  auto async_wait(Token&& token) {
    return detail::async_park(
        state_, 0,
        [](State& s) {
          if (!s.stored) return false;
          s.stored = false;
          return true;
        },
        std::forward<Token>(token));
  }

  // For tests: whether a wake-up is stored.
  bool has_stored_wakeup() const;

 private:
  struct State {
    std::mutex mutex;
    detail::WaiterList waiters;
    bool stored = false;
    void after_cancel() {}
  };
  std::shared_ptr<State> state_;
};

}  // namespace quistral::runtime
