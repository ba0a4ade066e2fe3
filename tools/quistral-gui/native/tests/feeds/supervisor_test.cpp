#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "feed_test_support.hpp"
#include "feeds/alert_supervisor.hpp"

namespace quistral {
namespace {

namespace asio = boost::asio;
using testing::LogCapture;
using testing::RecordingSink;

// Stands in for the alert clients: keeps what each start was given, runs nothing.
class FakeClients final : public AlertClientFactory {
 public:
  struct Started {
    std::optional<runtime::UnboundedSender<ConsumerEvent>> events;
    runtime::SignalReceiver stop;
  };
  runtime::TaskHandle start_websocket(std::string, runtime::UnboundedSender<ConsumerEvent> events,
                                      runtime::SignalReceiver stop,
                                      asio::any_io_executor) override {
    started.push_back({std::move(events), std::move(stop)});
    return {};
  }
  runtime::TaskHandle start_quic(std::string, std::optional<std::string>,
                                 runtime::UnboundedSender<ConsumerEvent> events,
                                 runtime::SignalReceiver stop, asio::any_io_executor) override {
    started.push_back({std::move(events), std::move(stop)});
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
    asio::io_context ctx;
    auto clients = std::make_shared<FakeClients>();
    auto sink = std::make_shared<RecordingSink>();
    auto flag = std::make_shared<runtime::AsyncMutex<bool>>(false);
    auto [config_tx_value, config_rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    std::optional<runtime::BoundedSender<AlertConsumerConfig>> config_tx(
        std::move(config_tx_value));
    auto shutdown_tx = std::make_optional(runtime::make_watch(false).first);
    SupervisorOptions options;
    options.clients = clients;
    bool ended = false;
    asio::co_spawn(ctx,
                   run_alert_supervisor({"ws://127.0.0.1:1/api/ws/alerts", "ws", "", std::nullopt},
                                        sink, shutdown_tx->subscribe(), std::move(config_rx),
                                        std::make_shared<AlertList>(),
                                        std::make_shared<runtime::AsyncRwLock<RuntimeSettings>>(),
                                        std::make_shared<runtime::Notify>(), flag, options),
                   [&ended](std::exception_ptr e) {
                     ended = true;
                     if (e) std::rethrow_exception(e);
                   });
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

}  // namespace
}  // namespace quistral
