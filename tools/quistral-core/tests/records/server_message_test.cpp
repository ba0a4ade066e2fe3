/*
 * Checks parse_server_message, which reads a tagged envelope given either as an object with "type"
 * and "data" keys in any order or as a two-element array. It yields a variant whose index picks
 * the message kind: in these cases 0 for an alert, 2 for a feed status and 3 for a ping. Accepted
 * inputs are checked by variant index and one content field. Rejected inputs are checked by their
 * exact error text, including line and column. Alert and news-context content is compared through
 * the serializers, so key order or envelope form cannot change the result.
 */
#include "records/server_message.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace quistral {
namespace {

using testing::kRequiredAlertKeys;

class ServerMessageTest : public testing::FixedZone {};

// Builds levels opening brackets followed by as many closing ones, so 3 gives "[[[]]]" with
// nesting depth 3.
std::string nested_arrays(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST_F(ServerMessageTest, AcceptedForms) {
  struct Case {
    std::string text;
    // Expected variant index: 3 for Ping, 2 for a FeedStatus, 0 for an AlertRow.
    std::size_t variant;
    // Read only when variant is 2.
    bool connected = false;
  };
  // The Ping carrying an unknown key "x" nested 300 arrays deep is expected to pass, while content
  // nested 130 deep is refused in EnvelopeErrors. So an ignored envelope key is skipped without
  // hitting the depth limit.
  const Case cases[] = {
      {R"({"type":"Ping"})", 3},
      {R"({"type":"Ping","data":null})", 3},
      {R"({"data":null,"type":"Ping"})", 3},
      {R"(["Ping",null])", 3},
      {R"({"a":1,"type":"Ping","b":[1,[2,{"c":null}]]})", 3},
      {"{\"type\":\"Ping\"}  \n", 3},
      {R"({"x":)" + nested_arrays(300) + R"(,"type":"Ping"})", 3},
      {R"({"type":"Status","data":{"connected":false,"x":{"y":[1]}}})", 2, false},
      {R"({"data":{"connected":true},"type":"Status"})", 2, true},
      {R"(["Status",{"connected":true}])", 2, true},
      {R"({"type":"Alert","data":{)" + kRequiredAlertKeys + R"(,"extra":{"a":[1,2]}}})", 0},
      {R"({"data":{)" + kRequiredAlertKeys + R"(},"type":"Alert"})", 0},
      {R"(["Alert",{)" + kRequiredAlertKeys + "}]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_server_message(c.text);
    // ASSERT stops the case before the variant is read, and prints the parser's message so a
    // regression shows its cause.
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(m->index(), c.variant);
    if (c.variant == 2) {
      EXPECT_EQ(std::get<FeedStatus>(*m).connected, c.connected);
    }
    if (c.variant == 0) {
      // The required alert keys carry the symbol "ABC", so every accepted alert form must keep it.
      EXPECT_EQ(std::get<AlertRow>(*m).symbol, "ABC");
    }
  }
}

TEST_F(ServerMessageTest, BothKeyOrdersGiveTheSameAlert) {
  auto first = parse_server_message(R"({"type":"Alert","data":{)" + kRequiredAlertKeys + "}}");
  auto second = parse_server_message(R"({"data":{)" + kRequiredAlertKeys + R"(},"type":"Alert"})");
  // Comparing serialized rows catches any field that would depend on whether the tag or the
  // content came first.
  ASSERT_TRUE(first && second);
  EXPECT_EQ(serialize_alert_row(std::get<AlertRow>(*first)),
            serialize_alert_row(std::get<AlertRow>(*second)));
}

TEST_F(ServerMessageTest, EnvelopeErrors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Left open so that cases can append more fields and the closing brace.
  const std::string alert = "{" + kRequiredAlertKeys;
  // Repeats symbol after the required keys. The expected column is size - 1, just after the
  // content's closing brace, so the duplicate is only reported once the whole content has been
  // read.
  const std::string dup_symbol = R"({"type":"Alert","data":)" + alert + R"(,"symbol":"Z"}})";
  // Status content placed before the tag fails at column 40, the full length, after the envelope
  // closes. Alert content placed first fails just after the tag instead.
  const std::string data_first_bad = R"({"data":{"connected":1},"type":"Status"})";
  // Columns count the characters consumed, e.g. "{}" fails at 2 and "" at 0. The recursion cases
  // all fail on the 126th "[": 29, 30 and 40 characters precede the brackets, inside two enclosing
  // objects. In the last case the depth error wins over the wrongly typed symbol.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"5",
       "invalid type: integer `5`, expected adjacently tagged enum ServerMessage at line 1 column "
       "1"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"data":null})", "missing field `type` at line 1 column 13"},
      {R"({"type":"Ping","type":"Ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"Status","data":{"connected":true},"data":1})",
       "duplicate field `data` at line 1 column 49"},
      {R"({"type":"alert"})",
       "unknown variant `alert`, expected one of `Alert`, `NewsContext`, `Status`, `Ping` at line "
       "1 column 15"},
      {R"({"type":5})", "expected value at line 1 column 9"},
      {R"({"type":null})", "expected value at line 1 column 9"},
      {R"({"type":"Alert"})", "missing field `data` at line 1 column 16"},
      {R"({"type":"NewsContext"})", "missing field `data` at line 1 column 22"},
      {R"({"type":"Status"})", "missing field `data` at line 1 column 17"},
      {R"({"type":"Alert","data":null})",
       "invalid type: null, expected struct AlertRowWrapper at line 1 column 27"},
      {R"({"type":"Alert","data":[1]})",
       "invalid type: sequence, expected struct AlertRowWrapper at line 1 column 23"},
      {R"({"type":"Status","data":{}})", "missing field `connected` at line 1 column 26"},
      {R"({"type":"Status","data":[true]})",
       "invalid type: sequence, expected struct variant ServerMessage::Status at line 1 column 25"},
      {R"({"type":"Status","data":true})",
       "invalid type: boolean `true`, expected struct variant ServerMessage::Status at line 1 "
       "column 28"},
      {R"({"type":"Status","data":{"connected":1}})",
       "invalid type: integer `1`, expected a boolean at line 1 column 38"},
      {R"({"type":"Status","data":{"connected":true,"connected":true}})",
       "duplicate field `connected` at line 1 column 53"},
      {R"({"type":"Ping","data":{}})",
       "invalid type: map, expected unit variant ServerMessage::Ping at line 1 column 24"},
      {R"({"type":"Ping","data":0})",
       "invalid type: integer `0`, expected unit variant ServerMessage::Ping at line 1 column 23"},
      {R"({"data":0,"type":"Ping"})",
       "invalid type: integer `0`, expected unit variant ServerMessage::Ping at line 1 column 24"},
      {"[]", "invalid length 0, expected adjacently tagged enum ServerMessage at line 1 column 2"},
      {R"(["Ping"])",
       "invalid length 1, expected adjacently tagged enum ServerMessage at line 1 column 8"},
      {R"(["Ping",null,1])", "trailing characters at line 1 column 14"},
      {R"(["Ping",null,])", "trailing comma at line 1 column 14"},
      {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"type":"Ping"} x)", "trailing characters at line 1 column 17"},
      {R"({"type":"Ping",)", "EOF while parsing a value at line 1 column 15"},
      {dup_symbol,
       "duplicate field `symbol` at line 1 column " + std::to_string(dup_symbol.size() - 1)},
      {data_first_bad, "invalid type: integer `1`, expected a boolean at line 1 column 40"},
      {R"({"type":"Alert","data":{"zz":)" + nested_arrays(130) + "}}",
       "recursion limit exceeded at line 1 column 155"},
      {R"({"data":{"connected":true,"x":)" + nested_arrays(130) + R"(},"type":"Status"})",
       "recursion limit exceeded at line 1 column 156"},
      // An alert content is well-formed and within the nesting limit before any of it is read.
      {R"({"type":"Alert","data":{"tier":1,"x":tru}})", "expected ident at line 1 column 41"},
      {R"({"type":"Alert","data":{"symbol":5,"zz":)" + nested_arrays(130) + "}}",
       "recursion limit exceeded at line 1 column 166"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_server_message(c.text);
    // ASSERT_FALSE ends the case before error() is read on a success.
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, c.message);
  }
}

