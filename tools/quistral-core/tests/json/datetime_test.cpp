/*
 * Checks the RFC 3339 reader and writer against one sample instant. It covers the lenient
 * parse_rfc3339 and its leading-blank form, parse_rfc3339_strict, parse_naive_utc_micros, and
 * format_rfc3339 for UTC and local values. Local values take their offset from a zone function
 * installed with set_zone_for_testing. Installing an empty function hands offsets back to the C
 * library's zone, so each fixture that installs one clears it in TearDown. SystemZoneTest also
 * loads zones through TZ and tzset and compares local_offset_at with localtime_r asked directly,
 * so its tests share process-wide C library state and reload the starting zone afterwards.
 */
#include "json/datetime.hpp"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quistral {
namespace {

// 2026-02-26T14:30:05Z
constexpr std::int64_t kSample = 1'772'116'205;

// The returned function ignores the instant it is asked about and gives `offset` seconds ahead of
// UTC for every moment, so a test gets the same offset whatever the date.
ZoneOffsetFn fixed_zone(std::int32_t offset) {
  return [offset](std::int64_t) { return offset; };
}

class DateTimeTest : public ::testing::Test {
 protected:
  // Clearing the zone function returns offsets to the C library's zone, so a fixed zone set by one
  // test cannot change the answers in the next.
  void TearDown() override { set_zone_for_testing({}); }
};

TEST(ParseRfc3339, MalformedTextGivesTheParserReason) {
  constexpr std::string_view kTooShort = "premature end of input";
  constexpr std::string_view kInvalid = "input contains invalid characters";
  constexpr std::string_view kOutOfRange = "input is out of range";
  constexpr std::string_view kTrailing = "trailing input";
  struct Case {
    std::string_view text;
    std::string_view reason;
  } cases[] = {
      {"", kTooShort},
      {"2026-02-26", kTooShort},
      {"2026-02-26T14:30", kTooShort},
      {"2026-02-26T14:30:05", kTooShort},
      {"2026-02-26T14:30:05.", kTooShort},
      {"2026-02-26T14:30:05+05", kTooShort},
      {"2026-02-26T14:30:05+05:3", kTooShort},
      {"x026-02-26T14:30:05Z", kInvalid},
      {"2026/02/26T14:30:05Z", kInvalid},
      {"20260226T143005Z", kInvalid},
      {"2026-a2-26T14:30:05Z", kInvalid},
      {"2026-02-26X14:30:05Z", kInvalid},
      {"2026-02-26T14-30-05Z", kInvalid},
      {"2026-02-26T14:30:05.x", kInvalid},
      {"2026-02-26T14:30:05 GMT", kInvalid},
      {"2026-02-26T14:30:05+5:30", kInvalid},
      {"2026-02-26T14:30:05+aa:00", kInvalid},
      {"2026-13-01T00:00:00Z", kOutOfRange},
      {"2026-00-01T00:00:00Z", kOutOfRange},
      {"2026-02-30T00:00:00Z", kOutOfRange},
      {"2025-02-29T00:00:00Z", kOutOfRange},
      {"2026-04-31T00:00:00Z", kOutOfRange},
      {"2026-02-26T24:00:00Z", kOutOfRange},
      {"2026-02-26T14:60:00Z", kOutOfRange},
      {"2026-02-26T14:30:61Z", kOutOfRange},
      {"2026-02-26T14:30:05+24:00", kOutOfRange},
      {"2026-02-26T14:30:05+05:60", kOutOfRange},
      {"+999999-01-01T00:00:00Z", kOutOfRange},
      {"+99999999999-01-01T00:00:00Zjunk", kOutOfRange},
      {"2026-02-26T14:30:05Zjunk", kTrailing},
      {"2026-02-26T14:30:05Z 1", kTrailing},
      {"2026-02-26T14:30:05+05:30:00", kTrailing},
      {"2026-02-30T14:30:05Zjunk", kTrailing},
  };
  // The order of checks shows in these cases. An impossible day such as February 30 followed by
  // junk reports trailing input, so the day of the month is checked after the end of the text. A
  // year too large to hold reports out of range even with junk after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    // ASSERT rather than EXPECT, so error() is read only once the failure is confirmed.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, c.reason);
  }
}

