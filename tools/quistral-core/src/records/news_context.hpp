#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/datetime.hpp"
#include "json/record.hpp"
#include "util/expected.hpp"

namespace quistral {

struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  UtcDateTime article_time;
  std::vector<std::string> matched_keywords;
};

// News context of one symbol: alert-feed payload and payload of the event "news-context".
struct NewsContext {
  std::string symbol;
  UtcDateTime timestamp;
  bool has_breaking_news = false;
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes = 0;
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;  // key left out when none
};

// Reads one NewsContext from the whole text (object or array form).
Expected<NewsContext> deserialize_news_context(std::string_view text);

// Compact JSON object; `news_sentiment` left out when none, null when not finite.
std::string serialize_news_context(const NewsContext& context);

}  // namespace quistral

namespace quistral::json {

template <>
struct Mapping<NewsContextArticle> {
  static RecordDesc describe();
};

template <>
struct Mapping<NewsContext> {
  static RecordDesc describe();
};

}  // namespace quistral::json
