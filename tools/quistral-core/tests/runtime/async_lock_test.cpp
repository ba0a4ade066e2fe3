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
  EXPECT_EQ(**m.try_lock(), 0);
}

TEST(AsyncRwLockTest, ReadersShareAndAWaitingWriterHoldsBackNewReaders) {
  asio::io_context ctx;
  AsyncRwLock<std::string> lock("old");
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);  // two readers at once
  EXPECT_FALSE(lock.try_write());

  std::vector<std::string> log;
  start(ctx, [&]() -> asio::awaitable<void> {
    auto w = co_await lock.write();
    *w = "new";
    log.push_back("writer");
  });
  step(ctx);
  start(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await lock.read();
    log.push_back("reader saw " + *r);
  });
  step(ctx);
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(lock.try_read());  // queued behind the writer
  r1.reset();
  step(ctx);
  EXPECT_TRUE(log.empty());
  r2.reset();
  step(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"writer", "reader saw new"}));
}

TEST(AsyncRwLockTest, CancelledWriterReleasesTheReadersQueuedBehindIt) {
  asio::io_context ctx;
  AsyncRwLock<int> lock(0);
  auto r1 = lock.try_read();
  asio::cancellation_signal cancel;
  bool writer_gave_up = false;
  bool reader_in = false;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { auto w = co_await lock.write(); },
      asio::bind_cancellation_slot(cancel.slot(),
                                   [&](std::exception_ptr e) { writer_gave_up = e != nullptr; }));
  step(ctx);
  start(ctx, [&]() -> asio::awaitable<void> {
    auto r = co_await lock.read();
    reader_in = true;
  });
  step(ctx);
  EXPECT_FALSE(reader_in);  // queued behind the waiting writer
  cancel.emit(asio::cancellation_type::terminal);
  step(ctx);
  EXPECT_TRUE(writer_gave_up);
  EXPECT_TRUE(reader_in);
}

// A task torn down after the object holding its lock (the order a shutdown may take) still
// unlocks without touching freed memory; AddressSanitizer catches the fault.
TEST(AsyncLockGuardTest, GuardsOutliveTheirLock) {
  auto mutex = std::make_unique<AsyncMutex<int>>(0);
  auto exclusive = mutex->try_lock();
  ASSERT_TRUE(exclusive);
  auto rw = std::make_unique<AsyncRwLock<int>>(0);
  auto shared = rw->try_read();
  ASSERT_TRUE(shared);
  auto rw2 = std::make_unique<AsyncRwLock<int>>(0);
  auto writer = rw2->try_write();
  ASSERT_TRUE(writer);
  mutex.reset();
  rw.reset();
  rw2.reset();
  exclusive.reset();
  shared.reset();
  writer.reset();
}

}  // namespace
}  // namespace quistral::runtime
