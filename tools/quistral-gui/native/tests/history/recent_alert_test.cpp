/*
 * Tests reading recent-alert rows from JSON and turning them into display rows. Rows are read
 * singly or as a list, in object or positional array form, and each failure carries a reason.
 * Conversion runs under a fixed time zone set by the fixture and an injected clock. The fixture
 * counts the clock's calls, so a test can tell whether a timestamp fell back to the current time.
 * The cases pin the fallbacks for absent, unknown or oddly cased values.
 */
#include "history/recent_alert.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quistral {
namespace {

using ::testing::StartsWith;

// 2030-01-01T00:00:00.5Z, the injected current time.
constexpr UtcDateTime kNow{{1'893'456'000, 500'000'000}};

// Carries every declared key plus an undeclared nested object the reader has to skip. Its tier is
// lower-case, which conversion upper-cases.
constexpr std::string_view kFullRow = R"({
  "alert_id": "a-1", "symbol": "ABCD", "alert_type": "squeeze",
  "timestamp": "2026-02-26T14:30:05Z", "price": 3.25, "volume": 1234567,
  "volume_ratio": 4.5, "percent_move": 12.5, "float_shares": 8500000,
  "market_cap": 2500000000, "sector": "Technology", "industry": "Software",
  "country": "US", "quality_tier": "a", "recommendation": "TAKE", "confidence": 0.75,
  "company_name": "Abcd Inc", "data_source": "scanner",
  "extra": {"nested": [1, {"deep": null}]}
})";

// Holds only the required keys. Its timestamp is not a date, so converting it takes the clock
// time.
constexpr std::string_view kMinimalRow =
    R"({"alert_id":"a-2","symbol":"WXYZ","alert_type":"hod_break","timestamp":"t",)"
    R"("price":1.5,"volume":900,"volume_ratio":1.0,"percent_move":-2.0,"quality_tier":"C"})";

// Parses kMinimalRow and returns a copy each test can change freely; a read failure is recorded
// with its message.
RecentAlertApiResponse minimal_row() {
  auto row = deserialize_recent_alert(kMinimalRow);
  EXPECT_TRUE(row) << row.error().message;
  return *row;
}

class RecentAlertTest : public ::testing::Test {
 protected:
  // The zone function returns the UTC offset in seconds for a given instant, so the expected local
  // times below are fixed.
  void SetUp() override {
    // Five hours behind UTC, four in the daylight time of 2026.
    set_zone_for_testing(
        [](std::int64_t t) { return t >= 1'772'953'200 && t < 1'793'512'800 ? -14'400 : -18'000; });
  }
  // Clears the zone set in SetUp so it does not carry into other tests.
  void TearDown() override { set_zone_for_testing({}); }

  // Converts one row through the list converter with a clock that returns kNow and counts each
  // call in now_calls_. It expects exactly one row back.
  AlertRow convert_one(RecentAlertApiResponse row) {
    std::vector<RecentAlertApiResponse> rows;
    rows.push_back(std::move(row));
    auto alerts = alert_rows_from_recent(std::move(rows), [this] {
      ++now_calls_;
      return kNow;
    });
    EXPECT_EQ(alerts.size(), 1u);
    return alerts.at(0);
  }

  // Stays zero while every converted timestamp was readable; the first conversion test checks
  // this.
  int now_calls_ = 0;
};

// Undeclared keys are skipped at any depth, and text values are kept as read. An optional key that
// is absent reads the same as one explicitly set to null.
TEST(RecentAlertReader, ReadsObjectSkippingUndeclaredKeys) {
  auto row = deserialize_recent_alert(kFullRow);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->alert_id, "a-1");
  EXPECT_EQ(row->timestamp, "2026-02-26T14:30:05Z");
  EXPECT_EQ(row->volume, 1'234'567);
  EXPECT_EQ(row->market_cap, 2.5e9);
  EXPECT_EQ(row->quality_tier, "a");
  EXPECT_EQ(row->data_source, "scanner");

