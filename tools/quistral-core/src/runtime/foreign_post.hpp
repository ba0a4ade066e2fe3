#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "runtime/waiter.hpp"

namespace quistral::runtime {

// Hands work to an executor from a thread that is not one of its context's (the thread that
// raises a std::stop_source, a library's own thread). Such a post can race the end of the
// context; it passes the same gate as the runtime's wake-ups, so it either reaches the context
// before the gate shuts or does nothing at all. Make it where the context surely lives (on one
// of its threads); copies share the gate and may be used from any thread. It holds a copy of the
// executor, which like every executor must not outlive the context: keep it in something the
// context's own work owns, such as a std::stop_callback in a task's frame, whose destruction
// waits for a call under way on another thread.
class ForeignPost {
 public:
  explicit ForeignPost(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)),
        waits_(boost::asio::use_service<detail::WaiterRegistry>(
                   boost::asio::query(executor_, boost::asio::execution::context))
                   .waits()) {}

  // Posts `fn` to the executor; false, and `fn` is dropped on the calling thread, once the
  // context's gate has shut. Never runs `fn` inline.
  template <typename Fn>
  bool operator()(Fn fn) const {
    std::lock_guard gate(waits_->mutex);
    if (!waits_->open) return false;
    boost::asio::post(executor_, std::move(fn));
    return true;
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<detail::ContextWaits> waits_;
};

}  // namespace quistral::runtime
