#pragma once

// The demo's synthetic market: message n of each feed, made from n and the current time alone,
// so the WebSocket and the QUIC transports can play the same endless stream and a run can be
// repeated. Test tooling only, never part of the product.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/datetime.hpp"

namespace quistral::demo {

enum class Feed { alerts, news, patterns };

// "/api/ws/alerts", "/api/ws/news", "/api/ws/patterns".
std::string_view feed_path(Feed feed);

// The JSON text of message n of a feed, one frame or QUIC message:
//   alerts:   mostly {"type":"Alert","data":{...}} of all seven kinds, tiers and recommendations,
//             with some optional fields filled; now and then a NewsContext or a Ping;
//   news:     {"type":"Article","data":{...}};
//   patterns: {"type":"Pattern","data":{...}}.
std::string feed_message(Feed feed, std::uint64_t n, UtcDateTime now);

// The wait after message n, varied within a pleasant range: alerts 0.5 to 2 s, news 3 to 8 s,
// patterns 4 to 10 s.
std::chrono::milliseconds feed_pause(Feed feed, std::uint64_t n);

}  // namespace quistral::demo
