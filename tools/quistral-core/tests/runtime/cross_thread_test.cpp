// Wake-ups that come from a thread outside the pool (a keyring's thread, a toolkit's main
// thread) while the pool ends: whichever wins, the wake-up must not touch the waiting task's
// strand, context or handler once they are gone. Under the sanitizers a fault here shows as a
// use after free or a data race.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async_lock.hpp"
#include "runtime/channel.hpp"
#include "runtime/foreign_post.hpp"
#include "runtime/notify.hpp"
#include "runtime/watch.hpp"
#include "runtime/worker_pool.hpp"

namespace quistral::runtime {
namespace {

namespace asio = boost::asio;

// Rounds per case: each is one race between a wake-up and the pool's end.
constexpr int kRounds = 50;

struct Case {
  std::string name{};
  // Starts a task on `strand` that waits on a primitive; returns the wake-up, which runs on
  // another thread and owns what it needs.
  std::function<std::function<void()>(asio::strand<asio::any_io_executor> strand,
                                      std::shared_ptr<std::atomic<bool>> parked)>
      start{};
};

asio::awaitable<void> park(std::shared_ptr<std::atomic<bool>> parked,
                           std::function<asio::awaitable<void>()> wait) {
  parked->store(true);
  co_await wait();
}

TEST(CrossThreadWakeups, AWakeUpRacingThePoolsEndTouchesNothingOfIt) {
  const Case cases[] = {
      {.name = "notify_one",
       .start = [](auto strand, auto parked) -> std::function<void()> {
         auto notify = std::make_shared<Notify>();
         asio::co_spawn(strand,
                        park(parked,
                             [notify]() -> asio::awaitable<void> {
                               co_await notify->async_wait(asio::use_awaitable);
                             }),
                        asio::detached);
         return [notify] { notify->notify_one(); };
       }},
      {.name = "a send on a channel",
       .start = [](auto strand, auto parked) -> std::function<void()> {
         auto [tx, rx] = make_unbounded_channel<int>();
         auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
         asio::co_spawn(
             strand,
             park(parked,
                  [receiver]() -> asio::awaitable<void> { (void)co_await receiver->receive(); }),
             asio::detached);
         return [tx = std::move(tx)] { tx.send(1); };
       }},
      {.name = "the last sender of a channel going",
       .start = [](auto strand, auto parked) -> std::function<void()> {
         auto [tx, rx] = make_bounded_channel<int>(1);
         auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
         asio::co_spawn(
             strand,
             park(parked,
                  [receiver]() -> asio::awaitable<void> { (void)co_await receiver->receive(); }),
             asio::detached);
         auto sender = std::make_shared<std::optional<BoundedSender<int>>>(std::move(tx));
         return [sender] { sender->reset(); };
       }},
      {.name = "a watched value's change",
       .start = [](auto strand, auto parked) -> std::function<void()> {
         auto watch = std::make_shared<std::pair<SignalSender, SignalReceiver>>(make_watch(false));
         asio::co_spawn(strand,
                        park(parked,
                             [watch]() -> asio::awaitable<void> {
                               co_await watch->second.async_changed(asio::use_awaitable);
                             }),
                        asio::detached);
         return [watch] { watch->first.send(true); };
       }},
      {.name = "a stop requested through a stop callback",
       .start = [](auto strand, auto parked) -> std::function<void()> {
         // As the QUIC client does: the task's frame owns the callback, which posts the wake-up
         // to its strand from whichever thread raises the stop. Like every executor copy, the
         // one in the callback goes with the frame, before the pool.
         auto source = std::make_shared<std::stop_source>();
         asio::co_spawn(strand,
                        park(parked,
                             [token = source->get_token()]() -> asio::awaitable<void> {
                               auto notify = std::make_shared<Notify>();
                               const ForeignPost to_strand(co_await asio::this_coro::executor);
                               std::stop_callback wake(token, [to_strand, notify] {
                                 to_strand([notify] { notify->notify_one(); });
                               });
                               co_await notify->async_wait(asio::use_awaitable);
                             }),
                        asio::detached);
         return [source] { source->request_stop(); };
       }},
      {.name = "a lock given up",
       .start = [](auto strand, auto parked) -> std::function<void()> {
         auto lock = std::make_shared<AsyncMutex<int>>(0);
         auto held = std::make_shared<std::optional<MutexGuard<int>>>(lock->try_lock());
         asio::co_spawn(
             strand,
             park(parked, [lock]() -> asio::awaitable<void> { (void)co_await lock->lock(); }),
             asio::detached);
         return [held] { held->reset(); };
       }},
  };
  for (const auto& c : cases) {
    // Whether the context knew of waits before its first strand: Asio ends its services newest
    // first, so this decides which of the two would end first if the pool left it to them.
    for (const bool waits_before_strands : {false, true}) {
      SCOPED_TRACE(c.name + (waits_before_strands ? ", waits before strands" : ""));
      for (int round = 0; round < kRounds; ++round) {
        auto pool = std::make_unique<WorkerPool>(2);
        if (waits_before_strands) asio::use_service<detail::WaiterRegistry>(pool->context());
        auto parked = std::make_shared<std::atomic<bool>>(false);
        std::function<void()> wake = c.start(pool->make_strand(), parked);
        while (!parked->load()) std::this_thread::yield();
        std::thread other(std::move(wake));
        pool.reset();
        other.join();
      }
    }
  }
}

}  // namespace
}  // namespace quistral::runtime
