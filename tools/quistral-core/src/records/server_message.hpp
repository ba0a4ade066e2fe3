#pragma once

#include <string_view>
#include <variant>

#include "records/alert_row.hpp"
#include "records/feed_status.hpp"
#include "records/news_context.hpp"
#include "util/expected.hpp"

namespace quistral::json {
struct EnvelopeDesc;
}

namespace quistral {

// The alert feed's envelope; alternatives in variant order: Alert, NewsContext, Status, Ping.
using ServerMessage = std::variant<AlertRow, NewsContext, FeedStatus, FeedPing>;

// Reads the text of one alert feed message (one QUIC stream payload or one WebSocket frame).
Expected<ServerMessage> parse_server_message(std::string_view text);

// How parse_server_message maps the envelope.
const json::EnvelopeDesc& server_message_envelope();

}  // namespace quistral
