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

// The most rows the page's list holds before it has read the settings.
inline constexpr std::uint64_t kPageDefaultAlertCap = 1000;

// "new-alert" with one row; `max_alerts` is the cap of the page's list when it was emitted.
void new_alert(EventSink& sink, std::string row_json, std::uint64_t max_alerts);
// "audio-alert", whose payload is `null`.
void audio_alert(EventSink& sink);
// "connection-status": the connected form names the transport `protocol` selects; the
// disconnected form carries `connected` alone.
void connection_status(EventSink& sink, bool connected, std::string_view protocol);
// "news-context" with one news context.
void news_context(EventSink& sink, std::string context_json);
// "new-news" with one article, "news-connection-status" with the news feed's state.
void new_news(EventSink& sink, std::string article_json);
void news_connection_status(EventSink& sink, bool connected);
// "new-pattern" with one pattern alert, "pattern-connection-status" with the pattern feed's state.
void new_pattern(EventSink& sink, std::string pattern_json);
void pattern_connection_status(EventSink& sink, bool connected);

// The "connection-status" payload, as `connection_status` sends it.
std::string connection_status_json(bool connected, std::string_view protocol);

// How many "new-alert" events may wait behind one before it may be left out: the page keeps at
// most `max_alerts` rows, and `kPageDefaultAlertCap` before it has read the settings; the larger
// keeps every row it shows.
std::size_t new_alert_keep_latest(std::uint64_t max_alerts) noexcept;

}  // namespace quistral::page_events
