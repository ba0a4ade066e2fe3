/*
 * Tests NewsContext reading and writing. The writer emits keys in a fixed order, leaves
 * news_sentiment out when it is absent, writes times in UTC with Z, and drops unknown keys. The
 * reader accepts keys in any order and also takes the 7-value array form. Error messages are
 * compared without their position suffix.
 */
#include "records/news_context.hpp"

#include <gtest/gtest.h>

namespace quistral {
namespace {

constexpr const char* kContext =
    R"({"symbol":"ABC","timestamp":"2026-02-26T14:30:05Z","has_breaking_news":true,"articles":[],)"
    R"("lookback_minutes":60,"keywords":[]})";

// Compact input with keys already in writer order comes back byte for byte, with no news_sentiment
// key added.
TEST(NewsContext, CompactRoundTripWithoutSentiment) {
  auto c = deserialize_news_context(kContext);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(serialize_news_context(*c), kContext);
}

TEST(NewsContext, SentimentAndTimes) {
  struct Case {
    std::string input;
    std::string written;
  };
  const std::string head =
      R"({"symbol":"ABC","timestamp":"2026-02-26T14:30:05Z","has_breaking_news":false,)";
  const std::string tail = R"("lookback_minutes":5,"keywords":["k"])";
  const std::string article =
      R"({"provider":"bz","article_id":"1","headline":"H","article_time":"2026-02-26T16:30:05+02:00",)"
      R"("matched_keywords":[],"extra":[1]})";
  // A null sentiment is left out, and 1e39, beyond float range, is written as null. Fractional
  // seconds are kept up to nine digits, so ten are cut to nine and .5 is written as .500. Offsets,
  // article times included, are converted to Z. In the array form the seventh value is the
  // sentiment.
  const Case cases[] = {
      {head + R"("articles":[],)" + tail + R"(,"news_sentiment":null})",
       head + R"("articles":[],)" + tail + "}"},
      {head + R"("articles":[],)" + tail + R"(,"news_sentiment":0.75})",
       head + R"("articles":[],)" + tail + R"(,"news_sentiment":0.75})"},
      {head + R"("articles":[],)" + tail + R"(,"news_sentiment":1e39})",
       head + R"("articles":[],)" + tail + R"(,"news_sentiment":null})"},
      {R"({"keywords":[],"lookback_minutes":1,"articles":[],"has_breaking_news":true,)"
       R"("timestamp":"2026-02-26T09:30:05.5-05:00","symbol":"S","zz":{}})",
       R"({"symbol":"S","timestamp":"2026-02-26T14:30:05.500Z","has_breaking_news":true,"articles":[],)"
       R"("lookback_minutes":1,"keywords":[]})"},
      {R"({"symbol":"S","timestamp":"2026-02-26T14:30:05.1234567891Z","has_breaking_news":true,)"
       R"("articles":[)" +
           article + R"(],"lookback_minutes":1,"keywords":[]})",
       R"({"symbol":"S","timestamp":"2026-02-26T14:30:05.123456789Z","has_breaking_news":true,)"
       R"("articles":[{"provider":"bz","article_id":"1","headline":"H","article_time":"2026-02-26T14:30:05Z",)"
       R"("matched_keywords":[]}],"lookback_minutes":1,"keywords":[]})"},
      {R"(["S","2026-02-26T14:30:05Z",false,[["p","a","h","2026-02-26T14:30:05Z",[]]],7,[],null])",
       R"({"symbol":"S","timestamp":"2026-02-26T14:30:05Z","has_breaking_news":false,"articles":[{"provider":"p",)"
       R"("article_id":"a","headline":"h","article_time":"2026-02-26T14:30:05Z","matched_keywords":[]}],)"
       R"("lookback_minutes":7,"keywords":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = deserialize_news_context(c.input);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(serialize_news_context(*r), c.written);
  }
}

// has_breaking_news, keywords, symbol and each article's matched_keywords are required.
// lookback_minutes must be a whole u32: negative values, 4294967296 and 30.0 are each refused with
// their own message. A timestamp without an offset ends early. The array form needs all 7 values
// even when the sentiment would be null.
TEST(NewsContext, Errors) {
  struct Case {
    std::string input;
    std::string message;  // without the position
  };
  const Case cases[] = {
      {R"({"symbol":"A","timestamp":"2026-02-26T14:30:05Z","articles":[],"lookback_minutes":1,"keywords":[]})",
       "missing field `has_breaking_news`"},
      {R"({"symbol":"A","timestamp":"2026-02-26T14:30:05Z","has_breaking_news":true,"articles":[],"lookback_minutes":1})",
       "missing field `keywords`"},
      {R"({"timestamp":"2026-02-26T14:30:05Z","has_breaking_news":true,"lookback_minutes":1,"keywords":[]})",
       "missing field `symbol`"},
      {R"({"lookback_minutes":-5})", "invalid value: integer `-5`, expected u32"},
      {R"({"lookback_minutes":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"lookback_minutes":30.0})", "invalid type: floating point `30.0`, expected u32"},
      {R"({"articles":[{"provider":"p","article_id":"a","headline":"h","article_time":"2026-02-26T14:30:05Z"}]})",
       "missing field `matched_keywords`"},
      {R"({"articles":[5]})", "invalid type: integer `5`, expected struct NewsContextArticle"},
      {R"(["S","2026-02-26T14:30:05Z",false,[],7,[]])",
       "invalid length 6, expected struct NewsContext with 7 elements"},
      {R"("S")", "invalid type: string \"S\", expected struct NewsContext"},
      {R"({"timestamp":"2026-02-26T14:30:05"})", "premature end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = deserialize_news_context(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, r.error().message.find(" at line")), c.message);
  }
}

}  // namespace
}  // namespace quistral
