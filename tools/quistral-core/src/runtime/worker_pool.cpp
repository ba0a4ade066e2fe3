/*
 * Runs one io_context on a fixed set of threads and starts coroutine tasks whose completion
 * handler logs an escaped failure. A work guard keeps the threads' `run` from returning while the
 * context is idle, until `release` or `stop` drops it. For a cancellable task, the handle and the
 * completion handler share one State. The handler sets `finished`, and `cancel` posts a terminal
 * emit of the signal bound to the task's cancellation slot, so the emit runs on the task's
 * executor.
 */
#include "runtime/worker_pool.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/waiter.hpp"
#include "util/text.hpp"

namespace quistral::runtime {
namespace asio = boost::asio;

namespace {

struct TaskEnd {
  std::string name;
  std::string_view target;

  void operator()(std::exception_ptr error) const {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      // The operation_aborted that a terminal cancellation raises at the task's suspension point
      // ends the task without a line.
      if (e.code() == asio::error::operation_aborted) return;  // cancelled on purpose
      log::error(target, "Task {} failed: {}", escape_control(name), escape_control(e.what()));
    } catch (const std::exception& e) {
      log::error(target, "Task {} failed: {}", escape_control(name), escape_control(e.what()));
    } catch (...) {
      log::error(target, "Task {} failed: unknown exception", escape_control(name));
    }
  }
};

}  // namespace

WorkerPool::WorkerPool(std::size_t threads) : work_(asio::make_work_guard(context_)) {
  // A count of zero still gets one thread, so the context is always run.
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

WorkerPool::~WorkerPool() {
  // The threads must be joined before `end_waits`, which expects no thread of the context to be
  // running.
  stop();
  join();
  end_waits(context_);
}

void end_waits(asio::execution_context& context) {
  asio::use_service<detail::WaiterRegistry>(context).close();
}

std::size_t WorkerPool::default_thread_count() {
  const unsigned hw = std::thread::hardware_concurrency();
  // An unknown count (0) gives 2, and 16 cores give 4.
  return std::clamp<std::size_t>(hw, 2, 4);
}

void WorkerPool::release() {
  work_.reset();
}

void WorkerPool::stop() {
  // The guard is dropped as well, so a later `run` on the context is not held open by it.
  work_.reset();
  context_.stop();
}

void WorkerPool::join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void TaskHandle::cancel() const {
  if (!state_) return;
  // The state is captured by shared pointer, so it outlives the handle until the posted step runs.
  // A task that ended in the meantime gets no emit.
  asio::post(executor_, [state = state_] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskHandle::finished() const noexcept {
  return !state_ || state_->finished.load();
}

void spawn(asio::any_io_executor ex, std::string name, asio::awaitable<void> task,
           std::string_view target) {
  asio::co_spawn(ex, std::move(task), TaskEnd{std::move(name), target});
}

TaskHandle spawn_cancellable(asio::any_io_executor ex, std::string name, asio::awaitable<void> task,
                             std::string_view target) {
  TaskHandle handle;
  handle.executor_ = ex;
  handle.state_ = std::make_shared<TaskHandle::State>();
  // The slot is taken before `co_spawn`, so the task is bound to this signal from its first step.
  auto slot = handle.state_->signal.slot();
  asio::co_spawn(
      ex, std::move(task),
      asio::bind_cancellation_slot(slot, [end = TaskEnd{std::move(name), target},
                                          state = handle.state_](std::exception_ptr error) {
        // The flag is set before logging, so a cancel posted after this point skips the emit.
        state->finished.store(true);
        end(std::move(error));
      }));
  return handle;
}

}  // namespace quistral::runtime
