#include "feeds/page_events.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quistral::page_events {
namespace {

// A page that fell behind is spared what it would only undo: older states of a badge that shows
// the latest one, sounds that would play on top of one another (the newest says all they would),
// and items beyond what a list capped at k items keeps once k newer ones have come. It is told
// how many were left out, so counters and the news pane's held-back count stay right.
constexpr std::size_t kLatestOnly = 1;
constexpr std::string_view kNewAlert = "new-alert";
constexpr std::string_view kNewsContext = "news-context";

bridge::PageEvent event(std::string_view name, std::string payload_json,
                        std::size_t keep_latest = 0) {
  return {
      .name = std::string(name), .payload = std::move(payload_json), .keep_latest = keep_latest};
}

}  // namespace

std::size_t new_alert_keep_latest(std::uint64_t max_alerts) noexcept {
  return static_cast<std::size_t>(std::max<std::uint64_t>(max_alerts, kPageRowsWithoutCap));
}

std::string breaking_news_key(std::string_view symbol) {
  // The flag last, after a separator: no symbol can pass for another with the other flag.
  std::string key(symbol);
  key += "\n1";
  return key;
}

std::string connection_status_json(bool connected, std::string_view protocol) {
  if (!connected) return R"({"connected":false})";
  return fmt::format(R"({{"connected":true,"protocol":"{}"}})", transport_name(protocol));
}

void new_alert(EventSink& sink, std::string row_json, std::string_view symbol,
               std::uint64_t max_alerts) {
  bridge::PageEvent alert =
      event(kNewAlert, std::move(row_json), new_alert_keep_latest(max_alerts));
  alert.seal_name = kNewsContext;
  alert.seal_key = breaking_news_key(symbol);
  sink.emit(std::move(alert));
}

void audio_alert(EventSink& sink) {
  sink.emit(event("audio-alert", "null", kLatestOnly));
}

void alert_cap(EventSink& sink, std::uint64_t max_alerts) {
  // Rows that came before under a lower cap may still be in the native list under a higher one.
  bridge::PageEvent cap = event(kAlertCapEntry, std::to_string(max_alerts));
  cap.seal_name = kNewAlert;
  sink.emit(std::move(cap));
}

void connection_status(EventSink& sink, bool connected, std::string_view protocol) {
  sink.emit(event("connection-status", connection_status_json(connected, protocol), kLatestOnly));
}

void news_context(EventSink& sink, const NewsContext& context) {
  bridge::PageEvent news = event(kNewsContext, serialize_news_context(context), kLatestOnly);
  // The feed sends a symbol's context just before the alert it concerns.
  news.followed = true;
  if (context.has_breaking_news) {
    news.fold_key = breaking_news_key(context.symbol);
    news.keep_superseded = kPageNewsArticles;
  } else {
    news.fold_key = context.symbol;
    news.fold_key += "\n0";
  }
  sink.emit(std::move(news));
}

void new_news(EventSink& sink, std::string article_json) {
  sink.emit(event("new-news", std::move(article_json), kPageNewsArticles));
}

void news_connection_status(EventSink& sink, bool connected) {
  sink.emit(event("news-connection-status", connected ? "true" : "false", kLatestOnly));
}

void new_pattern(EventSink& sink, std::string pattern_json) {
  sink.emit(event("new-pattern", std::move(pattern_json), kPagePatternAlerts));
}

void pattern_connection_status(EventSink& sink, bool connected) {
  sink.emit(event("pattern-connection-status", connected ? "true" : "false", kLatestOnly));
}

}  // namespace quistral::page_events