TEST(ParseRfc3339, LenientFormsReadTheSameInstant) {
  const std::string_view forms[] = {
      "2026-02-26T14:30:05Z",
      "2026-02-26t14:30:05Z",
      "2026-02-26 14:30:05Z",
      "2026-02-26T14:30:05z",
      "2026-02-26T14:30:05UTC",
      "2026-02-26T14:30:05uTc",
      "2026-02-26T14:30:05 UTC",
      "2026-02-26T14:30:05  Z",
      "2026-02-26T14:30:05Z  ",
      "2026-02-26T14:30:05+00:00",
      "2026-02-26T14:30:05-00:00",
      "2026-02-26T16:30:05+02:00",
      "2026-02-26T16:30:05 +02:00",
      "2026-02-26T16:30:05+0200",
      "2026-02-26T09:30:05-05:00",
      "2026-02-26T09:30:05\xe2\x88\x92"
      "05:00",
      "2026-02-27T00:29:05+09:59",
      "2026-02-26T14:30:05Z\t\n",
  };
  // Each form is a rewording of kSample: lowercase t or z, a blank separator, a UTC suffix in any
  // case, blanks before the zone or after it, minus zero, and real offsets. For example,
  // 2026-02-27T00:29:05 minus 9 h 59 min is 14:30:05 the day before, which is kSample. The form
  // whose sign is a multibyte sequence must land where -05:00 does.
  for (std::string_view text : forms) {
    SCOPED_TRACE(text);
    auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->instant, (Instant{kSample, 0}));
  }
}

TEST(ParseRfc3339, FractionIsReadToNanosecondsAndFurtherDigitsDropped) {
  struct Case {
    std::string_view text;
    std::uint32_t nanos;
  } cases[] = {
      {"2026-02-26T14:30:05.5Z", 500'000'000},
      {"2026-02-26T14:30:05.000001Z", 1'000},
      {"2026-02-26T14:30:05.123456789Z", 123'456'789},
      {"2026-02-26T14:30:05.1234567891Z", 123'456'789},
      {"2026-02-26T14:30:05.0000000009999Z", 0},
      {"2026-02-26T14:30:05.000000001+00:00", 1},
  };
  // Digits after the ninth are cut, not rounded: .1234567891 keeps 123'456'789, and .0000000009999
  // gives 0 rather than rounding up to 1 ns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->instant, (Instant{kSample, c.nanos}));
  }
}

TEST(ParseRfc3339, ServerFormReadsLikeTheGeneralForm) {
  // A leading blank leaves the usual form to the general reader: both must agree, value or error.
  const std::string_view texts[] = {
      "2024-02-29T23:59:60.999999999+23:59",
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59.1234567891Z",
      "2026-02-26T14:30:05-00:00",
      "2026-02-30T00:00:00Z",
      "2025-02-29T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-02-26T24:00:00Z",
      "2026-02-26T14:60:00Z",
      "2026-02-26T14:30:61Z",
      "2026-02-26T14:30:05+24:00",
      "2026-02-26T14:30:05+05:60",
      "2026-02-26T14:30:05.Z",
      "2026-02-26T14:30:05+05:3",
      "2026-02-26T14:30:05.5",
      "2026-02-26T14:30:05ZZ",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    const auto usual = parse_rfc3339(text);
    const auto general = parse_rfc3339(" " + std::string(text));
    // Both readers must succeed or fail together; on success their instants match and on failure
    // their messages match, so the two cannot drift apart in wording either.
    ASSERT_EQ(bool(usual), bool(general));
    if (usual) {
      EXPECT_EQ(usual->instant, general->instant);
    } else {
      EXPECT_EQ(usual.error().message, general.error().message);
    }
  }
}

