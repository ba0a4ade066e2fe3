/*
 * Each REST command builds its URL from the copied settings and the page's arguments, logs it with
 * control characters escaped, awaits one GET, POST or DELETE through `rest_get` or `rest_change`,
 * and turns the answer into the command's JSON result text. A failed request passes its own error
 * straight on to the page. An answer that does not decode becomes `response_decoding_error`. The
 * three news commands share `read_news_answer`, which turns the server's rows into page messages
 * before they are serialized.
 */
#include "commands/rest_commands.hpp"

#include <utility>

#include <fmt/format.h>

#include "history/recent_alert.hpp"
#include "json/record.hpp"
#include "log/log.hpp"
#include "messages/rest_news.hpp"
#include "records/alert_row.hpp"
#include "rest/percent_encoding.hpp"
#include "rest/rest_request.hpp"
#include "util/text.hpp"

namespace quistral {

namespace {

// Page text and settings text reach log lines with their control characters escaped, so that
// no symbol can forge a log line.
std::string loggable(std::string_view text) {
  return escape_control(text);
}

// Commas go between parts, never after the last: {"AAPL","MSFT"} gives "AAPL,MSFT", an empty list
// gives "". With `encode` each part is percent-encoded first for the URL; without it the text
// stays as given, for log lines.
std::string join(const std::vector<std::string>& parts, bool encode) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += encode ? percent_encode(parts[i]) : parts[i];
  }
  return out;
}

// If the body does not decode as a whole, the answer is `response_decoding_error`. Otherwise each
// row is moved into one page message, in the server's order.
Expected<std::vector<NewsArticleMessage>> read_news_answer(const std::string& body) {
  auto rows = deserialize_api_news_articles(body);
  if (!rows) return response_decoding_error();
  std::vector<NewsArticleMessage> messages;
  messages.reserve(rows->size());
  for (auto& row : *rows) messages.push_back(news_message_from_api(std::move(row)));
  return messages;
}

}  // namespace

RestResult fetch_recent_alerts(RestCallSettings call, std::int64_t default_limit,
                               std::optional<std::int64_t> limit) {
  // `value_or` takes the page's count when it gave one, else the caller's default. For example, no
  // limit and a default of 100 give `?limit=100`. The count goes into the query as it is.
  const std::string url =
      fmt::format("{}/api/alerts/recent?limit={}", call.api_base, limit.value_or(default_limit));
  log::info(log::kGui, "Fetching recent alerts from: {}", loggable(url));
  auto body = co_await rest_get(call.client, url, call.api_key);
  // The request's error is passed on unchanged, so the page sees the request layer's own text.
  if (!body) co_return std::move(body).error();
  auto rows = deserialize_recent_alerts(*body);
  if (!rows) co_return response_decoding_error();
  const std::vector<AlertRow> alerts = alert_rows_from_recent(std::move(*rows));
  log::info(log::kGui, "Fetched {} recent alerts", alerts.size());
  co_return serialize_alert_rows(alerts);
}

RestResult fetch_recent_news(RestCallSettings call, std::int64_t default_limit,
                             std::optional<std::int64_t> limit) {
  const std::string url =
      fmt::format("{}/api/news/recent?limit={}", call.api_base, limit.value_or(default_limit));
  log::info(log::kGui, "Fetching recent news from: {}", loggable(url));
  auto body = co_await rest_get(call.client, url, call.api_key);
  if (!body) co_return std::move(body).error();
  auto messages = read_news_answer(*body);
  // A decoding failure from `read_news_answer` already holds `response_decoding_error`, so it is
  // passed on as it is.
  if (!messages) co_return std::move(messages).error();
  log::info(log::kGui, "Fetched {} recent news articles", messages->size());
  co_return serialize_news_article_messages(*messages);
}

RestResult fetch_news_for_symbols(RestCallSettings call, std::vector<std::string> symbols,
                                  std::optional<std::int64_t> limit) {
  const std::string url =
      fmt::format("{}/api/news?symbols={}&limit={}", call.api_base, join(symbols, true),
                  limit.value_or(kDefaultNewsForSymbolsLimit));
  // The log shows the symbols unencoded but escaped. `shown` is reused for the closing line, so
  // both lines name the same text.
  const std::string shown = loggable(join(symbols, false));
  log::info(log::kGui, "Fetching news for symbols: {} from: {}", shown, loggable(url));
  auto body = co_await rest_get(call.client, url, call.api_key);
  if (!body) co_return std::move(body).error();
  auto messages = read_news_answer(*body);
  if (!messages) co_return std::move(messages).error();
  log::info(log::kGui, "Fetched {} news articles for {}", messages->size(), shown);
  co_return serialize_news_article_messages(*messages);
}

RestResult fetch_article_content(RestCallSettings call, std::string article_id) {
  const std::string url =
      fmt::format("{}/api/news/{}", call.api_base, encode_path_segment(article_id));
  log::info(log::kGui, "Fetching article content from: {}", loggable(url));
  auto body = co_await rest_get(call.client, url, call.api_key);
  if (!body) co_return std::move(body).error();
  auto article = deserialize_article_with_content(*body);
  if (!article) co_return response_decoding_error();
  co_return serialize_article_with_content(*article);
}

RestResult add_to_pattern_watchlist(RestCallSettings call, std::string symbol) {
  const std::string url = fmt::format("{}/api/watchlist/symbols/patterns", call.api_base);
  log::info(log::kGui, "Adding symbol {} to pattern watchlist via: {}", loggable(symbol),
            loggable(url));
  // The body names just this one symbol. Add and remove use the same URL and are told apart only
  // by the HTTP method.
  const std::string body = serialize_add_symbols_request({.symbols = {std::string(symbol)}});
  auto done = co_await rest_change(call.client, HttpMethod::Post, url, call.api_key, body);
  // Nothing is read from a successful answer. A failure rejects the page's call with its error,
  // and nothing more is logged.
  if (!done) co_return done.error();
  log::info(log::kGui, "Successfully added {} to pattern watchlist", loggable(symbol));
  // The result is the confirmation text written as JSON text. The symbol in it is as the page sent
  // it, not the escaped form used in the logs.
  co_return json::write(fmt::format("Added {} to pattern watchlist", symbol));
}

RestResult remove_from_pattern_watchlist(RestCallSettings call, std::string symbol) {
  const std::string url = fmt::format("{}/api/watchlist/symbols/patterns", call.api_base);
  log::info(log::kGui, "Removing symbol {} from pattern watchlist via: {}", loggable(symbol),
            loggable(url));
  const std::string body = serialize_remove_symbols_request({.symbols = {std::string(symbol)}});
  auto done = co_await rest_change(call.client, HttpMethod::Delete, url, call.api_key, body);
  if (!done) co_return done.error();
  log::info(log::kGui, "Successfully removed {} from pattern watchlist", loggable(symbol));
  co_return json::write(fmt::format("Removed {} from pattern watchlist", symbol));
}

}  // namespace quistral
