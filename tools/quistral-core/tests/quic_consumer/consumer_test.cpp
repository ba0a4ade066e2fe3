// The QUIC alert client against the loopback QUIC server: each test scripts the server, runs the
// client on a thread of its own and looks at the events, the log and what the server received.

#include "quic_consumer/quic_consumer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quic_consumer/protocol.hpp"
#include "quic_consumer/transport.hpp"
#include "quic_test_server.hpp"
#include "runtime/worker_pool.hpp"
#include "test_support.hpp"

namespace quistral {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace std::string_literals;
using quic_consumer::testing::count_starting;
using quic_consumer::testing::LogCapture;
using test::Action;
using test::AwaitAcked;
using test::AwaitAuthLine;
using test::AwaitControlBytes;
using test::frame;
using test::GoSilent;
using test::length_prefix;
using test::QuicTestServer;
using test::QuicTestServerOptions;
using test::SendControl;
using test::SendGenerated;
using test::SendStreams;

// An upper bound for every wait in these tests; each wait returns as soon as its condition holds,
// so the bound only matters when a test fails.
constexpr auto kWait = std::chrono::seconds(60);
// The server's accepting reply to authentication, ended by LF because the client reads the reply
// as one line.
const std::string kOk = "{\"status\":\"ok\"}\n";

// Certificates and keys live in a directory whose path is fixed when the tests are built.
std::string cert(const char* name) {
  return std::string(QUISTRAL_TEST_CERTS_DIR) + "/" + name;
}

// Builds the full text of one Alert message for `symbol`. `details_size` pads the details field
// with that many 'd' characters so a test can choose the message size, e.g. 999'000 for the
// large-stream test or 40'000 for the small-window case.
std::string alert_json(std::string_view symbol, std::size_t details_size = 1) {
  return R"({"type":"Alert","data":{"timestamp":"2026-01-05T09:31:00-05:00","symbol":")" +
         std::string(symbol) +
         R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
         R"("price":1.5,"move_amount":0.1,"move_percent":5.0,"volume":1000,"volume_display":"1K",)"
         R"("volume_ratio":2.0,"tier":"A","tier_display":"A","details":")" +
         std::string(details_size, 'd') +
         R"(","recommendation":"TAKE","confidence_score":0.5,"reasoning":[]}})";
}

// Reduces each event to a short tag so that whole sequences compare as vectors: "A:<symbol>" for
// an alert row, "N:<symbol>" for news context, "C" for Connected, and "D" for any other event,
// which the tests read as a disconnection.
std::string describe(const QuicConsumer::Event& event) {
  if (auto* row = std::get_if<AlertRow>(&event)) return "A:" + row->symbol;
  if (auto* context = std::get_if<NewsContext>(&event)) return "N:" + context->symbol;
  if (std::holds_alternative<QuicConsumer::Connected>(event)) return "C";
  return "D";
}

// The client on a loop and thread of its own, with its events kept as short descriptions.
class Client {
 public:
  // The event callback runs on the client's own thread, so it appends under `mutex_` and notifies
  // only after releasing the lock. The completion handler records that `run` ended and any
  // exception it ended with. The thread starts last, after the spawn has given the context work,
  // so `io_.run()` does not return at once.
  Client(std::string url, std::optional<std::string> key, QuicConsumerOptions options) {
    QuicConsumer consumer(
        std::move(url), std::move(key),
        [this](QuicConsumer::Event e) {
          {
            std::lock_guard lock(mutex_);
            events_.push_back(describe(e));
          }
          changed_.notify_all();
        },
        stop_.get_token(), std::move(options));
    asio::co_spawn(io_, QuicConsumer::run(std::move(consumer)), [this](std::exception_ptr e) {
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
        failure_ = e;
      }
      changed_.notify_all();
    });
    thread_ = std::thread([this] { io_.run(); });
  }

  // Stopping in the destructor ends the thread even when an assertion left the test early;
  // destroying a joinable std::thread would terminate the program.
  ~Client() { stop(); }

  // Raises the stop signal and waits for `run` to return; false when it did not in time.
  bool stop() {
    stop_.request_stop();
    bool ended = false;
    {
      std::unique_lock lock(mutex_);
      // The completion handler sets `ended_`; a non-null `failure_` means `run` finished by
      // throwing.
      ended = changed_.wait_for(lock, kWait, [&] { return ended_; });
      EXPECT_FALSE(failure_) << "run ended with an exception";
    }
    // When `run` never ended, stopping the context makes `io_.run()` return so the join below
    // cannot hang.
    if (!ended) io_.stop();
    if (thread_.joinable()) thread_.join();
    return ended;
  }

  // The predicate is checked under the mutex and again on every notification; the result is false
  // when the timeout passes first.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  // True once at least `count` events have arrived; the tests then compare the exact contents
  // through `events()`.
  bool wait_for_events(std::size_t count) {
    return wait_for([&](const auto& events) { return events.size() >= count; });
  }

  // Returns a copy taken under the lock, so the caller can inspect it while the client keeps
  // adding events.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  asio::io_context io_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool ended_ = false;
  std::exception_ptr failure_;
  std::thread thread_;
};