  const RecentAlertApiResponse minimal = minimal_row();
  EXPECT_EQ(minimal.timestamp, "t");  // kept as text, never parsed on read
  EXPECT_FALSE(minimal.float_shares || minimal.market_cap || minimal.sector || minimal.industry ||
               minimal.country || minimal.recommendation || minimal.confidence ||
               minimal.company_name || minimal.data_source);

  auto with_nulls = deserialize_recent_alert(
      R"({"alert_id":"a","symbol":"S","alert_type":"x","timestamp":"t","price":1,"volume":1,)"
      R"("volume_ratio":1,"percent_move":1,"quality_tier":"B","confidence":null,)"
      R"("data_source":null,"float_shares":null})");
  ASSERT_TRUE(with_nulls) << with_nulls.error().message;
  EXPECT_FALSE(with_nulls->confidence || with_nulls->data_source || with_nulls->float_shares);
}

// The array form lists all eighteen fields in declared order, so alert_type is third and
// data_source is last. Null fills each absent optional.
TEST(RecentAlertReader, ReadsArrayFormOfEighteenValues) {
  auto row = deserialize_recent_alert(
      R"(["a","S","lod_break","t",1.5,10,2.0,3.0,null,null,null,null,null,"B",null,null,null,"x"])");
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->alert_type, "lod_break");
  EXPECT_EQ(row->data_source, "x");
  EXPECT_FALSE(row->recommendation);
}

// Each reason names the field or the expected type and is followed by a position starting with "
// at line ". A duplicate key is reported even though required keys are also missing.
TEST(RecentAlertReader, RejectsMalformedRowsWithTheirReason) {
  struct Case {
    std::string_view text;
    std::string message;
  } cases[] = {
      {R"({"alert_id":"a","alert_type":"x","timestamp":"t","price":1,"volume":1,)"
       R"("volume_ratio":1,"percent_move":1})",
       "missing field `symbol`"},
      {R"({"alert_id":"a","alert_id":"a"})", "duplicate field `alert_id`"},
      {R"({"alert_id":"a","symbol":"S","alert_type":"x","timestamp":"t","price":"1"})",
       "invalid type: string \"1\", expected f64"},
      {R"({"alert_id":"a","symbol":"S","alert_type":"x","timestamp":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"alert_id":"a","symbol":"S","alert_type":"x","timestamp":"t","price":1,"volume":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"("row")", "invalid type: string \"row\", expected struct RecentAlertApiResponse"},
      {R"(["a","S","x","t",1.5,10,2.0,3.0,null,null,null,null,null,"B",null,null,null])",
       "invalid length 17, expected struct RecentAlertApiResponse with 18 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto row = deserialize_recent_alert(c.text);
    ASSERT_FALSE(row);
    EXPECT_THAT(row.error().message, StartsWith(c.message + " at line "));
  }
}

// The list reader accepts an empty array with surrounding spaces. It fails the whole answer on any
// unreadable row and rejects a single object where a list is expected.
TEST(RecentAlertReader, OneUnreadableRowRejectsTheWholeAnswer) {
  auto empty = deserialize_recent_alerts(" [ ] ");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  const std::string two = "[" + std::string(kFullRow) + "," + std::string(kMinimalRow) + "]";
  auto rows = deserialize_recent_alerts(two);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].symbol, "WXYZ");

  auto bad = deserialize_recent_alerts("[" + std::string(kMinimalRow) + R"(,{"alert_id":"b"}])");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, StartsWith("missing field `symbol`"));

  auto not_a_list = deserialize_recent_alerts(kMinimalRow);
  ASSERT_FALSE(not_a_list);
  EXPECT_THAT(not_a_list.error().message, StartsWith("invalid type: map, expected a sequence"));
}

