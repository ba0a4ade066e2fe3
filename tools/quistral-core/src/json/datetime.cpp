#include "json/datetime.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace quistral {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// The calendar range that readers accept. It matches what the feed's peers can produce and keeps
// every day count far from overflow.
constexpr std::int64_t kMinYear = -262'143;
constexpr std::int64_t kMaxYear = 262'142;

// A numeric offset must stay under a day; RFC 3339 proper allows at most 23:59.
constexpr std::int32_t kMaxOffsetSeconds = kSecondsPerDay - 1;
constexpr std::int32_t kMaxStrictOffsetSeconds = (23 * 60 + 59) * 60;

enum class Reason {
  kNone,
  kOutOfRange,
  kImpossible,
  kNotEnough,
  kInvalid,
  kTooShort,
  kTooLong,
  kBadFormat,
};

const char* reason_text(Reason reason) {
  switch (reason) {
    case Reason::kNone:
      break;
    case Reason::kOutOfRange:
      return "input is out of range";
    case Reason::kImpossible:
      return "no possible date and time matching input";
    case Reason::kNotEnough:
      return "input is not enough for unique date and time";
    case Reason::kInvalid:
      return "input contains invalid characters";
    case Reason::kTooShort:
      return "premature end of input";
    case Reason::kTooLong:
      return "trailing input";
    case Reason::kBadFormat:
      return "bad or unsupported format string";
  }
  return "";
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's days_from_civil).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(year, 400);
  const auto yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = floor_div(days, 146'097);
  const auto doe = static_cast<unsigned>(days - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Byte length of the Unicode white-space character at the front of `s`, or 0.
std::size_t space_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0d)) return 1;
  static constexpr std::string_view kMultiByte[] = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  for (std::string_view space : kMultiByte) {
    if (s.starts_with(space)) return space.size();
  }
  // U+2000 to U+200A.
  if (s.size() >= 3 && b0 == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = space_length(s)) s.remove_prefix(n);
  return s;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

struct Fields {
  std::int64_t year = 0;
  unsigned month = 1;
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;
};

// A cursor over the text with a sticky first failure: once a step fails, later steps do nothing,
// so a reader is written as a plain sequence of steps and reports the reason of the first one.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  bool ok() const { return reason_ == Reason::kNone; }
  Reason reason() const { return reason_; }
  std::string_view rest() const { return s_; }
  void fail(Reason reason) {
    if (ok()) reason_ = reason;
  }
  // Records the failure and yields the zero that a failed step returns.
  int failed(Reason reason) {
    fail(reason);
    return 0;
  }

  void skip_space() {
    if (ok()) s_ = trim_start(s_);
  }

  bool starts_with(std::string_view prefix) const { return ok() && s_.starts_with(prefix); }
  void skip(std::size_t n) {
    if (ok()) s_.remove_prefix(n);
  }

  // From `min` to `max` ASCII digits; digits beyond `max` are left for the next step.
  std::int64_t number(std::size_t min, std::size_t max) {
    if (!ok()) return 0;
    if (s_.size() < min) return failed(Reason::kTooShort);
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < max && i < s_.size(); ++i) {
      if (!is_digit(s_[i])) {
        if (i < min) return failed(Reason::kInvalid);
        break;
      }
      const int digit = s_[i] - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        return failed(Reason::kOutOfRange);
      }
      value = value * 10 + digit;
    }
    s_.remove_prefix(i);
    return value;
  }

  // Up to four digits, or a sign followed by any number of digits.
  std::int64_t signed_year() {
    if (starts_with("-")) {
      skip(1);
      return -number(1, std::numeric_limits<std::size_t>::max());
    }
    if (starts_with("+")) {
      skip(1);
      return number(1, std::numeric_limits<std::size_t>::max());
    }
    return number(1, 4);
  }

  unsigned in_range(std::int64_t value, std::int64_t low, std::int64_t high) {
    if (!ok()) return 0;
    if (value < low || value > high) {
      fail(Reason::kOutOfRange);
      return 0;
    }
    return static_cast<unsigned>(value);
  }

  void expect(char c) {
    if (!ok()) return;
    if (s_.empty()) return fail(Reason::kTooShort);
    if (s_.front() != c) return fail(Reason::kInvalid);
    s_.remove_prefix(1);
  }

  void date_time_separator() {
    if (!ok()) return;
    if (s_.empty()) return fail(Reason::kTooShort);
    if (s_.front() != 'T' && s_.front() != 't' && s_.front() != ' ') return fail(Reason::kInvalid);
    s_.remove_prefix(1);
  }

  // After the dot: one to nine digits give the nanoseconds; further digits are dropped.
  std::uint32_t fraction() {
    const std::size_t before = s_.size();
    const std::int64_t digits = number(1, 9);
    if (!ok()) return 0;
    std::int64_t scaled = digits;
    for (std::size_t n = before - s_.size(); n < 9; ++n) scaled *= 10;
    while (!s_.empty() && is_digit(s_.front())) s_.remove_prefix(1);
    return static_cast<std::uint32_t>(scaled);
  }

  // After the dot: exactly `count` digits.
  std::uint32_t fixed_fraction(std::size_t count) {
    std::int64_t scaled = number(count, count);
    for (std::size_t n = count; n < 9; ++n) scaled *= 10;
    return ok() ? static_cast<std::uint32_t>(scaled) : 0;
  }

  // "Z", "z" or a sign ("+", "-", U+2212) with two-digit hours and minutes. The lenient form
  // takes any run of colons and blanks between them, the strict form exactly one colon.
  std::int32_t offset(bool lenient) {
    if (!ok()) return 0;
    static constexpr std::string_view kMinusSign = "\xe2\x88\x92";
    bool negative = false;
    if (s_.starts_with('+')) {
      s_.remove_prefix(1);
    } else if (s_.starts_with('-')) {
      s_.remove_prefix(1);
      negative = true;
    } else if (s_.starts_with(kMinusSign)) {
      s_.remove_prefix(kMinusSign.size());
      negative = true;
    } else if (s_.starts_with('Z') || s_.starts_with('z')) {
      s_.remove_prefix(1);
      return 0;
    } else {
      return failed(s_.empty() ? Reason::kTooShort : Reason::kInvalid);
    }

    if (s_.size() < 2) return failed(Reason::kTooShort);
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return failed(Reason::kInvalid);
    const int hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);

    if (lenient) {
      while (!s_.empty()) {
        if (s_.front() == ':') {
          s_.remove_prefix(1);
        } else if (std::size_t n = space_length(s_)) {
          s_.remove_prefix(n);
        } else {
          break;
        }
      }
    } else {
      expect(':');
      if (!ok()) return 0;
    }

    if (s_.size() < 2) return failed(Reason::kTooShort);
    if (!is_digit(s_[0]) || !is_digit(s_[1])) return failed(Reason::kInvalid);
    if (s_[0] > '5') return failed(Reason::kOutOfRange);
    const int minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);

    const int seconds = hours * 3600 + minutes * 60;
    return negative ? -seconds : seconds;
  }

 private:
  std::string_view s_;
  Reason reason_ = Reason::kNone;
};

