#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "json/writer.hpp"
#include "records/feed_status.hpp"
#include "util/expected.hpp"

namespace quistral {

// One news article: news-feed payload, payload of "new-news", element of the REST news results.
// `timestamp` and `created_at` are plain text, passed through unchanged.
struct NewsArticleMessage {
  std::string article_id;
  std::string source;
  std::vector<std::string> symbols;
  std::string headline;
  std::optional<std::string> summary;
  std::optional<std::string> url;
  std::optional<std::string> author;
  std::string timestamp;
  std::optional<std::string> created_at;
};

// The news feed's envelope; alternatives in variant order: Article, Status, Ping.
using NewsServerMessage = std::variant<NewsArticleMessage, FeedStatus, FeedPing>;

// Reads the text of one news feed frame.
Expected<NewsServerMessage> parse_news_server_message(std::string_view text);

// Reads one article from the whole text (object, or array of 8 or 9 values).
Expected<NewsArticleMessage> deserialize_news_article_message(std::string_view text);

// Compact JSON object with all 9 keys; none as null.
std::string serialize_news_article_message(const NewsArticleMessage& article);

// Compact JSON array of articles, in list order ("[]" when empty).
std::string serialize_news_article_messages(const std::vector<NewsArticleMessage>& articles);

// Writes the member "symbols" (an array of the texts, in order) into the object being written.
void serialize_symbols_field(json::Writer& writer, const std::vector<std::string>& symbols);

}  // namespace quistral

namespace quistral::json {

template <>
struct Mapping<NewsArticleMessage> {
  static RecordDesc describe();
};

}  // namespace quistral::json
