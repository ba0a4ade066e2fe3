#pragma once

// The check every reader target makes on what it read: a value that reads writes back and reads
// again, and after that one pass the written form is stable. One pass may change it: a float
// beyond the 32-bit range is held as infinite and written as null, which reads back as none, or
// is refused where the field is required.

#include <cstdlib>
#include <string>
#include <string_view>

namespace quistral::fuzz {

inline bool holds_null_value(std::string_view written) {
  return written.find(":null") != std::string_view::npos ||
         written.find(": null") != std::string_view::npos;
}

template <typename T, typename Read, typename Write>
void check_round_trip(const T& value, Read read, Write write) {
  const std::string written = write(value);
  auto again = read(written);
  if (!again) {
    if (!holds_null_value(written)) std::abort();
    return;
  }
  const std::string rewritten = write(*again);
  auto third = read(rewritten);
  if (!third || write(*third) != rewritten) std::abort();
}

}  // namespace quistral::fuzz