// With the February zone at -05:00, 14:30:05Z shows as 09:30:05. Volume uses the compact form,
// float shares the short form and market cap the dollar form. Fields the row cannot supply stay
// empty or absent, and the clock is never called because the timestamp was readable.
TEST_F(RecentAlertTest, FillsEveryAlertFieldFromTheRowOrItsFixedValue) {
  auto row = deserialize_recent_alert(kFullRow);
  ASSERT_TRUE(row) << row.error().message;
  const AlertRow a = convert_one(*row);

  EXPECT_EQ(format_rfc3339(a.timestamp), "2026-02-26T09:30:05-05:00");
  EXPECT_FALSE(a.bar_timestamp);
  EXPECT_EQ(a.symbol, "ABCD");
  EXPECT_EQ(a.alert_type, AlertType::squeeze);
  EXPECT_EQ(a.alert_type_code, U'S');
  EXPECT_EQ(a.alert_type_display, "Squeeze");
  EXPECT_EQ(a.price, 3.25);
  EXPECT_EQ(a.move_amount, 0.0);
  EXPECT_EQ(a.move_percent, 12.5);
  EXPECT_EQ(a.volume, 1'234'567);
  EXPECT_EQ(a.volume_display, "1.2M");
  EXPECT_EQ(a.volume_ratio, 4.5);
  EXPECT_EQ(a.tier, AlertTier::A);
  EXPECT_EQ(a.tier_display, "A");
  EXPECT_EQ(a.details, "");
  EXPECT_EQ(a.country, "US");
  EXPECT_EQ(a.float_display, "8.5M");
  EXPECT_EQ(a.float_shares, 8'500'000);
  EXPECT_FALSE(a.short_percent);
  EXPECT_FALSE(a.reverse_split_date);
  EXPECT_EQ(a.market_cap_display, "$2.5B");
  EXPECT_EQ(a.company_name, "Abcd Inc");
  EXPECT_EQ(a.sector, "Technology");
  EXPECT_EQ(a.industry, "Software");
  EXPECT_EQ(a.data_source, "scanner");
  EXPECT_EQ(a.recommendation, Recommendation::TAKE);
  EXPECT_EQ(a.confidence_score, 0.75);
  EXPECT_FALSE(a.historical_win_rate || a.sample_size);
  EXPECT_TRUE(a.reasoning.empty() && a.reversal_signals.empty() &&
              a.breaking_news_keywords.empty());
  EXPECT_FALSE(a.has_breaking_news);
  EXPECT_FALSE(a.news_sentiment || a.latest_news_ts || a.news_headline || a.subscription_type ||
               a.break_count || a.acceleration_ratio || a.break_velocity || a.move_from_close);
  EXPECT_EQ(now_calls_, 0);
}

// An absent data source becomes "historical", an absent recommendation becomes CAUTION and an
// absent confidence becomes zero. An explicitly empty source is kept empty.
TEST_F(RecentAlertTest, AbsentRowValuesTakeTheirFallbacks) {
  const AlertRow a = convert_one(minimal_row());
  EXPECT_FALSE(a.float_display);
  EXPECT_FALSE(a.market_cap_display);
  EXPECT_FALSE(a.country);
  EXPECT_EQ(a.data_source, "historical");
  EXPECT_EQ(a.recommendation, Recommendation::CAUTION);
  EXPECT_EQ(a.confidence_score, 0.0);
  EXPECT_EQ(a.volume_display, "900");
  EXPECT_EQ(a.move_amount, 0.0);

  RecentAlertApiResponse empty_source = minimal_row();
  empty_source.data_source = "";
  EXPECT_EQ(convert_one(empty_source).data_source, "");
}

