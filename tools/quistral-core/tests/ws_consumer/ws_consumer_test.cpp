#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "../records/fixtures.hpp"
#include "feed_server.hpp"
#include "log/log.hpp"
#include "raw_close_server.hpp"
#include "runtime/worker_pool.hpp"
#include "ws_consumer/ws_consumer.hpp"

namespace quistral {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::ClientFrame;
using testing::FeedServer;

class Lines {
 public:
  Lines() {
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line.substr(line.find(' ') + 1));
      cv_.notify_all();
    });
  }
  ~Lines() { log::set_sink_for_testing({}); }
  bool wait_for(std::string_view needle, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 30s, [&] { return count_locked(needle) >= times; });
  }
  std::size_t count(std::string_view needle) {
    std::lock_guard lock(mutex_);
    return count_locked(needle);
  }

 private:
  std::size_t count_locked(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// One client run: started with `start`, stopped with `stop`; its events are collected as they
// come (on the client's strand), so a test can wait for them.
class ConsumerRun {
 public:
  // Starts a client; `done` is set when its run finishes.
  void start(std::string url, ws::ClientOptions options = {}) {
    ConsumerEventCallback on_event = [&out = collected_](ConsumerEvent event) {
      std::lock_guard lock(out.mutex);
      out.kinds.push_back(event.index());
      if (auto* row = std::get_if<AlertRow>(&event)) out.symbols.push_back(row->symbol);
      out.cv.notify_all();
    };
    runtime::spawn(
        pool_.make_strand(), "ws",
        [](WsConsumer c, std::promise<void>& done) -> asio::awaitable<void> {
          co_await WsConsumer::run(std::move(c));
          done.set_value();
        }(WsConsumer(std::move(url), std::move(on_event), stop_.subscribe(), options), done_),
        log::kWsConsumer);
  }
  void stop() { stop_.send(true); }
  bool finished(std::chrono::milliseconds limit = 30s) {
    return done_.get_future().wait_for(limit) == std::future_status::ready;
  }
  // The kinds of the events so far, once there are at least `count` (or after a generous limit).
  std::vector<std::size_t> event_kinds(std::size_t count = 0) {
    std::unique_lock lock(collected_.mutex);
    collected_.cv.wait_for(lock, 30s, [&] { return collected_.kinds.size() >= count; });
    return collected_.kinds;
  }
  std::vector<std::string> alert_symbols() {
    std::lock_guard lock(collected_.mutex);
    return collected_.symbols;
  }

 protected:
  struct Collected {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::size_t> kinds;
    std::vector<std::string> symbols;
  };
  runtime::SignalSender stop_ = runtime::make_watch(false).first;
  Collected collected_;
  std::promise<void> done_;
  // Last, so that it goes first: its threads are joined before what its tasks write to goes.
  runtime::WorkerPool pool_{2};
};

class WsConsumerTest : public ::testing::Test, protected ConsumerRun {};

constexpr std::size_t kAlert = 0;
constexpr std::size_t kConnected = 2;
constexpr std::size_t kDisconnected = 3;

// An alert envelope whose `details` pads it to exactly `size` bytes.
std::string alert_of_size(std::string_view symbol, std::size_t size) {
  std::string keys = testing::kRequiredAlertKeys;
  keys.replace(keys.find("ABC"), 3, symbol);
  std::string text = R"({"type":"Alert","data":{)" + keys + "}}";
  const std::string details = R"("details":"d")";
  const auto at = text.find(details) + details.size() - 1;
  if (size > text.size()) text.insert(at, size - text.size(), 'd');
  return text;
}

TEST_F(WsConsumerTest, StopAlreadyRaisedMeansNoAttempt) {
  Lines lines;
  FeedServer server;
  stop_.send(true);
  start(server.url("/api/ws/alerts"));
  ASSERT_TRUE(finished());
  EXPECT_EQ(lines.count(
                "INFO quistral_core::ws_consumer: Shutdown requested, stopping WebSocket consumer"),
            1u);
  EXPECT_EQ(server.accepted_connections(), 0);
  EXPECT_TRUE(event_kinds().empty());
}

TEST_F(WsConsumerTest, UnreachableServerIsRetriedAfterTheDelayAndStopEndsTheWait) {
  Lines lines;
  ws::ClientOptions options;
  options.reconnect_delay = 100ms;
  start("ws://127.0.0.1:1/api/ws/alerts?api_key=topsecret", options);
  ASSERT_TRUE(lines.wait_for("INFO quistral_core::ws_consumer: Reconnecting to WebSocket...", 2));
  EXPECT_GE(lines.count("ERROR quistral_core::ws_consumer: WebSocket error: TCP connect failed: "
                        "Connection refused"),
            2u);
  EXPECT_GE(lines.count("INFO quistral_core::ws_consumer: Connecting to WebSocket: "
                        "ws://127.0.0.1:1/api/ws/alerts"),
            2u);
  EXPECT_EQ(lines.count("topsecret"), 0u);
  stop_.send(true);
  ASSERT_TRUE(finished());
  for (auto k : event_kinds()) EXPECT_EQ(k, kDisconnected);
}

TEST_F(WsConsumerTest, StopWhileConnectedClosesWithoutDisconnected) {
  Lines lines;
  FeedServer server;
  start(server.url("/api/ws/alerts"));
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  ASSERT_TRUE(lines.wait_for("WebSocket connected"));
  stop_.send(true);
  ASSERT_TRUE(finished());
  auto frame = session->next_from_client(30s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, ClientFrame::Kind::Close);
  EXPECT_EQ(
      lines.count("INFO quistral_core::ws_consumer: Shutdown signal received, closing WebSocket"),
      1u);
  EXPECT_EQ(lines.count("ERROR"), 0u);
  EXPECT_EQ(event_kinds(1), std::vector<std::size_t>{kConnected});
}

TEST_F(WsConsumerTest, ConnectTimeoutAgainstASilentServerIsAFailedAttempt) {
  Lines lines;
  testing::FeedServerOptions silent;
  silent.silent = true;
  FeedServer server(silent);
  ws::ClientOptions options;
  options.connect_timeout = 200ms;
  options.reconnect_delay = 1h;
  start(server.url("/api/ws/alerts"), options);
  ASSERT_TRUE(lines.wait_for(
      "ERROR quistral_core::ws_consumer: WebSocket error: connection attempt timed out"));
  // A wake-up with the flag still false skips the rest of the wait without a log line.
  stop_.send(false);
  ASSERT_TRUE(lines.wait_for("WebSocket error: connection attempt timed out", 2));
  EXPECT_EQ(lines.count("Reconnecting to WebSocket..."), 0u);
  stop_.send(true);
  ASSERT_TRUE(finished());
  EXPECT_EQ(event_kinds(2), (std::vector<std::size_t>{kDisconnected, kDisconnected}));
}

// The message limit: a message of up to 16 MiB is read whole; one byte more ends the connection
// at once (the rest of it unread) with a WARN naming the limit, then the usual ERROR, Disconnected
// and a new connection after the delay.
TEST_F(WsConsumerTest, MessagesUpToTheLimitArriveAndALongerOneEndsTheConnection) {
  struct Case {
    const char* name;
    std::size_t size;
    bool delivered;
  };
  const Case cases[] = {
      {.name = "a 4 MB alert", .size = 4'000'000, .delivered = true},
      {.name = "exactly the limit", .size = ws::kMaxMessageBytes, .delivered = true},
      {.name = "one byte over", .size = ws::kMaxMessageBytes + 1, .delivered = false},
  };
  static_assert(ws::kMaxMessageBytes == 16 * 1024 * 1024);
  Lines lines;
  FeedServer server;
  ws::ClientOptions options;
  options.reconnect_delay = 100ms;
  start(server.url("/api/ws/alerts"), options);
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  std::vector<std::size_t> expected{kConnected};
  std::vector<std::string> symbols;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string big = alert_of_size("BIG", c.size);
    ASSERT_EQ(big.size(), c.size);
    session->send_text(big);
    session->send_text(alert_of_size("AFTER", 0));
    if (c.delivered) {
      expected.insert(expected.end(), {kAlert, kAlert});
      symbols.insert(symbols.end(), {"BIG", "AFTER"});
      EXPECT_EQ(event_kinds(expected.size()), expected);
      EXPECT_EQ(alert_symbols(), symbols);
      continue;
    }
    auto next = server.next_session("/api/ws/alerts");
    ASSERT_TRUE(next);
    expected.insert(expected.end(), {kDisconnected, kConnected});
    EXPECT_EQ(event_kinds(expected.size()), expected);
    EXPECT_EQ(alert_symbols(), symbols) << "nothing after the long message on its connection";
    EXPECT_EQ(lines.count("WARN quistral_core::ws_consumer: WebSocket message larger than "
                          "16777216 bytes, dropping the connection"),
              1u);
    EXPECT_EQ(lines.count("ERROR quistral_core::ws_consumer: WebSocket error: WebSocket receive "
                          "error: message larger than 16777216 bytes"),
              1u);
    EXPECT_EQ(lines.count("ERROR"), 1u);
    // The client dropped TCP without a close frame of its own.
    auto ended = session->next_from_client(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, ClientFrame::Kind::Ended);
  }
  stop_.send(true);
  ASSERT_TRUE(finished());
}