TEST_F(ServerMessageTest, AlertContentFollowsTheRecordRules) {
  // Assumes kRequiredAlertKeys holds these two entries in exactly this form, each followed by a
  // comma; an npos from find would make erase throw std::out_of_range. Both fields are removed,
  // yet only symbol is expected in the message.
  std::string no_symbol_volume = kRequiredAlertKeys;
  no_symbol_volume.erase(no_symbol_volume.find(R"("symbol")"),
                         std::string(R"("symbol":"ABC",)").size());
  no_symbol_volume.erase(no_symbol_volume.find(R"("volume")"),
                         std::string(R"("volume":1234567,)").size());
  struct Case {
    std::string data;
    std::string message;
  };
  const Case cases[] = {
      {"{" + no_symbol_volume + "}", "missing field `symbol`"},
      {R"({"tier":1,)" + kRequiredAlertKeys + "}",
       "invalid type: integer `1`, expected string or map"},
      {R"({"tier":"a",)" + kRequiredAlertKeys + "}",
       "unknown variant `a`, expected one of `A`, `B`, `C`"},
      {"null", "invalid type: null, expected struct AlertRowWrapper"},
      // The first refusal counts; the rest of the content is still read to its end.
      {R"({"reasoning":["a",5],"symbol":[[1]],)" + kRequiredAlertKeys + "}",
       "invalid type: integer `5`, expected a string"},
      {R"({"symbol":[1,{"a":[2]}],)" + kRequiredAlertKeys + "}",
       "invalid type: sequence, expected a string"},
      {R"({"tier":[1],)" + kRequiredAlertKeys + "}",
       "invalid type: sequence, expected string or map"},
      {"{" + kRequiredAlertKeys + R"(,"symbol":"Z","price":"x"})", "duplicate field `symbol`"},
      {R"({"zz":{"a":[1]},"price":"x",)" + kRequiredAlertKeys + "}",
       "invalid type: string \"x\", expected f64"},
  };
  // Content is read whole before the alert: errors point after the content when the tag came
  // first, and just after the tag when the content came first.
  for (const Case& c : cases) {
    // tag_first.size() - 1 is the column just after the content's closing brace, because only the
    // envelope's final brace follows it. In data_first the same expression lands just after
    // "Alert".
    const std::string tag_first = R"({"type":"Alert","data":)" + c.data + "}";
    const std::string data_first = R"({"data":)" + c.data + R"(,"type":"Alert"})";
    auto m = parse_server_message(tag_first);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message,
              c.message + " at line 1 column " + std::to_string(tag_first.size() - 1));
    m = parse_server_message(data_first);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message,
              c.message + " at line 1 column " + std::to_string(data_first.size() - 1));
  }
}

TEST_F(ServerMessageTest, NewsContextInBothOrders) {
  // The sentiment's digits lie just above the midpoint of two 32-bit floats; buffered content
  // keeps them, so both orders round once, up.
  const std::string head =
      R"({"symbol":"ABC","timestamp":"2026-02-26T14:30:05Z","has_breaking_news":true,"articles":[],)"
      R"("lookback_minutes":60,"keywords":[],"news_sentiment":)";
  // Used in three layouts: tag first, content first and the two-element array. Each must serialize
  // to the same once-rounded text.
  const std::string context = head + "1.0000000596046448}";
  for (const std::string& text : {R"({"type":"NewsContext","data":)" + context + "}",
                                  R"({"data":)" + context + R"(,"type":"NewsContext"})",
                                  R"(["NewsContext",)" + context + "]"}) {
    SCOPED_TRACE(text);
    auto m = parse_server_message(text);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(serialize_news_context(std::get<NewsContext>(*m)), head + "1.0000001}");
  }
}

}  // namespace
}  // namespace quistral
