/*
 * Tests the bounded and unbounded channels. Each factory returns a sender and a Receiver; a
 * bounded send suspends while the buffer is full, an unbounded send returns at once, and
 * destroying one side closes the channel for the other. The cases cover waiting for room, the
 * closed error, cancelling a waiting send and draining after the senders go. A final
 * multi-threaded race checks order and completeness.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

namespace quistral::runtime {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::start;
using testing::step;

TEST(BoundedChannelTest, SecondSendWaitsUntilTheFirstIsTaken) {
  asio::io_context ctx;
  // With capacity 1 the first send fills the buffer, and the second suspends until try_receive
  // frees the slot.
  auto [tx, rx] = make_bounded_channel<std::string>(1);
  std::vector<std::string> sent;
  start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> {
    for (std::string v : {"first", "second"}) {
      auto r = co_await tx.send(v);
      EXPECT_TRUE(r.has_value());
      sent.push_back(v);
    }
  });
  step(ctx);
  EXPECT_EQ(sent, std::vector<std::string>{"first"});  // not dropped, not replacing: waiting
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_receive(), "first");
  step(ctx);
  EXPECT_EQ(sent, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(rx.try_receive(), "second");
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(BoundedChannelTest, SendReportsClosedWhenTheReceiverGoes) {
  asio::io_context ctx;
  auto [tx, rx_value] = make_bounded_channel<int>(1);
  // Held through a unique_ptr so the receiver can be destroyed while a send is waiting on it.
  auto rx = std::make_unique<Receiver<int>>(std::move(rx_value));
  std::vector<std::string> results;
  start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto r = co_await tx.send(i);
      results.push_back(r ? "ok" : r.error().message);
    }
  });
  step(ctx);
  EXPECT_EQ(results, std::vector<std::string>{"ok"});  // the second send waits for room
  rx.reset();                                          // the waiting send learns of it
  step(ctx);
  // Both the waiting send and the one after it fail with "channel closed", rather than being
  // dropped silently.
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "channel closed", "channel closed"}));
  EXPECT_TRUE(tx.is_closed());
}

TEST(BoundedChannelTest, CancelledSendSendsNothingAndFreesTheWayForOthers) {
  asio::io_context ctx;
  auto [tx, rx] = make_bounded_channel<int>(1);
  int v = 1;
  // Fills the only slot, so send(2) below has to wait.
  ASSERT_TRUE(tx.try_send(v));
  // A send that waits for room and is then cancelled.
  asio::cancellation_signal cancel;
  bool first_ended = false;
  asio::co_spawn(
      ctx, tx.send(2),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Expected<void>) {
        first_ended = e != nullptr;
      }));
  step(ctx);
  cancel.emit(asio::cancellation_type::terminal);
  step(ctx);
  ASSERT_TRUE(first_ended);
  bool second_done = false;
  start(ctx, [&, tx = tx]() mutable -> asio::awaitable<void> {
    auto r = co_await tx.send(3);
    second_done = r.has_value();
  });
  step(ctx);
  // The slot still holds 1, so send(3) waits. The receives 1, 3 and then nothing show that the
  // cancelled 2 never entered the channel.
  EXPECT_FALSE(second_done);
  EXPECT_EQ(rx.try_receive(), 1);
  ASSERT_TRUE(testing::run_until(ctx, [&] { return second_done; }));
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(UnboundedChannelTest, SendNeverWaitsAndReceiveDrainsBeforeClosing) {
  asio::io_context ctx;
  auto [tx_value, rx] = make_unbounded_channel<int>();
  auto tx = std::make_unique<UnboundedSender<int>>(std::move(tx_value));
  // No task runs and nothing is awaited, yet all 1000 items queue because there is no bound.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx->send(i));
  // Destroying the only sender closes the channel. receive still yields every queued item before
  // returning empty, which ends the loop.
  tx.reset();
  std::vector<int> got;
  bool ended = false;
  start(ctx, [&]() -> asio::awaitable<void> {
    while (auto v = co_await rx.receive()) got.push_back(*v);
    ended = true;
  });
  step(ctx);
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
  EXPECT_TRUE(ended);
}

TEST(UnboundedChannelTest, SendFailsQuietlyOnceTheReceiverIsGone) {
  auto [tx, rx_value] = make_unbounded_channel<int>();
  { Receiver<int> gone = std::move(rx_value); }
  // Once the receiver is destroyed, send returns a false result instead of queueing.
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(tx.is_closed());
}

// The hazard the readiness wait exists for: a receive raced against a wake-up that fires all
// the time. Every item must arrive once, in order, across threads.
TEST(ChannelRaceTest, RacedReadinessWaitsLoseNoItem) {
  constexpr int kItems = 20000;
  WorkerPool pool(4);
  auto [tx, rx] = make_unbounded_channel<int>();
  auto [btx, brx] = make_bounded_channel<int>(1);
  std::atomic<int> unbounded_got{0};
  std::atomic<int> bounded_got{0};
  std::atomic<bool> order_ok{true};

  // Drains with try_receive and checks closed only after draining, so items still queued are not
  // missed. It then waits for readiness or a 1 microsecond tick, so the readiness wait is
  // cancelled by the timer almost every round. count holds the number received so far, since
  // expected was just incremented.
  auto consumer = [&order_ok](Receiver<int>& in, std::atomic<int>& count) -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    int expected = 0;
    for (;;) {
      while (auto v = in.try_receive()) {
        if (*v != expected++) order_ok = false;
        count.store(expected);
      }
      if (in.closed()) co_return;
      tick.expires_after(std::chrono::microseconds(1));
      co_await wait_any(in.async_ready(asio::deferred), tick.async_wait(asio::deferred));
    }
  };
  spawn(pool.make_strand(), "unbounded consumer", consumer(rx, unbounded_got));
  spawn(pool.make_strand(), "bounded consumer", consumer(brx, bounded_got));
  spawn(pool.make_strand(), "bounded producer",
        [](BoundedSender<int> out) -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            if (!co_await out.send(i)) co_return;
          }
        }(std::move(btx)));
  // A plain thread outside the pool. The moved-in sender closes the unbounded channel once the
  // thread is done with its function object.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) tx.send(i);
  });
  producer.join();
  // Polls for up to 60 seconds, so a lost item fails the counts below instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((unbounded_got < kItems || bounded_got < kItems) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(unbounded_got.load(), kItems);
  EXPECT_EQ(bounded_got.load(), kItems);
  EXPECT_TRUE(order_ok.load());
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace quistral::runtime
