#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include "feed_server.hpp"
#include "feed_test_support.hpp"
#include "feeds/alert_cache_writer.hpp"
#include "feeds/alert_supervisor.hpp"
#include "feeds/feed_consumers.hpp"
#include "messages/news_message.hpp"
#include "messages/pattern_message.hpp"
#include "quic_consumer/protocol.hpp"
#include "quic_test_server.hpp"
#include "records/server_message.hpp"
#include "runtime/worker_pool.hpp"

namespace quistral {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::alert_message;
using testing::ClientFrame;
using testing::FeedServer;
using testing::FeedServerOptions;
using testing::LogCapture;
using testing::RecordingSink;

constexpr auto kDelay = 150ms;  // injected reconnect delay

using PageEvents = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> names(const PageEvents& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.first);
  return out;
}

// The page's events against a script's: the same names in the same order, connection statuses to
// the letter and every other payload holding its expected text.
void expect_events(const PageEvents& events, const PageEvents& expected) {
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(events[i].first, expected[i].first);
    if (expected[i].first == "connection-status") {
      ASSERT_EQ(events[i].second, expected[i].second);
    } else {
      ASSERT_NE(events[i].second.find(expected[i].second), std::string::npos)
          << events[i].second.substr(0, 200);
    }
  }
}

// A QUIC alert feed with the test certificate: it takes the key line, answers ok, sends `streams`
// and then does `last`.
quistral::test::QuicTestServerOptions quic_feed(
    std::vector<std::string> streams, bool interleave = false,
    quistral::test::Action last = quistral::test::AwaitAcked{}) {
  const std::string certs = QUISTRAL_TEST_CERTS_DIR;
  return {.cert_file = certs + "/good.pem",
          .key_file = certs + "/good.key",
          .script = {quistral::test::AwaitAuthLine{},
                     quistral::test::SendControl{R"({"status":"ok"})"
                                                 "\n"},
                     quistral::test::SendStreams{std::move(streams), interleave}, std::move(last)},
          .on_stream_sent = {}};
}

// The feed clients on a worker pool, with the state they share; stopped when it goes.
class FeedRig {
 public:
  FeedRig() = default;
  FeedRig(const FeedRig&) = delete;
  FeedRig& operator=(const FeedRig&) = delete;
  ~FeedRig() {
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
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    alert_config_tx_.emplace(std::move(tx));
    runtime::spawn(pool_.make_strand(), "supervisor",
                   run_alert_supervisor(std::move(config), sink_, shutdown_tx_.subscribe(),
                                        std::move(rx), list_, settings_, notify_, flag_, options));
  }