// The real delay, once: a cycle that breaks off waits five seconds before the next attempt.
TEST_F(WsConsumerTest, DefaultReconnectDelayIsFiveSeconds) {
  Lines lines;
  FeedServer server;
  start(server.url("/api/ws/alerts"));
  auto first = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(first);
  first->abort();
  ASSERT_TRUE(lines.wait_for("WebSocket error: WebSocket stream ended"));
  const auto broke = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.next_session("/api/ws/alerts"));
  const auto waited = std::chrono::steady_clock::now() - broke;
  EXPECT_GE(waited, 4900ms);
  EXPECT_LT(waited, 30s);
  stop_.send(true);
  ASSERT_TRUE(finished());
}

// A close frame ends the cycle the moment it arrives, whatever the server then does with TCP: the
// client logs the frame, reports the disconnection, sends nothing back and ends TCP itself.
TEST(WsConsumerCloseTest, CloseFrameEndsTheCycleWhateverTheServerDoesWithTcp) {
  using testing::AfterClose;
  struct Case {
    const char* name;
    std::optional<std::uint16_t> code;
    const char* reason;
    AfterClose after;
    const char* rendered;
  };
  const Case cases[] = {
      {.name = "close then drop",
       .code = 1000,
       .reason = "",
       .after = AfterClose::Drop,
       .rendered = "code 1000"},
      {.name = "close then reset",
       .code = 1001,
       .reason = "going away",
       .after = AfterClose::Reset,
       .rendered = "code 1001, reason \"going away\""},
      {.name = "close then FIN later",
       .code = 4000,
       .reason = "bye",
       .after = AfterClose::FinLater,
       .rendered = "code 4000, reason \"bye\""},
      {.name = "close and keep open",
       .code = 1000,
       .reason = "",
       .after = AfterClose::KeepOpen,
       .rendered = "code 1000"},
      {.name = "no code, keep open",
       .code = std::nullopt,
       .reason = "",
       .after = AfterClose::KeepOpen,
       .rendered = "no close code"},
      {.name = "no code, then drop",
       .code = std::nullopt,
       .reason = "",
       .after = AfterClose::Drop,
       .rendered = "no close code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    testing::RawCloseServer server(
        {.code = c.code, .reason = c.reason, .after = c.after, .fin_delay = 300ms});
    ConsumerRun run;
    ws::ClientOptions options;
    options.reconnect_delay = 1h;
    run.start(server.url("/api/ws/alerts?api_key=k"), options);
    ASSERT_TRUE(lines.wait_for("WebSocket error: "));
    EXPECT_EQ(lines.count(std::string("INFO quistral_core::ws_consumer: Alert WS: received Close "
                                      "frame from server: ") +
                          c.rendered),
              1u);
    EXPECT_EQ(lines.count("ERROR quistral_core::ws_consumer: WebSocket error: Connection closed "
                          "by server"),
              1u);
    EXPECT_EQ(lines.count("ERROR"), 1u);
    EXPECT_EQ(run.event_kinds(2), (std::vector<std::size_t>{kConnected, kDisconnected}));
    auto outcome = server.outcome(60s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->target, "/api/ws/alerts?api_key=k");
    EXPECT_EQ(outcome->sent_after.size(), 0u) << "the client answered the close frame";
    if (c.after != AfterClose::Reset) {
      EXPECT_TRUE(outcome->client_ended) << "the client left TCP open";
    }
    run.stop();
    ASSERT_TRUE(run.finished());
  }
}

