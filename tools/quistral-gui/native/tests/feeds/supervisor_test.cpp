#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "feed_test_support.hpp"
#include "feeds/alert_supervisor.hpp"

namespace quistral {
namespace {

namespace asio = boost::asio;
using testing::alert_row;
using testing::LogCapture;
using testing::RecordingSink;

// Stands in for the alert clients: keeps what each start was given, runs nothing.
class FakeClients final : public AlertClientFactory {
 public:
  struct Started {
    std::optional<runtime::UnboundedSender<ConsumerEvent>> events;
    runtime::SignalReceiver stop;
    std::function<bool(ConsumerEvent&)> take_event;
  };
  runtime::TaskHandle start_websocket(std::string, runtime::UnboundedSender<ConsumerEvent> events,
                                      runtime::SignalReceiver stop, asio::any_io_executor,
                                      std::function<bool(ConsumerEvent&)> take_event) override {
    started.push_back({std::move(events), std::move(stop), std::move(take_event)});
    return {};
  }
  runtime::TaskHandle start_quic(std::string, std::optional<std::string>,
                                 runtime::UnboundedSender<ConsumerEvent> events,
                                 runtime::SignalReceiver stop, asio::any_io_executor) override {
    started.push_back({std::move(events), std::move(stop), {}});
    return {};
  }
  std::vector<Started> started;
};

// Runs what is ready on a single thread; false when the work never runs out, as it does when a
// closed source keeps waking a loop.
bool settle(asio::io_context& ctx) {
  for (int i = 0; i < 10000; ++i) {
    ctx.restart();
    if (ctx.poll_one() == 0) return true;
  }
  return false;
}

// A supervisor on a single-threaded context, with stand-in clients and the state it shares.
struct Supervised {
  explicit Supervised(std::string min_tier = "C") {
    settings->update([&](RuntimeSettings& s) {
      s.min_tier = std::move(min_tier);
      return true;
    });
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    config_tx.emplace(std::move(tx));
    SupervisorOptions options;
    options.clients = clients;
    asio::co_spawn(ctx,
                   run_alert_supervisor({"ws://127.0.0.1:1/api/ws/alerts", "ws", "", std::nullopt},
                                        sink, shutdown_tx->subscribe(), std::move(rx), list,
                                        settings, std::make_shared<runtime::Notify>(),
                                        std::make_shared<std::atomic<bool>>(false), options),
                   [this](std::exception_ptr e) {
                     ended = true;
                     if (e) std::rethrow_exception(e);
                   });
  }

