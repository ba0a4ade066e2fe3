#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "feed_server.hpp"
#include "feed_test_support.hpp"
#include "feeds/alert_supervisor.hpp"
#include "feeds/feed_consumers.hpp"
#include "messages/news_message.hpp"
#include "messages/pattern_message.hpp"
#include "quic_test_server.hpp"
#include "records/server_message.hpp"
#include "runtime/worker_pool.hpp"

namespace quistral {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::alert_message;
using testing::ClientFrame;
using testing::FeedServer;
using testing::FeedServerOptions;
using testing::LogCapture;
using testing::RecordingSink;

constexpr auto kDelay = 150ms;  // injected reconnect delay

std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

class FeedClientsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    shutdown_tx_.send(true);
    pool_.stop();
    pool_.join();
  }

  void start_supervisor(AlertConsumerConfig config, std::optional<std::string> ca_file = {},
                        std::chrono::milliseconds reconnect_delay = kDelay) {
    SupervisorOptions options;
    options.clients->ws_options.reconnect_delay = reconnect_delay;
    options.clients->quic_options.retry_delay = kDelay;
    options.clients->quic_options.ca_file = std::move(ca_file);
    options.client_executor = pool_.executor();
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    alert_config_tx_.emplace(std::move(tx));
    runtime::spawn(pool_.make_strand(), "supervisor",
                   run_alert_supervisor(std::move(config), sink_, shutdown_tx_.subscribe(),
                                        std::move(rx), list_, settings_, notify_, flag_, options));
  }

  runtime::BoundedSender<FeedConsumerConfig> start_news(std::string url,
                                                        std::optional<std::string> key,
                                                        FeedClientOptions options) {
    auto [tx, rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
    runtime::spawn(pool_.make_strand(), "news",
                   run_news_consumer(std::move(url), std::move(key), sink_,
                                     shutdown_tx_.subscribe(), flag_, std::move(rx), options));
    return std::move(tx);
  }

  // Sends a control message from a task and waits until the receiver had room for it.
  template <typename Config>
  void send_config(runtime::BoundedSender<Config>& tx, std::type_identity_t<Config> config) {
    std::promise<bool> sent;
    asio::co_spawn(pool_.executor(), send_and_report(tx, std::move(config), sent), asio::detached);
    ASSERT_TRUE(sent.get_future().get());
  }

  template <typename Config>
  static asio::awaitable<void> send_and_report(runtime::BoundedSender<Config>& tx, Config config,
                                               std::promise<bool>& done) {
    const auto result = co_await tx.send(std::move(config));
    done.set_value(result.has_value());
  }

  runtime::WorkerPool pool_{3};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  SharedSettings settings_ = std::make_shared<SettingsHolder>();
  SharedAlertList list_ = std::make_shared<AlertList>();
  SharedNotify notify_ = std::make_shared<runtime::Notify>();
  SharedFlag flag_ = std::make_shared<std::atomic<bool>>(false);
  runtime::SignalSender shutdown_tx_ = runtime::make_watch(false).first;
  std::optional<runtime::BoundedSender<AlertConsumerConfig>> alert_config_tx_;
};

