/*
 * Tests AsyncMutex, a coroutine lock that owns its value and gives access through guards. try_lock
 * returns an optional guard, lock() is awaited, and dropping a guard passes the lock on. The cases
 * check that waiters on one io_context are served in arrival order and that exclusion holds across
 * pool threads while holders suspend. They also check that a cancelled waiter is skipped and that
 * a guard may outlive its mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "runtime/async_lock.hpp"
#include "runtime/select.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

namespace quistral::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;
using testing::step;

TEST(AsyncMutexTest, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex<std::vector<int>> m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  for (int i = 0; i < 3; ++i) {
    start(ctx, [&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      g->push_back(i);
    });
  }
  step(ctx);
  EXPECT_TRUE((*held)->empty());  // all three wait
  // Releasing hands the lock to waiter 0. Each waiter drops its guard when its coroutine ends, so
  // 1 and 2 follow within the next step.
  held.reset();
  step(ctx);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2}));
}

TEST(AsyncMutexTest, ExcludesAcrossThreadsWhileHoldersSuspend) {
  WorkerPool pool(4);
  AsyncMutex<int> m(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  // Eight tasks run on separate strands over four threads. Each holds the lock across a
  // zero-length timer wait so another thread could run meanwhile. inside counts current holders to
  // catch overlap, and the final value 8 * 300 = 2400 shows that no increment was lost.
  for (int t = 0; t < kTasks; ++t) {
    // Parameters, not captures: the coroutine outlives this lambda object.
    auto locker = [](AsyncMutex<int>& mutex, std::atomic<int>& in, std::atomic<int>& overlap,
                     std::atomic<int>& finished) -> asio::awaitable<void> {
      asio::steady_timer yield(co_await asio::this_coro::executor);
      for (int r = 0; r < kRounds; ++r) {
        auto g = co_await mutex.lock();
        if (in.fetch_add(1) != 0) ++overlap;
        const int before = *g;
        yield.expires_after(0ms);
        co_await yield.async_wait(asio::use_awaitable);  // suspend while holding it
        *g = before + 1;
        in.fetch_sub(1);
      }
      ++finished;
    };
    spawn(pool.make_strand(), "locker", locker(m, inside, overlaps, done));
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done < kTasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(**m.try_lock(), kTasks * kRounds);
}

TEST(AsyncMutexTest, CancelledWaiterNeverGetsTheLockAndBlocksNobody) {
  asio::io_context ctx;
  AsyncMutex<int> m(0);
  auto held = m.try_lock();
  asio::cancellation_signal cancel;
  bool cancelled = false;
  bool later_got_it = false;
  // The completion handler receives a non-null exception_ptr when the wait ends by cancellation.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        *g = 99;
      },
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](std::exception_ptr e) { cancelled = e != nullptr; }));
  start(ctx, [&]() -> asio::awaitable<void> {
    auto g = co_await m.lock();
    later_got_it = true;
  });
  step(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  step(ctx);
  ASSERT_TRUE(cancelled);
  held.reset();
  ASSERT_TRUE(testing::run_until(ctx, [&] { return later_got_it; }));
  // The value 0 shows the cancelled waiter never ran its write of 99, even though the later waiter
  // was granted the lock.
  EXPECT_EQ(**m.try_lock(), 0);
}

// A task torn down after the object holding its lock (the order a shutdown may take) still
// unlocks without touching freed memory; AddressSanitizer catches the fault.
TEST(AsyncLockGuardTest, GuardsOutliveTheirLock) {
  auto mutex = std::make_unique<AsyncMutex<int>>(0);
  auto exclusive = mutex->try_lock();
  ASSERT_TRUE(exclusive);
  mutex.reset();
  exclusive.reset();
}

}  // namespace
}  // namespace quistral::runtime
