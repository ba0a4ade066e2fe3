// Reads arbitrary bytes as one alert feed message; what reads must survive a round trip.
#include <cstdint>
#include <string_view>

#include "records/server_message.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = quistral::parse_server_message(text);
  if (!message) return 0;
  if (const auto* row = std::get_if<quistral::AlertRow>(&*message)) {
    quistral::fuzz::check_round_trip(*row, quistral::deserialize_alert_row,
                                     quistral::serialize_alert_row);
  } else if (const auto* context = std::get_if<quistral::NewsContext>(&*message)) {
    quistral::fuzz::check_round_trip(*context, quistral::deserialize_news_context,
                                     quistral::serialize_news_context);
  }
  return 0;
}
