#pragma once

#include <cstdint>
#include <string>

namespace quistral {

// Short display texts of share counts and dollar amounts, as alert rows carry them. The decimals
// are the exact value of the 64-bit quotient rounded to nearest, ties to even; a value that
// rounds up to the next power of a thousand keeps its unit ("1000K", never "1.0M").

// B, M or K with one decimal for B and M and none for K; below 1000 the plain integer.
std::string format_count_short(std::int64_t n);

// Like format_count_short without B: a billion and more stay in M.
std::string format_count_compact(std::int64_t n);

// "$" then B with one decimal, M or K without decimals, or below 1000 the amount without
// decimals; a negative amount has its minus sign after the "$".
std::string format_dollars_short(double x);

}  // namespace quistral
