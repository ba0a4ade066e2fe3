#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feeds/feed_types.hpp"

// Every event the core sends to the page, each written in one place with its name and with how
// much of it a page that fell behind may be spared (see `EventSink::emit`). Payloads are compact
// JSON text; emission results are never looked at.
namespace quistral::page_events {

// The most rows the page's list holds when the saved cap is 0 or could not be read.
inline constexpr std::uint64_t kPageDefaultAlertCap = 1000;

// "new-alert" with one row; `max_alerts` is the cap of the page's list when it was emitted,
// `order` the number the row's insertion took in the alert list.
void new_alert(EventSink& sink, std::string row_json, std::uint64_t max_alerts,
               std::uint64_t order);
// "audio-alert", whose payload is `null`.
void audio_alert(EventSink& sink);
// "connection-status": the connected form names the transport `protocol` selects; the
// disconnected form carries `connected` alone. The three status events carry the number their
// flag's store returned.
void connection_status(EventSink& sink, bool connected, std::string_view protocol,
                       std::uint64_t order);
// "news-context" with one news context of `symbol`. A page that fell behind gets only the latest
// of a symbol's contexts with breaking news (each holds the articles of its look-back window and
// replaces the one before in the page's cache and marks), and only the latest of those without
// (which the page does not act on): its backlog holds two per symbol at most.
void news_context(EventSink& sink, std::string_view symbol, bool has_breaking_news,
                  std::string context_json);
// "new-news" with one article, "news-connection-status" with the news feed's state.
void new_news(EventSink& sink, std::string article_json);
void news_connection_status(EventSink& sink, bool connected, std::uint64_t order);
// "new-pattern" with one pattern alert, "pattern-connection-status" with the pattern feed's state.
void new_pattern(EventSink& sink, std::string pattern_json);
void pattern_connection_status(EventSink& sink, bool connected, std::uint64_t order);

// The "connection-status" payload, as `connection_status` sends it.
std::string connection_status_json(bool connected, std::string_view protocol);

// How many "new-alert" events may wait behind one before it may be left out: the page keeps at
// most `max_alerts` rows (it cuts nothing before it has read them), or `kPageDefaultAlertCap`
// without a cap; the larger keeps every row it shows.
std::size_t new_alert_keep_latest(std::uint64_t max_alerts) noexcept;

}  // namespace quistral::page_events
