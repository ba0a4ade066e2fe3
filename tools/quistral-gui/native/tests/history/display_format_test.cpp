/*
 * Pins the text the count and dollar formatters produce at unit boundaries. It covers rounding of
 * the stored double quotient with ties to even, and values that stay in their unit instead of
 * carrying into the next one.
 */
#include "history/display_format.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quistral {
namespace {

// Negative counts and counts under 1000 print as plain integers. Only the short form switches to B
// at one billion. Example: 1'050'000 / 1e6 is stored just above 1.05 and rounds to 1.1M, while the
// exact tie 1'250'000 goes to the even 1.2M.
TEST(DisplayFormat, CountsRoundTheStoredQuotientTiesToEvenWithoutCarry) {
  struct Case {
    std::int64_t n;
    std::string short_text;
    std::string compact_text;
  } cases[] = {
      {-1500, "-1500", "-1500"},
      {0, "0", "0"},
      {999, "999", "999"},
      {1000, "1K", "1K"},
      {1500, "2K", "2K"},
      {2500, "2K", "2K"},
      {999'499, "999K", "999K"},
      {999'500, "1000K", "1000K"},
      {999'999, "1000K", "1000K"},
      {1'000'000, "1.0M", "1.0M"},
      {1'050'000, "1.1M", "1.1M"},
      {1'150'000, "1.1M", "1.1M"},
      {1'250'000, "1.2M", "1.2M"},
      {2'450'000, "2.5M", "2.5M"},
      {999'949'999, "999.9M", "999.9M"},
      {999'999'999, "1000.0M", "1000.0M"},
      {1'000'000'000, "1.0B", "1000.0M"},
      {1'250'000'000, "1.2B", "1250.0M"},
      {1'000'000'000'000, "1000.0B", "1000000.0M"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808", "-9223372036854775808"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9B", "9223372036854.8M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(format_count_short(c.n), c.short_text);
    EXPECT_EQ(format_count_compact(c.n), c.compact_text);
  }
}

// Dollars show no decimals up to M and one decimal in B. Negatives print whole, so -0.4 gives $-0,
// and infinity falls into the B unit as $infB.
TEST(DisplayFormat, DollarsRoundTheStoredQuotientTiesToEvenWithoutCarry) {
  struct Case {
    double x;
    std::string text;
  } cases[] = {
      {-2500, "$-2500"},
      {-0.4, "$-0"},
      {0, "$0"},
      {0.5, "$0"},
      {1.5, "$2"},
      {999.4, "$999"},
      {999.5, "$1000"},
      {1000, "$1K"},
      {2500, "$2K"},
      {999'999, "$1000K"},
      {1'000'000, "$1M"},
      {1'500'000, "$2M"},
      {2'500'000, "$2M"},
      {999'999'999, "$1000M"},
      {1'000'000'000, "$1.0B"},
      {1'350'000'000, "$1.4B"},
      {2'500'000'000, "$2.5B"},
      {2'500'000'000'000, "$2500.0B"},
      {std::nan(""), "$NaN"},
      {-std::numeric_limits<double>::infinity(), "$-inf"},
      {std::numeric_limits<double>::infinity(), "$infB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(format_dollars_short(c.x), c.text);
  }
}

}  // namespace
}  // namespace quistral
