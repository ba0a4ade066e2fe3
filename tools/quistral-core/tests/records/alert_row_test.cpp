/*
 * Tests the AlertRow record. It can be read from a JSON object or from an array of 41 values,
 * written back as JSON, deep-copied, and refused with specific messages for bad fields. FixedZone
 * pins the local zone at five hours behind UTC, which decides the offset stored for a timestamp
 * read with a Z suffix. Round trips compare exact text, so key order, number formatting and
 * offsets are all pinned down by these tests.
 */
#include "records/alert_row.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>

#include "fixtures.hpp"

namespace quistral {
namespace {

using testing::kRequiredAlertKeys;

// Every test below runs with the zone fixed, and the zone is restored afterwards.
class AlertRowTest : public testing::FixedZone {};

// Only the 17 required keys are given. The written object adds 13 optional keys as null and
// has_breaking_news as false, in a fixed order, for 31 keys.
TEST_F(AlertRowTest, MinimalRowWrites31Keys) {
  auto row = deserialize_alert_row("{" + kRequiredAlertKeys + "}");
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->alert_type, AlertType::squeeze);
  EXPECT_EQ(row->alert_type_code, U'H');  // taken as sent, not checked against the type
  EXPECT_FALSE(row->has_breaking_news);
  // The Z timestamp is stored with the fixed zone's offset of -18000 seconds, and is written as
  // the same instant at -05:00.
  EXPECT_EQ(row->timestamp.offset_seconds, -5 * 3600);
  EXPECT_EQ(
      serialize_alert_row(*row),
      R"({"timestamp":"2026-02-26T09:30:05-05:00","bar_timestamp":null,"symbol":"ABC",)"
      R"("alert_type":"squeeze","alert_type_code":"H","alert_type_display":"Squeeze","price":1.5,)"
      R"("move_amount":0.25,"move_percent":3.0,"volume":1234567,"volume_display":"1.2M",)"
      R"("volume_ratio":2.5,"tier":"A","tier_display":"A","details":"d","country":null,)"
      R"("float_display":null,"float_shares":null,"short_percent":null,"reverse_split_date":null,)"
      R"("market_cap_display":null,"company_name":null,"sector":null,"industry":null,)"
      R"("data_source":null,"recommendation":"TAKE","confidence_score":0.75,)"
      R"("historical_win_rate":null,"sample_size":null,"reasoning":["r1"],"has_breaking_news":false})");
}

// Sets every optional key, with the smallest i64 volume and i32 sample size, the largest u32 break
// count, a non-ASCII type code, a negative move and escaped text, so the exact round trip covers
// each writer path.
constexpr const char* kFullAlert =
    R"({"timestamp":"2026-02-26T09:30:05.500-05:00","bar_timestamp":"2026-02-26T09:30:00-05:00",)"
    R"("symbol":"ABC","alert_type":"micro_squeeze","alert_type_code":"é","alert_type_display":"Micro Squeeze",)"
    R"("price":12.34,"move_amount":-0.5,"move_percent":-3.9,"volume":-9223372036854775808,)"
    R"("volume_display":"1.2M","volume_ratio":1e+16,"tier":"C","tier_display":"C","details":"line\nbreak",)"
    R"("country":"US","float_display":"8.5M","float_shares":8500000,"short_percent":12.5,)"
    R"("reverse_split_date":"2025-01-02T00:00:00Z","market_cap_display":"$2.5B","company_name":"A \"Q\" Co",)"
    R"("sector":"Tech","industry":"Chips","data_source":"feed","recommendation":"PASS",)"
    R"("confidence_score":0.1,"historical_win_rate":0.55,"sample_size":-2147483648,"reasoning":[],)"
    R"("reversal_signals":["rsi"],"breaking_news_keywords":["fda","merger"],"has_breaking_news":true,)"
    R"("news_sentiment":0.3,"latest_news_ts":"yesterday","news_headline":"H","subscription_type":"pro",)"
    R"("break_count":4294967295,"acceleration_ratio":1.5e-7,"break_velocity":0.0,"move_from_close":100.0})";