// `leaf` names a certificate and key pair by base name, e.g. "wrongname" gives wrongname.pem and
// wrongname.key.
QuicTestServerOptions server_options(std::vector<Action> script, const char* leaf = "good") {
  QuicTestServerOptions options;
  options.cert_file = cert((std::string(leaf) + ".pem").c_str());
  options.key_file = cert((std::string(leaf) + ".key").c_str());
  options.script = std::move(script);
  return options;
}

// The client trusts the test authority, and the short retry delay keeps the tests that wait for a
// reconnection quick.
QuicConsumerOptions client_options() {
  QuicConsumerOptions options;
  options.ca_file = cert("ca.pem");
  options.retry_delay = 200ms;
  return options;
}

// `log` collects what is logged over the whole test; loops that run several cases open a
// `LogCapture` of their own per case.
class QuicConsumerTest : public ::testing::Test {
 protected:
  LogCapture log;
};

// Two hundred alerts, one per stream, must arrive in order after Connected. The auth line must
// carry the key, and a stop must close the connection with application code 0 and reason
// "shutdown".
TEST_F(QuicConsumerTest, DeliversAlertsInOrderAndClosesWithShutdown) {
  std::vector<std::string> streams;
  for (int i = 0; i < 200; ++i) streams.push_back(frame(alert_json("S" + std::to_string(i))));
  QuicTestServer server(
      server_options({AwaitAuthLine{}, SendControl{kOk}, SendStreams{streams}, AwaitAcked{}}));
  const std::string key = "secret-key-0123";
  Client client(server.url(), key, client_options());

  // 201 is one Connected event plus the 200 alerts.
  ASSERT_TRUE(client.wait_for_events(201));
  std::vector<std::string> expected{"C"};
  for (int i = 0; i < 200; ++i) expected.push_back("A:S" + std::to_string(i));
  EXPECT_EQ(client.events(), expected);
  EXPECT_EQ(server.connections().at(0).control_bytes,
            "{\"action\":\"auth\",\"api_key\":\"secret-key-0123\"}\n");

  ASSERT_TRUE(client.stop());
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c.at(0).client_closed; }));
  const auto record = server.connections().at(0);
  EXPECT_TRUE(record.client_close_is_application);
  EXPECT_EQ(record.client_close_code, 0u);
  EXPECT_EQ(record.client_close_reason, "shutdown");
  // Also proves that the stop produces no Disconnected or other late event.
  EXPECT_EQ(client.events().size(), 201u) << "nothing is reported after a stop";

  const auto lines = log.messages();
  const std::vector<std::string> milestones{
      "QUIC alerts: connected to 127.0.0.1:" + std::to_string(server.port()),
      "QUIC alerts: authenticated", "QUIC alerts: shutdown signal"};
  EXPECT_EQ(lines, milestones);
  // The API key must not appear in any logged line, only on the control stream.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
}