TEST_F(FeedClientsTest, AlertFeedEndToEnd) {
  LogCapture logs;
  FeedServer server;
  start_supervisor({server.url("/api/ws/alerts"), "ws", "quic://unused:4433", "k&y"});
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->target(), "/api/ws/alerts?api_key=k%26y");
  ASSERT_TRUE(sink_->wait_for(1));

  for (int i = 1; i <= 5; ++i) session->send_text(alert_message("A" + std::to_string(i), 'B'));
  session->send_text(R"({"type":"Status","data":{"connected":false}})");
  session->send_text(alert_message("A6", 'B'));
  session->send_text(R"({"data":{"connected":true},"type":"Status"})");
  session->send_text(R"({"type":"Ping"})");
  session->send_ping("p9");
  session->send_text("not json\x1b[2J");
  session->send_text(
      R"({"type":"NewsContext","data":{"symbol":"A6","timestamp":"2026-02-26T14:30:05Z",)"
      R"("has_breaking_news":false,"articles":[],"lookback_minutes":30,"keywords":[]}})");
  session->send_text(alert_message("A7", 'A'));
  ASSERT_TRUE(sink_->wait_for(12));
  auto events = sink_->events();
  EXPECT_EQ(names(events), (std::vector<std::string>{
                               "connection-status", "new-alert", "new-alert", "new-alert",
                               "new-alert", "new-alert", "connection-status", "new-alert",
                               "connection-status", "news-context", "new-alert", "audio-alert"}));
  EXPECT_EQ(events[0].second, R"({"connected":true,"protocol":"WebSocket"})");
  EXPECT_EQ(events[6].second, R"({"connected":false})");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_NE(events[static_cast<size_t>(i)].second.find("\"A" + std::to_string(i) + "\""),
              std::string::npos);
  }
  {
    auto rows = list_->rows.lock();
    ASSERT_EQ(rows->size(), 7u);
    EXPECT_EQ(rows->front().symbol, "A7");
    EXPECT_EQ(rows->back().symbol, "A1");
  }
  std::vector<ClientFrame> replies;
  for (int i = 0; i < 2; ++i) {
    auto f = session->next_from_client(30s);
    ASSERT_TRUE(f);
    replies.push_back(*f);
  }
  // The stream answers the ping frame as it reads it, so the pong may overtake the text pong.
  if (replies[0].kind != ClientFrame::Kind::Text) std::swap(replies[0], replies[1]);
  EXPECT_EQ(replies[0].kind, ClientFrame::Kind::Text);
  EXPECT_EQ(replies[0].data, R"({"type":"Pong"})");
  EXPECT_EQ(replies[1].kind, ClientFrame::Kind::Pong);
  EXPECT_EQ(replies[1].data, "p9");
  EXPECT_EQ(
      logs.count("INFO quistral_core::ws_consumer: Received app-level ping, sending text pong"),
      1u);
  EXPECT_EQ(logs.count("INFO quistral_core::ws_consumer: Received WS ping, sending WS pong"), 1u);
  EXPECT_EQ(logs.count("WARN quistral_core::ws_consumer: Failed to parse WebSocket message: "), 1u);
  EXPECT_EQ(logs.count(" - not json\\u001b[2J"), 1u);
  EXPECT_EQ(logs.count("INFO quistral_core::ws_consumer: WebSocket connected (status: 101 "
                       "Switching Protocols, TCP keepalive: enabled)"),
            1u);

  // A close frame from the server: one ERROR, one disconnection, a reconnect after the delay.
  session->send_close(1000, "bye");
  auto second = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(second);
  EXPECT_EQ(logs.count("INFO quistral_core::ws_consumer: Alert WS: received Close frame from "
                       "server: code 1000, reason \"bye\""),
            1u);
  EXPECT_EQ(logs.count("ERROR quistral_core::ws_consumer: WebSocket error: Connection closed by "
                       "server"),
            1u);
  EXPECT_EQ(logs.count("INFO quistral_core::ws_consumer: Reconnecting to WebSocket..."), 1u);

  // The end of the stream without a close frame.
  ASSERT_TRUE(sink_->wait_for(14));
  second->abort();
  auto third = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(third);
  EXPECT_EQ(logs.count("ERROR quistral_core::ws_consumer: WebSocket error: WebSocket stream ended"),
            1u);
  ASSERT_TRUE(sink_->wait_for(16));
  events = sink_->events();
  EXPECT_EQ(names(std::vector(events.begin() + 12, events.end())),
            (std::vector<std::string>{"connection-status", "connection-status", "connection-status",
                                      "connection-status"}));
  EXPECT_EQ(events[12].second, R"({"connected":false})");
  EXPECT_EQ(events[14].second, R"({"connected":false})");
  EXPECT_EQ(logs.count("INFO quistral_gui: Disconnected from WebSocket"), 3u);

  // A new configuration while connected: the running client closes and a new one starts.
  send_config(*alert_config_tx_, {server.url("/api/ws/alerts?v=2"), "ws", "", std::nullopt});
  auto fourth = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->target(), "/api/ws/alerts?v=2");
  auto closing = third->next_from_client(30s);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, ClientFrame::Kind::Close);
  EXPECT_EQ(closing->data, "");  // no code, no reason
  EXPECT_EQ(logs.count("INFO quistral_gui: Reconnect requested, stopping current consumer"), 1u);

  shutdown_tx_.send(true);
  EXPECT_TRUE(logs.wait_for("INFO quistral_gui: Consumer shutting down"));
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("k&y"), std::string::npos) << line;
    EXPECT_EQ(line.find("k%26y"), std::string::npos) << line;
  }
}