// A year beyond 32 bits fails at once, before any later step is looked at.
std::int64_t checked_year(Scanner& scan, std::int64_t year) {
  if (scan.ok() && (year < std::numeric_limits<std::int32_t>::min() ||
                    year > std::numeric_limits<std::int32_t>::max())) {
    scan.fail(Reason::kOutOfRange);
  }
  return year;
}

// `near_year` tells that the wall-clock year lies in 0..9999 and the offset under a day, so the
// instant's own year cannot leave the accepted range and need not be worked out.
Expected<UtcDateTime> to_utc(const Fields& f, bool near_year = false) {
  if (f.offset < -kMaxOffsetSeconds || f.offset > kMaxOffsetSeconds || f.year < kMinYear ||
      f.year > kMaxYear || f.day > days_in_month(f.year, f.month)) {
    return Error{reason_text(Reason::kOutOfRange)};
  }
  // Second 60 is a leap second: held as second 59 with a nanosecond count of one second or more.
  const bool leap = f.second == 60;
  const std::int64_t wall = days_from_civil(f.year, f.month, f.day) * kSecondsPerDay +
                            std::int64_t{f.hour} * 3600 + std::int64_t{f.minute} * 60 +
                            (leap ? 59 : std::int64_t{f.second});
  const std::int64_t seconds = wall - f.offset;
  if (!near_year) {
    const std::int64_t utc_year = civil_from_days(floor_div(seconds, kSecondsPerDay)).year;
    if (utc_year < kMinYear || utc_year > kMaxYear) return Error{reason_text(Reason::kOutOfRange)};
  }
  return UtcDateTime{Instant{seconds, f.nanos + (leap ? kNanosPerSecond : 0)}};
}

