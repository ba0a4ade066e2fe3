#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/watch.hpp"
#include "test_support.hpp"

namespace quistral::runtime {
namespace {

namespace asio = boost::asio;
using testing::start;
using testing::step;

// The sources of one race: a channel, a watched value, and a channel that only ends the race.
struct Sources {
  std::optional<UnboundedSender<int>> items_tx;
  Receiver<int> items;
  std::optional<WatchSender<int>> signal_tx;
  WatchReceiver<int> signal;
  UnboundedSender<int> end_tx;
  Receiver<int> end;

  static Sources make() {
    auto [itx, irx] = make_unbounded_channel<int>();
    auto [stx, srx] = make_watch(0);
    auto [etx, erx] = make_unbounded_channel<int>();
    return Sources{std::move(itx), std::move(irx), std::move(stx),
                   std::move(srx), std::move(etx), std::move(erx)};
  }
};

// What wakes a race of open-only waits, and what must not: a source that closes drops out of
// the race instead of ending it, but what it delivered before closing still counts.
TEST(WaitAnyTest, ClosedSourcesAreLeftOutOfTheRace) {
  struct Case {
    const char* name;
    std::function<void(Sources&)> act;
    std::optional<std::size_t> woken_by;
  };
  const Case cases[] = {
      {.name = "item", .act = [](Sources& s) { s.items_tx->send(1); }, .woken_by = 0},
      {.name = "change", .act = [](Sources& s) { s.signal_tx->send(1); }, .woken_by = 1},
      {.name = "channel closed",
       .act = [](Sources& s) { s.items_tx.reset(); },
       .woken_by = std::nullopt},
      {.name = "signal's sender gone",
       .act = [](Sources& s) { s.signal_tx.reset(); },
       .woken_by = std::nullopt},
      {.name = "item, then channel closed",
       .act =
           [](Sources& s) {
             s.items_tx->send(1);
             s.items_tx.reset();
           },
       .woken_by = 0},
      {.name = "change, then sender gone",
       .act =
           [](Sources& s) {
             s.signal_tx->send(1);
             s.signal_tx.reset();
           },
       .woken_by = 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto sources = Sources::make();
    std::optional<std::size_t> woken_by;
    // Every pass waits again, as a consumer loop does; a closed source that kept waking the
    // race would show as many passes.
    int passes = 0;
    start(ctx, [&]() -> asio::awaitable<void> {
      for (;;) {
        ++passes;
        woken_by = co_await wait_any(sources.items.async_item(asio::deferred),
                                     sources.signal.async_update(asio::deferred),
                                     sources.end.async_item(asio::deferred));
        if (*woken_by != 2 || sources.end.try_receive()) co_return;
      }
    });
    step(ctx);
    EXPECT_EQ(woken_by, std::nullopt);
    c.act(sources);
    step(ctx);
    EXPECT_EQ(woken_by, c.woken_by);
    EXPECT_EQ(passes, 1);
    if (!c.woken_by) {
      sources.end_tx.send(1);
      step(ctx);
      EXPECT_EQ(woken_by, 2u);
    }
  }
}

}  // namespace
}  // namespace quistral::runtime
