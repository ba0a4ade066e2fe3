#pragma once

#include <variant>

#include "records/alert_row.hpp"
#include "records/news_context.hpp"

namespace quistral {

// A connection of the alert feed is ready (or a `Status` envelope said so).
struct ConsumerConnected {};
// A connection cycle failed or broke off (or a `Status` envelope said the feed is down).
struct ConsumerDisconnected {};

// What an alert feed client (WebSocket or QUIC) reports to the supervisor, in feed order.
using ConsumerEvent = std::variant<AlertRow, NewsContext, ConsumerConnected, ConsumerDisconnected>;

}  // namespace quistral