// A burst far larger than one batch, with status changes, news contexts, application pings and
// unreadable frames among the alerts: the page hears everything in feed order, the list holds the
// newest alerts first, and each ping is answered although the alerts around it take another road.
TEST_F(FeedClientsTest, BurstKeepsFeedOrderEndToEnd) {
  LogCapture logs;
  FeedServer server;
  start_supervisor({server.url("/api/ws/alerts"), "ws", "", std::nullopt});
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  ASSERT_TRUE(sink_->wait_for(1));

  constexpr int kMessages = 3000;
  // (event name, text its payload must hold), in the order the page must hear them.
  std::vector<std::pair<std::string, std::string>> expected{
      {"connection-status", R"({"connected":true,"protocol":"WebSocket"})"}};
  std::vector<std::string> alerts;
  int pings = 0;
  std::size_t unreadable = 0;
  for (int i = 0; i < kMessages; ++i) {
    const std::string symbol = "S" + std::to_string(i);
    if (i % 97 == 50) {
      const bool up = i % 2 == 0;
      session->send_text(fmt::format(R"({{"type":"Status","data":{{"connected":{}}}}})", up));
      expected.emplace_back("connection-status", up ? R"({"connected":true,"protocol":"WebSocket"})"
                                                    : R"({"connected":false})");
    } else if (i % 211 == 7) {
      session->send_text(fmt::format(
          R"({{"type":"NewsContext","data":{{"symbol":"{}","timestamp":"2026-02-26T14:30:05Z",)"
          R"("has_breaking_news":false,"articles":[],"lookback_minutes":30,"keywords":[]}}}})",
          symbol));
      expected.emplace_back("news-context", "\"" + symbol + "\"");
    } else if (i % 500 == 250) {
      session->send_text(R"({"type":"Ping"})");
      ++pings;
    } else if (i % 700 == 3) {
      session->send_text("{not json " + symbol);
      ++unreadable;
    } else {
      session->send_text(alert_message(symbol, 'B'));
      expected.emplace_back("new-alert", "\"" + symbol + "\"");
      alerts.push_back(symbol);
    }
  }
  ASSERT_TRUE(sink_->wait_for(expected.size()));
  const auto events = sink_->events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(events[i].first, expected[i].first);
    if (expected[i].first == "connection-status") {
      ASSERT_EQ(events[i].second, expected[i].second);
    } else {
      ASSERT_NE(events[i].second.find(expected[i].second), std::string::npos) << events[i].second;
    }
  }
  {
    auto rows = list_->rows.lock();
    ASSERT_EQ(rows->size(), 1000u);  // the default cap
    for (std::size_t i = 0; i < rows->size(); ++i) {
      ASSERT_EQ((*rows)[i].symbol, alerts[alerts.size() - 1 - i]) << i;
    }
  }
  for (int i = 0; i < pings; ++i) {
    auto reply = session->next_from_client(30s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data, R"({"type":"Pong"})");
  }
  EXPECT_EQ(logs.count("WARN quistral_core::ws_consumer: Failed to parse WebSocket message: "),
            unreadable);
}

