#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "messages/news_message.hpp"
#include "util/expected.hpp"

namespace quistral {

// One item of the REST news answers (read only). `_has_content` keeps its leading underscore.
struct ApiNewsArticle {
  std::string article_id;
  std::string source;
  std::vector<std::string> symbols;
  std::string headline;
  std::string summary;  // absent gives "", null is an error
  std::string url;
  std::string author;
  std::string timestamp;
  bool has_content = false;  // JSON key `_has_content`
};

// The answer of the article request, returned to the page unchanged.
struct ArticleWithContent {
  std::string article_id;
  std::string source;
  std::vector<std::string> symbols;
  std::string headline;
  std::string summary;
  std::string content;
  std::string url;
  std::string author;
  std::string timestamp;
  bool has_content = false;
};

// Bodies of the pattern-watchlist addition and removal.
struct AddSymbolsRequest {
  std::vector<std::string> symbols;
};
struct RemoveSymbolsRequest {
  std::vector<std::string> symbols;
};

// Reads a news list answer: one JSON array of items; one bad item rejects the whole answer.
Expected<std::vector<ApiNewsArticle>> deserialize_api_news_articles(std::string_view text);

// Empty summary, url and author become none; created_at is none; _has_content is dropped.
NewsArticleMessage news_message_from_api(ApiNewsArticle item);

Expected<ArticleWithContent> deserialize_article_with_content(std::string_view text);
std::string serialize_article_with_content(const ArticleWithContent& article);

std::string serialize_add_symbols_request(const AddSymbolsRequest& request);
std::string serialize_remove_symbols_request(const RemoveSymbolsRequest& request);

}  // namespace quistral

namespace quistral::json {

template <>
struct Mapping<ApiNewsArticle> {
  static RecordDesc describe();
};

template <>
struct Mapping<ArticleWithContent> {
  static RecordDesc describe();
};

}  // namespace quistral::json
