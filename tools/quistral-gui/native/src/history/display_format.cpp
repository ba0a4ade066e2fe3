#include "history/display_format.hpp"

#include <charconv>
#include <cmath>

namespace quistral {
namespace {

constexpr double kBillion = 1'000'000'000.0;
constexpr double kMillion = 1'000'000.0;
constexpr double kThousand = 1000.0;

// std::to_chars with a precision rounds the exact binary value, ties to even, and never depends
// on the locale.
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[400];  // the widest double in fixed form has 309 integer digits
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

std::string integer(std::int64_t n) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string format_count_short(std::int64_t n) {
  if (n >= 1'000'000'000) return fixed(static_cast<double>(n) / kBillion, 1) + "B";
  return format_count_compact(n);
}

std::string format_count_compact(std::int64_t n) {
  if (n >= 1'000'000) return fixed(static_cast<double>(n) / kMillion, 1) + "M";
  if (n >= 1000) return fixed(static_cast<double>(n) / kThousand, 0) + "K";
  return integer(n);
}

std::string format_dollars_short(double x) {
  if (x >= kBillion) return "$" + fixed(x / kBillion, 1) + "B";
  if (x >= kMillion) return "$" + fixed(x / kMillion, 0) + "M";
  if (x >= kThousand) return "$" + fixed(x / kThousand, 0) + "K";
  return "$" + fixed(x, 0);
}

}  // namespace quistral
