// Reads arbitrary bytes as the alert cache file; a list that reads must survive a round trip.
#include <cstdint>
#include <string_view>

#include "records/alert_row.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = quistral::deserialize_alert_rows(text);
  if (!rows) return 0;
  quistral::fuzz::check_round_trip(*rows, quistral::deserialize_alert_rows,
                                   quistral::serialize_alert_rows);
  return 0;
}