// At one billion the compact volume stays in M as 1000.0M, while the short float form moves to
// 1.0B. 999'999 dollars rounds to $1000K without carrying to M.
TEST_F(RecentAlertTest, VolumeIsCompactAndFloatSharesShort) {
  RecentAlertApiResponse row = minimal_row();
  row.volume = 1'000'000'000;
  row.float_shares = 1'000'000'000;
  row.market_cap = 999'999.0;
  const AlertRow a = convert_one(row);
  EXPECT_EQ(a.volume_display, "1000.0M");
  EXPECT_EQ(a.float_display, "1.0B");
  EXPECT_EQ(a.market_cap_display, "$1000K");
}

// Only exact lower-case names match. Any other text, including upper or mixed case, a trailing
// space or an empty string, falls back to hod_break.
TEST_F(RecentAlertTest, AlertTypeMatchesValueNamesExactly) {
  struct Case {
    std::string text;
    AlertType type;
    char32_t code;
    std::string display;
  } cases[] = {
      {"hod_break", AlertType::hod_break, U'H', "HOD Break"},
      {"lod_break", AlertType::lod_break, U'L', "LOD Break"},
      {"volume_acceleration", AlertType::volume_acceleration, U'V', "Volume Accel"},
      {"top_reversal", AlertType::top_reversal, U'T', "Top Reversal"},
      {"bottom_reversal", AlertType::bottom_reversal, U'B', "Bottom Reversal"},
      {"squeeze", AlertType::squeeze, U'S', "Squeeze"},
      {"micro_squeeze", AlertType::micro_squeeze, U'M', "Micro Squeeze"},
      {"HOD_BREAK", AlertType::hod_break, U'H', "HOD Break"},
      {"Squeeze", AlertType::hod_break, U'H', "HOD Break"},
      {"squeeze ", AlertType::hod_break, U'H', "HOD Break"},
      {"", AlertType::hod_break, U'H', "HOD Break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RecentAlertApiResponse row = minimal_row();
    row.alert_type = c.text;
    const AlertRow a = convert_one(row);
    EXPECT_EQ(a.alert_type, c.type);
    EXPECT_EQ(a.alert_type_code, c.code);
    EXPECT_EQ(a.alert_type_display, c.display);
  }
}

// A tier of one ASCII letter is upper-cased, and anything longer, empty or non-ASCII becomes C. A
// recommendation must match the upper-case name exactly, and every other or absent value becomes
// CAUTION.
TEST_F(RecentAlertTest, TierIsUpperCasedAndRecommendationExact) {
  struct TierCase {
    std::string text;
    AlertTier tier;
    std::string display;
  } tiers[] = {
      {"A", AlertTier::A, "A"},  {"a", AlertTier::A, "A"}, {"b", AlertTier::B, "B"},
      {"B", AlertTier::B, "B"},  {"c", AlertTier::C, "C"}, {"A ", AlertTier::C, "C"},
      {"AB", AlertTier::C, "C"}, {"", AlertTier::C, "C"},  {"\xef\xbd\x81", AlertTier::C, "C"},
  };
  for (const auto& c : tiers) {
    SCOPED_TRACE(c.text);
    RecentAlertApiResponse row = minimal_row();
    row.quality_tier = c.text;
    const AlertRow a = convert_one(row);
    EXPECT_EQ(a.tier, c.tier);
    EXPECT_EQ(a.tier_display, c.display);
  }

  struct RecommendationCase {
    std::optional<std::string> text;
    Recommendation recommendation;
  } recommendations[] = {
      {"TAKE", Recommendation::TAKE},          {"take", Recommendation::CAUTION},
      {"PASS", Recommendation::PASS},          {"Pass", Recommendation::CAUTION},
      {"CAUTION", Recommendation::CAUTION},    {"", Recommendation::CAUTION},
      {std::nullopt, Recommendation::CAUTION},
  };
  for (const auto& c : recommendations) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    RecentAlertApiResponse row = minimal_row();
    row.recommendation = c.text;
    EXPECT_EQ(convert_one(row).recommendation, c.recommendation);
  }
}

