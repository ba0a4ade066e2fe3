// Reads arbitrary bytes as one alert feed message. Text that reads must write back and read again;
// after that one pass the written form is stable. (One pass may change it: an optional float
// beyond the 32-bit range is held as infinite, written as null and read back as none.)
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
    const std::string rewritten = quistral::serialize_alert_row(*again);
    auto third = quistral::deserialize_alert_row(rewritten);
    if (!third || quistral::serialize_alert_row(*third) != rewritten) std::abort();
  } else if (const auto* context = std::get_if<quistral::NewsContext>(&*message)) {
    const std::string written = quistral::serialize_news_context(*context);
    auto again = quistral::deserialize_news_context(written);
    if (!again) std::abort();
    const std::string rewritten = quistral::serialize_news_context(*again);
    auto third = quistral::deserialize_news_context(rewritten);
    if (!third || quistral::serialize_news_context(*third) != rewritten) std::abort();
  }
  return 0;
}
