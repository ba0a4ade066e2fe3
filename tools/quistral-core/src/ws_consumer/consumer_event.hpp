#pragma once

#include <functional>
#include <string_view>
#include <variant>

#include "log/log.hpp"
#include "records/alert_row.hpp"
#include "records/feed_status.hpp"
#include "records/news_context.hpp"

namespace quistral {

// A connection of the alert feed is ready (or a `Status` envelope said so).
struct ConsumerConnected {};
// A connection cycle failed or broke off (or a `Status` envelope said the feed is down).
struct ConsumerDisconnected {};

// What an alert feed client (WebSocket or QUIC) reports to the supervisor, in feed order.
using ConsumerEvent = std::variant<AlertRow, NewsContext, ConsumerConnected, ConsumerDisconnected>;

// How both alert clients report: called on the client's strand, one event at a time and in feed
// order; it must neither block nor throw. The supervisor acts on each event inside the call.
using ConsumerEventCallback = std::function<void(ConsumerEvent)>;

// The lines an alert client writes about the messages it reads; each client has its own.
struct MessageLog {
  std::string_view target;
  log::Format<std::string> news_context;             // DEBUG, with the context's symbol
  log::Format<bool> status;                          // DEBUG, with the status's `connected`
  log::Format<std::string, std::string> unreadable;  // WARN: the reader's error, the whole text
};

// What one message of the alert feed asks of its client: an event to report, an
// application-level ping to answer, or nothing (the text is no envelope; the WARN line says so).
using AlertFeedMessage = std::variant<std::monostate, ConsumerEvent, FeedPing>;

// Reads the text of one alert feed message as a `ServerMessage` and turns it into what the
// client does with it, writing the client's lines for it.
AlertFeedMessage to_consumer_event(std::string_view text, const MessageLog& lines);

}  // namespace quistral