TEST_F(FeedClientsTest, QuicFeedThroughTheSupervisorAndRestartOnNewConfiguration) {
  LogCapture logs;
  const std::string certs = QUISTRAL_TEST_CERTS_DIR;
  quistral::test::QuicTestServer server({
      .cert_file = certs + "/good.pem",
      .key_file = certs + "/good.key",
      .script = {quistral::test::AwaitAuthLine{},
                 quistral::test::SendControl{R"({"status":"ok"})"
                                             "\n"},
                 quistral::test::SendStreams{{quistral::test::frame(alert_message("Q1")),
                                              quistral::test::frame(alert_message("Q2", 'B'))}},
                 quistral::test::AwaitAcked{}},
      .on_stream_sent = {},
  });
  start_supervisor({"ws://127.0.0.1:1/api/ws/alerts", "quic", server.url(), "key"},
                   certs + "/ca.pem");
  ASSERT_TRUE(sink_->wait_for(4));
  auto events = sink_->events();
  EXPECT_EQ(names(events), (std::vector<std::string>{"connection-status", "new-alert",
                                                     "audio-alert", "new-alert"}));
  EXPECT_EQ(events[0].second, R"({"connected":true,"protocol":"QUIC"})");
  EXPECT_NE(events[1].second.find(R"("symbol":"Q1")"), std::string::npos);
  EXPECT_EQ(logs.count("INFO quistral_gui: Starting QUIC alert consumer: " + server.url()), 1u);

  // A new configuration: the QUIC connection is closed with code 0 and "shutdown".
  send_config(*alert_config_tx_, {"ws://127.0.0.1:1/api/ws/alerts", "ws", "", std::nullopt});
  ASSERT_TRUE(server.wait_for([](const auto& connections) {
    return !connections.empty() && connections[0].client_closed;
  }));
  const auto record = server.connections()[0];
  EXPECT_TRUE(record.client_close_is_application);
  EXPECT_EQ(record.client_close_code, 0u);
  EXPECT_EQ(record.client_close_reason, "shutdown");
}

TEST_F(FeedClientsTest, NewsFeedEventsAndConfigurationWhileConnectedWaitingAndConnecting) {
  LogCapture logs;
  FeedServerOptions silent_options;
  silent_options.silent = true;
  FeedServer silent(silent_options);
  FeedServer server;
  FeedClientOptions options;
  options.reconnect_delay = 1h;  // only a configuration can end the wait
  options.connect_timeout = 300ms;
  auto config_tx = start_news(silent.url("/api/ws/news"), "secret", options);

  // During the attempt the configuration stays queued; the failed attempt's wait takes it.
  send_config(config_tx, {server.url("/api/ws/news"), "other key"});
  auto session = server.next_session("/api/ws/news");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->target(), "/api/ws/news?api_key=other%20key");
  EXPECT_EQ(
      logs.count("ERROR quistral_gui: Failed to connect to news WebSocket: connection attempt "
                 "timed out"),
      1u);
  EXPECT_EQ(logs.count("INFO quistral_gui: News consumer: reconnect with new config (skipping "
                       "delay)"),
            1u);
  ASSERT_TRUE(sink_->wait_for(2));
  session->send_text(
      R"({"type":"Article","data":{"article_id":"7","source":"bz","headline":"H1","timestamp":"t"}})");
  session->send_text(R"({"type":"Status","data":{"connected":false}})");
  session->send_binary("bin");
  session->send_text(
      R"({"type":"Article","data":{"article_id":"8","source":"bz","headline":"H2","timestamp":"t"}})");
  ASSERT_TRUE(sink_->wait_for(5));
  auto events = sink_->events();
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"news-connection-status", "news-connection-status",
                                      "new-news", "news-connection-status", "new-news"}));
  EXPECT_EQ(events[0].second, "false");
  EXPECT_EQ(events[1].second, "true");
  EXPECT_EQ(events[3].second, "false");
  EXPECT_EQ(events[2].second,
            R"({"article_id":"7","source":"bz","symbols":[],"headline":"H1","summary":null,)"
            R"("url":null,"author":null,"timestamp":"t","created_at":null})");
  EXPECT_FALSE(flag_->load());

  // While connected: close, mark down, and the new address after the (here endless) wait.
  send_config(config_tx, {server.url("/api/ws/news?v=3"), std::nullopt});
  auto closing = session->next_from_client(30s);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, ClientFrame::Kind::Close);
  EXPECT_TRUE(
      logs.wait_for("INFO quistral_gui: News consumer: reconnect requested with new config"));
  ASSERT_TRUE(sink_->wait_for(6));
  EXPECT_EQ(sink_->events()[5].second, "false");
  // While waiting: the second configuration skips the rest of the wait.
  send_config(config_tx, {server.url("/api/ws/news?v=4"), std::nullopt});
  auto next = server.next_session("/api/ws/news");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->target(), "/api/ws/news?v=4");

  ASSERT_TRUE(sink_->wait_for(7));
  shutdown_tx_.send(true);
  EXPECT_TRUE(logs.wait_for("INFO quistral_gui: News consumer shutting down"));
  auto last = next->next_from_client(30s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, ClientFrame::Kind::Close);
  EXPECT_TRUE(flag_->load());  // the flag keeps its value on shutdown
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("other"), std::string::npos) << line;
  }
}

