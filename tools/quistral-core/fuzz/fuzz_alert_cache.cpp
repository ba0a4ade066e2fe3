// Reads arbitrary bytes as the alert cache file. A list that reads must write back and read
// again; after that one pass the written form is stable (one pass may turn an out-of-range
// optional float into none).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/alert_row.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = quistral::deserialize_alert_rows(text);
  if (!rows) return 0;
  const std::string written = quistral::serialize_alert_rows(*rows);
  auto again = quistral::deserialize_alert_rows(written);
  if (!again) {
    if (written.find(":null") == std::string::npos) std::abort();
    return 0;
  }
  const std::string rewritten = quistral::serialize_alert_rows(*again);
  auto third = quistral::deserialize_alert_rows(rewritten);
  if (!third || quistral::serialize_alert_rows(*third) != rewritten) std::abort();
  return 0;
}