TEST(FormatRfc3339, FractionHasThreeSixOrNineDigitsAndOnlyWhenNotZero) {
  struct Case {
    std::uint32_t nanos;
    std::string_view text;
  } cases[] = {
      {0, "2026-02-26T14:30:05Z"},
      {500'000'000, "2026-02-26T14:30:05.500Z"},
      {1'000'000, "2026-02-26T14:30:05.001Z"},
      {1'500'000, "2026-02-26T14:30:05.001500Z"},
      {1'000, "2026-02-26T14:30:05.000001Z"},
      {1'500, "2026-02-26T14:30:05.000001500Z"},
      {123'456'789, "2026-02-26T14:30:05.123456789Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The fraction uses the fewest of three, six or nine digits that hold the nanoseconds exactly:
    // 1'500'000 needs six (.001500), 1'500 needs nine (.000001500), and zero writes no fraction at
    // all.
    EXPECT_EQ(format_rfc3339(UtcDateTime{{kSample, c.nanos}}), c.text);
  }
}

TEST(FormatRfc3339, LocalValueIsWallClockWithItsOffsetRoundedToTheMinute) {
  struct Case {
    std::int64_t seconds;
    std::int32_t offset;
    std::string_view text;
  } cases[] = {
      {kSample, 0, "2026-02-26T14:30:05Z"},
      {kSample, -18'000, "2026-02-26T09:30:05-05:00"},
      {kSample, 19'800, "2026-02-26T20:00:05+05:30"},
      {kSample, 3600 + 29, "2026-02-26T15:30:34+01:00"},
      {kSample, 3600 + 30, "2026-02-26T15:30:35+01:01"},
      {kSample, -(3600 + 30), "2026-02-26T13:29:35-01:01"},
      {kSample, 20, "2026-02-26T14:30:25+00:00"},
      {0, -18'000, "1969-12-31T19:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The wall clock moves by the exact offset, while the printed offset is rounded to the minute
    // with 30 seconds rounding away from zero. +3629 s shows 15:30:34 with +01:00; +3630 s shows
    // 15:30:35 with +01:01; -3630 s shows 13:29:35 with -01:01. Only an offset of exactly 0 writes
    // Z: 20 s shows +00:00.
    EXPECT_EQ(format_rfc3339(LocalDateTime{{c.seconds, 0}, c.offset}), c.text);
  }
}

TEST_F(DateTimeTest, LeapSecondIsKeptAndWrittenAsSixty) {
  auto parsed = parse_rfc3339("2016-12-31T23:59:60.25Z");
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The leap second is carried in the nanoseconds: the seconds stay at 23:59:59, and nanos are
  // 1'000'000'000 for the extra second plus 250'000'000 for .25.
  EXPECT_EQ(parsed->instant, (Instant{1'483'228'799, 1'250'000'000}));
  EXPECT_EQ(format_rfc3339(*parsed), "2016-12-31T23:59:60.250Z");

  set_zone_for_testing(fixed_zone(3600));
  // Under a +01:00 zone the same leap second falls at 00:59:60 on the next day's local wall clock,
  // fraction kept.
  EXPECT_EQ(format_rfc3339(to_local(*parsed)), "2017-01-01T00:59:60.250+01:00");

  auto shifted = parse_rfc3339("2017-01-01T00:59:60+01:00");
  ASSERT_TRUE(shifted) << shifted.error().message;
  // Reading that local form back with its offset gives the same seconds and the extra second in
  // the nanos, here with no fraction.
  EXPECT_EQ(shifted->instant, (Instant{1'483'228'799, 1'000'000'000}));
}

TEST(ParseRfc3339, FarYearsRoundTripWithSignAndFourDigits) {
  struct Case {
    std::string_view text;
    std::int64_t seconds;
  } cases[] = {
      {"0000-01-01T00:00:00Z", -62'167'219'200},
      {"-0001-12-31T23:59:59Z", -62'167'219'201},
      {"9999-12-31T23:59:59.999Z", 253'402'300'799},
      {"+10000-01-01T00:00:00Z", 253'402'300'800},
      {"+262142-12-31T23:59:59Z", 8'210'266'876'799},
      {"-262143-01-01T00:00:00Z", -8'334'601'228'800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->instant.seconds, c.seconds);
    // Writing gives back the same text: four digits with no sign for years 0000 to 9999, a sign
    // and every digit outside that range, and -0001 for the year before 0000.
    EXPECT_EQ(format_rfc3339(*parsed), c.text);
  }
  // At the top year a negative offset puts the instant one hour later in UTC, past the last second
  // accepted above, so the read must fail.
  EXPECT_FALSE(parse_rfc3339("+262142-12-31T23:59:59-01:00"));
}

TEST_F(DateTimeTest, LocalValueKeepsTheOffsetFoundWhenItWasRead) {
  set_zone_for_testing(fixed_zone(9 * 3600));
  auto parsed = parse_rfc3339("2026-02-26T14:30:05Z");
  ASSERT_TRUE(parsed);
  // to_local fixes the offset when it is called; the held value keeps +09:00 after the zone
  // changes.
  const LocalDateTime held = to_local(*parsed);
  set_zone_for_testing(fixed_zone(-5 * 3600));
  // Only a new to_local call sees the -05:00 zone, shifting 14:30:05Z to 09:30:05.
  EXPECT_EQ(format_rfc3339(held), "2026-02-26T23:30:05+09:00");
  EXPECT_EQ(format_rfc3339(to_local(*parsed)), "2026-02-26T09:30:05-05:00");
}

TEST_F(DateTimeTest, LocalOffsetFollowsTheZoneRulesAtThatInstant) {
  // Daylight time from the sample instant on.
  set_zone_for_testing([](std::int64_t t) { return t < kSample ? -18'000 : -14'400; });
  // The offset is looked up at the value's own instant, so one second before kSample still gets
  // the standard-time answer.
  EXPECT_EQ(to_local(UtcDateTime{{kSample - 1, 0}}).offset_seconds, -18'000);
  EXPECT_EQ(to_local(UtcDateTime{{kSample, 0}}).offset_seconds, -14'400);
}

// Tests that load zones into the C library, as TZ and tzset do; the zone the process started in
// is loaded again afterwards.
class SystemZoneTest : public DateTimeTest {
 protected:
  // Keeps TZ as found. If it was unset, saved_ stays empty, so TearDown can tell an unset variable
  // from a set one.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  // TZ is put back and tzset reloads the zone before the base TearDown hands offsets back to the C
  // library.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    DateTimeTest::TearDown();
  }
  // localtime_r need not see a TZ change before tzset runs, so every zone switch in these tests
  // goes through here.
  static void load_zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Empty when TZ was unset at SetUp.
  std::optional<std::string> saved_;
};

// What the C library says of the loaded zone without an instant: its names, standard offset and
// daylight flag.
std::string zone_look() {
  // tzname, timezone and daylight are the globals tzset fills; timezone is seconds west of UTC, so
  // it is positive for zones behind UTC.
  return std::string(tzname[0]) + "/" + tzname[1] + " " + std::to_string(timezone) + " " +
         std::to_string(daylight);
}

// The offset at `seconds` asked of the C library afresh.
std::int32_t fresh_offset(std::int64_t seconds) {
  // Asks localtime_r, with no shared result buffer; tm_gmtoff is the offset east of UTC, in
  // seconds, in force at that instant.
  const auto t = static_cast<time_t>(seconds);
  struct tm local {};
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_NE(localtime_r(&t, &local), nullptr);
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

TEST_F(SystemZoneTest, SystemZoneComesFromTheMachineRules) {
  // kJune is 120 days and one second after kSample, in late June, where both daylight rules below
  // are in summer time.
  constexpr std::int64_t kJune = kSample + 120 * 86'400 + 1;
  // The same instants asked in another zone first: answers kept for them must not outlive it.
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    SCOPED_TRACE(zone);
    load_zone(zone);
    // UTC0 gives 0 for both instants; the CET rule gives 3600 in February and 7200 in June, so an
    // answer kept from the previous zone would show as a mismatch.
    EXPECT_EQ(local_offset_at(kSample), zone[0] == 'U' ? 0 : 3600);
    EXPECT_EQ(local_offset_at(kJune), zone[0] == 'U' ? 0 : 7200);
  }
  load_zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(local_offset_at(kSample), -18'000);  // February: standard time
  EXPECT_EQ(local_offset_at(kJune), -14'400);    // June: daylight time
  // Asked again after June, so an answer kept from the first call must still agree with the rules.
  EXPECT_EQ(local_offset_at(kSample), -18'000);  // asked again
  // An installed function takes precedence over the loaded zone; clearing it returns to EST5EDT,
  // which is still loaded.
  set_zone_for_testing(fixed_zone(60));
  EXPECT_EQ(local_offset_at(kSample), 60);
  set_zone_for_testing({});
  EXPECT_EQ(local_offset_at(kSample), -18'000);
}

// Pairs of zones that the C library describes alike (names, standard offset, daylight flag) but
// whose rules differ at one instant: after a switch from one to the other, the same instant must
// get the offset of the zone loaded now. The zones come from the tzdata package.
TEST_F(SystemZoneTest, OffsetsFollowASwitchBetweenZonesThatLookAlike) {
  struct Case {
    const char* first;
    const char* second;
    const char* instant;
    std::int32_t first_offset;
    std::int32_t second_offset;
  };
  const Case cases[] = {
      // France kept daylight time from 1976, West Germany from 1980.
      {.first = "Europe/Berlin",
       .second = "Europe/Paris",
       .instant = "1976-04-25T07:00:00Z",
       .first_offset = 3600,
       .second_offset = 7200},
      // Most of Indiana kept standard time all year until 2006.
      {.first = "America/New_York",
       .second = "America/Indiana/Indianapolis",
       .instant = "2000-07-01T12:00:00Z",
       .first_offset = -14'400,
       .second_offset = -18'000},
      // Mexico ended daylight time in 2022.
      {.first = "America/Chicago",
       .second = "America/Mexico_City",
       .instant = "2023-07-01T12:00:00Z",
       .first_offset = -18'000,
       .second_offset = -21'600},
      // Baja California began daylight time in April until 2010.
      {.first = "America/Los_Angeles",
       .second = "America/Tijuana",
       .instant = "2008-03-20T12:00:00Z",
       .first_offset = -25'200,
       .second_offset = -28'800},
      // Tasmania began daylight time in the first week of October.
      {.first = "Australia/Sydney",
       .second = "Australia/Hobart",
       .instant = "2006-10-10T00:00:00Z",
       .first_offset = 36'000,
       .second_offset = 39'600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second + " at " + c.instant);
    const Expected<UtcDateTime> at = parse_rfc3339(c.instant);
    ASSERT_TRUE(at);
    const std::int64_t seconds = at->instant.seconds;
    load_zone(c.second);
    // The second zone is loaded first so that its look can be compared. If the two looks differ,
    // the pair would not test a switch between zones that look alike.
    const std::string second_look = zone_look();
    load_zone(c.first);
    ASSERT_EQ(zone_look(), second_look) << "the pair does not look alike";
    // A fresh localtime_r answer confirms the zone files are present before the switch is tried.
    ASSERT_EQ(fresh_offset(seconds), c.first_offset) << "is the tzdata package installed?";
    // There and back again, each zone asked just after the other.
    const std::pair<const char*, std::int32_t> visits[] = {
        {c.first, c.first_offset}, {c.second, c.second_offset}, {c.first, c.first_offset}};
    // First, second, first: each zone is asked right after the other, in both directions.
    for (const auto& [zone, offset] : visits) {
      SCOPED_TRACE(zone);
      load_zone(zone);
      EXPECT_EQ(fresh_offset(seconds), offset);
      EXPECT_EQ(local_offset_at(seconds), offset);
      EXPECT_EQ(to_local(*at).offset_seconds, offset);
      // One second later is compared with the C library rather than a fixed value, so an answer
      // kept across the switch shows up near the tested instant too.
      EXPECT_EQ(local_offset_at(seconds + 1), fresh_offset(seconds + 1));
    }
  }
}

TEST_F(DateTimeTest, ZoneMaySwapWhileOtherThreadsReadIt) {
  std::atomic<bool> stop = false;
  std::atomic<int> unexpected = 0;
  std::vector<std::thread> readers;
  set_zone_for_testing(fixed_zone(3600));
  for (int i = 0; i < 3; ++i) {
    // Each reader keeps asking while the main thread swaps zones; any answer other than the two
    // installed offsets is counted.
    readers.emplace_back([&] {
      while (!stop) {
        const std::int32_t offset = local_offset_at(kSample);
        if (offset != 3600 && offset != 7200) ++unexpected;
      }
    });
  }
  // 2000 swaps alternate between 7200 and 3600 and end on 3600, since the last index, 1999, is
  // odd.
  for (int i = 0; i < 2000; ++i) set_zone_for_testing(fixed_zone(i % 2 == 0 ? 7200 : 3600));
  // stop is set before joining, or the readers' loops would never end.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(unexpected, 0);
}

TEST(ParseRfc3339Strict, AcceptsOnlyTheStrictForm) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2026-02-26T14:30:05Z", kSample},
      {"2026-02-26 14:30:05+00:00", kSample},
      {"2026-02-26t14:30:05z", kSample},
      {"2026-02-26T16:30:05.999999999999+02:00", kSample},
      {"2026-02-26T09:30:05\xe2\x88\x92"
       "05:00",
       kSample},
      {"2026-02-26T23:59:59+23:59", kSample - 52'146},
      {"2026-02-26T14:30:05", std::nullopt},
      {"2026-02-26T14:30:05 Z", std::nullopt},
      {"2026-02-26T14:30:05UTC", std::nullopt},
      {"2026-02-26T14:30:05+0000", std::nullopt},
      {"2026-02-26T14:30:05+24:00", std::nullopt},
      {"2026-02-26T14:30:05Z ", std::nullopt},
      {"2026-2-26T14:30:05Z", std::nullopt},
      {" 2026-02-26T14:30:05Z", std::nullopt},
      {"+2026-02-26T14:30:05Z", std::nullopt},
      {"2026-02-29T14:30:05Z", std::nullopt},
  };
  // 2026-02-26T23:59:59+23:59 is 00:00:59 UTC that day, 59 seconds into it, while kSample is
  // 52'205 seconds in: 59 - 52'205 = -52'146.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_rfc3339_strict(c.text);
    // Success must match the case both ways; seconds are compared only when parsing succeeded.
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->instant.seconds, *c.seconds);
    }
  }
}

TEST(ParseNaiveUtcMicros, ReadsTheOffsetlessFormAsUtc) {
  struct Case {
    std::string_view text;
    std::optional<Instant> instant;
  } cases[] = {
      {"2026-02-26 14:30:05", Instant{kSample, 0}},
      {"2026-02-26 14:30:05.123456", Instant{kSample, 123'456'000}},
      {"2026-2-6 9:05:07", Instant{1'770'368'707, 0}},
      {"  2026-2-6 9:05:07", Instant{1'770'368'707, 0}},
      {"2026-02-2614:30:05", Instant{kSample, 0}},
      {"2026-02-26   14:30:05", Instant{kSample, 0}},
      {"2016-12-31 23:59:60", Instant{1'483'228'799, 1'000'000'000}},
      {"2026-02-26 14:30:05.123", std::nullopt},
      {"2026-02-26 14:30:05.1234567", std::nullopt},
      {"2026-02-26T14:30:05", std::nullopt},
      {"2026-02-26 14:30:05 ", std::nullopt},
      {"2026-02-26 14:30:05Z", std::nullopt},
      {"2026-02-30 14:30:05", std::nullopt},
  };
  // Only zero or six fraction digits are taken, so .123 and .1234567 fail. Fields may have one
  // digit, blanks may lead, and the blank between date and time may be missing; a T, a trailing
  // blank or a Z fail. 2026-2-6 9:05:07 is 20 days and 19'498 s before kSample: 1'772'116'205 -
  // 1'728'000 - 19'498 = 1'770'368'707.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_naive_utc_micros(c.text);
    ASSERT_EQ(parsed.has_value(), c.instant.has_value());
    if (parsed) {
      EXPECT_EQ(parsed->instant, *c.instant);
    }
  }
}

}  // namespace
}  // namespace quistral
