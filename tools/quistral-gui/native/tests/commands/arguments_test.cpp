/*
 * Tests CommandArguments, which reads typed arguments out of a command's JSON argument text and
 * prefixes each failure with the argument and command names. The cases cover optional 64-bit
 * limits, string lists, strings, booleans and whole RuntimeSettings records. A record is checked
 * by the record's own rules, such as duplicate or missing fields and wrong types, rather than by a
 * generic parse.
 */
#include "commands/arguments.hpp"

#include "settings/runtime_settings_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quistral::commands {
namespace {

TEST(CommandArguments, ReadsLimitsSymbolsTextsAndFlags) {
  struct Case {
    std::string arguments;  // empty: no argument object at all
    std::string limit;      // expected value, "none", or the error's start
  };
  // Every rejected case must start with this prefix and carry a reason after it, which the size
  // check below requires.
  const std::string invalid = "invalid argument `limit` for command `fetch_recent_news`: ";
  // A limit is taken only as a JSON integer within int64. -9223372036854775808 reads, while
  // 9223372036854775808 (one past the int64 maximum) is rejected, as are fractions, exponents and
  // 10.0.
  const Case cases[] = {
      {"", "none"},
      {"{}", "none"},
      {R"({"limit":null})", "none"},
      {R"({"limit":10})", "10"},
      {R"({"limit":-5})", "-5"},
      {R"({"limit":0})", "0"},
      {R"({"limit":-9223372036854775808})", "-9223372036854775808"},
      {R"({"limit":10,"other":"x"})", "10"},
      {R"({"limit":10.5})", invalid},
      {R"({"limit":1e3})", invalid},
      {R"({"limit":10.0})", invalid},
      {R"({"limit":"10"})", invalid},
      {R"({"limit":true})", invalid},
      {R"({"limit":9223372036854775808})", invalid},
      {R"({"limit":[1]})", invalid},
      {R"([10])", invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const auto limit =
        CommandArguments("fetch_recent_news", c.arguments).optional<std::int64_t>("limit");
    if (c.limit == invalid) {
      ASSERT_FALSE(limit);
      EXPECT_EQ(limit.error().message.rfind(invalid, 0), 0u) << limit.error().message;
      EXPECT_GT(limit.error().message.size(), invalid.size());
    } else {
      ASSERT_TRUE(limit) << limit.error().message;
      // *limit is the optional inside the Expected; none means the key was absent or null.
      EXPECT_EQ(*limit ? std::to_string(**limit) : "none", c.limit);
    }
  }

  const auto symbols_of = [](std::string_view text) {
    return CommandArguments("fetch_news_for_symbols", text)
        .required<std::vector<std::string>>("symbols");
  };
  EXPECT_EQ(*symbols_of(R"({"symbols":["A","B.C"],"limit":5})"),
            (std::vector<std::string>{"A", "B.C"}));
  // An empty list is a valid required value, while a missing key, null, a bare string or a list
  // holding a number all fail.
  EXPECT_TRUE(symbols_of(R"({"symbols":[]})")->empty());
  for (const std::string bad :
       {R"({"limit":5})", R"({"symbols":null})", R"({"symbols":"A"})", R"({"symbols":["A",1]})"}) {
    SCOPED_TRACE(bad);
    const auto symbols = symbols_of(bad);
    ASSERT_FALSE(symbols);
    EXPECT_EQ(symbols.error().message.rfind(
                  "invalid argument `symbols` for command `fetch_news_for_symbols`: ", 0),
              0u);
  }

  const auto text_of = [](std::string_view text) {
    return CommandArguments("fetch_article_content", text).required<std::string>("articleId");
  };
  // Only the exact key articleId is read. An article_id beside it is ignored, and an article_id
  // alone counts as a missing key.
  EXPECT_EQ(*text_of(R"({"articleId":"n-1","article_id":"other"})"), "n-1");
  EXPECT_EQ(*text_of(R"({"articleId":""})"), "");
  EXPECT_EQ(
      text_of(R"({"article_id":"n-1"})").error().message,
      "invalid argument `articleId` for command `fetch_article_content`: missing required key");
  EXPECT_FALSE(text_of(R"({"articleId":null})"));
  EXPECT_FALSE(text_of(R"({"articleId":5})"));
  // An empty argument text means no argument object at all, so a required key is missing.
  EXPECT_FALSE(CommandArguments("open_tradingview", "").required<std::string>("symbol"));

  // A flag must be a JSON boolean: the text "true" and null are not.
  const auto enabled_of = [](std::string_view text) {
    return CommandArguments("set_always_on_top", text).required<bool>("enabled");
  };
  EXPECT_EQ(*enabled_of(R"({"enabled":true})"), true);
  EXPECT_EQ(*enabled_of(R"({"enabled":false})"), false);
  for (const std::string bad : {"{}", R"({"enabled":null})", R"({"enabled":"true"})"}) {
    SCOPED_TRACE(bad);
    const auto enabled = enabled_of(bad);
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error().message.rfind(
                  "invalid argument `enabled` for command `set_always_on_top`: ", 0),
              0u);
  }
}

TEST(CommandArguments, RecordArgumentsFollowTheRecordsOwnRules) {
  struct Case {
    std::string settings;  // the value of "settings"
    std::string error{};   // empty: reads
    std::string min_tier = "A";
  };
  const std::string base = R"("max_alerts":5,"audio_alerts":false)";
  // Two hundred opening brackets followed by two hundred closing ones make a valid but deeply
  // nested array.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {.settings = R"({"min_tier":"A",)" + base + "}"},
      // Deeper than a generic parse allows by default, under a key the record skips.
      {.settings = R"({"min_tier":"B","extra":)" + deep + "," + base + "}", .min_tier = "B"},
      {.settings = R"({"min_tier":"A","min_tier":"B",)" + base + "}",
       .error = "duplicate field `min_tier`"},
      {.settings = R"({"min_tier":"A","audio_alerts":true,)" + base + "}",
       .error = "duplicate field `audio_alerts`"},
      {.settings = "null", .error = "invalid type: null, expected struct RuntimeSettings"},
      {.settings = "{" + base + "}", .error = "missing field `min_tier`"},
      {.settings = R"({"min_tier":"A","max_alerts":-0,"audio_alerts":1})",
       .error = "invalid type: integer `1`, expected a boolean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The record is wrapped among other keys, one of them holding its own settings key nested in
    // an array, so the reader must take only the top-level settings.
    const std::string text = R"({"other":[1,{"settings":5}],"settings":)" + c.settings + "}";
    const auto read =
        CommandArguments("update_settings", text).required<RuntimeSettings>("settings");
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->min_tier, c.min_tier);
      EXPECT_EQ(read->max_alerts, 5u);
    } else {
      ASSERT_FALSE(read);
      // The error text is the prefix followed by the record reader's own message, unchanged.
      EXPECT_EQ(read.error().message,
                "invalid argument `settings` for command `update_settings`: " + c.error);
    }
  }
  // A 32-bit float rounds once, from the digits the page sent.
  const auto ratio =
      CommandArguments("update_settings", R"({"settings":{"min_tier":"A",)" + base +
                                              R"(,"pattern_pane_ratio":1.0000000596046448}})")
          .required<RuntimeSettings>("settings");
  ASSERT_TRUE(ratio) << ratio.error().message;
  // 1.0000000596046448 lies just above the midpoint between 1.0f and the next float, so rounding
  // straight from the digits gives 1.00000012f. Rounding through a double first would land exactly
  // on the midpoint, and ties-to-even would give 1.0f.
  EXPECT_EQ(ratio->pattern_pane_ratio, 1.00000012f);
}

}  // namespace
}  // namespace quistral::commands
