/*
 * Checks handle_server_message, which takes one text message from the server, reports any decoded
 * event through a callback, and returns the reply to send back. Each case runs under its own
 * LogCapture, so the test can also check what was logged. Well-formed Alert, NewsContext and
 * Status messages each give exactly one event and no log line. Ping gives a Pong reply and no
 * event. Unreadable text gives no event, no reply and one escaped log line.
 */
#include "quic_consumer/handler.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/text.hpp"

namespace quistral::quic_consumer {
namespace {

using testing::LogCapture;

constexpr const char* kAlert =
    R"({"type":"Alert","data":{"timestamp":"2026-01-05T09:31:00-05:00","symbol":"ABCD",)"
    R"("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
    R"("price":1.5,"move_amount":0.1,"move_percent":5.0,"volume":1000,"volume_display":"1K",)"
    R"("volume_ratio":2.0,"tier":"A","tier_display":"A","details":"d","recommendation":"TAKE",)"
    R"("confidence_score":0.5,"reasoning":[]}})";
constexpr const char* kNewsContext =
    R"({"data":{"symbol":"EFGH","timestamp":"2026-01-05T14:31:00Z","has_breaking_news":true,)"
    R"("articles":[],"lookback_minutes":30,"keywords":["fda"]},"type":"NewsContext"})";

// One letter per event: A alert (with its symbol), N news context (with its symbol), C, D.
std::string describe(const ConsumerEvent& event) {
  // Each event becomes a short string, so a whole sequence of events can be compared with a single
  // EXPECT_EQ against the table's expected vector.
  if (auto* row = std::get_if<AlertRow>(&event)) return "A:" + row->symbol;
  if (auto* context = std::get_if<NewsContext>(&event)) return "N:" + context->symbol;
  if (std::holds_alternative<ConsumerConnected>(event)) return "C";
  // Every alternative not matched above maps to D; in these cases that is the event from a Status
  // whose connected flag is false.
  return "D";
}

// Both Ping forms, with data absent and with data null, must give a Pong; Status true and false
// map to C and D.
TEST(QuicMessageHandler, ActsOnEachVariant) {
  struct Case {
    std::string name{};
    std::string text{};
    std::vector<std::string> events{};
    // Defaults to Reply::None, so only the ping cases state a reply and every other case expects
    // none.
    Reply reply = Reply::None;
  };
  const Case cases[] = {
      {.name = "alert", .text = kAlert, .events = {"A:ABCD"}},
      {.name = "news context", .text = kNewsContext, .events = {"N:EFGH"}},
      {.name = "status true",
       .text = R"({"type":"Status","data":{"connected":true}})",
       .events = {"C"}},
      {.name = "status false",
       .text = R"({"type":"Status","data":{"connected":false}})",
       .events = {"D"}},
      {.name = "ping", .text = R"({"type":"Ping"})", .reply = Reply::Pong},
      {.name = "ping with null", .text = R"({"type":"Ping","data":null})", .reply = Reply::Pong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case keeps one case's log lines out of the next, and the check below
    // requires that every good message is handled without logging anything.
    LogCapture log;
    std::vector<std::string> events;
    const auto reply =
        handle_server_message(c.text, [&](ConsumerEvent e) { events.push_back(describe(e)); });
    EXPECT_EQ(reply, c.reply);
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(log.messages().empty());
  }
}

// Covers empty text, broken JSON, an unknown type, a Status without its connected flag, and an
// Alert missing its required fields whose symbol carries a raw escape byte.
TEST(QuicMessageHandler, UnreadableTextIsLoggedEscapedAndDropped) {
  const std::string cases[] = {
      "",
      "{nope",
      R"({"type":"Bogus","data":{}})",
      R"({"type":"Status","data":{}})",
      "{\"type\":\"Alert\",\"data\":{\"symbol\":\"X\x1b[31m\"}}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    LogCapture log;
    std::vector<std::string> events;
    const auto reply =
        handle_server_message(text, [&](ConsumerEvent e) { events.push_back(describe(e)); });
    EXPECT_EQ(reply, Reply::None);
    EXPECT_TRUE(events.empty());
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "QUIC alert: failed to parse message: ";
    // rfind starting at position 0 can only match at the very beginning, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The line must end with the text passed through escape_control, and the next check confirms
    // that the raw escape byte from the last case never appears in the logged line.
    EXPECT_TRUE(lines[0].ends_with(" - " + escape_control(text))) << lines[0];
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
  }
}

}  // namespace
}  // namespace quistral::quic_consumer