// Timestamps are first tried as RFC 3339 with an offset, which accepts a space or lower-case t
// separator, a leap second, and a long fraction shown with nine digits. Next they are tried as
// plain UTC without an offset, which allows single-digit fields, leading spaces, no separator and
// a six-digit fraction but not a three-digit one. Anything else takes the clock time.
TEST_F(RecentAlertTest, TimestampIsReadStrictlyThenAsPlainUtcThenTakenFromTheClock) {
  // kNow shown in the test zone; every unreadable timestamp below must give this text.
  constexpr std::string_view kClock = "2029-12-31T19:00:00.500-05:00";
  struct Case {
    std::string text;
    std::string_view local;
  } cases[] = {
      {"2026-02-26T14:30:05Z", "2026-02-26T09:30:05-05:00"},
      {"2026-02-26 14:30:05+00:00", "2026-02-26T09:30:05-05:00"},
      {"2026-02-26t16:30:05.123456789123+02:00", "2026-02-26T09:30:05.123456789-05:00"},
      {"2026-02-26T09:30:05\xe2\x88\x92"
       "05:00",
       "2026-02-26T09:30:05-05:00"},
      {"2026-06-01T12:00:00Z", "2026-06-01T08:00:00-04:00"},
      {"2016-12-31T23:59:60Z", "2016-12-31T18:59:60-05:00"},
      {"2026-02-26 14:30:05.123456", "2026-02-26T09:30:05.123456-05:00"},
      {"2026-02-26 14:30:05", "2026-02-26T09:30:05-05:00"},
      {"2026-2-6 9:05:07", "2026-02-06T04:05:07-05:00"},
      {"  2026-2-6 9:05:07", "2026-02-06T04:05:07-05:00"},
      {"2026-02-2614:30:05", "2026-02-26T09:30:05-05:00"},
      {"2026-02-26 14:30:05.123", kClock},
      {"2026-02-26T14:30:05", kClock},
      {"2026-02-26 14:30:05 ", kClock},
      {"2026-02-26T14:30:05 Z", kClock},
      {"2026-02-26T14:30:05UTC", kClock},
      {"2026-02-30T14:30:05Z", kClock},
      {"", kClock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RecentAlertApiResponse row = minimal_row();
    row.timestamp = c.text;
    EXPECT_EQ(format_rfc3339(convert_one(row).timestamp), c.local);
  }
}

// Rows come out in input order and tier C rows are kept. Each symbol joins the tier with its
// one-based position, since size() is read after push_back.
TEST_F(RecentAlertTest, KeepsRowOrderWithoutFilteringTiers) {
  std::vector<RecentAlertApiResponse> rows;
  for (std::string_view tier : {"C", "A", "B", "C"}) {
    rows.push_back(minimal_row());
    rows.back().quality_tier = tier;
    rows.back().symbol = "S" + std::string(tier) + std::to_string(rows.size());
  }
  const auto alerts = alert_rows_from_recent(std::move(rows), [] { return kNow; });
  std::vector<std::string> symbols;
  for (const auto& a : alerts) symbols.push_back(a.symbol);
  EXPECT_THAT(symbols, ::testing::ElementsAre("SC1", "SA2", "SB3", "SC4"));
  EXPECT_TRUE(alert_rows_from_recent({}, [] { return kNow; }).empty());
}

// Without a clock argument the converter reads the current time. The unreadable minimal timestamp
// therefore lands between the two utc_now readings taken around the call.
TEST_F(RecentAlertTest, WithoutAClockGivenUsesTheCurrentTime) {
  std::vector<RecentAlertApiResponse> rows{minimal_row()};
  const UtcDateTime before = utc_now();
  const auto alerts = alert_rows_from_recent(std::move(rows));
  const UtcDateTime after = utc_now();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_GE(alerts[0].timestamp.instant.seconds, before.instant.seconds);
  EXPECT_LE(alerts[0].timestamp.instant.seconds, after.instant.seconds);
}

}  // namespace
}  // namespace quistral