  runtime::BoundedSender<FeedConsumerConfig> start_news(std::string url,
                                                        std::optional<std::string> key,
                                                        ws::ClientOptions options) {
    auto [tx, rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
    runtime::spawn(pool_.make_strand(), "news",
                   run_news_consumer(std::move(url), std::move(key), sink_,
                                     shutdown_tx_.subscribe(), flag_, std::move(rx), options));
    return std::move(tx);
  }

  RecordingSink& sink() { return *sink_; }
  const SharedAlertList& list() const { return list_; }
  void shut_down() { shutdown_tx_.send(true); }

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
  SharedFlag flag_ = std::make_shared<StateFlag>(false);
  runtime::SignalSender shutdown_tx_ = runtime::make_watch(false).first;
  std::optional<runtime::BoundedSender<AlertConsumerConfig>> alert_config_tx_;
};

class FeedClientsTest : public ::testing::Test, protected FeedRig {};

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
  // The stream sends the pong as it reads the ping frame; the client's line for it follows when
  // its loop takes the frame, which may be after the pong has arrived.
  EXPECT_TRUE(logs.wait_for("INFO quistral_core::ws_consumer: Received WS ping, sending WS pong"));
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
  ASSERT_NO_FATAL_FAILURE(expect_events(sink_->events(), expected));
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
  quistral::test::QuicTestServer server(
      quic_feed({quistral::test::frame(alert_message("Q1")),
                 quistral::test::frame(alert_message("Q2", 'B'))}));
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
  ws::ClientOptions options;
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
  ws::ClientOptions options;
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
  explicit PythonPeer(std::string script_and_arguments)
      : pipe_(::popen(("/usr/bin/python3 " + script_and_arguments).c_str(), "r")) {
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
  ws::ClientOptions options;
  options.reconnect_delay = 1h;
  start_supervisor({peer.url("/api/ws/alerts"), "ws", "", std::nullopt}, std::nullopt, 1h);
  auto [news_tx, news_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  runtime::spawn(
      pool_.make_strand(), "news",
      run_news_consumer(peer.url("/api/ws/news"), std::nullopt, sink_, shutdown_tx_.subscribe(),
                        std::make_shared<StateFlag>(false), std::move(news_rx), options));
  auto [pattern_tx, pattern_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  runtime::spawn(pool_.make_strand(), "patterns",
                 run_pattern_consumer(peer.url("/api/ws/patterns"), std::nullopt, sink_,
                                      shutdown_tx_.subscribe(), std::make_shared<StateFlag>(false),
                                      std::move(pattern_rx), options));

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

// What a scripted WebSocket peer plays, built with what the page must hear of it.
class WsFeedScript {
 public:
  // Starts the next connection; the client reports it as connected.
  WsFeedScript& connection() {
    script_.push_back(boost::json::array{});
    expected.emplace_back("connection-status", R"({"connected":true,"protocol":"WebSocket"})");
    return *this;
  }
  WsFeedScript& alert(const std::string& symbol) {
    step({{"text", alert_message(symbol, 'B')}});
    return expect_alert(symbol);
  }
  // One alert in `pieces` frames of about equal size.
  WsFeedScript& fragmented_alert(const std::string& symbol, std::size_t pieces) {
    const std::string text = alert_message(symbol, 'B');
    boost::json::array fragments;
    const std::size_t size = text.size() / pieces + 1;
    for (std::size_t at = 0; at < text.size(); at += size) {
      fragments.emplace_back(text.substr(at, size));
    }
    step({{"fragments", std::move(fragments)}});
    return expect_alert(symbol);
  }
  // One alert in three frames with a ping frame between the first two, written by hand.
  WsFeedScript& alert_around_a_ping(const std::string& symbol) {
    const std::string text = alert_message(symbol, 'B');
    const std::size_t third = text.size() / 3;
    const std::string bytes = frame(0x01, text.substr(0, third)) + frame(0x89, "mid") +
                              frame(0x00, text.substr(third, third)) +
                              frame(0x80, text.substr(2 * third));
    step({{"raw", pieces(bytes, {bytes.size()})}});
    ++ws_pings;
    return expect_alert(symbol);
  }
  // The frames of several alerts written in pieces cut anywhere, inside headers too.
  WsFeedScript& split_alerts(const std::vector<std::string>& symbols) {
    std::string bytes;
    for (const auto& symbol : symbols) {
      bytes += frame(0x81, alert_message(symbol, 'B'));
      expect_alert(symbol);
    }
    step({{"raw", pieces(bytes, {1, 2, 3, 97, 250, 1})}});
    return *this;
  }
  WsFeedScript& status(bool up) {
    step({{"text", fmt::format(R"({{"type":"Status","data":{{"connected":{}}}}})", up)}});
    expected.emplace_back("connection-status", up ? R"({"connected":true,"protocol":"WebSocket"})"
                                                  : R"({"connected":false})");
    return *this;
  }
  WsFeedScript& context(const std::string& symbol) {
    step({{"text", fmt::format(R"({{"type":"NewsContext","data":{{"symbol":"{}","timestamp":)"
                               R"("2026-02-26T14:30:05Z","has_breaking_news":false,"articles":[],)"
                               R"("lookback_minutes":30,"keywords":[]}}}})",
                               symbol)}});
    expected.emplace_back("news-context", "\"" + symbol + "\"");
    return *this;
  }
  WsFeedScript& app_ping() {
    step({{"text", R"({"type":"Ping"})"}});
    ++app_pings;
    return *this;
  }
  WsFeedScript& ws_ping(const std::string& payload) {
    step({{"ping", payload}});
    ++ws_pings;
    return *this;
  }
  WsFeedScript& unreadable(const std::string& text) {
    step({{"text", text}});
    ++unreadable_texts;
    return *this;
  }
  // Ends TCP without a close frame: the client reports the loss and connects again.
  WsFeedScript& end() {
    step({{"end", true}});
    expected.emplace_back("connection-status", R"({"connected":false})");
    return *this;
  }

  std::string json() const { return boost::json::serialize(script_); }

  PageEvents expected;  // (event, text its payload holds)
  std::size_t app_pings = 0;
  std::size_t ws_pings = 0;
  std::size_t unreadable_texts = 0;

 private:
  void step(boost::json::object s) { script_.back().as_array().emplace_back(std::move(s)); }
  WsFeedScript& expect_alert(const std::string& symbol) {
    expected.emplace_back("new-alert", "\"" + symbol + "\"");
    return *this;
  }
  // A frame from the server (unmasked): the first byte (FIN and opcode), the length, the payload.
  static std::string frame(unsigned char first, std::string_view payload) {
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
      out += static_cast<char>(payload.size());
    } else {
      out += static_cast<char>(126);
      out += static_cast<char>(payload.size() >> 8);
      out += static_cast<char>(payload.size() & 0xff);
    }
    return out + std::string(payload);
  }
  // Hex pieces of `bytes`, cut at the sizes given (repeated until the bytes run out).
  static boost::json::array pieces(const std::string& bytes,
                                   const std::vector<std::size_t>& sizes) {
    boost::json::array out;
    std::size_t at = 0;
    for (std::size_t i = 0; at < bytes.size(); ++i) {
      const std::size_t n = std::min(sizes[i % sizes.size()], bytes.size() - at);
      std::string hex;
      for (std::size_t k = at; k < at + n; ++k) {
        hex += fmt::format("{:02x}", static_cast<unsigned char>(bytes[k]));
      }
      out.emplace_back(hex);
      at += n;
    }
    return out;
  }
  boost::json::array script_;
};

// Copies the alert list again and again from another thread while a feed streams: the list's
// lock is contended for the whole run.
class BusyList {
 public:
  explicit BusyList(SharedAlertList list)
      : thread_([this, list = std::move(list)] {
          while (!stop_.load()) {
            std::vector<AlertRow> copy;
            {
              auto rows = list->rows.lock();
              for (const auto& row : *rows) copy.push_back(clone_alert_row(row));
            }
            copies_.fetch_add(1);
          }
        }) {}
  ~BusyList() {
    stop_.store(true);
    thread_.join();
  }
  std::size_t copies() const { return copies_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> copies_{0};
  std::thread thread_;
};

// The page hears everything in the feed's order, however the frames come: among statuses, pings
// and unreadable texts, in fragments, split anywhere across reads, across a reconnection in the
// middle of a batch, and while others keep the alert list busy. The server is the `websockets`
// package, which we did not write.
TEST_F(FeedClientsTest, WebSocketFeedOrderAgainstPythonWebsockets) {
  struct Case {
    const char* name;
    WsFeedScript script;
    bool busy_list = false;
  };
  std::vector<Case> cases;
  cases.push_back({.name = "statuses, pings and unreadable texts among alerts",
                   .script = WsFeedScript()
                                 .connection()
                                 .alert("A0")
                                 .status(false)
                                 .alert("A1")
                                 .app_ping()
                                 .alert("A2")
                                 .ws_ping("p1")
                                 .unreadable("{not json")
                                 .alert("A3")
                                 .context("A3")
                                 .status(true)
                                 .unreadable(R"({"type":"Bogus","data":{}})")
                                 .alert("A4")});
  cases.push_back({.name = "fragmented messages",
                   .script = WsFeedScript()
                                 .connection()
                                 .alert("F0")
                                 .fragmented_alert("F1", 3)
                                 .alert_around_a_ping("F2")
                                 .fragmented_alert("F3", 7)
                                 .alert("F4")});
  cases.push_back({.name = "frames split anywhere across reads",
                   .script = WsFeedScript()
                                 .connection()
                                 .split_alerts({"P0", "P1", "P2"})
                                 .alert("P3")
                                 .split_alerts({"P4"})
                                 .app_ping()
                                 .alert("P5")});
  cases.push_back({.name = "a reconnection in the middle of a batch",
                   .script = WsFeedScript()
                                 .connection()
                                 .alert("R0")
                                 .alert("R1")
                                 .status(false)
                                 .alert("R2")
                                 .end()
                                 .connection()
                                 .alert("R3")
                                 .alert("R4")});
  {
    WsFeedScript busy;
    busy.connection();
    for (int i = 0; i < 1500; ++i) {
      if (i % 300 == 150) busy.status(i % 600 == 150 ? false : true);
      busy.alert(fmt::format("B{}", i));
    }
    cases.push_back({.name = "a busy list", .script = std::move(busy), .busy_list = true});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FeedRig rig;
    const auto script_file = fs::temp_directory_path() /
                             fmt::format("ws-script-{}-{}.json", ::getpid(), &c - cases.data());
    std::ofstream(script_file) << c.script.json();
    PythonPeer peer(std::string(QUISTRAL_SCRIPT_PEER) + " " + script_file.string());
    ASSERT_GT(peer.port(), 0);
    std::optional<BusyList> busy;
    if (c.busy_list) busy.emplace(rig.list());
    rig.start_supervisor({peer.url("/api/ws/alerts"), "ws", "", "key"});

    const auto& expected = c.script.expected;
    ASSERT_TRUE(rig.sink().wait_for(expected.size()));
    // The text pongs are the last thing to wait for; nothing more may reach the page.
    for (std::size_t i = 0; i < c.script.app_pings; ++i) {
      EXPECT_TRUE(logs.wait_for("Received app-level ping, sending text pong", i + 1));
    }
    ASSERT_NO_FATAL_FAILURE(expect_events(rig.sink().events(), expected));
    if (busy) {
      EXPECT_GT(busy->copies(), 0u);
    }
    {
      // The list holds the newest alerts first, capped at the default 1000.
      std::vector<std::string> alerts;
      for (const auto& [event, needle] : expected) {
        if (event == "new-alert") alerts.push_back(needle.substr(1, needle.size() - 2));
      }
      auto rows = rig.list()->rows.lock();
      ASSERT_EQ(rows->size(), std::min<std::size_t>(alerts.size(), 1000));
      for (std::size_t i = 0; i < rows->size(); ++i) {
        ASSERT_EQ((*rows)[i].symbol, alerts[alerts.size() - 1 - i]) << i;
      }
    }
    // These lines may follow the last event: a frame that makes no event can come last.
    EXPECT_TRUE(
        logs.wait_for("WARN quistral_core::ws_consumer: Failed to parse WebSocket message: ",
                      c.script.unreadable_texts));
    EXPECT_TRUE(logs.wait_for("INFO quistral_core::ws_consumer: Received WS ping, sending WS pong",
                              c.script.ws_pings));
    EXPECT_EQ(logs.count("WARN quistral_core::ws_consumer: Failed to parse WebSocket message: "),
              c.script.unreadable_texts);
    EXPECT_EQ(logs.count("INFO quistral_core::ws_consumer: Received WS ping, sending WS pong"),
              c.script.ws_pings);

    rig.shut_down();
    const std::string report = peer.report();
    std::size_t text_pongs = 0;
    for (std::size_t at = 0;
         (at = report.find("text {\"type\":\"Pong\"}", at)) != std::string::npos; ++at) {
      ++text_pongs;
    }
    EXPECT_EQ(text_pongs, c.script.app_pings) << report;
    EXPECT_EQ(report.find("no pong"), std::string::npos) << report;
    EXPECT_NE(report.find("target /api/ws/alerts?api_key=key"), std::string::npos) << report;
    fs::remove(script_file);
  }
}

// What the project's QUIC test server sends, one message per stream, built with what the page
// must hear of it.
class QuicFeedScript {
 public:
  QuicFeedScript() {
    expected.emplace_back("connection-status", R"({"connected":true,"protocol":"QUIC"})");
  }
  // `padding` more bytes of details make a message span many packets.
  QuicFeedScript& alert(const std::string& symbol, std::size_t padding = 0) {
    std::string text = alert_message(symbol, 'B');
    text.insert(text.find(R"("details":"d)") + 11, padding, 'd');
    streams.push_back(quistral::test::frame(text));
    expected.emplace_back("new-alert", "\"" + symbol + "\"");
    return *this;
  }
  QuicFeedScript& status(bool up) {
    streams.push_back(
        quistral::test::frame(fmt::format(R"({{"type":"Status","data":{{"connected":{}}}}})", up)));
    expected.emplace_back("connection-status", up ? R"({"connected":true,"protocol":"QUIC"})"
                                                  : R"({"connected":false})");
    return *this;
  }
  QuicFeedScript& context(const std::string& symbol) {
    streams.push_back(quistral::test::frame(
        fmt::format(R"({{"type":"NewsContext","data":{{"symbol":"{}","timestamp":)"
                    R"("2026-02-26T14:30:05Z","has_breaking_news":false,"articles":[],)"
                    R"("lookback_minutes":30,"keywords":[]}}}})",
                    symbol)));
    expected.emplace_back("news-context", "\"" + symbol + "\"");
    return *this;
  }
  QuicFeedScript& ping() {
    streams.push_back(quistral::test::frame(R"({"type":"Ping"})"));
    ++pings;
    return *this;
  }
  // Bytes that carry no message: dropped, with or without a line.
  QuicFeedScript& unreadable(std::string bytes) {
    streams.push_back(std::move(bytes));
    return *this;
  }

  std::vector<std::string> streams;
  PageEvents expected;
  std::size_t pings = 0;
};

// The QUIC feed keeps the feed's order end to end the same way: among statuses, pings and
// unreadable streams, with long messages whose packets interleave, and while others keep the
// alert list busy.
TEST(QuicFeedOrderTest, ThePageHearsTheFeedInOrder) {
  struct Case {
    const char* name;
    QuicFeedScript script;
    bool interleave = false;
    bool busy_list = false;
  };
  std::vector<Case> cases;
  cases.push_back({.name = "statuses, pings and unreadable streams among alerts",
                   .script = QuicFeedScript()
                                 .alert("Q0")
                                 .status(false)
                                 .alert("Q1")
                                 .ping()
                                 .unreadable(quistral::test::frame("{nope"))
                                 .alert("Q2")
                                 .unreadable(std::string("\0\0", 2))
                                 .unreadable(quistral::test::length_prefix(1'000'001) + "x")
                                 .context("Q2")
                                 .status(true)
                                 .ping()
                                 .alert("Q3")});
  cases.push_back({.name = "long messages in packets that interleave",
                   .script = QuicFeedScript()
                                 .alert("L0", 300'000)
                                 .alert("L1")
                                 .alert("L2", 600'000)
                                 .status(false)
                                 .alert("L3", 100'000)
                                 .alert("L4"),
                   .interleave = true});
  {
    QuicFeedScript busy;
    for (int i = 0; i < 1500; ++i) {
      if (i % 300 == 150) busy.status(i % 600 != 150);
      busy.alert(fmt::format("B{}", i));
    }
    cases.push_back({.name = "a busy list", .script = std::move(busy), .busy_list = true});
  }
  const std::string certs = QUISTRAL_TEST_CERTS_DIR;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    quistral::test::QuicTestServer server(quic_feed(c.script.streams, c.interleave));
    FeedRig rig;
    std::optional<BusyList> busy;
    if (c.busy_list) busy.emplace(rig.list());
    rig.start_supervisor({"ws://127.0.0.1:1/api/ws/alerts", "quic", server.url(), "key"},
                         certs + "/ca.pem");
    const auto& expected = c.script.expected;
    ASSERT_TRUE(rig.sink().wait_for(expected.size()));
    const std::string pongs(c.script.pings * 18, '.');
    ASSERT_TRUE(server.wait_for([&](const auto& connections) {
      return !connections.empty() && connections[0].control_bytes.size() ==
                                         quic_consumer::make_auth_line("key").size() + pongs.size();
    }));
    ASSERT_NO_FATAL_FAILURE(expect_events(rig.sink().events(), expected));
    if (busy) {
      EXPECT_GT(busy->copies(), 0u);
    }
    EXPECT_EQ(server.connections().size(), 1u);
  }
}

// A server that ends the connection in the middle of a batch: each connection's alerts reach the
// page in order, as far as they arrived, between its own connected and disconnected events.
TEST(QuicFeedOrderTest, AConnectionLostInTheMiddleOfABatchKeepsItsOrder) {
  const std::string certs = QUISTRAL_TEST_CERTS_DIR;
  std::vector<std::string> batch;
  for (int i = 0; i < 400; ++i) {
    batch.push_back(quistral::test::frame(alert_message(fmt::format("M{}", i), 'B')));
  }
  // Every connection plays the same script: the batch, then a close before it is acknowledged.
  quistral::test::QuicTestServer server(
      quic_feed(batch, false, quistral::test::CloseConnection{7, "going away"}));
  FeedRig rig;
  rig.start_supervisor({"ws://127.0.0.1:1/api/ws/alerts", "quic", server.url(), "key"},
                       certs + "/ca.pem");
  const std::string down = R"({"connected":false})";
  const auto losses = [&rig, &down] {
    const auto events = rig.sink().events();
    return std::count_if(events.begin(), events.end(),
                         [&](const auto& e) { return e.second == down; });
  };
  // Three connections lost, each event waited for as it comes.
  while (losses() < 3) ASSERT_TRUE(rig.sink().wait_for(rig.sink().events().size() + 1));
  const auto events = rig.sink().events();
  std::size_t connections = 0;
  std::size_t next = 0;  // the alert each connection must deliver next
  for (const auto& [event, payload] : events) {
    if (event == "connection-status" && payload != down) {
      ++connections;
      next = 0;
    } else if (event == "new-alert") {
      ASSERT_NE(payload.find(fmt::format(R"("symbol":"M{}")", next)), std::string::npos)
          << "connection " << connections << " expected M" << next;
      ++next;
    } else {
      ASSERT_EQ(payload, down);
    }
  }
  EXPECT_GE(connections, 3u);
}

// A clear of the list while alerts stream: the page still hears every alert in order; the list
// keeps exactly what was delivered after the clear, newest first; and the cache writer, which
// alone touches the file, leaves on disk the newest of those rows, never the cleared ones and
// never nothing.
TEST_F(FeedClientsTest, AClearWhileAlertsStreamKeepsOrderAndLosesNothingAfterIt) {
  constexpr int kAlerts = 1200;
  constexpr int kClearAfter = 700;
  const fs::path folder = fs::temp_directory_path() / fmt::format("clear-stream-{}", ::getpid());
  fs::remove_all(folder);
  const fs::path cache = folder / "alert_cache.json";
  asio::thread_pool blocking(1);
  std::promise<void> flushed;
  CacheWriterOptions writer_options;
  writer_options.delay = 5ms;  // many saves race the clears
  writer_options.on_finished = [&flushed] { flushed.set_value(); };
  runtime::spawn(pool_.make_strand(), "writer",
                 run_alert_cache_writer(cache, shutdown_tx_.subscribe(), notify_, list_,
                                        blocking.get_executor(), writer_options));
  auto recording = sink_;
  std::atomic<bool> early_clears_done{false};
  FeedServer server;
  {
    SupervisorOptions options;
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    alert_config_tx_.emplace(std::move(tx));
    runtime::spawn(pool_.make_strand(), "supervisor",
                   run_alert_supervisor({server.url("/api/ws/alerts"), "ws", "", std::nullopt},
                                        recording, shutdown_tx_.subscribe(), std::move(rx), list_,
                                        settings_, notify_, flag_, options));
  }
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  ASSERT_TRUE(recording->wait_for(1));
  std::thread clearer([&] {
    while (recording->events().size() < kClearAfter / 2) {
      list_->clear();
      std::this_thread::yield();
    }
    early_clears_done = true;
  });
  // Another thread clears the list at unknown moments in the first part of the stream; once the
  // page has heard S{kClearAfter}, the list is cleared once more, before the rest is sent.
  for (int i = 0; i <= kClearAfter; ++i) {
    session->send_text(alert_message(fmt::format("S{}", i), 'B'));
  }
  ASSERT_TRUE(recording->wait_for(2 + kClearAfter));
  clearer.join();
  ASSERT_TRUE(early_clears_done);
  list_->clear();
  for (int i = kClearAfter + 1; i < kAlerts; ++i) {
    session->send_text(alert_message(fmt::format("S{}", i), 'B'));
  }
  ASSERT_TRUE(recording->wait_for(1 + kAlerts));

  const auto events = recording->events();
  for (int i = 0; i < kAlerts; ++i) {
    ASSERT_NE(events[static_cast<std::size_t>(i) + 1].second.find(fmt::format(R"("S{}")", i)),
              std::string::npos)
        << i;
  }
  std::vector<std::string> expected;  // newest first
  for (int i = kAlerts - 1; i > kClearAfter; --i) expected.push_back(fmt::format("S{}", i));
  {
    std::vector<std::string> listed;
    for (const auto& row : *list_->rows.lock()) listed.push_back(row.symbol);
    EXPECT_EQ(listed, expected);
  }
  shutdown_tx_.send(true);
  ASSERT_EQ(flushed.get_future().wait_for(60s), std::future_status::ready);
  std::ifstream in(cache, std::ios::binary);
  auto rows = deserialize_alert_rows(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), kCachedAlerts);
  for (std::size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].symbol, expected[i]) << i;
  fs::remove_all(folder);
}

// A news or pattern server that ends TCP without a close frame: the client ends its side and
// marks the feed down at once, not after the wait before the next attempt (here an hour).
TEST_F(FeedClientsTest, NewsServerEndingTcpIsClosedAndMarkedDownAtOnce) {
  LogCapture logs;
  const auto script_file = fs::temp_directory_path() / fmt::format("news-fin-{}.json", ::getpid());
  std::ofstream(script_file)
      << R"([[{"text":"{\"type\":\"Article\",\"data\":{\"article_id\":\"1\",\"source\":\"py\",)"
         R"(\"headline\":\"H\",\"timestamp\":\"t\"}}"},{"end":true}]])";
  PythonPeer peer(std::string(QUISTRAL_SCRIPT_PEER) + " " + script_file.string());
  ASSERT_GT(peer.port(), 0);
  ws::ClientOptions options;
  options.reconnect_delay = 1h;
  auto config_tx = start_news(peer.url("/api/ws/news"), std::nullopt, options);
  ASSERT_TRUE(sink_->wait_for(3));
  EXPECT_EQ(names(sink_->events()), (std::vector<std::string>{"news-connection-status", "new-news",
                                                              "news-connection-status"}));
  EXPECT_EQ(sink_->events()[2].second, "false");
  EXPECT_FALSE(flag_->load());
  EXPECT_TRUE(logs.wait_for("INFO quistral_gui: News WebSocket stream ended"));
  // The peer reports once the client has ended TCP; an hour's wait would leave it waiting.
  const std::string report = peer.report();
  EXPECT_NE(report.find("client ended after"), std::string::npos) << report;
  fs::remove(script_file);
}

// A news or pattern message over the limit takes the feed's receive-error path: a WARN naming
// the limit, the ERROR line, the feed marked down, and a new connection after the wait.
TEST_F(FeedClientsTest, NewsMessageOverTheLimitIsAReceiveError) {
  LogCapture logs;
  FeedServer server;
  ws::ClientOptions options;
  options.reconnect_delay = kDelay;
  auto config_tx = start_news(server.url("/api/ws/news"), std::nullopt, options);
  auto session = server.next_session("/api/ws/news");
  ASSERT_TRUE(session);
  ASSERT_TRUE(sink_->wait_for(1));
  session->send_text(std::string(ws::kMaxMessageBytes + 1, 'x'));
  ASSERT_TRUE(server.next_session("/api/ws/news"));
  ASSERT_TRUE(sink_->wait_for(3));
  EXPECT_EQ(names(sink_->events()),
            (std::vector<std::string>{"news-connection-status", "news-connection-status",
                                      "news-connection-status"}));
  EXPECT_EQ(sink_->events()[1].second, "false");
  EXPECT_EQ(logs.count("WARN quistral_gui: WebSocket message larger than 16777216 bytes, dropping "
                       "the connection"),
            1u);
  EXPECT_EQ(logs.count("ERROR quistral_gui: News WebSocket error: message larger than 16777216 "
                       "bytes"),
            1u);
  EXPECT_EQ(logs.count("Reconnecting to news WebSocket..."), 1u);
}

// A server that breaks the protocol with one frame and then stays silent, with TCP open and the
// client's close frame unanswered: each of the three feeds gives up on the answer after its bound,
// names the fault in its ERROR line, shows the feed down, and its next connection delivers again.
// Every connection but the last of each feed ends so, one per kind of malformed frame, and every
// one but the first starts with a message. The server is the `websockets` package, which we did
// not write.
TEST_F(FeedClientsTest, EachFeedDropsASilentServerAfterAMalformedFrameAndReconnects) {
  struct Frame {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const Frame frames[] = {
      {"reserved bits set", "\xc1\x01x", "The WebSocket frame contained illegal reserved bits"},
      {"invalid UTF-8", "\x81\x02\xc3\x28", "The WebSocket frame payload was not valid utf8"},
      {"a masked frame", "\x81\x81\x01\x02\x03\x04y", "The WebSocket frame was masked"},
      {"opcode 3", std::string("\x83\x00", 2), "The WebSocket frame contained an illegal opcode"},
      {"a continuation first", "\x80\x01x", "The WebSocket continuation frame was unexpected"},
  };
  struct Feed {
    const char* path;
    const char* state_event;
    std::string up;
    std::string down;
    const char* data_event;
    // The message with the number of the connection that carries it.
    std::function<std::string(std::size_t)> message;
    const char* error_line;
  };
  const Feed feeds[] = {
      {"/api/ws/alerts", "connection-status", R"({"connected":true,"protocol":"WebSocket"})",
       R"({"connected":false})", "new-alert",
       [](std::size_t n) { return alert_message(fmt::format("AFTER{}", n), 'B'); },
       "ERROR quistral_core::ws_consumer: WebSocket error: WebSocket receive error: "},
      {"/api/ws/news", "news-connection-status", "true", "false", "new-news",
       [](std::size_t n) {
         return fmt::format(R"({{"type":"Article","data":{{"article_id":"n{}","source":"py",)"
                            R"("headline":"AFTER{}","timestamp":"t"}}}})",
                            n, n);
       },
       "ERROR quistral_gui: News WebSocket error: "},
      {"/api/ws/patterns", "pattern-connection-status", "true", "false", "new-pattern",
       [](std::size_t n) {
         return fmt::format(R"({{"type":"Pattern","data":{{"symbol":"AFTER{}",)"
                            R"("pattern_type":"bull_flag","direction":"long","entry_price":2.5,)"
                            R"("tier":"A","confidence":0.9,"timestamp":"t"}}}})",
                            n);
       },
       "ERROR quistral_gui: Pattern WebSocket error: "},
  };
  const auto hex = [](std::string_view bytes) {
    std::string out;
    for (const char b : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(b));
    return out;
  };
  boost::json::object script;
  for (const auto& feed : feeds) {
    boost::json::array connections;
    for (std::size_t n = 0; n <= std::size(frames); ++n) {
      boost::json::array steps;
      if (n > 0) steps.emplace_back(boost::json::object{{"text", feed.message(n)}});
      if (n < std::size(frames)) {
        steps.emplace_back(boost::json::object{{"silent_after", hex(frames[n].bytes)}});
      }
      connections.emplace_back(std::move(steps));
    }
    script[feed.path] = std::move(connections);
  }
  const auto script_file =
      fs::temp_directory_path() / fmt::format("silent-after-{}.json", ::getpid());
  std::ofstream(script_file) << boost::json::serialize(script);
  LogCapture logs;
  PythonPeer peer(std::string(QUISTRAL_SCRIPT_PEER) + " " + script_file.string());
  ASSERT_GT(peer.port(), 0);

  ws::ClientOptions options;
  options.reconnect_delay = kDelay;
  options.close_timeout = 300ms;
  SupervisorOptions supervisor;
  supervisor.clients->ws_options = options;
  auto [alert_tx, alert_rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
  runtime::spawn(pool_.make_strand(), "supervisor",
                 run_alert_supervisor({peer.url(feeds[0].path), "ws", "", std::nullopt}, sink_,
                                      shutdown_tx_.subscribe(), std::move(alert_rx), list_,
                                      settings_, notify_, flag_, supervisor));
  auto [news_tx, news_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  runtime::spawn(
      pool_.make_strand(), "news",
      run_news_consumer(peer.url(feeds[1].path), std::nullopt, sink_, shutdown_tx_.subscribe(),
                        std::make_shared<StateFlag>(false), std::move(news_rx), options));
  auto [pattern_tx, pattern_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  runtime::spawn(
      pool_.make_strand(), "patterns",
      run_pattern_consumer(peer.url(feeds[2].path), std::nullopt, sink_, shutdown_tx_.subscribe(),
                           std::make_shared<StateFlag>(false), std::move(pattern_rx), options));

  // Per feed: up and down for each frame, a message on each connection but the first, a last up.
  ASSERT_TRUE(sink_->wait_for(std::size(feeds) * (3 * std::size(frames) + 1)));
  const auto events = sink_->events();
  for (const auto& feed : feeds) {
    SCOPED_TRACE(feed.path);
    PageEvents own;
    PageEvents expected;
    for (const auto& e : events) {
      if (e.first == feed.state_event || e.first == feed.data_event) own.push_back(e);
    }
    for (std::size_t n = 0; n <= std::size(frames); ++n) {
      expected.emplace_back(feed.state_event, feed.up);
      if (n > 0) expected.emplace_back(feed.data_event, fmt::format("AFTER{}\"", n));
      if (n < std::size(frames)) expected.emplace_back(feed.state_event, feed.down);
    }
    ASSERT_NO_FATAL_FAILURE(expect_events(own, expected));
    for (const auto& frame : frames) {
      SCOPED_TRACE(frame.name);
      EXPECT_EQ(logs.count(fmt::format("{}{}; the server did not answer the close within 300 ms",
                                       feed.error_line, frame.error)),
                1u);
    }
  }
  shutdown_tx_.send(true);
  const std::string report = peer.report();
  std::size_t ended = 0;
  for (std::size_t at = 0; (at = report.find("client ended after", at)) != std::string::npos;
       ++at) {
    ++ended;
  }
  EXPECT_EQ(ended, std::size(feeds) * std::size(frames)) << report;
  fs::remove(script_file);
}

}  // namespace
}  // namespace quistral