TEST_F(FeedClientsTest, PatternFeedOverTlsWithTheTestAuthority) {
  LogCapture logs;
  const std::string certs = QUISTRAL_TEST_CERTS_DIR;
  FeedServerOptions tls;
  tls.cert_file = certs + "/good.pem";
  tls.key_file = certs + "/good.key";
  FeedServer server(tls);
  FeedClientOptions options;
  options.reconnect_delay = kDelay;
  options.ca_file = certs + "/ca.pem";
  auto [tx, rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  runtime::spawn(
      pool_.make_strand(), "patterns",
      run_pattern_consumer(server.url("/api/ws/patterns", "localhost"), std::nullopt, sink_,
                           shutdown_tx_.subscribe(), flag_, std::move(rx), options));
  auto session = server.next_session("/api/ws/patterns");
  ASSERT_TRUE(session);
  session->send_text(
      R"({"type":"Pattern","data":{"symbol":"XYZ","pattern_type":"bull_flag","direction":"long",)"
      R"("entry_price":2.5,"tier":"A","confidence":0.9,"timestamp":"t"}})");
  session->send_text(R"({"type":"Ping"})");
  ASSERT_TRUE(sink_->wait_for(2));
  auto events = sink_->events();
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"pattern-connection-status", "true"}));
  EXPECT_EQ(events[1].first, "new-pattern");
  EXPECT_EQ(events[1].second,
            R"({"symbol":"XYZ","pattern_type":"bull_flag","direction":"long","entry_price":2.5,)"
            R"("stop_loss":null,"target":null,"tier":"A","confidence":0.9,"timestamp":"t",)"
            R"("timeframe":null,"notes":null})");
  auto pong = session->next_from_client(30s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->data, R"({"type":"Pong"})");
  session->abort();
  EXPECT_TRUE(logs.wait_for("INFO quistral_gui: Pattern WebSocket stream ended"));
  auto second = server.next_session("/api/ws/patterns");
  ASSERT_TRUE(second);
  // Over TLS too, the close frame ends the cycle on arrival and gets no close frame back.
  second->send_close(4001, "tls bye");
  EXPECT_TRUE(logs.wait_for(
      R"(INFO quistral_gui: Pattern WebSocket closed by server: code 4001, reason "tls bye")"));
  auto after_close = second->next_from_client(30s);
  ASSERT_TRUE(after_close);
  EXPECT_EQ(after_close->kind, ClientFrame::Kind::Ended);
}

// A peer server run by Debian's own interpreter: it prints its port first and a report last.
class PythonPeer {
 public:
  explicit PythonPeer(const char* script)
      : pipe_(::popen((std::string("/usr/bin/python3 ") + script).c_str(), "r")) {
    char line[256] = {};
    if (pipe_ && std::fgets(line, sizeof line, pipe_.get()) != nullptr) port_ = std::atoi(line);
  }
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Everything the peer prints after its port, once it has ended.
  std::string report() {
    std::string out;
    char line[256];
    while (std::fgets(line, sizeof line, pipe_.get()) != nullptr) out += line;
    pipe_.reset();
    return out;
  }

 private:
  struct Close {
    void operator()(FILE* f) const { ::pclose(f); }
  };
  std::unique_ptr<FILE, Close> pipe_;
  int port_ = 0;
};