TEST_F(AlertRowTest, FullRowRoundTripsToTheSameText) {
  auto row = deserialize_alert_row(kFullAlert);
  ASSERT_TRUE(row) << row.error().message;
  // The text written back equals the text read, byte for byte.
  EXPECT_EQ(serialize_alert_row(*row), kFullAlert);
  // Later changes to the original must not show in the clone, so its strings and vectors are not
  // shared with the source row.
  AlertRow copy = clone_alert_row(*row);
  row->reasoning.push_back("changed");
  row->symbol = "XYZ";
  EXPECT_EQ(serialize_alert_row(copy), kFullAlert);
}

// A stored offset is the zone's offset at the time the value was read, not the offset in the text
// and not the current zone. So +09:00 input is still written at -05:00 after the zone becomes UTC,
// and fractions are written with six digits. reverse_split_date is written in UTC with Z, and a
// row read after the change is written with Z.
TEST_F(AlertRowTest, DateTimesKeepTheOffsetFoundWhenRead) {
  auto row = deserialize_alert_row("{" + kRequiredAlertKeys +
                                   R"(,"bar_timestamp":"2026-02-26T23:30:05.0015+09:00",)"
                                   R"("reverse_split_date":"2026-02-26T10:00:00-04:00"})");
  ASSERT_TRUE(row) << row.error().message;
  // From here on the zone reports UTC; TearDown restores it afterwards.
  set_zone_for_testing([](std::int64_t) { return 0; });
  const std::string text = serialize_alert_row(*row);
  EXPECT_NE(text.find(R"("timestamp":"2026-02-26T09:30:05-05:00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("bar_timestamp":"2026-02-26T09:30:05.001500-05:00")"), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("reverse_split_date":"2026-02-26T14:00:00Z")"), std::string::npos) << text;
  auto utc_row = deserialize_alert_row("{" + kRequiredAlertKeys + "}");
  ASSERT_TRUE(utc_row);
  EXPECT_NE(serialize_alert_row(*utc_row).find(R"("timestamp":"2026-02-26T14:30:05Z")"),
            std::string::npos);
}

// NaN and infinity in optional floats are written as null. An absent optional list is left out,
// while a present one is written after has_breaking_news. A NaN in the required price gives text
// that cannot be read back.
TEST_F(AlertRowTest, OptionalWriteRules) {
  auto row = deserialize_alert_row("{" + kRequiredAlertKeys + R"(,"reversal_signals":["x"]})");
  ASSERT_TRUE(row);
  row->news_sentiment = std::nanf("");
  row->acceleration_ratio = INFINITY;
  const std::string text = serialize_alert_row(*row);
  EXPECT_NE(
      text.find(
          R"("reversal_signals":["x"],"has_breaking_news":false,"news_sentiment":null,"acceleration_ratio":null})"),
      std::string::npos)
      << text;
  EXPECT_EQ(text.find("breaking_news_keywords"), std::string::npos);
  row->price = NAN;
  EXPECT_FALSE(deserialize_alert_row(serialize_alert_row(*row)));
}

// The array form takes the values in the same order as the written object's keys, and needs
// exactly 41 of them.
TEST_F(AlertRowTest, ArrayFormNeedsAll41Values) {
  auto row = deserialize_alert_row(kFullAlert);
  ASSERT_TRUE(row);
  // The array form of the same row: the written object's values, in order.
  struct Case {
    int count;
    const char* message;
  };
  auto object = boost::json::parse(serialize_alert_row(*row)).as_object();
  std::vector<std::string> parts;
  for (const auto& kv : object) parts.push_back(boost::json::serialize(kv.value()));
  ASSERT_EQ(parts.size(), 41u);
  // 42 values fail on the extra value; 30, 31 and 32 values all report a length of 33, while 29
  // reports 29.
  const Case cases[] = {
      {41, nullptr},
      {42, "trailing characters"},
      {32, "invalid length 33, expected struct AlertRow with 41 elements"},
      {31, "invalid length 33, expected struct AlertRow with 41 elements"},
      {30, "invalid length 33, expected struct AlertRow with 41 elements"},
      {29, "invalid length 29, expected struct AlertRow with 41 elements"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::string text = "[";
    for (int i = 0; i < c.count; ++i) {
      if (i > 0) text += ',';
      // Past index 40 a literal 1 is appended, which makes the over-long case.
      text += i < 41 ? parts[static_cast<std::size_t>(i)] : "1";
    }
    text += "]";
    auto r = deserialize_alert_row(text);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(serialize_alert_row(*r), kFullAlert);
    } else {
      ASSERT_FALSE(r);
      // Only the text before the position suffix is compared.
      EXPECT_EQ(r.error().message.substr(0, r.error().message.find(" at line")), c.message);
    }
  }
}

