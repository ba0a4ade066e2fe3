/*
 * Checks that every generated feed form parses back to the record it was written from, and that
 * the benchmark feed's alert stamps survive parsing. The first test writes 600 alerts and 600 news
 * contexts in the demo forms and parses each back. It compares the serializations and counts which
 * textual habits each alert shows, and every habit must appear at least once. The second test
 * stamps each benchmark alert in place, as the server does, and reads the stamp back out of the
 * reparsed record.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "bench_feed.hpp"
#include "demo_stream.hpp"
#include "feed_forms.hpp"
#include "records/server_message.hpp"

namespace quistral::demo {
namespace {

// Gives record n its own time: the seconds step 4'099 apart and the nanoseconds vary, so n = 1
// gives 1'717'004'099 s and 7'919'003 ns.
UtcDateTime time_of(std::uint64_t n) {
  return UtcDateTime{Instant{1'717'000'000 + static_cast<std::int64_t>(n) * 4'099,
                             static_cast<std::uint32_t>(n * 7'919'003 % 1'000'000'000)}};
}

// Each form must read back as the record it was written from, or a benchmark measures a feed
// the application would drop; and the forms must really differ, or the benchmark measures one.
TEST(FeedFormsTest, EveryFormReadsBackAsItsRecordAndTheFormsVary) {
  // One textual trait a form may show; count tallies how many of the 600 alert texts show it.
  struct Habit {
    const char* what;
    bool (*seen)(const std::string& text);
    int count = 0;
  };
  Habit habits[] = {
      {"data before type", [](const std::string& t) { return t.starts_with(R"({"data")"); }},
      {"members out of declared order",
       [](const std::string& t) { return t.find(R"("symbol")") < t.find(R"("timestamp")"); }},
      {"a none written as null", [](const std::string& t) { return t.find(":null") != t.npos; }},
      {"a none left out", [](const std::string& t) { return t.find("bar_timestamp") == t.npos; }},
      {"a default written", [](const std::string& t) { return t.find(":[]") != t.npos; }},
      {"a key the record does not know",
       [](const std::string& t) { return t.find("server_meta") != t.npos; }},
      {"a time in UTC", [](const std::string& t) { return t.find("Z\"") != t.npos; }},
      {"a time at a half-hour offset",
       [](const std::string& t) { return t.find("+05:30\"") != t.npos; }},
      {"a time to the nanosecond",
       [](const std::string& t) {
         // 13 is the length of the key with its quotes, colon and opening quote, so value is the
         // index of the time string's first character.
         const auto value = t.find(R"("timestamp":")") + 13;
         const auto time = t.substr(value, t.find('"', value) - value);
         const auto dot = time.find('.');
         // True only when exactly nine digits follow the dot, as in 12:00:00.123456789Z, where the
         // first non-digit sits at dot + 10.
         return dot != time.npos && time.find_first_not_of("0123456789", dot + 1) == dot + 10;
       }},
  };
  // Habits are counted on the alert texts only; the news contexts are checked just for reading
  // back as the same record.
  for (std::uint64_t n = 0; n < 600; ++n) {
    const AlertRow row = market_alert(n, time_of(n));
    const std::string text = alert_envelope(row, n);
    SCOPED_TRACE(text);
    auto message = parse_server_message(text);
    ASSERT_TRUE(message) << message.error().message;
    ASSERT_TRUE(std::holds_alternative<AlertRow>(*message));
    EXPECT_EQ(serialize_alert_row(std::get<AlertRow>(*message)), serialize_alert_row(row));
    for (Habit& h : habits) h.count += h.seen(text) ? 1 : 0;

    const NewsContext context = market_news_context(n, time_of(n));
    const std::string context_text = news_context_envelope(context, n);
    auto context_message = parse_server_message(context_text);
    ASSERT_TRUE(context_message) << context_message.error().message << "\n" << context_text;
    ASSERT_TRUE(std::holds_alternative<NewsContext>(*context_message)) << context_text;
    EXPECT_EQ(serialize_news_context(std::get<NewsContext>(*context_message)),
              serialize_news_context(context));
  }
  // If a habit never appears in the 600 alerts, the forms are not varied enough.
  for (const Habit& h : habits) EXPECT_GT(h.count, 0) << "never seen: " << h.what;
}

// The benchmarks find each alert's number and send time in what reaches the page, whatever the
// form it came in; news contexts carry no stamp.
TEST(FeedFormsTest, BenchmarkAlertsKeepTheirStampThroughTheRecord) {
  namespace bench = quistral::testing::bench;
  // Alerts 40 to 339, with news contexts placed before some of them.
  const auto messages = bench::feed_messages(40, 300);
  std::size_t alerts = 0;
  std::size_t contexts = 0;
  for (const bench::FeedMessage& m : messages) {
    std::string text = m.text;
    SCOPED_TRACE(text);
    auto message = parse_server_message(text);
    ASSERT_TRUE(message) << message.error().message;
    // Only news contexts have no stamp offset, and their text has no stamp mark for read_stamp to
    // find.
    if (!m.stamp_at) {
      ++contexts;
      EXPECT_TRUE(std::holds_alternative<NewsContext>(*message));
      EXPECT_FALSE(bench::read_stamp(text));
      continue;
    }
    ++alerts;
    // The stamp is written between these two clock reads, so the time read back must lie between
    // them.
    const auto before = bench::Clock::now();
    bench::stamp(text.data(), *m.stamp_at);
    const auto after = bench::Clock::now();
    message = parse_server_message(text);
    ASSERT_TRUE(message) << message.error().message;
    ASSERT_TRUE(std::holds_alternative<AlertRow>(*message));
    // The stamp is read from the reserialized record, so it must have survived parsing in place.
    const auto stamp = bench::read_stamp(serialize_alert_row(std::get<AlertRow>(*message)));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->n, m.alert);
    EXPECT_GE(stamp->sent, before);
    EXPECT_LE(stamp->sent, after);
  }
  // There is exactly one alert per number, and about one alert in eight has a context, so 300
  // alerts and well over ten contexts. The first and last numbers are 40 and 339 even when a
  // context opens the feed, because a context carries the number of the alert it precedes.
  EXPECT_EQ(alerts, 300u);
  EXPECT_GT(contexts, 10u);
  EXPECT_EQ(messages.front().alert, 40u);
  EXPECT_EQ(messages.back().alert, 339u);
}

}  // namespace
}  // namespace quistral::demo
