/*
 * Tests how pool tasks end. An exception that escapes a task gives exactly one ERROR line under
 * the given target, with control characters in both the task name and the message escaped.
 * Cancelling a task that is blocked on a wait unwinds it at that wait and logs nothing. LogCapture
 * collects every log line for as long as it exists.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "runtime/notify.hpp"
#include "runtime/worker_pool.hpp"

namespace quistral::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sink calls may come from pool threads, so lines_ is guarded by the mutex, and lines() returns a
// copy taken under the lock.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink stops later log lines from reaching this object once it is gone.
  ~LogCapture() { log::set_sink_for_testing({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(WorkerPoolTest, EscapedExceptionIsLoggedWithControlCharactersEscaped) {
  LogCapture capture;
  {
    WorkerPool pool(2);
    std::promise<void> ran;
    spawn(
        pool.make_strand(), "feed \x1b[31mtask",
        [](std::promise<void>& p) -> asio::awaitable<void> {
          p.set_value();
          throw std::runtime_error("bad\nline");
          // Never reached; its presence makes the lambda a coroutine, so the throw escapes from
          // the running coroutine rather than at the call.
          co_return;
        }(ran),
        log::kWsConsumer);
    ran.get_future().wait();
    pool.release();
    pool.join();
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR quistral_core::ws_consumer: Task feed \\u001b[31mtask failed: "
                          "bad\\nline"),
            std::string::npos)
      << lines[0];
}

TEST(WorkerPoolTest, CancelledTaskEndsAtItsWaitAndLogsNothing) {
  LogCapture capture;
  WorkerPool pool(2);
  Notify never;
  std::promise<void> waiting;
  std::promise<void> unwound;
  struct OnUnwind {
    std::promise<void>* p;
    ~OnUnwind() { p->set_value(); }
  };
  auto waiter = [](Notify& n, std::promise<void>& started,
                   std::promise<void>& ended) -> asio::awaitable<void> {
    OnUnwind guard{&ended};
    started.set_value();
    co_await n.async_wait(asio::use_awaitable);
    ADD_FAILURE() << "woke without a notification";
  };
  auto handle = spawn_cancellable(pool.make_strand(), "waiter", waiter(never, waiting, unwound));
  waiting.get_future().wait();
  EXPECT_FALSE(handle.finished());
  handle.cancel();
  // The wait is bounded, so a cancel that never reaches the wait fails the test instead of hanging
  // it.
  EXPECT_EQ(unwound.get_future().wait_for(30s), std::future_status::ready);
  pool.release();
  pool.join();
  EXPECT_TRUE(handle.finished());
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace quistral::runtime
