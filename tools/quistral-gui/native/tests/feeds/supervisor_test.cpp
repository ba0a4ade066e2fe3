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

// Stands in for the alert clients: keeps what each start was given, runs nothing. A test reports
// for a client by calling its `on_event`, as the client would on the supervisor's strand.
class FakeClients final : public AlertClientFactory {
 public:
  struct Started {
    ConsumerEventCallback on_event;
    runtime::SignalReceiver stop;
    bool quic = false;
  };
  runtime::TaskHandle start_websocket(std::string, ConsumerEventCallback on_event,
                                      runtime::SignalReceiver stop,
                                      asio::any_io_executor) override {
    started.push_back({std::move(on_event), std::move(stop), false});
    return {};
  }
  runtime::TaskHandle start_quic(std::string, std::optional<std::string>,
                                 ConsumerEventCallback on_event, runtime::SignalReceiver stop,
                                 asio::any_io_executor) override {
    started.push_back({std::move(on_event), std::move(stop), true});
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
  // `page`: where the page events go instead of `sink`.
  explicit Supervised(std::string min_tier = "C", std::shared_ptr<EventSink> page = {}) {
    settings->update([&](RuntimeSettings& s) {
      s.min_tier = std::move(min_tier);
      return true;
    });
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    config_tx.emplace(std::move(tx));
    SupervisorOptions options;
    options.clients = clients;
    asio::co_spawn(ctx,
                   run_alert_supervisor(
                       {"ws://127.0.0.1:1/api/ws/alerts", "ws", "", std::nullopt},
                       page ? std::move(page) : sink, shutdown_tx->subscribe(), std::move(rx), list,
                       settings, std::make_shared<runtime::Notify>(), alert_connected, options),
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
  SharedFlag alert_connected = std::make_shared<StateFlag>(false);
};

// The supervisor's wait leaves a closed source out: a configuration channel without senders, a
// shutdown signal whose sender is gone, or both, neither wake it again and again nor keep it
// from the sources still open.
TEST(AlertSupervisorTest, ClosedSourcesNeitherSpinNorBlockTheOthers) {
  struct Case {
    const char* name;
    bool configs_close;
    bool shutdown_goes;
  };
  const Case cases[] = {
      {.name = "all open", .configs_close = false, .shutdown_goes = false},
      {.name = "configurations closed", .configs_close = true, .shutdown_goes = false},
      {.name = "shutdown signal gone", .configs_close = false, .shutdown_goes = true},
      {.name = "every source gone", .configs_close = true, .shutdown_goes = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Supervised run;
    auto& [ctx, clients, sink, list, settings, config_tx, shutdown_tx, ended, alert_connected] =
        run;
    ASSERT_TRUE(settle(ctx));
    ASSERT_EQ(clients->started.size(), 1u);

    if (c.configs_close) config_tx.reset();
    if (c.shutdown_goes) shutdown_tx.reset();
    ASSERT_TRUE(settle(ctx));
    EXPECT_FALSE(ended);

    // The client reports whatever the supervisor's own sources do.
    clients->started.back().on_event(ConsumerConnected{});
    EXPECT_EQ(sink->events().size(), 1u);
    if (!c.configs_close) {
      AlertConsumerConfig next{"ws://127.0.0.1:1/api/ws/alerts", "quic", "quic://h:1", "k"};
      ASSERT_TRUE(config_tx->try_send(next));
      ASSERT_TRUE(settle(ctx));
      ASSERT_EQ(clients->started.size(), 2u);
      EXPECT_TRUE(clients->started.front().stop.peek());
      EXPECT_TRUE(clients->started.back().quic);
      clients->started.back().on_event(ConsumerConnected{});
      EXPECT_EQ(sink->events().back().second, R"({"connected":true,"protocol":"QUIC"})");
    }
    // With nothing left that could arrive, it waits for good (without spinning, as settled).
    if (c.shutdown_goes) continue;
    shutdown_tx->send(true);
    ASSERT_TRUE(settle(ctx));
    EXPECT_TRUE(ended);
    EXPECT_EQ(logs.count("INFO quistral_gui: Consumer shutting down"), 1u);
    EXPECT_TRUE(clients->started.back().stop.peek());
  }
}

// Every event a client reports is acted on inside its call, in the order reported: alerts reach
// the list and the page at once, status changes store the flag before the page hears of them. A
// client the supervisor has let go (restart or shutdown) reports to nobody: nothing it says later
// reaches the list, the flag or the page.
TEST(AlertSupervisorTest, EventsAreHandledInTheCallAndALetGoClientIsNeverHeardAgain) {
  enum class Step {
    Alert,
    BelowTier,  // an alert the settings filter out
    Connected,
    Disconnected,
    Context,
    Restart,
    Shutdown,
  };
  using enum Step;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {.name = "a run of events",
       .steps = {Connected, Alert, BelowTier, Context, Alert, Disconnected}},
      {.name = "restart", .steps = {Connected, Alert, Restart, Alert, Disconnected, Context}},
      {.name = "shutdown", .steps = {Alert, Shutdown, Alert, Connected}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Supervised run("B");
    auto& [ctx, clients, sink, list, settings, config_tx, shutdown_tx, ended, alert_connected] =
        run;
    ASSERT_TRUE(settle(ctx));
    ASSERT_EQ(clients->started.size(), 1u);
    const auto first = clients->started.front().on_event;  // the first client, even once let go

    bool let_go = false;
    bool flag = false;
    std::vector<std::pair<std::string, std::string>> expected;  // (event, text of its payload)
    std::vector<std::string> rows;                              // newest first
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string symbol = fmt::format("S{}", i);
      switch (c.steps[i]) {
        case Alert:
          first(alert_row(symbol, 'B'));
          if (!let_go) {
            expected.emplace_back("new-alert", "\"" + symbol + "\"");
            rows.insert(rows.begin(), symbol);
          }
          break;
        case BelowTier:
          first(alert_row(symbol, 'C'));
          break;
        case Connected:
        case Disconnected:
          first(c.steps[i] == Connected ? ConsumerEvent(ConsumerConnected{})
                                        : ConsumerEvent(ConsumerDisconnected{}));
          if (!let_go) {
            flag = c.steps[i] == Connected;
            expected.emplace_back("connection-status", flag ? "WebSocket" : "false");
          }
          break;
        case Context: {
          auto context = deserialize_news_context(
              R"({"symbol":")" + symbol +
              R"(","timestamp":"2026-02-26T14:30:05Z","has_breaking_news":false,"articles":[],)"
              R"("lookback_minutes":30,"keywords":[]})");
          ASSERT_TRUE(context);
          first(std::move(*context));
          if (!let_go) expected.emplace_back("news-context", "\"" + symbol + "\"");
          break;
        }
        case Restart: {
          AlertConsumerConfig next{"ws://127.0.0.1:1/api/ws/alerts?v=2", "ws", "", std::nullopt};
          ASSERT_TRUE(config_tx->try_send(next));
          ASSERT_TRUE(settle(ctx));
          ASSERT_EQ(clients->started.size(), 2u);
          let_go = true;
          break;
        }
        case Shutdown:
          shutdown_tx->send(true);
          ASSERT_TRUE(settle(ctx));
          ASSERT_TRUE(ended);
          let_go = true;
          break;
      }
      // Handled inside the call: nothing waits for the context to run.
      const auto events = sink->events();
      ASSERT_EQ(events.size(), expected.size());
      for (std::size_t e = 0; e < events.size(); ++e) {
        EXPECT_EQ(events[e].first, expected[e].first);
        EXPECT_NE(events[e].second.find(expected[e].second), std::string::npos) << events[e].second;
      }
      std::vector<std::string> listed;
      for (const auto& row : *list->rows.lock()) listed.push_back(row.symbol);
      EXPECT_EQ(listed, rows);
      EXPECT_EQ(alert_connected->load(), flag);
    }
    EXPECT_EQ(logs.count("Reconnect requested, stopping current consumer"),
              std::count(c.steps.begin(), c.steps.end(), Restart));
  }
}

// A fault while an event is handled (here the page's side throwing) costs that event only: the
// client's call returns normally, the fault is logged, and the next events are handled.
TEST(AlertSupervisorTest, AFaultInHandlingAnEventNeverReachesTheClient) {
  class ThrowingSink final : public EventSink {
   public:
    void emit(bridge::PageEvent event) override {
      if (event.payload.find("\"BAD\"") != std::string::npos) {
        throw std::runtime_error("no room\n");
      }
      events.push_back(std::move(event.name));
    }
    std::vector<std::string> events;
  };
  LogCapture logs;
  auto sink = std::make_shared<ThrowingSink>();
  Supervised run("C", sink);
  ASSERT_TRUE(settle(run.ctx));
  const auto report = run.clients->started.back().on_event;
  EXPECT_NO_THROW(report(alert_row("BAD", 'B')));
  EXPECT_NO_THROW(report(alert_row("GOOD", 'B')));
  EXPECT_NO_THROW(report(ConsumerConnected{}));
  EXPECT_EQ(sink->events, (std::vector<std::string>{"new-alert", "connection-status"}));
  EXPECT_EQ(logs.count("ERROR quistral_gui: Alert feed event dropped: no room\\n"), 1u);
  run.shutdown_tx->send(true);
  ASSERT_TRUE(settle(run.ctx));
  EXPECT_TRUE(run.ended);
}

}  // namespace
}  // namespace quistral
