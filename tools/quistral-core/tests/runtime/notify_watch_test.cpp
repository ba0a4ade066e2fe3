#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/detached.hpp>

#include "runtime/notify.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace quistral::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;
using testing::step;

TEST(NotifyTest, StoresAtMostOneWakeupWhileNobodyWaits) {
  asio::io_context ctx;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // counts as the same one
  int wakeups = 0;
  start(ctx, [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await notify.async_wait(asio::use_awaitable);
      ++wakeups;
    }
  });
  step(ctx);
  EXPECT_EQ(wakeups, 1);
  EXPECT_FALSE(notify.has_stored_wakeup());

  notify.notify_one();  // the task waits: wakes it, stores nothing
  step(ctx);
  EXPECT_EQ(wakeups, 2);
  EXPECT_FALSE(notify.has_stored_wakeup());
  ctx.stop();
}

TEST(NotifyTest, NotifyDuringWorkLeavesOneWakeupForTheNextWait) {
  asio::io_context ctx;
  Notify notify;
  int wakeups = 0;
  start(ctx, [&]() -> asio::awaitable<void> {
    co_await notify.async_wait(asio::use_awaitable);
    ++wakeups;
    // Busy with the first wake-up (no wait pending): three notifications arrive.
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    co_await notify.async_wait(asio::use_awaitable);
    ++wakeups;
    co_await notify.async_wait(asio::use_awaitable);
    ++wakeups;
  });
  step(ctx);
  notify.notify_one();
  step(ctx);
  EXPECT_EQ(wakeups, 2);  // the third wait is still waiting
  ctx.stop();
}

TEST(NotifyTest, LosingARaceLeavesNoWaiterBehind) {
  asio::io_context ctx;
  Notify notify;
  bool timer_won = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
    const auto index =
        co_await wait_any(notify.async_wait(asio::deferred), timer.async_wait(asio::deferred));
    timer_won = index == 1;
  });
  testing::run_until(ctx, [&] { return timer_won; });
  ASSERT_TRUE(timer_won);
  // The cancelled wait is gone, so this notification is stored instead of being swallowed.
  notify.notify_one();
  EXPECT_TRUE(notify.has_stored_wakeup());
}

// A task parked on a primitive it owns is a cycle outside the context; the context's shutdown
// must still free it, as it frees its own pending work.
TEST(NotifyTest, ParkedWaitIsReleasedWithItsContext) {
  std::weak_ptr<Notify> watch;
  {
    asio::io_context ctx;
    auto owned = std::make_shared<Notify>();
    watch = owned;
    asio::co_spawn(
        ctx,
        [](std::shared_ptr<Notify> n) -> asio::awaitable<void> {
          co_await n->async_wait(asio::use_awaitable);
        }(std::move(owned)),
        asio::detached);
    step(ctx);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(WatchTest, ChangeMadeWhileNobodyWaitsIsSeen) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch(false);
  tx.send(true);
  bool seen = false;
  start(ctx, [&, rx = rx]() mutable -> asio::awaitable<void> {
    co_await rx.async_changed(asio::use_awaitable);
    seen = rx.value();
  });
  step(ctx);
  EXPECT_TRUE(seen);
}

TEST(WatchTest, WaitConsumesNothingUntilTheValueIsRead) {
  asio::io_context ctx;
  auto [tx, rx] = make_watch(0);
  std::vector<int> values;
  start(ctx, [&, rx = rx]() mutable -> asio::awaitable<void> {
    // A change wait that wins a race and is then dropped unread must not hide the change.
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    co_await wait_any(rx.async_changed(asio::deferred), never.async_wait(asio::deferred));
    co_await rx.async_changed(asio::use_awaitable);  // still ready: nothing was read
    values.push_back(rx.value());
    co_await rx.async_changed(asio::use_awaitable);
    values.push_back(rx.value());
  });
  step(ctx);
  EXPECT_TRUE(values.empty());
  tx.send(1);
  step(ctx);
  EXPECT_EQ(values, std::vector<int>{1});
  tx.send(2);
  tx.send(3);  // two changes before the next look: the receiver sees the latest
  step(ctx);
  EXPECT_EQ(values, (std::vector<int>{1, 3}));
}

TEST(WatchTest, ReceiversAreIndependentAndLearnWhenTheSenderGoes) {
  asio::io_context ctx;
  auto pair = make_watch(false);
  auto tx = std::make_unique<SignalSender>(std::move(pair.first));
  SignalReceiver a = pair.second;
  SignalReceiver b = tx->subscribe();
  tx->send(true);
  EXPECT_TRUE(a.value());
  EXPECT_FALSE(a.has_changed());
  EXPECT_TRUE(b.has_changed());  // b has not read it yet

  bool woke = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    co_await a.async_changed(asio::use_awaitable);
    woke = true;
  });
  step(ctx);
  EXPECT_FALSE(woke);
  EXPECT_FALSE(a.closed());
  tx.reset();
  step(ctx);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(b.closed());  // b still has an unseen change
  EXPECT_TRUE(b.value());
  EXPECT_TRUE(b.closed());
}

}  // namespace
}  // namespace quistral::runtime