// The close code of the first frame a client sent, unmasked; none when it is not a close frame.
std::optional<unsigned> client_close_code(std::string_view bytes) {
  if (bytes.size() < 8 || (bytes[0] & 0x0f) != 0x8 || (bytes[1] & 0x80) == 0) return std::nullopt;
  const auto mask = bytes.substr(2, 4);
  const auto high = static_cast<unsigned char>(bytes[6] ^ mask[0]);
  const auto low = static_cast<unsigned char>(bytes[7] ^ mask[1]);
  return high << 8 | low;
}

// A server that breaks the protocol with one frame and then stays silent, never answering the
// client's close frame nor ending TCP: the client closes with the code that names the fault,
// gives up on the answer after the bound, ends TCP itself and reports the fault in its ERROR
// line, with a Disconnected event, as the wait before the next attempt begins.
TEST_F(WsConsumerTest, ProtocolErrorFromASilentServerEndsTheCycleWithinTheCloseBound) {
  using testing::AfterClose;
  struct Case {
    const char* name;
    std::string frame;
    const char* error;
    unsigned close_code;
  };
  const Case cases[] = {
      {"reserved bits set", "\xc1\x01x", "The WebSocket frame contained illegal reserved bits",
       1002},
      {"invalid UTF-8", std::string("\x81\x02\xc3\x28"),
       "The WebSocket frame payload was not valid utf8", 1007},
      {"a masked frame", std::string("\x81\x81\x01\x02\x03\x04y", 7),
       "The WebSocket frame was masked", 1002},
      {"opcode 3", std::string("\x83\x00", 2), "The WebSocket frame contained an illegal opcode",
       1002},
      {"a continuation first", "\x80\x01x", "The WebSocket continuation frame was unexpected",
       1002},
  };
  constexpr auto kBound = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    testing::RawCloseServer server({.after = AfterClose::KeepOpen, .raw_frame = c.frame});
    ConsumerRun run;
    ws::ClientOptions options;
    options.reconnect_delay = 1h;
    options.close_timeout = kBound;
    run.start(server.url("/api/ws/alerts"), options);
    ASSERT_TRUE(lines.wait_for("WebSocket error: "));
    EXPECT_EQ(lines.count(fmt::format("ERROR quistral_core::ws_consumer: WebSocket error: "
                                      "WebSocket receive error: {}; the server did not answer "
                                      "the close within 300 ms",
                                      c.error)),
              1u);
    EXPECT_EQ(run.event_kinds(2), (std::vector<std::size_t>{kConnected, kDisconnected}));
    auto outcome = server.outcome(60s);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->client_ended) << "the client left TCP open";
    EXPECT_EQ(client_close_code(outcome->sent_after), c.close_code);
    run.stop();
    ASSERT_TRUE(run.finished());
  }
}

}  // namespace
}  // namespace quistral
