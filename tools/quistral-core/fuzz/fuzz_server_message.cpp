// Reads arbitrary bytes as one alert feed message. Text that reads must write back and read again
// to the same alert.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "records/server_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = quistral::parse_server_message(text);
  if (!message) return 0;
  if (const auto* row = std::get_if<quistral::AlertRow>(&*message)) {
    const std::string written = quistral::serialize_alert_row(*row);
    auto again = quistral::deserialize_alert_row(written);
    if (!again) {
      // A finite row always reads back; a row whose required float is not finite is written as
      // null and is refused, which is the documented behaviour.
      if (written.find(":null") == std::string::npos) std::abort();
      return 0;
    }
    if (quistral::serialize_alert_row(*again) != written) std::abort();
  } else if (const auto* context = std::get_if<quistral::NewsContext>(&*message)) {
    const std::string written = quistral::serialize_news_context(*context);
    auto again = quistral::deserialize_news_context(written);
    if (!again || quistral::serialize_news_context(*again) != written) std::abort();
  }
  return 0;
}
