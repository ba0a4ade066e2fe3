/*
 * Connects NewsContext and its articles to JSON: the two describe functions pair each member with
 * its key, and the read and write entry points hand the whole text or value to the generic json
 * layer, which works from those descriptions.
 */
#include "records/news_context.hpp"

namespace quistral {

// Returns json::read's result as it stands, a NewsContext or its error, with nothing checked or
// changed here.
Expected<NewsContext> deserialize_news_context(std::string_view text) {
  return json::read<NewsContext>(text);
}

std::string serialize_news_context(const NewsContext& context) {
  return json::write(context);
}

}  // namespace quistral

namespace quistral::json {

// Each entry ties a member pointer to its JSON key; none carries the optional flag that
// news_sentiment has below.
RecordDesc Mapping<NewsContextArticle>::describe() {
  using R = NewsContextArticle;
  return record<R>("NewsContextArticle", {
                                             field<&R::provider>("provider"),
                                             field<&R::article_id>("article_id"),
                                             field<&R::headline>("headline"),
                                             field<&R::article_time>("article_time"),
                                             field<&R::matched_keywords>("matched_keywords"),
                                         });
}

RecordDesc Mapping<NewsContext>::describe() {
  using R = NewsContext;
  // Only news_sentiment takes extra flags; every other key is listed plainly.
  return record<R>("NewsContext",
                   {
                       field<&R::symbol>("symbol"),
                       field<&R::timestamp>("timestamp"),
                       field<&R::has_breaking_news>("has_breaking_news"),
                       field<&R::articles>("articles"),
                       field<&R::lookback_minutes>("lookback_minutes"),
                       field<&R::keywords>("keywords"),
                       field<&R::news_sentiment>("news_sentiment", optional, omit_if_none),
                   });
}

}  // namespace quistral::json
