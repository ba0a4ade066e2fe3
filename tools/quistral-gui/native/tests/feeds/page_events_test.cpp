// The catalogue of page events: each function's name, payload, order number and how many later
// events of the same name and fold key make it redundant to a page that fell behind.
#include "feeds/page_events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "feed_test_support.hpp"

namespace quistral {
namespace {

TEST(PageEvents, EachEventSaysWhatANewerOneMakesRedundant) {
  struct Case {
    std::string title;
    std::function<void(EventSink&)> send;
    std::string name;
    std::string payload;
    std::size_t keep_latest;  // 0: never left out
    std::uint64_t order = 0;
    std::string fold_key = {};
  };
  const Case cases[] = {
      {.title = "an alert, settings not read",
       .send = [](EventSink& s) { page_events::new_alert(s, R"({"symbol":"A"})", 0, 7); },
       .name = "new-alert",
       .payload = R"({"symbol":"A"})",
       .keep_latest = 1000,
       .order = 7},
      {.title = "an alert under a larger cap",
       .send = [](EventSink& s) { page_events::new_alert(s, "{}", 5000, 8); },
       .name = "new-alert",
       .payload = "{}",
       .keep_latest = 5000,
       .order = 8},
      {.title = "a sound",
       .send = [](EventSink& s) { page_events::audio_alert(s); },
       .name = "audio-alert",
       .payload = "null",
       .keep_latest = 1},
      {.title = "the alert feed connected",
       .send = [](EventSink& s) { page_events::connection_status(s, true, "quic", 3); },
       .name = "connection-status",
       .payload = R"({"connected":true,"protocol":"QUIC"})",
       .keep_latest = 1,
       .order = 3},
      {.title = "the alert feed disconnected",
       .send = [](EventSink& s) { page_events::connection_status(s, false, "ws", 4); },
       .name = "connection-status",
       .payload = R"({"connected":false})",
       .keep_latest = 1,
       .order = 4},
      {.title = "a news context with breaking news: the latest of its symbol",
       .send = [](EventSink& s) { page_events::news_context(s, "A", true, R"({"symbol":"A"})"); },
       .name = "news-context",
       .payload = R"({"symbol":"A"})",
       .keep_latest = 1,
       .fold_key = "A\n1"},
      {.title = "a news context without: apart from those with",
       .send = [](EventSink& s) { page_events::news_context(s, "A", false, R"({"symbol":"A"})"); },
       .name = "news-context",
       .payload = R"({"symbol":"A"})",
       .keep_latest = 1,
       .fold_key = "A\n0"},
      {.title = "an article, for a pane of 200",
       .send = [](EventSink& s) { page_events::new_news(s, R"({"article_id":"1"})"); },
       .name = "new-news",
       .payload = R"({"article_id":"1"})",
       .keep_latest = 200},
      {.title = "the news feed's state",
       .send = [](EventSink& s) { page_events::news_connection_status(s, true, 5); },
       .name = "news-connection-status",
       .payload = "true",
       .keep_latest = 1,
       .order = 5},
      {.title = "a pattern, for a pane of 100",
       .send = [](EventSink& s) { page_events::new_pattern(s, R"({"symbol":"B"})"); },
       .name = "new-pattern",
       .payload = R"({"symbol":"B"})",
       .keep_latest = 100},
      {.title = "the pattern feed's state",
       .send = [](EventSink& s) { page_events::pattern_connection_status(s, false, 6); },
       .name = "pattern-connection-status",
       .payload = "false",
       .keep_latest = 1,
       .order = 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    testing::RecordingSink sink;
    c.send(sink);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].first, c.name);
    EXPECT_EQ(sink.events()[0].second, c.payload);
    EXPECT_EQ(sink.keep_latest(), std::vector<std::size_t>{c.keep_latest});
    EXPECT_EQ(sink.orders(), std::vector<std::uint64_t>{c.order});
    EXPECT_EQ(sink.fold_keys(), std::vector<std::string>{c.fold_key});
  }
}

}  // namespace
}  // namespace quistral
