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

EventFold keep(std::size_t keep_latest) {
  EventFold fold;
  fold.keep_latest = keep_latest;
  return fold;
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
  const std::string seal = breaking_news_key(symbol);
  EventFold fold = keep(new_alert_keep_latest(max_alerts));
  fold.seal_event = kNewsContext;
  fold.seal_key = seal;
  sink.emit(kNewAlert, std::move(row_json), std::move(fold));
}

void audio_alert(EventSink& sink) {
  sink.emit("audio-alert", "null", keep(kLatestOnly));
}

void alert_cap(EventSink& sink, std::uint64_t max_alerts) {
  // Rows that came before under a lower cap may still be in the native list under a higher one.
  EventFold fold;
  fold.seal_event = kNewAlert;
  sink.emit(kAlertCapEntry, std::to_string(max_alerts), std::move(fold));
}

void connection_status(EventSink& sink, bool connected, std::string_view protocol) {
  sink.emit("connection-status", connection_status_json(connected, protocol), keep(kLatestOnly));
}

void news_context(EventSink& sink, const NewsContext& context) {
  if (!context.has_breaking_news) {
    std::string key(context.symbol);
    key += "\n0";
    EventFold fold = keep(kLatestOnly);
    fold.key = key;
    sink.emit(kNewsContext, serialize_news_context(context), std::move(fold));
    return;
  }
  EventFold fold = keep(kLatestOnly);
  fold.keep_superseded = kPageNewsArticles;
  const std::string key = breaking_news_key(context.symbol);
  fold.key = key;
  sink.emit(kNewsContext, serialize_news_context(context), std::move(fold));
}

void new_news(EventSink& sink, std::string article_json) {
  sink.emit("new-news", std::move(article_json), keep(kPageNewsArticles));
}

void news_connection_status(EventSink& sink, bool connected) {
  sink.emit("news-connection-status", connected ? "true" : "false", keep(kLatestOnly));
}

void new_pattern(EventSink& sink, std::string pattern_json) {
  sink.emit("new-pattern", std::move(pattern_json), keep(kPagePatternAlerts));
}

void pattern_connection_status(EventSink& sink, bool connected) {
  sink.emit("pattern-connection-status", connected ? "true" : "false", keep(kLatestOnly));
}

}  // namespace quistral::page_events