Expected<UtcDateTime> to_utc(const Scanner& scan, const Fields& f) {
  if (!scan.ok()) return Error{reason_text(scan.reason())};
  return to_utc(f);
}

// The two decimal digits at `p`, or 100 when either is not a digit.
[[gnu::always_inline]] inline unsigned two_digits(const char* p) {
  const unsigned a = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned b = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  return a <= 9 && b <= 9 ? a * 10 + b : 100;
}

// The form servers write, "2026-02-26T14:30:05.123Z" or with "+05:30", read without the blank
// checks of the general reader. Anything else, or any field out of range, is left to that reader,
// which also words the error.
std::optional<Fields> canonical_fields(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 20) return std::nullopt;
  const char* const p = s.data();
  if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':')
    return std::nullopt;
  const unsigned century = two_digits(p);
  const unsigned year = two_digits(p + 2);
  Fields f;
  f.month = two_digits(p + 5);
  f.day = two_digits(p + 8);
  f.hour = two_digits(p + 11);
  f.minute = two_digits(p + 14);
  f.second = two_digits(p + 17);
  if (century > 99 || year > 99 || f.month - 1 > 11 || f.day - 1 > 30 || f.hour > 23 ||
      f.minute > 59 || f.second > 60) {
    return std::nullopt;
  }
  f.year = century * 100 + year;
  std::size_t i = 19;
  if (p[i] == '.') {
    ++i;
    const std::size_t first = i;
    std::uint32_t nanos = 0;
    for (; i < n; ++i) {
      const unsigned digit = static_cast<unsigned char>(p[i]) - unsigned{'0'};
      if (digit > 9) break;
      if (i - first < 9) nanos = nanos * 10 + digit;
    }
    if (i == first) return std::nullopt;
    static constexpr std::uint32_t kScale[] = {
        1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000, 10'000, 1'000, 100, 10, 1};
    f.nanos = nanos * kScale[std::min<std::size_t>(i - first, 9)];
  }
  if (i + 1 == n && p[i] == 'Z') return f;
  if (i + 6 != n || (p[i] != '+' && p[i] != '-') || p[i + 3] != ':') return std::nullopt;
  const unsigned hours = two_digits(p + i + 1);
  const unsigned minutes = two_digits(p + i + 4);
  if (hours > 23 || minutes > 59) return std::nullopt;
  const auto offset = static_cast<std::int32_t>(hours * 3600 + minutes * 60);
  f.offset = p[i] == '-' ? -offset : offset;
  return f;
}

