#pragma once

#include <mutex>
#include <utility>

namespace quistral {

// A value reachable only under its own plain mutex. For state held for microseconds (copy in,
// copy out): the lock must never be held across an await or any input or output.
//
//   Guarded<std::deque<Row>> rows;
//   rows.lock()->push_front(row);                    // one statement under the lock
//   { auto locked = rows.lock(); ... }               // a few statements under it
template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace quistral
