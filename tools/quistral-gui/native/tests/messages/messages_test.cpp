/*
 * Tests the JSON readers and writers for news and pattern stream messages and for the REST news
 * bodies. Stream messages are tagged envelopes whose payload is read as an object or a positional
 * array. A successful read is written back and compared with the expected text, and failures are
 * compared by reason with the position suffix removed.
 */
#include <gtest/gtest.h>

#include <string>

#include "messages/news_message.hpp"
#include "messages/pattern_message.hpp"
#include "messages/rest_news.hpp"

namespace quistral {
namespace {

// Cuts the message at " at line"; when that text is absent, find returns npos and the whole
// message is kept.
std::string message_of(const Error& e) {
  return e.message.substr(0, e.message.find(" at line"));
}

// Holds only the keys the article reader requires.
constexpr const char* kArticle =
    R"({"article_id":"1","source":"bz","headline":"H","timestamp":"today"})";
// The writer emits every field in declared order, with an empty symbols list and null for each
// absent optional.
constexpr const char* kArticleWritten =
    R"({"article_id":"1","source":"bz","symbols":[],"headline":"H","summary":null,"url":null,)"
    R"("author":null,"timestamp":"today","created_at":null})";

// The type tag and data may come in either order or as a two-element array. Ping takes no data or
// null, Status needs a connected flag, tags are case-sensitive, and only whitespace may follow the
// message.
TEST(NewsFeed, EnvelopeForms) {
  struct Case {
    std::string text;
    // Index into the message variant as the cases use it: 0 Article, 1 Status, 2 Ping.
    std::size_t variant;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {R"({"type":"Ping"})", 2, ""},
      {R"({"data":null,"type":"Ping"})", 2, ""},
      {R"(["Ping",null])", 2, ""},
      {R"({"type":"Ping","data":{}})", 0,
       "invalid type: map, expected unit variant NewsServerMessage::Ping"},
      {R"(["Ping"])", 0, "invalid length 1, expected adjacently tagged enum NewsServerMessage"},
      {R"({"type":"Status"})", 0, "missing field `data`"},
      {R"({"type":"Status","data":{}})", 0, "missing field `connected`"},
      {R"({"type":"Status","data":[true]})", 0,
       "invalid type: sequence, expected struct variant NewsServerMessage::Status"},
      {R"(["Status",{"connected":false,"x":1}])", 1, ""},
      {R"({"type":"Article"})", 0, "missing field `data`"},
      {R"({"type":"Article","data":null})", 0,
       "invalid type: null, expected struct NewsArticleMessage"},
      {R"({"type":"article"})", 0,
       "unknown variant `article`, expected one of `Article`, `Status`, `Ping`"},
      {std::string(R"({"type":"Article","data":)") + kArticle + "}", 0, ""},
      {std::string(R"({"data":)") + kArticle + R"(,"type":"Article"})", 0, ""},
      {std::string(R"({"type":"Article","data":)") + kArticle + "} \n", 0, ""},
      {std::string(R"({"type":"Article","data":)") + kArticle + "}x", 0, "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_news_server_message(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message;
      EXPECT_EQ(m->index(), c.variant);
      // Only an Article can be compared as written text, and both key orders must give the same
      // record.
      if (c.variant == 0) {
        EXPECT_EQ(serialize_news_article_message(std::get<0>(*m)), kArticleWritten);
      }
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(message_of(m.error()), c.error);
    }
  }
}

// Unknown keys are ignored, even ones differing only in case. An absent symbols list becomes
// empty, but null is rejected. The first missing required field is named in declared order. Ten
// array values are reported as trailing characters.
TEST(NewsFeed, ArticleRecord) {
  struct Case {
    std::string text;
    std::string result;  // written text, or the error message
  };
  const Case cases[] = {
      {kArticle, kArticleWritten},
      {R"({"article_id":"1","source":"bz","headline":"H","timestamp":"t","summary":"","Headline":5})",
       R"({"article_id":"1","source":"bz","symbols":[],"headline":"H","summary":"","url":null,"author":null,)"
       R"("timestamp":"t","created_at":null})"},
      {R"({"article_id":"1","source":"bz","headline":"H","timestamp":"t","symbols":null})",
       "invalid type: null, expected a sequence"},
      {R"({"article_id":"1","headline":"H"})", "missing field `source`"},
      {R"({"article_id":"1","source":"bz","headline":"H"})", "missing field `timestamp`"},
      {R"({"article_id":"1","source":"bz","Headline":"H","timestamp":"t"})",
       "missing field `headline`"},
      {R"({"summary":null,"summary":null})", "duplicate field `summary`"},
      {R"(["1","bz",["A"],"H",null,null,null,"t"])",
       R"({"article_id":"1","source":"bz","symbols":["A"],"headline":"H","summary":null,"url":null,)"
       R"("author":null,"timestamp":"t","created_at":null})"},
      {R"(["1","bz",["A"],"H",null,null,null])",
       "invalid length 7, expected struct NewsArticleMessage with 9 elements"},
      {R"(["1","bz",["A"],"H"])",
       "invalid length 7, expected struct NewsArticleMessage with 9 elements"},
      {R"(["1","bz",[],"H",null,null,null,"t",null,1])", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = deserialize_news_article_message(c.text);
    // Writing a successful read back checks the defaults and the field order along with the
    // values.
    EXPECT_EQ(a ? serialize_news_article_message(*a) : message_of(a.error()), c.result);
  }
  EXPECT_EQ(serialize_news_article_messages({}), "[]");
}

// An integer entry price is read as a float and written as 5.0; the timestamp is free text.
constexpr const char* kPattern =
    R"({"symbol":"ABC","pattern_type":"bull_flag","direction":"neutral","entry_price":5,"tier":"fade",)"
    R"("confidence":0.5,"timestamp":"word"})";

// Pattern records have eleven fields, and the array form may leave off the last two. Twelve values
// are reported as trailing characters when the tag comes first, but as an invalid length when the
// data comes first.
TEST(PatternFeed, RecordAndEnvelope) {
  struct Case {
    std::string text;
    std::string result;
  };
  // Absent stop_loss, target, timeframe and notes are written as null, in declared order.
  const std::string written =
      R"({"symbol":"ABC","pattern_type":"bull_flag","direction":"neutral","entry_price":5.0,"stop_loss":null,)"
      R"("target":null,"tier":"fade","confidence":0.5,"timestamp":"word","timeframe":null,"notes":null})";
  // The nine-value array leaves off timeframe and notes, which are then written as null.
  const std::string nine = R"(["A","p","long",1.5,null,null,"a",0.5,"t"])";
  const std::string twelve = R"(["A","p","long",1.5,null,null,"a",0.5,"t",null,null,1])";
  const Case cases[] = {
      {std::string(R"({"type":"Pattern","data":)") + kPattern + "}", written},
      {std::string(R"({"data":)") + kPattern + R"(,"type":"Pattern"})", written},
      {R"({"type":"Pattern","data":)" + nine + "}",
       R"({"symbol":"A","pattern_type":"p","direction":"long","entry_price":1.5,"stop_loss":null,"target":null,)"
       R"("tier":"a","confidence":0.5,"timestamp":"t","timeframe":null,"notes":null})"},
      {R"({"type":"Pattern","data":["A","p","long",1.5,null,null,"a",0.5]})",
       "invalid length 8, expected struct PatternAlertMessage with 11 elements"},
      {R"({"type":"Pattern","data":["A","p","long",1.5]})",
       "invalid length 4, expected struct PatternAlertMessage with 11 elements"},
      {R"({"type":"Pattern","data":)" + twelve + "}", "trailing characters"},
      {R"({"data":)" + twelve + R"(,"type":"Pattern"})",
       "invalid length 12, expected 11 elements in sequence"},
      {R"({"type":"Pattern","data":null})",
       "invalid type: null, expected struct PatternAlertMessage"},
      {R"({"type":"Pattern","data":{"entry_price":"5"}})",
       "invalid type: string \"5\", expected f64"},
      {R"({"type":"Pattern","data":{"entry_price":null}})", "invalid type: null, expected f64"},
      {R"({"type":"Pattern","data":{"symbol":"A","pattern_type":"p","direction":"d","entry_price":1,"confidence":1}})",
       "missing field `tier`"},
      {R"({"type":"pattern"})",
       "unknown variant `pattern`, expected one of `Pattern`, `Status`, `Ping`"},
      {R"({"type":"Status","data":{"connected":"yes"}})",
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_pattern_server_message(c.text);
    // Every readable case here is a Pattern, so the first alternative is the one written.
    EXPECT_EQ(m ? serialize_pattern_alert_message(std::get<0>(*m)) : message_of(m.error()),
              c.result);
  }
}

// On conversion an empty summary and an empty url become null, while a url of one space is kept.
// The array form accepts eight of the nine values. Unlike the stream article, the REST list
// requires symbols and rejects a null summary.
TEST(RestNews, ListAnswerAndConversion) {
  auto list = deserialize_api_news_articles(
      R"([{"article_id":"1","source":"s","symbols":["A"],"headline":"h","summary":"","url":" ",)"
      R"("timestamp":"t","has_content":true},["2","s",[],"h","x","","a","t"]])");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_FALSE((*list)[0].has_content);
  std::vector<NewsArticleMessage> converted;
  for (auto& item : *list) converted.push_back(news_message_from_api(std::move(item)));
  EXPECT_EQ(
      serialize_news_article_messages(converted),
      R"([{"article_id":"1","source":"s","symbols":["A"],"headline":"h","summary":null,"url":" ",)"
      R"("author":null,"timestamp":"t","created_at":null},{"article_id":"2","source":"s","symbols":[],)"
      R"("headline":"h","summary":"x","url":null,"author":"a","timestamp":"t","created_at":null}])");

  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"([{"article_id":"1","source":"s","symbols":[],"headline":"h","summary":null,"timestamp":"t"}])",
       "invalid type: null, expected a string"},
      {R"([{"article_id":"1","source":"s","headline":"h","timestamp":"t"}])",
       "missing field `symbols`"},
      {R"([["1","s",[],"h","","",""]])",
       "invalid length 7, expected struct ApiNewsArticle with 9 elements"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = deserialize_api_news_articles(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(message_of(r.error()), c.error);
  }
  auto empty = deserialize_api_news_articles("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Keys may come in any order and unknown ones are skipped, but an underscored has_content does not
// count. The body is written back in declared field order, and the watchlist request writers
// escape quotes inside symbols.
TEST(RestNews, ArticleWithContentAndWatchlistBodies) {
  auto a = deserialize_article_with_content(
      R"({"zz":1,"has_content":true,"timestamp":"t","author":"a","url":"u","content":"c","summary":"s",)"
      R"("headline":"h","symbols":["A"],"source":"s","article_id":"1"})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(
      serialize_article_with_content(*a),
      R"({"article_id":"1","source":"s","symbols":["A"],"headline":"h","summary":"s","content":"c",)"
      R"("url":"u","author":"a","timestamp":"t","has_content":true})");
  auto wrong_key = deserialize_article_with_content(
      R"({"_has_content":true,"timestamp":"t","author":"a","url":"u","content":"c","summary":"s",)"
      R"("headline":"h","symbols":[],"source":"s","article_id":"1"})");
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(message_of(wrong_key.error()), "missing field `has_content`");

  EXPECT_EQ(serialize_add_symbols_request({{"ABC"}}), R"({"symbols":["ABC"]})");
  EXPECT_EQ(serialize_remove_symbols_request({{"A\"B"}}), R"({"symbols":["A\"B"]})");
}

}  // namespace
}  // namespace quistral