  asio::io_context ctx;
  std::shared_ptr<FakeClients> clients = std::make_shared<FakeClients>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  SharedAlertList list = std::make_shared<AlertList>();
  SharedSettings settings = std::make_shared<SettingsHolder>();
  std::optional<runtime::BoundedSender<AlertConsumerConfig>> config_tx;
  std::optional<runtime::SignalSender> shutdown_tx{runtime::make_watch(false).first};
  bool ended = false;
};

// The supervisor's wait leaves a closed source out: a client that ended on its own, a
// configuration channel without senders, or both, neither wake it again and again nor keep it
// from the sources still open.
TEST(AlertSupervisorTest, ClosedSourcesNeitherSpinNorBlockTheOthers) {
  struct Case {
    const char* name;
    bool client_ends;
    bool configs_close;
    bool shutdown_goes;
  };
  const Case cases[] = {
      {.name = "all open", .client_ends = false, .configs_close = false, .shutdown_goes = false},
      {.name = "client ended", .client_ends = true, .configs_close = false, .shutdown_goes = false},
      {.name = "configurations closed",
       .client_ends = false,
       .configs_close = true,
       .shutdown_goes = false},
      {.name = "both closed", .client_ends = true, .configs_close = true, .shutdown_goes = false},
      {.name = "every source gone",
       .client_ends = true,
       .configs_close = true,
       .shutdown_goes = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Supervised run;
    auto& [ctx, clients, sink, list, settings, config_tx, shutdown_tx, ended] = run;
    ASSERT_TRUE(settle(ctx));
    ASSERT_EQ(clients->started.size(), 1u);

    if (c.client_ends) clients->started.back().events.reset();
    if (c.configs_close) config_tx.reset();
    if (c.shutdown_goes) shutdown_tx.reset();
    ASSERT_TRUE(settle(ctx));
    EXPECT_FALSE(ended);
    // With nothing left that could arrive, it waits for good (without spinning, as settled).
    if (c.shutdown_goes) continue;

    if (!c.client_ends) {
      clients->started.back().events->send(ConsumerConnected{});
      ASSERT_TRUE(settle(ctx));
      EXPECT_EQ(sink->events().size(), 1u);
    }
    if (!c.configs_close) {
      AlertConsumerConfig next{"ws://127.0.0.1:1/api/ws/alerts", "quic", "quic://h:1", "k"};
      ASSERT_TRUE(config_tx->try_send(next));
      ASSERT_TRUE(settle(ctx));
      ASSERT_EQ(clients->started.size(), 2u);
      EXPECT_TRUE(clients->started.front().stop.peek());
      clients->started.back().events->send(ConsumerConnected{});
      ASSERT_TRUE(settle(ctx));
      EXPECT_EQ(sink->events().back().second, R"({"connected":true,"protocol":"QUIC"})");
    }
    shutdown_tx->send(true);
    ASSERT_TRUE(settle(ctx));
    EXPECT_TRUE(ended);
    EXPECT_EQ(logs.count("INFO quistral_gui: Consumer shutting down"), 1u);
    EXPECT_TRUE(clients->started.back().stop.peek());
  }
}

// While the supervisor waits with every event handled, the client's alerts are delivered the
// moment it offers them. The first event it cannot deliver so (not an alert) is queued, and every
// later one follows it through the queue until the
// supervisor has caught up: the page hears the feed in order whichever road each event took. A
// client the supervisor has let go delivers nothing more.
TEST(AlertSupervisorTest, ClientDeliversItselfOnlyWhileNothingIsQueued) {
  enum class Step {
    Alert,
    BelowTier,  // an alert the settings filter out
    Status,
    Settle,
    Reconfigure,
  };
  using enum Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string taken;  // per offered event: whether the client delivered it itself
  };
  const Case cases[] = {
      {.name = "waiting", .steps = {Alert, Alert, BelowTier, Alert}, .taken = "yyyy"},
      {.name = "a status event first",
       .steps = {Status, Alert, Alert, Settle, Alert},
       .taken = "nnny"},
      {.name = "let go", .steps = {Alert, Reconfigure, Alert, Status}, .taken = "ynn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Supervised run("B");
    auto& [ctx, clients, sink, list, settings, config_tx, shutdown_tx, ended] = run;
    ASSERT_TRUE(settle(ctx));
    ASSERT_EQ(clients->started.size(), 1u);

    std::string taken;
    std::vector<std::pair<std::string, std::string>> expected;  // (event, text of its payload)
    bool let_go = false;
    // What the WebSocket client does with every event: offer it, queue it when not taken.
    const auto offer = [&](ConsumerEvent event) {
      auto& client = clients->started.front();  // the first client, even once let go
      const bool took = client.take_event(event);
      taken += took ? 'y' : 'n';
      if (!took) client.events->send(std::move(event));
    };
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const std::string symbol = fmt::format("S{}", i);
      switch (c.steps[i]) {
        case Alert:
          offer(alert_row(symbol, 'B'));
          if (!let_go) expected.emplace_back("new-alert", "\"" + symbol + "\"");
          break;
        case BelowTier:
          offer(alert_row(symbol, 'C'));
          break;
        case Status:
          offer(ConsumerConnected{});
          if (!let_go) expected.emplace_back("connection-status", "WebSocket");
          break;
        case Settle:
          ASSERT_TRUE(settle(ctx));
          break;
        case Reconfigure: {
          AlertConsumerConfig next{"ws://127.0.0.1:1/api/ws/alerts?v=2", "ws", "", std::nullopt};
          ASSERT_TRUE(config_tx->try_send(next));
          ASSERT_TRUE(settle(ctx));
          ASSERT_EQ(clients->started.size(), 2u);
          let_go = true;
          break;
        }
      }
    }
    ASSERT_TRUE(settle(ctx));
    EXPECT_EQ(taken, c.taken);
    const auto events = sink->events();
    ASSERT_EQ(events.size(), expected.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(events[i].first, expected[i].first);
      EXPECT_NE(events[i].second.find(expected[i].second), std::string::npos) << events[i].second;
    }
    const auto alerts = std::count_if(expected.begin(), expected.end(),
                                      [](const auto& e) { return e.first == "new-alert"; });
    EXPECT_EQ(list->rows.lock()->size(), static_cast<std::size_t>(alerts));
    shutdown_tx->send(true);
    ASSERT_TRUE(settle(ctx));
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace quistral
