/*
 * Checks how RuntimeSettings are read from JSON and written back with read_runtime_settings,
 * write_runtime_settings and write_runtime_settings_pretty. A read gives a result that converts to
 * bool and, on failure, carries error().message, and some tests compare that text exactly, down to
 * line and column. The tests cover the three required keys, the defaults for every other field,
 * the rules for each value, the older positional array form, and that a record written and read
 * again comes back equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "settings/runtime_settings_json.hpp"

namespace quistral {
namespace {

// Each case supplies the keys before the next required one, so the message names min_tier, then
// max_alerts, then audio_alerts. The column is that of the closing brace: 2 for the two-character
// text {}, 16 for the second text and 31 for the third. The third case also shows that key order
// in the text does not matter.
TEST(RuntimeSettingsRead, RequiredKeysNamedInDeclarationOrder) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"{}", "missing field `min_tier` at line 1 column 2"},
      {R"({"min_tier":"A"})", "missing field `max_alerts` at line 1 column 16"},
      {R"({"max_alerts":1,"min_tier":"A"})", "missing field `audio_alerts` at line 1 column 31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = read_runtime_settings(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, c.error);
  }
}

// With only the required keys given, the whole record must equal a default-constructed
// RuntimeSettings. The explicit quic_url checks pin the default address and its exact length, so a
// stray character fails the test.
TEST(RuntimeSettingsRead, MissingKeysTakeTheirDefaults) {
  auto read = read_runtime_settings(R"({"min_tier":"A","max_alerts":500,"audio_alerts":false})");
  ASSERT_TRUE(read) << read.error().message;
  RuntimeSettings expected;
  expected.min_tier = "A";
  expected.max_alerts = 500;
  expected.audio_alerts = false;
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->quic_url, "quic://alerts.sorrendal.trade:4433");
  EXPECT_EQ(read->quic_url.size(), 34u);
}

// head ends in a comma, so each case appends one member (two for the duplicate api_key) and then
// the brace. The cases show that websocket_url refuses null while api_url takes null or empty
// text. sound_volume passes at 255 but fails at 256 and at -1. bottom_panes_height rejects 2^32,
// max_float_filter rejects a fraction, and a key given twice fails even when both values are null.
TEST(RuntimeSettingsRead, ValueRulesAndNulls) {
  const std::string head = R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,)";
  struct Case {
    std::string member;
    bool ok;
  } cases[] = {
      {R"("websocket_url":null)", false},
      {R"("api_url":null)", true},
      {R"("api_url":"")", true},
      {R"("sound_volume":255)", true},
      {R"("sound_volume":256)", false},
      {R"("sound_volume":-1)", false},
      {R"("bottom_panes_height":4294967296)", false},
      {R"("max_float_filter":10.5)", false},
      {R"("show_micro_squeeze":false)", true},
      {R"("api_key":null,"api_key":null)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(bool(read_runtime_settings(head + c.member + "}")), c.ok);
  }
  // An empty api_url stays present but empty instead of becoming nullopt, and a max_alerts of zero
  // is accepted.
  auto empty_url = read_runtime_settings(head + R"("api_url":""})");
  ASSERT_TRUE(empty_url);
  EXPECT_EQ(empty_url->api_url, std::optional<std::string>(""));
  auto zero = read_runtime_settings(R"({"min_tier":"C","max_alerts":0,"audio_alerts":true})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->max_alerts, 0u);
}

// head has no trailing comma, so each member starts with its own comma, and the empty case leaves
// the key out. Each result is written and read again, so the flag must also survive a round trip.
TEST(RuntimeSettingsRead, MicroSqueezeFlagIsKeptAndShownWhenMissing) {
  const std::string head = R"({"min_tier":"C","max_alerts":1,"audio_alerts":true)";
  struct Case {
    std::string member;
    bool shown;
  } cases[] = {
      {"", true},
      {R"(,"show_micro_squeeze":false)", false},
      {R"(,"show_micro_squeeze":true)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto read = read_runtime_settings(head + c.member + "}");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->show_micro_squeeze, c.shown);
    auto back = read_runtime_settings(write_runtime_settings(*read));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->show_micro_squeeze, c.shown);
  }
  // A file in the array form written before the flag existed still reads, with the flag on.
  auto array = read_runtime_settings(
      R"(["",null,"C",1000,true,true,true,true,true,true,true,true,true,false,"green-cyan-red",)"
      R"("orange-magenta","beep",30,null,null,null,true,true,0,50,20,"ws","quic://q:4433"])");
  // The array holds 28 positions: min_tier is third, show_tier_c is the fourteenth (false here)
  // and quic_url is last. show_micro_squeeze, which has no position, takes its default of true.
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_FALSE(array->show_tier_c);
  EXPECT_EQ(array->quic_url, "quic://q:4433");
  EXPECT_TRUE(array->show_micro_squeeze);
}

// Five positions (up to audio_alerts, the last required field) are enough and the rest take
// defaults. Four positions fail with a length error that names the 29 positions of the struct.
TEST(RuntimeSettingsRead, ArrayFormFillsTheRestWithDefaults) {
  auto read = read_runtime_settings(R"(["",null,"B",200,true])");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->min_tier, "B");
  EXPECT_EQ(read->max_alerts, 200u);
  EXPECT_TRUE(read->show_tier_c);
  EXPECT_EQ(read->protocol, "ws");
  auto short_array = read_runtime_settings(R"(["",null,"B",200])");
  ASSERT_FALSE(short_array);
  EXPECT_TRUE(short_array.error().message.starts_with(
      "invalid length 4, expected struct RuntimeSettings with 29 elements at line 1 column"))
      << short_array.error().message;
}

// api_key and websocket_url are set but must not appear in the compact output, so neither the
// secret nor the old address reaches the file text. Fields left unset print their defaults, with
// null for empty optionals.
TEST(RuntimeSettingsWrite, TwentySevenKeysInOrderWithoutKeyOrLegacyAddress) {
  RuntimeSettings s;
  s.api_key = "secret";
  s.websocket_url = "wss://old/api/ws/alerts";
  EXPECT_EQ(write_runtime_settings(s),
            R"({"min_tier":"C","max_alerts":1000,"audio_alerts":true,"show_hod_break":true,)"
            R"("show_lod_break":true,"show_volume_accel":true,"show_top_reversal":true,)"
            R"("show_bottom_reversal":true,"show_squeeze":true,"show_tier_a":true,)"
            R"("show_tier_b":true,"show_tier_c":true,"float_color_scheme":"green-cyan-red",)"
            R"("volume_color_scheme":"orange-magenta","alert_sound":"beep","sound_volume":30,)"
            R"("api_url":null,"bottom_panes_height":null,"pattern_pane_ratio":null,)"
            R"("filter_news_by_symbol":true,"filter_patterns_by_symbol":true,)"
            R"("max_float_filter":0,"startup_alerts_limit":50,"startup_news_limit":20,)"
            R"("protocol":"ws","quic_url":"quic://alerts.sorrendal.trade:4433",)"
            R"("show_micro_squeeze":true})");
}

// The pretty writer puts each key on its own line, indented two spaces with ": " after the key,
// and ends on "}" without a newline. The float 0.35f must print as 0.35, and the pretty text must
// read back equal to s.
TEST(RuntimeSettingsWrite, PrettyFormAndRoundTrip) {
  RuntimeSettings s;
  s.api_url = "https://example.test";
  s.pattern_pane_ratio = 0.35f;
  const std::string pretty = write_runtime_settings_pretty(s);
  EXPECT_TRUE(pretty.starts_with("{\n  \"min_tier\": \"C\",\n  \"max_alerts\": 1000,\n"));
  EXPECT_TRUE(pretty.ends_with("\n  \"show_micro_squeeze\": true\n}"));
  EXPECT_NE(pretty.find("\n  \"pattern_pane_ratio\": 0.35,\n"), std::string::npos);
  auto back = read_runtime_settings(pretty);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);

  RuntimeSettings infinite;
  // JSON has no infinity, so the written value reads back as nullopt instead of failing the whole
  // record.
  infinite.pattern_pane_ratio = INFINITY;
  auto again = read_runtime_settings(write_runtime_settings(infinite));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pattern_pane_ratio, std::nullopt);
}

}  // namespace
}  // namespace quistral
