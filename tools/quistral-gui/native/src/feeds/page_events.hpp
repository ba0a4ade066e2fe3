#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "feeds/feed_types.hpp"
#include "records/news_context.hpp"
#include "settings/page_limits.hpp"

// Every event the core sends to the page, each written in one place with its name and with how
// much of it a page that fell behind may be spared (see `EventSink::emit`). Payloads are compact
// JSON text; emission results are never looked at.
namespace quistral::page_events {

// The bridge's own entry (not a page event) that tells the page's alert list the cap the native
// list cuts by from that point of the alert sequence on; its payload is the cap.
inline constexpr std::string_view kAlertCapEntry = "@alert-cap";

// "new-alert" with one row of `symbol`; `max_alerts` is the native list's cap when it went in.
// It closes the news-context lane of its symbol, so that the alert finds the context that was
// latest for its symbol when it arrived.
void new_alert(EventSink& sink, std::string row_json, std::string_view symbol,
               std::uint64_t max_alerts);
// "audio-alert", whose payload is `null`.
void audio_alert(EventSink& sink);
// The native list's cap changed to `max_alerts` (or was read with the list): the page's list
// cuts by it from here on. No "new-alert" before it is left out for one after it.
void alert_cap(EventSink& sink, std::uint64_t max_alerts);
// "connection-status": the connected form names the transport `protocol` selects; the
// disconnected form carries `connected` alone.
void connection_status(EventSink& sink, bool connected, std::string_view protocol);
// "news-context" with one news context. A page that fell behind gets whole only the latest of a
// symbol's contexts with breaking news between two alerts of the symbol; those it replaced stay
// in their places marked superseded, for their articles (which go to the news pane in the order
// they came), the newest kPageNewsArticles of them. Of those without breaking news (which the page
// does not act on) it gets only the latest.
void news_context(EventSink& sink, const NewsContext& context);
// "new-news" with one article, "news-connection-status" with the news feed's state.
void new_news(EventSink& sink, std::string article_json);
void news_connection_status(EventSink& sink, bool connected);
// "new-pattern" with one pattern alert, "pattern-connection-status" with the pattern feed's state.
void new_pattern(EventSink& sink, std::string pattern_json);
void pattern_connection_status(EventSink& sink, bool connected);

// The "connection-status" payload, as `connection_status` sends it.
std::string connection_status_json(bool connected, std::string_view protocol);

// How many "new-alert" events may wait behind one before it may be left out: the page keeps at
// most `max_alerts` rows, or `kPageRowsWithoutCap` without a cap; the larger keeps every row it
// shows.
std::size_t new_alert_keep_latest(std::uint64_t max_alerts) noexcept;

// The fold key of a symbol's news contexts with breaking news.
std::string breaking_news_key(std::string_view symbol);

}  // namespace quistral::page_events
