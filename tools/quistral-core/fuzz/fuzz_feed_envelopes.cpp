// Reads arbitrary bytes as one news feed or pattern feed frame (the first byte picks the feed);
// an article or pattern that reads must survive a round trip.
#include <cstdint>
#include <string_view>

#include "messages/news_message.hpp"
#include "messages/pattern_message.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    auto message = quistral::parse_news_server_message(text);
    if (!message) return 0;
    if (const auto* article = std::get_if<quistral::NewsArticleMessage>(&*message)) {
      quistral::fuzz::check_round_trip(*article, quistral::deserialize_news_article_message,
                                       quistral::serialize_news_article_message);
    }
  } else {
    auto message = quistral::parse_pattern_server_message(text);
    if (!message) return 0;
    if (const auto* pattern = std::get_if<quistral::PatternAlertMessage>(&*message)) {
      quistral::fuzz::check_round_trip(*pattern, quistral::deserialize_pattern_alert_message,
                                       quistral::serialize_pattern_alert_message);
    }
  }
  return 0;
}