// The bad key comes first, so it is read before the valid copy that follows. Out-of-range
// integers, wrong types and unknown variants each give their own message. A whole number with an
// exponent is still refused for an integer field. A repeated key is refused rather than
// overwritten.
TEST_F(AlertRowTest, FieldErrors) {
  struct Case {
    std::string first;  // a key and value read before the valid keys
    const char* message;
  };
  const Case cases[] = {
      {R"("tier":"a")", "unknown variant `a`, expected one of `A`, `B`, `C`"},
      {R"("recommendation":"Take")",
       "unknown variant `Take`, expected one of `TAKE`, `CAUTION`, `PASS`"},
      {R"("alert_type":"HOD")",
       "unknown variant `HOD`, expected one of `hod_break`, `lod_break`, "
       "`volume_acceleration`, `top_reversal`, `bottom_reversal`, `squeeze`, `micro_squeeze`"},
      {R"("alert_type_code":"")", "invalid value: string \"\", expected a character"},
      {R"("volume":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("sample_size":2147483648)", "invalid value: integer `2147483648`, expected i32"},
      {R"("break_count":-1)", "invalid value: integer `-1`, expected u32"},
      {R"("float_shares":1e3)", "invalid type: floating point `1000.0`, expected i64"},
      {R"("reversal_signals":null)", "invalid type: null, expected a sequence"},
      {R"("timestamp":5)",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {R"("timestamp":"2026-02-26")", "premature end of input"},
      {R"("symbol":"X")", "duplicate field `symbol`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    auto r = deserialize_alert_row("{" + c.first + "," + kRequiredAlertKeys + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, r.error().message.find(" at line")), c.message);
  }
}

// A cache file is one JSON array with whitespace allowed around it; a single bad row fails the
// whole read with no partial result.
TEST_F(AlertRowTest, CacheFileIsOneArrayAndFailsWhole) {
  auto empty = deserialize_alert_rows(" [ ] \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto row = deserialize_alert_row(kFullAlert);
  ASSERT_TRUE(row);
  const std::string two = serialize_alert_rows({*row, *row});
  EXPECT_EQ(two, std::string("[") + kFullAlert + "," + kFullAlert + "]");
  auto back = deserialize_alert_rows(two);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);

  std::string missing = kRequiredAlertKeys;
  // reasoning is the last required key, so cutting at it removes just that key.
  missing.erase(missing.find(R"(,"reasoning")"));
  auto bad = deserialize_alert_rows(std::string("[") + kFullAlert + ",{" + missing + "}]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("missing field `reasoning` at line 1", 0), 0u)
      << bad.error().message;

  auto object = deserialize_alert_rows("{}");
  ASSERT_FALSE(object);
  // A map where a sequence is expected is refused with the position shown as column 0.
  EXPECT_EQ(object.error().message, "invalid type: map, expected a sequence at line 1 column 0");
  EXPECT_EQ(serialize_alert_rows({}), "[]");
}

// Display names may differ from the written names, and each type has a one-character code.
TEST(AlertType, DisplayNamesAndCodes) {
  EXPECT_EQ(alert_type_display(AlertType::volume_acceleration), "Volume Accel");
  EXPECT_EQ(alert_type_code(AlertType::bottom_reversal), U'B');
  EXPECT_EQ(alert_type_name(AlertType::micro_squeeze), "micro_squeeze");
  EXPECT_EQ(alert_type_code(AlertType::micro_squeeze), U'M');
}

}  // namespace
}  // namespace quistral