// Each case scripts a different authentication reply; an empty `error` marks a reply the client
// accepts.
TEST_F(QuicConsumerTest, RefusedAuthenticationIsRetriedAndNeverConnects) {
  struct Case {
    std::string name{};
    SendControl reply{};
    std::string error{};  // empty: accepted
  };
  // "\"ok\"" plus 4092 'x' makes 4096 bytes before the LF and is accepted, while 4097 bytes before
  // the LF is refused as too large. In the CR LF case the CR stays in the reply and is logged
  // escaped as \r. The `true` in the ended-before-LF case has the server finish the stream without
  // an LF.
  const Case cases[] = {
      {"4096 bytes", {"\"ok\"" + std::string(4092, 'x') + "\n"}, ""},
      {"without ok",
       {"{\"status\":\"denied\"}\n"},
       "QUIC alert error: QUIC auth failed: {\"status\":\"denied\"}"},
      {"4097 bytes", {std::string(4097, 'x') + "\n"}, "QUIC alert error: Response too large"},
      {"CR LF",
       {"{\"status\":\"no\"}\r\n"},
       "QUIC alert error: QUIC auth failed: {\"status\":\"no\"}\\r"},
      {"ended before LF",
       {"{\"status\":\"ok\"}", true},
       "QUIC alert error: read_line failed: stream finished early"},
      {"invalid UTF-8", {"\"ok\"\xff\n"}, "QUIC alert error: invalid utf-8 sequence from index 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_log;
    // Waiting for 1u << 20 (1,048,576) control bytes, far more than the client sends, keeps each
    // connection open instead of letting the server end it.
    QuicTestServer server(server_options({AwaitAuthLine{}, c.reply, AwaitControlBytes{1u << 20}}));
    Client client(server.url(), std::nullopt, client_options());
    if (c.error.empty()) {
      ASSERT_TRUE(client.wait_for_events(1));
      EXPECT_EQ(client.events(), std::vector<std::string>{"C"});
      continue;
    }
    // A second attempt shows the retry.
    ASSERT_TRUE(case_log.wait_for([](const auto& l) {
      return count_starting(l, "Reconnecting to QUIC alerts...") >= 1 &&
             count_starting(l, "QUIC alert error: ") >= 2;
    }));
    ASSERT_TRUE(client.stop());
    const auto lines = case_log.messages();
    // Index 1 because the first logged line of an attempt is the "connected to" milestone that
    // comes before authentication.
    EXPECT_EQ(lines.at(1), c.error);
    const auto errors = count_starting(lines, "QUIC alert error: ");
    const auto events = client.events();
    // Each logged failure must be matched by exactly one "D" event and no "C", since
    // authentication never succeeded.
    EXPECT_EQ(events, std::vector<std::string>(errors, "D")) << "one Disconnected per failure";
    EXPECT_EQ(count_starting(lines, "QUIC alerts: authenticated"), 0u);
    EXPECT_GE(server.connections().size(), 2u);
  }
}

// Each malformed stream must be dropped on its own while the same connection keeps delivering the
// well-formed alerts around it.
TEST_F(QuicConsumerTest, MalformedStreamsAreDroppedAndTheConnectionStays) {
  const std::vector<std::string> streams{
      frame(alert_json("A1")),
      "\0\0\0"s,                                          // too short for a length
      length_prefix(1'000'001) + "xxxx",                  // announced too large
      length_prefix(10) + "abc",                          // payload shorter than announced
      length_prefix(0),                                   // empty text
      frame(alert_json("A2")) + frame(alert_json("A3")),  // only the first message counts
      length_prefix(2) + "\xc3\x28",                      // not UTF-8
      frame("{nope"),
      frame(R"({"type":"Bogus","data":{}})"),
      frame(alert_json("A4")),
  };
  QuicTestServer server(
      server_options({AwaitAuthLine{}, SendControl{kOk}, SendStreams{streams}, AwaitAcked{}}));
  Client client(server.url(), "k", client_options());

  // Four events: Connected, A1, A2 and A4. A3 shares a stream with A2, and only the first message
  // of a stream is read.
  ASSERT_TRUE(client.wait_for_events(4));
  EXPECT_EQ(client.events(), (std::vector<std::string>{"C", "A:A1", "A:A2", "A:A4"}));
  const auto lines = log.messages();
  // Only the length announced above the limit is logged as too large. Exactly three parse failures
  // are logged, in stream order: the empty text (nothing after " - "), "{nope" and the unknown
  // "Bogus" type.
  EXPECT_EQ(count_starting(lines, "QUIC alert: payload too large: 1000001 bytes"), 1u);
  const std::string parse = "QUIC alert: failed to parse message: ";
  ASSERT_EQ(count_starting(lines, parse), 3u);
  std::vector<std::string> parse_lines;
  for (const auto& l : lines) {
    if (l.rfind(parse, 0) == 0) parse_lines.push_back(l);
  }
  EXPECT_TRUE(parse_lines[0].ends_with(" - ")) << parse_lines[0];
  EXPECT_TRUE(parse_lines[1].ends_with(" - {nope")) << parse_lines[1];
  EXPECT_TRUE(parse_lines[2].ends_with(R"( - {"type":"Bogus","data":{}})")) << parse_lines[2];
  // No stream fault is logged as a connection error, and the server saw one connection, so none of
  // them caused a reconnect.
  EXPECT_EQ(count_starting(lines, "QUIC alert error"), 0u);
  EXPECT_EQ(server.connections().size(), 1u);
}

TEST_F(QuicConsumerTest, PingsAreAnsweredAndStatusChangesOnlyTheEvents) {
  const std::string auth = quic_consumer::make_auth_line(std::string("k"));
  const std::vector<std::string> streams{
      frame(R"({"type":"Ping"})"),
      frame(R"({"type":"Status","data":{"connected":false}})"),
      frame(R"({"type":"Status","data":{"connected":true}})"),
      frame(R"({"data":null,"type":"Ping"})"),
  };
  // The 36 extra bytes are two pong lines of 18 bytes each, one for each Ping, including the Ping
  // whose keys come in the other order with null data.
  QuicTestServer server(server_options({AwaitAuthLine{}, SendControl{kOk}, SendStreams{streams},
                                        AwaitControlBytes{auth.size() + 36}}));
  Client client(server.url(), "k", client_options());

  ASSERT_TRUE(server.wait_for([](const auto& c) { return !c.empty() && c[0].script_done; }));
  const std::string pong = "{\"action\":\"pong\"}\n";
  EXPECT_EQ(pong.size(), 18u);
  EXPECT_EQ(server.connections().at(0).control_bytes, auth + pong + pong);
  ASSERT_TRUE(client.wait_for_events(3));
  // A Status with connected false is reported as "D" and one with true as "C", yet the server
  // still saw only one connection.
  EXPECT_EQ(client.events(), (std::vector<std::string>{"C", "D", "C"}));
  EXPECT_EQ(server.connections().size(), 1u);
}

// Each case makes the handshake fail for a different reason of trust or protocol; `system_trust`
// drops `ca_file`, so the client checks against the system store instead of the test authority.
TEST_F(QuicConsumerTest, RefusesServersItCannotTrust) {
  struct Case {
    std::string name{};
    const char* leaf{};
    std::string detail{};
    std::string alpn = "sorrendal-alerts";
    bool system_trust = false;
  };
  const Case cases[] = {
      {.name = "authority not in the system store",
       .leaf = "good",
       .detail = "issuer is unknown",
       .system_trust = true},
      {.name = "wrong name",
       .leaf = "wrongname",
       .detail = "name in the certificate does not match"},
      {.name = "self-signed", .leaf = "selfsigned", .detail = "issuer is unknown"},
      {.name = "other application protocol",
       .leaf = "good",
       .detail = "did not select the application protocol",
       .alpn = "other-protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_log;
    auto options = server_options({AwaitAuthLine{}, SendControl{kOk}}, c.leaf);
    options.alpn = c.alpn;
    QuicTestServer server(options);
    auto client_opts = client_options();
    if (c.system_trust) client_opts.ca_file.reset();
    Client client(server.url(), "never-sent", client_opts);
    ASSERT_TRUE(case_log.wait_for(
        [](const auto& l) { return count_starting(l, "QUIC alert error: ") >= 1; }));
    ASSERT_TRUE(client.stop());
    const auto lines = case_log.messages();
    // The first logged line must be the handshake failure naming the case's reason. No Connected
    // event may appear, and no connection may carry control bytes, so the key is never sent.
    EXPECT_EQ(lines.at(0).rfind("QUIC alert error: TLS handshake failed: ", 0), 0u) << lines.at(0);
    EXPECT_NE(lines.at(0).find(c.detail), std::string::npos) << lines.at(0);
    const auto events = client.events();
    EXPECT_FALSE(events.empty());
    EXPECT_EQ(std::count(events.begin(), events.end(), "C"), 0);
    for (const auto& record : server.connections()) EXPECT_EQ(record.control_bytes, "");
  }
}

// "localhost" must be resolved to reach a server listening on "::", and a bracketed literal must
// reach one listening on "::1".
TEST_F(QuicConsumerTest, ReachesServersByNameAndOverIpv6) {
  struct Case {
    std::string name{};
    std::string host{};     // where the server listens
    std::string address{};  // how the client names it
  };
  const Case cases[] = {
      {"DNS name", "::", "localhost"},
      {"IPv6 literal", "::1", "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = server_options(
        {AwaitAuthLine{}, SendControl{kOk}, SendStreams{{frame(alert_json("V6"))}}, AwaitAcked{}});
    options.host = c.host;
    QuicTestServer server(options);
    Client client("quic://" + c.address + ":" + std::to_string(server.port()), "k",
                  client_options());
    ASSERT_TRUE(client.wait_for_events(2));
    EXPECT_EQ(client.events(), (std::vector<std::string>{"C", "A:V6"}));
  }
}

TEST_F(QuicConsumerTest, StopEndsTheClientWhereverItWaits) {
  {
    // Stopped before it starts: one line, nothing else.
    std::stop_source stop;
    stop.request_stop();
    std::vector<std::string> events;
    // The stop is raised before `run` starts, so the address is never contacted, no event is
    // reported and only the shutdown line is logged.
    quic_consumer::testing::run_awaitable(QuicConsumer::run(QuicConsumer(
        "quic://127.0.0.1:9", "k", [&](QuicConsumer::Event e) { events.push_back(describe(e)); },
        stop.get_token(), client_options())));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Shutdown requested, stopping QUIC alert consumer"});
  }
  {
    // Stopped during the wait before a retry: ends at once, without reconnecting.
    LogCapture case_log;
    auto options = client_options();
    options.retry_delay = std::chrono::hours(1);
    // The upper-case scheme fails URL parsing at once, so the client goes straight into its
    // one-hour retry wait; the stop must cut that wait short, well within 30 s.
    Client client("QUIC://127.0.0.1:4433", "k", options);
    ASSERT_TRUE(case_log.wait_for([](const auto& l) { return !l.empty(); }));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(case_log.messages(),
              std::vector<std::string>{"QUIC alert error: QUIC URL must start with quic://"});
    // The single failed attempt reports one "D" and nothing more, since no reconnection follows
    // the stop.
    EXPECT_EQ(client.events(), std::vector<std::string>{"D"});
  }
}

// The application raises the stop from its pool, but any thread may: here another thread raises
// it while the pool that runs the client ends, the client waiting before a retry. Whichever comes
// first, the stop must touch nothing of the pool once it has gone (under the sanitizers a fault
// shows as a use after free or a data race).
TEST_F(QuicConsumerTest, StopFromAnotherThreadRacingThePoolsEndTouchesNothingOfIt) {
  // The race is repeated over several rounds so that different interleavings of the stop and the
  // pool's end are exercised.
  constexpr int kRounds = 20;
  auto options = client_options();
  options.retry_delay = std::chrono::hours(1);
  for (int round = 0; round < kRounds; ++round) {
    auto pool = std::make_unique<runtime::WorkerPool>(2);
    std::stop_source stop;
    // The callback holds a share of the promise, so the promise lives as long as the callback
    // does, whatever order the pool and the test release them in.
    auto reported = std::make_shared<std::promise<void>>();
    QuicConsumer consumer(
        "QUIC://127.0.0.1:4433", "k", [reported](QuicConsumer::Event) { reported->set_value(); },
        stop.get_token(), options);
    runtime::spawn(pool->make_strand(), "quic", QuicConsumer::run(std::move(consumer)),
                   log::kQuicConsumer);
    // The failed attempt is reported just before the wait.
    ASSERT_EQ(reported->get_future().wait_for(kWait), std::future_status::ready);
    // The stop is raised on another thread while this thread destroys the pool; either may happen
    // first.
    std::thread other([&stop] { stop.request_stop(); });
    pool.reset();
    other.join();
  }
}

// Each case stops the client while it is blocked during setup, and the connection must then close
// at once with the shutdown reason.
TEST_F(QuicConsumerTest, StopWhileSettingUpTheFeedClosesAtOnce) {
  struct Case {
    std::string name{};
    std::uint64_t server_bidi_streams{};
    std::vector<Action> script{};
    // The server has seen the client get this far.
    std::function<bool(const test::ConnectionRecord&)> reached{};
  };
  const Case cases[] = {
      {.name = "waiting for the authentication reply",
       .server_bidi_streams = 4,
       .script = {AwaitAuthLine{}, AwaitControlBytes{1u << 20}},
       .reached = [](const auto& r) { return !r.control_bytes.empty(); }},
      {.name = "waiting to open the control stream",
       .server_bidi_streams = 0,
       .script = {AwaitControlBytes{1u << 20}},
       .reached = [](const auto& r) { return r.handshake_completed; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture case_log;
    auto options = server_options(c.script);
    options.max_bidi_streams = c.server_bidi_streams;
    QuicTestServer server(options);
    Client client(server.url(), "k", client_options());
    ASSERT_TRUE(server.wait_for([&](const auto& r) { return !r.empty() && c.reached(r[0]); }));
    ASSERT_TRUE(client.stop());
    // Without the stop reaching these waits the connection stayed until its idle time-out.
    ASSERT_TRUE(server.wait_for([](const auto& r) { return r.at(0).client_closed; }, 1s));
    const auto record = server.connections().at(0);
    EXPECT_TRUE(record.client_close_is_application);
    EXPECT_EQ(record.client_close_code, 0u);
    EXPECT_EQ(record.client_close_reason, "shutdown");
    // No Connected event is reported, since neither case got past authentication.
    EXPECT_TRUE(client.events().empty());
    const auto lines = case_log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "QUIC alerts: shutdown signal");
    EXPECT_EQ(count_starting(lines, "QUIC alert error"), 0u);
    EXPECT_EQ(server.connections().size(), 1u);
  }
}

TEST_F(QuicConsumerTest, StopDuringTheHandshakeEndsQuietly) {
  // A UDP socket that takes the client's first packet and never answers.
  asio::io_context io;
  // Binding port 0 lets the system choose a free port, which the client is then pointed at.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Client client("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "k",
                client_options());
  std::vector<char> buffer(2048);
  asio::ip::udp::endpoint from;
  // Receiving a datagram proves the client has begun its handshake before the stop is raised.
  ASSERT_GT(silent.receive_from(asio::buffer(buffer), from), 0u);
  ASSERT_TRUE(client.stop());
  EXPECT_TRUE(client.events().empty());
  EXPECT_TRUE(log.messages().empty());
}

// Ends the task through an Asio cancellation slot instead of the stop token; the connection must
// still close with code 0 and no error logged.
TEST_F(QuicConsumerTest, CancellingTheTaskReleasesTheConnectionQuietly) {
  QuicTestServer server(server_options({AwaitAuthLine{}, SendControl{kOk}}));
  asio::io_context io;
  std::stop_source stop;
  asio::cancellation_signal cancel;
  std::promise<void> connected;
  std::vector<std::string> events;
  QuicConsumer consumer(
      server.url(), "k",
      [&](QuicConsumer::Event e) {
        events.push_back(describe(e));
        // The first event is the one that marks the connection being made.
        if (events.size() == 1) connected.set_value();
      },
      stop.get_token(), client_options());
  std::promise<void> ended;
  asio::co_spawn(
      io, QuicConsumer::run(std::move(consumer)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  std::thread thread([&] { io.run(); });
  ASSERT_EQ(connected.get_future().wait_for(kWait), std::future_status::ready);
  // Posting the emit makes it run on the thread that runs the client, the same thread as the
  // cancellation slot's handler.
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  const bool finished = ended.get_future().wait_for(kWait) == std::future_status::ready;
  // If the completion handler never ran, stopping the context lets the join return; the assertion
  // comes after the join so the thread is never left running.
  if (!finished) io.stop();
  thread.join();
  ASSERT_TRUE(finished);
  EXPECT_EQ(events, std::vector<std::string>{"C"});
  ASSERT_TRUE(server.wait_for([](const auto& c) { return c.at(0).client_closed; }));
  EXPECT_EQ(server.connections().at(0).client_close_code, 0u);
  EXPECT_EQ(count_starting(log.messages(), "QUIC alert error"), 0u);
}

// Once the server stops answering, only the one-second idle time-out can tell the client the
// connection is gone. The client must then log the accept error and the stream error once each and
// report "C" then "D".
TEST_F(QuicConsumerTest, SilentServerIsNoticedThroughTheIdleTimeout) {
  QuicTestServer server(server_options({AwaitAuthLine{}, SendControl{kOk}, GoSilent{}}));
  auto options = client_options();
  options.idle_timeout = 1s;
  Client client(server.url(), "k", options);
  ASSERT_TRUE(log.wait_for(
      [](const auto& l) { return count_starting(l, "Reconnecting to QUIC alerts...") >= 1; }));
  ASSERT_TRUE(client.stop());
  const auto lines = log.messages();
  EXPECT_EQ(count_starting(lines, "QUIC alert: uni stream accept error: timed out"), 1u);
  EXPECT_EQ(count_starting(lines, "QUIC alert error: QUIC uni stream error: timed out"), 1u);
  const auto events = client.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "C");
  EXPECT_EQ(events[1], "D");
}

// Thirty-two large messages, each close to the size limit, alternate with small ones, and all of
// them must arrive in the listed order.
TEST_F(QuicConsumerTest, InterleavedLargeStreamsAllArrive) {
  std::vector<std::string> streams;
  std::vector<std::string> expected{"C"};
  for (int i = 0; i < 32; ++i) {
    const auto big = alert_json("BIG" + std::to_string(i), 999'000);
    // A message above `kMaxMessageBytes` would be dropped as too large, so each large one is kept
    // just under it.
    ASSERT_LE(big.size(), quic_consumer::kMaxMessageBytes);
    streams.push_back(frame(big));
    streams.push_back(frame(alert_json("small" + std::to_string(i))));
    expected.push_back("A:BIG" + std::to_string(i));
    expected.push_back("A:small" + std::to_string(i));
  }
  QuicTestServer server(server_options(
      {AwaitAuthLine{}, SendControl{kOk}, SendStreams{streams, true}, AwaitAcked{}}));
  Client client(server.url(), "k", client_options());
  ASSERT_TRUE(client.wait_for_events(expected.size()));
  EXPECT_EQ(client.events(), expected);
}

TEST_F(QuicConsumerTest, StreamAndConnectionCreditKeepComingBack) {
  struct Case {
    std::string name{};
    std::uint64_t max_streams{};
    std::uint64_t stream_window{};
    int messages{};
    std::size_t details{};
  };
  // Three times the stream limit and several times the connection window; every fourth stream
  // carries bytes after its message, which are never read but must not hold credit.
  const Case cases[] = {
      {"default windows", 100, 1 << 20, 300, 10},
      {"small windows", 8, 64 << 10, 48, 40'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> streams;
    std::vector<std::string> expected{"C"};
    for (int i = 0; i < c.messages; ++i) {
      auto bytes = frame(alert_json("M" + std::to_string(i), c.details));
      // Streams 3, 7, 11 and so on each carry a second framed message after the first, which the
      // client never reads.
      if (i % 4 == 3) bytes += frame(alert_json("ignored", c.details));
      streams.push_back(std::move(bytes));
      expected.push_back("A:M" + std::to_string(i));
    }
    QuicTestServer server(
        server_options({AwaitAuthLine{}, SendControl{kOk}, SendStreams{streams}, AwaitAcked{}}));
    auto options = client_options();
    options.max_uni_streams = c.max_streams;
    options.stream_window = c.stream_window;
    Client client(server.url(), "k", options);
    ASSERT_TRUE(client.wait_for_events(expected.size()));
    EXPECT_EQ(client.events(), expected);
    // Each released stream gives one slot back, never more; at most a quarter of the limit is
    // held back to go out together.
    const auto total = static_cast<std::uint64_t>(c.messages) + c.max_streams;
    const auto held = c.max_streams / 4;
    EXPECT_TRUE(
        server.wait_for([&](const auto& r) { return r.at(0).stream_credit + held >= total; }));
    EXPECT_LE(server.connections().at(0).stream_credit, total);
  }
}

// Counts what the QUIC library holds for one connection. Each block carries its size in front.
class CountingMemory final : public quic_consumer::detail::TransportMemory {
 public:
  std::size_t live() const { return live_; }

  void* allocate(std::size_t size) noexcept override { return take(size, false); }
  void* allocate_zeroed(std::size_t count, std::size_t size) noexcept override {
    // Refuses a count and size whose product would wrap, returning null instead of a block that is
    // too small.
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    return take(count * size, true);
  }
  void release(void* ptr) noexcept override {
    // Releasing null does nothing, as with std::free.
    if (ptr == nullptr) return;
    auto* block = static_cast<unsigned char*>(ptr) - kHeader;
    live_ -= size_of(block);
    std::free(block);
  }
  void* reallocate(void* ptr, std::size_t size) noexcept override {
    // A null pointer is treated as a fresh allocation, as with std::realloc.
    if (ptr == nullptr) return take(size, false);
    auto* block = static_cast<unsigned char*>(ptr) - kHeader;
    const std::size_t old = size_of(block);
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kHeader));
    // When std::realloc fails the old block is left as it was, so `live_` must stay unchanged.
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    // The new size is written into the header, and the count moves by the difference, e.g. 100
    // grown to 250 adds 150.
    live_ = live_ - old + size;
    return grown + kHeader;
  }

 private:
  static constexpr std::size_t kHeader = alignof(std::max_align_t);
  static std::size_t size_of(const unsigned char* block) {
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    return size;
  }
  void* take(std::size_t size, bool zero) {
    auto* block = static_cast<unsigned char*>(zero ? std::calloc(1, size + kHeader)
                                                   : std::malloc(size + kHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    live_ += size;
    return block + kHeader;
  }
  // The bytes the library has asked for and not yet released, not counting headers.
  std::size_t live_ = 0;
};

// A long-lived connection must not keep anything per message: what the QUIC library holds and
// the streams the transport tracks stay where they were after the first thousand messages.
TEST_F(QuicConsumerTest, LongConnectionKeepsFlatMemory) {
  using quic_consumer::detail::Connection;
  using quic_consumer::detail::Notifier;
  using quic_consumer::detail::Stopped;
  constexpr std::size_t kMessages = 200'000;
  constexpr std::size_t kWindow = 10'000;  // the highest figures of a window count, not one sample
  constexpr std::size_t kMaxStreams = 100;
  // The server makes message n on demand and sends it with no delay, so the reader's pace sets the
  // load.
  QuicTestServer server(server_options(
      {AwaitAuthLine{}, SendControl{kOk},
       SendGenerated{[](std::size_t n) { return alert_json("M" + std::to_string(n)); },
                     [](std::size_t) { return 0ms; }}}));

  // What the library holds depends on how many streams the server has open at that moment, which
  // depends on how far a loaded machine lets the reader lag; so the windows are compared at equal
  // stream counts.
  struct Peak {
    // For each number of tracked streams, the highest library memory seen while that many were
    // tracked.
    std::map<std::size_t, std::size_t> library_by_streams;
    std::size_t streams = 0;
    void take(const Connection& c, const CountingMemory& memory) {
      std::size_t& library = library_by_streams[c.tracked_streams()];
      library = std::max(library, memory.live());
      streams = std::max(streams, c.tracked_streams());
    }
  };
  Peak early;  // messages 1,000 to 11,000
  Peak late;   // the last 10,000
  std::size_t read = 0;
  std::size_t wrong = 0;
  auto memory = std::make_shared<CountingMemory>();
  // Drives the transport directly: it authenticates, then for each message accepts one
  // unidirectional stream, reads one message, releases the stream and samples memory.
  auto work = [&]() -> asio::awaitable<void> {
    auto notifier = std::make_shared<Notifier>(co_await asio::this_coro::executor);
    quic_consumer::detail::TransportSettings settings;
    settings.server_name = "127.0.0.1";
    settings.alpn = "sorrendal-alerts";
    settings.ca_file = cert("ca.pem");
    settings.max_uni_streams = kMaxStreams;
    settings.memory = memory;
    std::stop_source stop;
    auto made = co_await Connection::connect(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), settings,
        notifier, stop.get_token());
    // Any failure to connect ends the coroutine early, which the check on `read` below then
    // reports.
    if (!made || std::holds_alternative<Stopped>(*made)) co_return;
    auto& connection = *std::get<std::unique_ptr<Connection>>(*made);
    auto control = co_await connection.open_bidi_stream();
    if (!control) co_return;
    (void)co_await connection.write(*control, quic_consumer::make_auth_line(std::nullopt));
    for (; read < kMessages; ++read) {
      auto next = co_await connection.accept_uni_stream(stop.get_token());
      if (!next || !std::holds_alternative<std::int64_t>(*next)) co_return;
      const auto id = std::get<std::int64_t>(*next);
      auto reader = connection.reader(id);
      const auto text = co_await quic_consumer::read_stream_message(*reader);
      // The stream is released at once so the transport stops tracking it and can give its slot
      // back.
      connection.release_stream(id);
      if (text != alert_json("M" + std::to_string(read))) ++wrong;
      // The early window starts at message 1,000, skipping the growth while the connection first
      // fills up.
      if (read >= 1'000 && read < 1'000 + kWindow) early.take(connection, *memory);
      if (read >= kMessages - kWindow) late.take(connection, *memory);
    }
  };
  quic_consumer::testing::run_awaitable(work());

  ASSERT_EQ(read, kMessages);
  EXPECT_EQ(wrong, 0u);
  // A library that kept ~200 bytes per message would be ~38 MB further on by the end, at every
  // stream count.
  std::size_t compared = 0;
  // Only stream counts seen in both windows are compared, and at each one the late peak may exceed
  // the early peak by at most 16 KiB.
  for (const auto& [streams, library] : late.library_by_streams) {
    const auto early_library = early.library_by_streams.find(streams);
    if (early_library == early.library_by_streams.end()) continue;
    ++compared;
    EXPECT_LE(library, early_library->second + 16 * 1024)
        << streams << " streams tracked: early " << early_library->second << " late " << library;
  }
  // At least one shared stream count is needed, or the loop above would have checked nothing.
  EXPECT_GT(compared, 0u);
  // The library's memory went through the counter the settings named.
  std::size_t highest = 0;
  for (const auto& [streams, library] : early.library_by_streams) {
    highest = std::max(highest, library);
  }
  // A non-zero peak shows that the library's allocations really went through `memory`.
  EXPECT_GT(highest, 0u);
  // Streams the library kept after they ended would pile up past the limit.
  EXPECT_LE(late.streams, kMaxStreams);
}

}  // namespace
}  // namespace quistral