// An independent WebSocket implementation as the server, so a fault our client and our test
// server share cannot hide.
TEST_F(FeedClientsTest, AlertClientAgainstPythonWebsockets) {
  LogCapture logs;
  PythonPeer peer(QUISTRAL_PEER_SCRIPT);
  ASSERT_GT(peer.port(), 0);
  start_supervisor({peer.url("/api/ws/alerts"), "ws", "", "pk"});
  // The peer sends one alert, a ping and an application ping, then closes with 1000.
  EXPECT_TRUE(logs.wait_for("WebSocket error: Connection closed by server"));
  const std::string report = peer.report();
  EXPECT_NE(report.find("target /api/ws/alerts?api_key=pk"), std::string::npos) << report;
  EXPECT_NE(report.find("pong ok"), std::string::npos) << report;
  EXPECT_NE(report.find("text pong ok"), std::string::npos) << report;
  auto events = sink_->events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].first, "connection-status");
  EXPECT_EQ(events[1].first, "new-alert");
  EXPECT_NE(events[1].second.find("\"PY\""), std::string::npos);
  EXPECT_GE(logs.count("Alert WS: received Close frame from server: code 1000, reason \"done\""),
            1u);
}

// aiohttp's `ws.close()` sends its close frame and then waits for an answer or the end of TCP:
// all three clients end their cycle on the frame itself, as a close and not as a broken
// connection, and drop TCP without answering.
TEST_F(FeedClientsTest, AllThreeFeedsEndTheCycleOnAiohttpsCloseFrame) {
  LogCapture logs;
  PythonPeer peer(QUISTRAL_AIOHTTP_PEER_SCRIPT);
  ASSERT_GT(peer.port(), 0);
  FeedClientOptions options;
  options.reconnect_delay = 1h;
  start_supervisor({peer.url("/api/ws/alerts"), "ws", "", std::nullopt}, std::nullopt, 1h);
  auto [news_tx, news_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  runtime::spawn(
      pool_.make_strand(), "news",
      run_news_consumer(peer.url("/api/ws/news"), std::nullopt, sink_, shutdown_tx_.subscribe(),
                        std::make_shared<std::atomic<bool>>(false), std::move(news_rx), options));
  auto [pattern_tx, pattern_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  runtime::spawn(pool_.make_strand(), "patterns",
                 run_pattern_consumer(
                     peer.url("/api/ws/patterns"), std::nullopt, sink_, shutdown_tx_.subscribe(),
                     std::make_shared<std::atomic<bool>>(false), std::move(pattern_rx), options));

  ASSERT_TRUE(
      logs.wait_for("INFO quistral_core::ws_consumer: Alert WS: received Close frame from "
                    "server: code 1000"));
  ASSERT_TRUE(logs.wait_for("INFO quistral_gui: News WebSocket closed by server: code 1000"));
  ASSERT_TRUE(logs.wait_for("INFO quistral_gui: Pattern WebSocket closed by server: code 1000"));
  EXPECT_TRUE(
      logs.wait_for("ERROR quistral_core::ws_consumer: WebSocket error: Connection closed "
                    "by server"));
  EXPECT_EQ(logs.count("receive error"), 0u);
  EXPECT_EQ(logs.count("News WebSocket error"), 0u);
  EXPECT_EQ(logs.count("Pattern WebSocket error"), 0u);

  const std::string report = peer.report();
  for (const char* path : {"/api/ws/alerts", "/api/ws/news", "/api/ws/patterns"}) {
    EXPECT_NE(report.find(std::string(path) + " close_code=1006 exception=EofStream"),
              std::string::npos)
        << report;
  }
  ASSERT_TRUE(sink_->wait_for(9));
  auto per_event = [events = sink_->events()](std::string_view name) {
    std::vector<std::string> payloads;
    for (const auto& [event, payload] : events) {
      if (event == name) payloads.push_back(payload);
    }
    return payloads;
  };
  EXPECT_EQ(per_event("connection-status"),
            (std::vector<std::string>{R"({"connected":true,"protocol":"WebSocket"})",
                                      R"({"connected":false})"}));
  EXPECT_EQ(per_event("news-connection-status"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(per_event("pattern-connection-status"), (std::vector<std::string>{"true", "false"}));
  EXPECT_EQ(per_event("new-alert").size(), 1u);
  EXPECT_EQ(per_event("new-news").size(), 1u);
  EXPECT_EQ(per_event("new-pattern").size(), 1u);
}

}  // namespace
}  // namespace quistral
