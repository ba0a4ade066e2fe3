/*
 * Reads the REST news answers and writes the pattern-watchlist request bodies. News list items are
 * read as ApiNewsArticle, where absent summary, url and author default to empty text.
 * news_message_from_api turns each item into the feed's NewsArticleMessage, so REST results and
 * feed articles can be handled alike. The article-with-content answer is read and written through
 * one JSON mapping, and both symbol requests share one body writer.
 */
#include "messages/rest_news.hpp"

#include <utility>

#include "json/writer.hpp"

namespace quistral {

namespace {

// Example: "" gives none and "abc" stays "abc". This is how the empty-text defaults of
// ApiNewsArticle become the absent values of NewsArticleMessage.
std::optional<std::string> none_when_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return std::optional<std::string>(std::move(text));
}

// Writes {"symbols":[...]} by opening an object around serialize_symbols_field. The addition and
// removal bodies are therefore identical for the same list, and an empty list gives an empty
// array.
std::string symbols_body(const std::vector<std::string>& symbols) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  serialize_symbols_field(w, symbols);
  w.end_object();
  return out;
}

}  // namespace

Expected<std::vector<ApiNewsArticle>> deserialize_api_news_articles(std::string_view text) {
  return json::read<std::vector<ApiNewsArticle>>(text);
}

// Takes the item by value so each field can be moved instead of copied. created_at keeps its
// default of none, and has_content is not carried over.
NewsArticleMessage news_message_from_api(ApiNewsArticle item) {
  NewsArticleMessage m;
  m.article_id = std::move(item.article_id);
  m.source = std::move(item.source);
  m.symbols = std::move(item.symbols);
  m.headline = std::move(item.headline);
  m.summary = none_when_empty(std::move(item.summary));
  m.url = none_when_empty(std::move(item.url));
  m.author = none_when_empty(std::move(item.author));
  m.timestamp = std::move(item.timestamp);
  return m;
}

Expected<ArticleWithContent> deserialize_article_with_content(std::string_view text) {
  return json::read<ArticleWithContent>(text);
}

std::string serialize_article_with_content(const ArticleWithContent& article) {
  return json::write(article);
}

std::string serialize_add_symbols_request(const AddSymbolsRequest& request) {
  return symbols_body(request.symbols);
}

std::string serialize_remove_symbols_request(const RemoveSymbolsRequest& request) {
  return symbols_body(request.symbols);
}

}  // namespace quistral

namespace quistral::json {

RecordDesc Mapping<ApiNewsArticle>::describe() {
  using R = ApiNewsArticle;
  return record<R>("ApiNewsArticle", {
                                         field<&R::article_id>("article_id"),
                                         field<&R::source>("source"),
                                         field<&R::symbols>("symbols"),
                                         field<&R::headline>("headline"),
                                         field<&R::summary>("summary", defaulted()),
                                         field<&R::url>("url", defaulted()),
                                         field<&R::author>("author", defaulted()),
                                         field<&R::timestamp>("timestamp"),
                                         field<&R::has_content>("_has_content", defaulted()),
                                     });
}

// Every field here is listed without a marker, unlike ApiNewsArticle, where summary, url, author
// and _has_content carry defaulted().
RecordDesc Mapping<ArticleWithContent>::describe() {
  using R = ArticleWithContent;
  return record<R>("ArticleWithContent", {
                                             field<&R::article_id>("article_id"),
                                             field<&R::source>("source"),
                                             field<&R::symbols>("symbols"),
                                             field<&R::headline>("headline"),
                                             field<&R::summary>("summary"),
                                             field<&R::content>("content"),
                                             field<&R::url>("url"),
                                             field<&R::author>("author"),
                                             field<&R::timestamp>("timestamp"),
                                             field<&R::has_content>("has_content"),
                                         });
}

}  // namespace quistral::json
