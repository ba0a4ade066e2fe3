#include "feeds/page_events.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quistral::page_events {
namespace {

// A page that fell behind is spared what it would only undo: older states of a badge that shows
// the latest one, sounds that would play on top of one another (the newest says all they would),
// and items beyond what a list capped at k items keeps once k newer ones have come. It is told
// how many were left out, so counters and the news pane's held-back count stay right.
constexpr std::size_t kLatestOnly = 1;
// The page's news pane keeps 200 articles, its pattern pane 100 patterns.
constexpr std::size_t kNewsPaneCap = 200;
constexpr std::size_t kPatternPaneCap = 100;

}  // namespace

std::size_t new_alert_keep_latest(std::uint64_t max_alerts) noexcept {
  return static_cast<std::size_t>(std::max<std::uint64_t>(max_alerts, kPageDefaultAlertCap));
}

std::string connection_status_json(bool connected, std::string_view protocol) {
  if (!connected) return R"({"connected":false})";
  return fmt::format(R"({{"connected":true,"protocol":"{}"}})", transport_name(protocol));
}

void new_alert(EventSink& sink, std::string row_json, std::uint64_t max_alerts,
               std::uint64_t order) {
  sink.emit("new-alert", std::move(row_json), new_alert_keep_latest(max_alerts), order);
}

void audio_alert(EventSink& sink) {
  sink.emit("audio-alert", "null", kLatestOnly);
}

void connection_status(EventSink& sink, bool connected, std::string_view protocol,
                       std::uint64_t order) {
  sink.emit("connection-status", connection_status_json(connected, protocol), kLatestOnly, order);
}

void news_context(EventSink& sink, std::string_view symbol, bool has_breaking_news,
                  std::string context_json) {
  // The flag last, after a separator: no symbol can pass for another with the other flag.
  std::string fold_key(symbol);
  fold_key += has_breaking_news ? "\n1" : "\n0";
  sink.emit("news-context", std::move(context_json), kLatestOnly, 0, fold_key);
}

void new_news(EventSink& sink, std::string article_json) {
  sink.emit("new-news", std::move(article_json), kNewsPaneCap);
}

void news_connection_status(EventSink& sink, bool connected, std::uint64_t order) {
  sink.emit("news-connection-status", connected ? "true" : "false", kLatestOnly, order);
}

void new_pattern(EventSink& sink, std::string pattern_json) {
  sink.emit("new-pattern", std::move(pattern_json), kPatternPaneCap);
}

void pattern_connection_status(EventSink& sink, bool connected, std::uint64_t order) {
  sink.emit("pattern-connection-status", connected ? "true" : "false", kLatestOnly, order);
}

}  // namespace quistral::page_events
