#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quistral {

// An instant as seconds since the Unix epoch plus nanoseconds. `nanos` runs to 1'999'999'999:
// values from one second up mark a leap second, written as second 60. Years far outside
// 0..9999 stay representable, unlike a 64-bit nanosecond count.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Instant&, const Instant&) = default;
};

// A date-time held in UTC; written with Z.
struct UtcDateTime {
  Instant instant;
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// A date-time held with the local zone's offset found when it was read or made. Writing uses
// this offset and never asks the zone again.
struct LocalDateTime {
  Instant instant;
  std::int32_t offset_seconds = 0;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The machine's zone rules: the UTC offset in seconds at an instant. The default asks
// localtime_r (tm_gmtoff); tests install a fixed or scripted zone.
using ZoneOffsetFn = std::function<std::int32_t(std::int64_t unix_seconds)>;
void set_zone_for_testing(ZoneOffsetFn zone);  // empty restores the system zone
std::int32_t local_offset_at(std::int64_t unix_seconds);

LocalDateTime to_local(UtcDateTime utc);

// The current time.
UtcDateTime utc_now();

// Reads an RFC 3339 date-time with any offset, plus the accepted leniencies (a blank or lower-case
// t between date and time, lower-case z, "UTC" in any case as the offset, blanks before the offset
// and after the end). Errors carry the parser's reason text exactly ("premature end of input",
// "input contains invalid characters", "input is out of range", "trailing input", ...).
Expected<UtcDateTime> parse_rfc3339(std::string_view text);

// Reads RFC 3339 as written, without the blanks and the "UTC" offset that parse_rfc3339 allows:
// four-digit year, two-digit fields, "T", "t" or one blank between date and time, an optional
// fraction, then "Z", "z" or a numeric offset of at most 23:59 (the minus sign U+2212 counts as
// "-"), and nothing after it.
Expected<UtcDateTime> parse_rfc3339_strict(std::string_view text);

// Reads "year-month-day hour:minute:second" without an offset, taken as UTC: fields of one or two
// digits (the year up to four, or signed and of any length), blanks allowed before each number
// and between date and time, an optional fraction of exactly six digits, nothing after it.
Expected<UtcDateTime> parse_naive_utc_micros(std::string_view text);

// Writes the RFC 3339 form: fraction of 3, 6 or 9 digits only when not zero; Z for a zero offset.
std::string format_rfc3339(const UtcDateTime& value);
std::string format_rfc3339(const LocalDateTime& value);
// The same, appended to `out`.
void append_rfc3339(std::string& out, const UtcDateTime& value);
void append_rfc3339(std::string& out, const LocalDateTime& value);
// The same, written at `p`, which has room for kMaxRfc3339Size characters; returns the end.
inline constexpr std::size_t kMaxRfc3339Size = 48;
char* put_rfc3339(char* p, const UtcDateTime& value);
char* put_rfc3339(char* p, const LocalDateTime& value);

}  // namespace quistral