// Writes `value` as `width` digits (zero-padded) at `p`; returns the end.
char* put_digits(char* p, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

char* put_with_offset(char* p, const Instant& instant, std::int32_t offset_seconds) {
  const std::int64_t wall = instant.seconds + offset_seconds;
  const std::int64_t days = floor_div(wall, kSecondsPerDay);
  const std::int64_t second_of_day = wall - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  std::int64_t second = second_of_day % 60;
  std::uint32_t nanos = instant.nanos;
  if (nanos >= kNanosPerSecond) {
    ++second;
    nanos -= kNanosPerSecond;
  }

  if (date.year >= 0 && date.year <= 9999) {
    p = put_digits(p, static_cast<std::uint64_t>(date.year), 4);
  } else {
    p = fmt::format_to(p, "{:+05}", date.year);
  }
  *p++ = '-';
  p = put_digits(p, date.month, 2);
  *p++ = '-';
  p = put_digits(p, date.day, 2);
  *p++ = 'T';
  p = put_digits(p, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  *p++ = ':';
  p = put_digits(p, static_cast<std::uint64_t>(second), 2);
  if (nanos != 0) {
    *p++ = '.';
    if (nanos % 1'000'000 == 0) {
      p = put_digits(p, nanos / 1'000'000, 3);
    } else if (nanos % 1000 == 0) {
      p = put_digits(p, nanos / 1000, 6);
    } else {
      p = put_digits(p, nanos, 9);
    }
  }
  if (offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    const std::int64_t magnitude =
        offset_seconds < 0 ? -std::int64_t{offset_seconds} : std::int64_t{offset_seconds};
    const std::int64_t minutes = (magnitude + 30) / 60;
    *p++ = offset_seconds < 0 ? '-' : '+';
    p = put_digits(p, static_cast<std::uint64_t>(minutes / 60), 2);
    *p++ = ':';
    p = put_digits(p, static_cast<std::uint64_t>(minutes % 60), 2);
  }
  return p;
}

void append_with_offset(std::string& out, const Instant& instant, std::int32_t offset_seconds) {
  char buf[kMaxRfc3339Size];
  out.append(buf, put_with_offset(buf, instant, offset_seconds));
}

// The offset of the zone the C library has loaded (TZ, or /etc/localtime, as its last tzset left
// it), asked at every call: an answer kept from an earlier call may belong to a zone loaded before
// it, whose names and offsets can look the same, and the alerts of a feed seldom share a second.
std::int32_t system_offset_at(std::int64_t unix_seconds) {
  const auto t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff);
}

// The installed zone, swapped whole under the mutex and called outside it.
std::mutex& zone_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const ZoneOffsetFn>& zone_slot() {
  static std::shared_ptr<const ZoneOffsetFn> slot;
  return slot;
}

// Whether a zone is installed, so that the usual case asks the system without the mutex.
std::atomic<bool> zone_installed{false};

}  // namespace

void set_zone_for_testing(ZoneOffsetFn zone) {
  std::shared_ptr<const ZoneOffsetFn> next;
  if (zone) next = std::make_shared<const ZoneOffsetFn>(std::move(zone));
  std::lock_guard lock(zone_mutex());
  zone_installed.store(next != nullptr, std::memory_order_release);
  zone_slot().swap(next);
}

std::int32_t local_offset_at(std::int64_t unix_seconds) {
  if (!zone_installed.load(std::memory_order_acquire)) return system_offset_at(unix_seconds);
  std::shared_ptr<const ZoneOffsetFn> zone;
  {
    std::lock_guard lock(zone_mutex());
    zone = zone_slot();
  }
  return zone ? (*zone)(unix_seconds) : system_offset_at(unix_seconds);
}

LocalDateTime to_local(UtcDateTime utc) {
  return LocalDateTime{utc.instant, local_offset_at(utc.instant.seconds)};
}

UtcDateTime utc_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::int64_t seconds = floor_div(nanos, kNanosPerSecond);
  return UtcDateTime{
      Instant{seconds, static_cast<std::uint32_t>(nanos - seconds * kNanosPerSecond)}};
}

