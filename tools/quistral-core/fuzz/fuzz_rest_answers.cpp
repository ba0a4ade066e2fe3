// Reads arbitrary bytes as the body of one of the three REST answers (the first byte picks it):
// the news list, the article with its content, the alert history. What reads must convert and
// survive a round trip through the records the page receives.
#include <cstdint>
#include <string_view>
#include <vector>

#include "history/recent_alert.hpp"
#include "messages/rest_news.hpp"
#include "round_trip.hpp"

namespace {

quistral::UtcDateTime fixed_now() {
  return quistral::UtcDateTime{{1'772'000'000, 0}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto items = quistral::deserialize_api_news_articles(text);
      if (!items) return 0;
      for (auto& item : *items) {
        quistral::fuzz::check_round_trip(quistral::news_message_from_api(std::move(item)),
                                         quistral::deserialize_news_article_message,
                                         quistral::serialize_news_article_message);
      }
      break;
    }
    case 1: {
      auto article = quistral::deserialize_article_with_content(text);
      if (!article) return 0;
      quistral::fuzz::check_round_trip(*article, quistral::deserialize_article_with_content,
                                       quistral::serialize_article_with_content);
      break;
    }
    default: {
      auto rows = quistral::deserialize_recent_alerts(text);
      if (!rows) return 0;
      const std::vector<quistral::AlertRow> alerts =
          quistral::alert_rows_from_recent(std::move(*rows), fixed_now);
      quistral::fuzz::check_round_trip(alerts, quistral::deserialize_alert_rows,
                                       quistral::serialize_alert_rows);
      break;
    }
  }
  return 0;
}
