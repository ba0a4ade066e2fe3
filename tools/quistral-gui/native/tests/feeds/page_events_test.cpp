// The catalogue of page events: each function's name, payload, and how a page that fell behind may
// be spared it: how many later events of the same name and fold key make it redundant, the lane
// it closes, and how many it replaced stay for their articles.
#include "feeds/page_events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "feed_test_support.hpp"

namespace quistral {
namespace {

// Parses a fixed context for symbol A with no articles, then sets the breaking flag and appends
// one article per id, with provider "BZ", headline "H" plus the id and the context's own
// timestamp; context(true, {"1", "2"}) yields headlines "H1" and "H2".
NewsContext context(bool breaking, std::vector<std::string> ids) {
  auto read = deserialize_news_context(
      R"({"symbol":"A","timestamp":"2026-02-26T14:30:00Z","has_breaking_news":false,"articles":[],)"
      R"("lookback_minutes":60,"keywords":[]})");
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(read);
  NewsContext out = std::move(read).value();
  out.has_breaking_news = breaking;
  for (const std::string& id : ids) {
    NewsContextArticle article;
    article.provider = "BZ";
    article.article_id = id;
    article.headline = "H" + id;
    article.article_time = out.timestamp;
    out.articles.push_back(std::move(article));
  }
  return out;
}

TEST(PageEvents, EachEventSaysWhatANewerOneMakesRedundant) {
  struct Case {
    std::string title;
    std::function<void(EventSink&)> send;
    std::string name;
    std::string payload;
    std::size_t keep_latest;  // 0: never left out
    // These defaults describe an event with no fold key, no seal, nothing superseded kept and no
    // follower, so each case names only what differs.
    std::string fold_key = {};
    std::string seal = {};
    std::size_t keep_superseded = 0;
    bool followed = false;
  };
  // Seal strings follow RecordingSink's "name key" joining: an alert for A seals "news-context"
  // under "A\n1", the same key a breaking context for A folds under, while the cap seals
  // "new-alert" with an empty key.
  const Case cases[] = {
      {.title = "an alert, under no cap: seals its symbol's breaking news",
       .send = [](EventSink& s) { page_events::new_alert(s, R"({"symbol":"A"})", "A", 0); },
       .name = "new-alert",
       .payload = R"({"symbol":"A"})",
       .keep_latest = 1000,
       .seal = "news-context A\n1"},
      {.title = "an alert under a larger cap",
       .send = [](EventSink& s) { page_events::new_alert(s, "{}", "B", 5000); },
       .name = "new-alert",
       .payload = "{}",
       .keep_latest = 5000,
       .seal = "news-context B\n1"},
      {.title = "the list's cap: no alert folds across it",
       .send = [](EventSink& s) { page_events::alert_cap(s, 5000); },
       .name = "@alert-cap",
       .payload = "5000",
       .keep_latest = 0,
       .seal = "new-alert "},
      {.title = "a sound",
       .send = [](EventSink& s) { page_events::audio_alert(s); },
       .name = "audio-alert",
       .payload = "null",
       .keep_latest = 1},
      {.title = "the alert feed connected",
       .send = [](EventSink& s) { page_events::connection_status(s, true, "quic"); },
       .name = "connection-status",
       .payload = R"({"connected":true,"protocol":"QUIC"})",
       .keep_latest = 1},
      {.title = "the alert feed disconnected",
       .send = [](EventSink& s) { page_events::connection_status(s, false, "ws"); },
       .name = "connection-status",
       .payload = R"({"connected":false})",
       .keep_latest = 1},
      {.title = "a news context with breaking news: the latest of its symbol; the 200 newest it "
                "replaced stay for their articles; its alert follows it",
       .send =
           [](EventSink& s) {
             // The expected payload serializes an identically built context, so the check compares
             // against the serializer's output rather than fixed text.
             page_events::news_context(s, context(true, {"1", "2"}));
           },
       .name = "news-context",
       .payload = serialize_news_context(context(true, {"1", "2"})),
       .keep_latest = 1,
       .fold_key = "A\n1",
       .keep_superseded = 200,
       .followed = true},
      {.title = "a news context without: apart from those with, and no articles handed on",
       .send = [](EventSink& s) { page_events::news_context(s, context(false, {"1"})); },
       .name = "news-context",
       .payload = serialize_news_context(context(false, {"1"})),
       .keep_latest = 1,
       .fold_key = "A\n0",
       .followed = true},
      {.title = "an article, for a pane of 200",
       .send = [](EventSink& s) { page_events::new_news(s, R"({"article_id":"1"})"); },
       .name = "new-news",
       .payload = R"({"article_id":"1"})",
       .keep_latest = 200},
      {.title = "the news feed's state",
       .send = [](EventSink& s) { page_events::news_connection_status(s, true); },
       .name = "news-connection-status",
       .payload = "true",
       .keep_latest = 1},
      {.title = "a pattern, for a pane of 100",
       .send = [](EventSink& s) { page_events::new_pattern(s, R"({"symbol":"B"})"); },
       .name = "new-pattern",
       .payload = R"({"symbol":"B"})",
       .keep_latest = 100},
      {.title = "the pattern feed's state",
       .send = [](EventSink& s) { page_events::pattern_connection_status(s, false); },
       .name = "pattern-connection-status",
       .payload = "false",
       .keep_latest = 1},
  };
  // A fresh sink per case keeps the cases' events apart, and SCOPED_TRACE tags each failure with
  // the case title.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    testing::RecordingSink sink;
    c.send(sink);
    // ASSERT guards the [0] indexing below; when it fails it ends the whole test, not just this
    // case.
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].first, c.name);
    EXPECT_EQ(sink.events()[0].second, c.payload);
    // Each getter is compared as a one-element vector, which also checks that exactly one entry
    // was recorded per field.
    EXPECT_EQ(sink.keep_latest(), std::vector<std::size_t>{c.keep_latest});
    EXPECT_EQ(sink.fold_keys(), std::vector<std::string>{c.fold_key});
    EXPECT_EQ(sink.seals(), std::vector<std::string>{c.seal});
    EXPECT_EQ(sink.keep_superseded(), std::vector<std::size_t>{c.keep_superseded});
    EXPECT_EQ(sink.followed(), std::vector<bool>{c.followed});
  }
}

}  // namespace
}  // namespace quistral
