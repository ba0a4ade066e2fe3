#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "log/log.hpp"

namespace quistral::runtime {

// A few threads running one io_context. Long-lived tasks each run on a strand of their own, so
// a task's steps, its I/O objects and the cancellation it receives never run at the same time.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads = default_thread_count());
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops the context, joins the threads and ends the waits parked on the context
  // (`end_waits`), then destroys the context.
  ~WorkerPool();

  static std::size_t default_thread_count();

  boost::asio::any_io_executor executor() noexcept { return context_.get_executor(); }
  // A strand whose queued steps, when one step schedules the next from a pool thread, stay on
  // that thread's own queue instead of waking another thread to run them: a busy task then keeps
  // running where its data is warm, and an idle thread is still woken when a thread picks work
  // from the shared queue and more is waiting.
  boost::asio::strand<boost::asio::any_io_executor> make_strand() {
    return boost::asio::make_strand(
        boost::asio::prefer(executor(), boost::asio::execution::relationship.continuation));
  }
  boost::asio::io_context& context() noexcept { return context_; }

  // Lets the threads finish once no work is left (pending tasks keep it alive).
  void release();
  // Stops at once: handlers not yet run are dropped when the pool is destroyed.
  void stop();
  void join();

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Ends a context's parked waits and shuts the gate that wake-ups from other threads pass, so
// that from here on nothing completes into the context; a wake-up under way on another thread is
// waited for. Call it after the context's threads are joined and before it is destroyed: the
// context's end then never races a wake-up, whatever order its services end in. Calling it again
// does nothing.
void end_waits(boost::asio::execution_context& context);

// Handle of a task started with `spawn_cancellable`: cancels it, no waiting for its end.
class TaskHandle {
 public:
  TaskHandle() = default;
  // Terminal cancellation of the operation the task waits on, delivered on the task's executor.
  // The task ends at that suspension point; does nothing once the task has finished. It posts to
  // the pool, so call it from the pool's own threads (or while the pool surely lives), as every
  // executor is used.
  void cancel() const;
  bool finished() const noexcept;

 private:
  friend TaskHandle spawn_cancellable(boost::asio::any_io_executor, std::string,
                                      boost::asio::awaitable<void>, std::string_view);
  struct State {
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// Starts `task` on `ex` (normally a strand). An exception that escapes the task is logged at
// ERROR under `target` as "Task {name} failed: {text}" with control characters escaped; a task
// that ends by cancellation logs nothing.
void spawn(boost::asio::any_io_executor ex, std::string name, boost::asio::awaitable<void> task,
           std::string_view target = log::kGui);

TaskHandle spawn_cancellable(boost::asio::any_io_executor ex, std::string name,
                             boost::asio::awaitable<void> task,
                             std::string_view target = log::kGui);

}  // namespace quistral::runtime
