#pragma once

// The demo's synthetic market: message n of each feed, made from n and the current time alone,
// so the WebSocket and the QUIC transports can play the same endless stream and a run can be
// repeated. Test tooling only, never part of the product.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/datetime.hpp"
#include "records/alert_row.hpp"
#include "records/news_context.hpp"

namespace quistral::demo {

enum class Feed { alerts, news, patterns };

// "/api/ws/alerts", "/api/ws/news", "/api/ws/patterns".
std::string_view feed_path(Feed feed);

// Alert n of the market at `at`: all seven kinds, tiers and recommendations, optional fields
// filled in varied mixes, texts of real length, stamped to a precision of its own.
AlertRow market_alert(std::uint64_t n, UtcDateTime at);
// A news context with one or two articles, made like alert n.
NewsContext market_news_context(std::uint64_t n, UtcDateTime at);

// The JSON text of message n of a feed, one frame or QUIC message:
//   alerts:   mostly {"type":"Alert","data":{...}} made by `market_alert`, now and then a
//             NewsContext or a Ping; each in a form of its own (feed_forms.hpp);
//   news:     {"type":"Article","data":{...}};
//   patterns: {"type":"Pattern","data":{...}}.
std::string feed_message(Feed feed, std::uint64_t n, UtcDateTime now);

// The wait after message n, varied within a pleasant range: alerts 0.5 to 2 s, news 3 to 8 s,
// patterns 4 to 10 s.
std::chrono::milliseconds feed_pause(Feed feed, std::uint64_t n);

}  // namespace quistral::demo