Expected<UtcDateTime> parse_rfc3339(std::string_view text) {
  if (auto fields = canonical_fields(text)) return to_utc(*fields, /*near_year=*/true);
  Scanner scan(text);
  Fields f;
  // Every number may be preceded by blanks, and blanks may stand before each separator.
  scan.skip_space();
  f.year = checked_year(scan, scan.signed_year());
  scan.skip_space();
  scan.expect('-');
  scan.skip_space();
  f.month = scan.in_range(scan.number(1, 2), 1, 12);
  scan.skip_space();
  scan.expect('-');
  scan.skip_space();
  f.day = scan.in_range(scan.number(1, 2), 1, 31);
  scan.date_time_separator();
  scan.skip_space();
  f.hour = scan.in_range(scan.number(1, 2), 0, 23);
  scan.skip_space();
  scan.expect(':');
  scan.skip_space();
  f.minute = scan.in_range(scan.number(1, 2), 0, 59);
  scan.skip_space();
  scan.expect(':');
  scan.skip_space();
  f.second = scan.in_range(scan.number(1, 2), 0, 60);
  if (scan.starts_with(".")) {
    scan.skip(1);
    f.nanos = scan.fraction();
  }
  scan.skip_space();
  if (scan.ok() && scan.rest().size() >= 3 && (scan.rest()[0] | 0x20) == 'u' &&
      (scan.rest()[1] | 0x20) == 't' && (scan.rest()[2] | 0x20) == 'c') {
    scan.skip(3);
    f.offset = 0;
  } else {
    f.offset = scan.offset(/*lenient=*/true);
  }
  if (scan.ok() && !trim_start(scan.rest()).empty()) scan.fail(Reason::kTooLong);
  return to_utc(scan, f);
}

Expected<UtcDateTime> parse_rfc3339_strict(std::string_view text) {
  Scanner scan(text);
  Fields f;
  f.year = scan.number(4, 4);
  scan.expect('-');
  f.month = scan.in_range(scan.number(2, 2), 1, 12);
  scan.expect('-');
  f.day = scan.in_range(scan.number(2, 2), 1, 31);
  scan.date_time_separator();
  f.hour = scan.in_range(scan.number(2, 2), 0, 23);
  scan.expect(':');
  f.minute = scan.in_range(scan.number(2, 2), 0, 59);
  scan.expect(':');
  f.second = scan.in_range(scan.number(2, 2), 0, 60);
  if (scan.starts_with(".")) {
    scan.skip(1);
    f.nanos = scan.fraction();
  }
  f.offset = scan.offset(/*lenient=*/false);
  if (scan.ok() && (f.offset < -kMaxStrictOffsetSeconds || f.offset > kMaxStrictOffsetSeconds)) {
    scan.fail(Reason::kOutOfRange);
  }
  if (scan.ok() && !scan.rest().empty()) scan.fail(Reason::kTooLong);
  return to_utc(scan, f);
}

Expected<UtcDateTime> parse_naive_utc_micros(std::string_view text) {
  Scanner scan(text);
  Fields f;
  scan.skip_space();
  f.year = checked_year(scan, scan.signed_year());
  scan.expect('-');
  scan.skip_space();
  f.month = scan.in_range(scan.number(1, 2), 1, 12);
  scan.expect('-');
  scan.skip_space();
  f.day = scan.in_range(scan.number(1, 2), 1, 31);
  scan.skip_space();
  f.hour = scan.in_range(scan.number(1, 2), 0, 23);
  scan.expect(':');
  scan.skip_space();
  f.minute = scan.in_range(scan.number(1, 2), 0, 59);
  scan.expect(':');
  scan.skip_space();
  f.second = scan.in_range(scan.number(1, 2), 0, 60);
  if (scan.starts_with(".")) {
    scan.skip(1);
    f.nanos = scan.fixed_fraction(6);
  }
  if (scan.ok() && !scan.rest().empty()) scan.fail(Reason::kTooLong);
  return to_utc(scan, f);
}

char* put_rfc3339(char* p, const UtcDateTime& value) {
  return put_with_offset(p, value.instant, 0);
}

char* put_rfc3339(char* p, const LocalDateTime& value) {
  return put_with_offset(p, value.instant, value.offset_seconds);
}

void append_rfc3339(std::string& out, const UtcDateTime& value) {
  append_with_offset(out, value.instant, 0);
}

void append_rfc3339(std::string& out, const LocalDateTime& value) {
  append_with_offset(out, value.instant, value.offset_seconds);
}

std::string format_rfc3339(const UtcDateTime& value) {
  std::string out;
  append_rfc3339(out, value);
  return out;
}

std::string format_rfc3339(const LocalDateTime& value) {
  std::string out;
  append_rfc3339(out, value);
  return out;
}

}  // namespace quistral
