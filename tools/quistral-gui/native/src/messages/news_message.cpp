/*
 * Reads and writes news articles and the news feed's framed messages through the shared JSON
 * layer. describe lists each article field with its JSON key and how an absent value is treated.
 * The public functions only pass that description to json::read, json::read_envelope or
 * json::write. serialize_symbols_field writes the symbols member by itself so that other request
 * bodies can reuse it.
 */
#include "messages/news_message.hpp"

#include "json/envelope.hpp"

namespace quistral {

Expected<NewsServerMessage> parse_news_server_message(std::string_view text) {
  // Built once on the first call and shared by later calls, and C++ makes that first
  // initialization safe across threads. Each tag is paired with 0, 1 or 2, the position of its
  // alternative in NewsServerMessage (Article, Status, Ping).
  static const json::EnvelopeDesc desc = json::envelope<NewsServerMessage>(
      "NewsServerMessage",
      {
          json::record_variant<NewsServerMessage, 0>("Article"),
          json::status_variant<NewsServerMessage, 1>("Status", "NewsServerMessage"),
          json::unit_variant<NewsServerMessage, 2>("Ping", "NewsServerMessage"),
      });
  return json::read_envelope<NewsServerMessage>(text, desc);
}

Expected<NewsArticleMessage> deserialize_news_article_message(std::string_view text) {
  return json::read<NewsArticleMessage>(text);
}

std::string serialize_news_article_message(const NewsArticleMessage& article) {
  return json::write(article);
}

std::string serialize_news_article_messages(const std::vector<NewsArticleMessage>& articles) {
  return json::write(articles);
}

void serialize_symbols_field(json::Writer& writer, const std::vector<std::string>& symbols) {
  writer.member("symbols", symbols);
}

}  // namespace quistral

namespace quistral::json {

RecordDesc Mapping<NewsArticleMessage>::describe() {
  using R = NewsArticleMessage;
  return record<R>("NewsArticleMessage", {
                                             field<&R::article_id>("article_id"),
                                             field<&R::source>("source"),
                                             field<&R::symbols>("symbols", defaulted()),
                                             field<&R::headline>("headline"),
                                             field<&R::summary>("summary", optional_tail),
                                             field<&R::url>("url", optional_tail),
                                             field<&R::author>("author", optional_tail),
                                             field<&R::timestamp>("timestamp"),
                                             field<&R::created_at>("created_at", optional_tail),
                                         });
}

}  // namespace quistral::json
