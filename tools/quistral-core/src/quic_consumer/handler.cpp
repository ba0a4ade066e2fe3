/*
 * Turns the text of one server message into a reply: a ping asks for a pong, an event goes to the
 * callback, and anything else yields no reply.
 */
#include "quic_consumer/handler.hpp"

namespace quistral::quic_consumer {
namespace {

// Log formats handed to the shared parser, so its lines carry the QUIC consumer's target and
// wording.
constexpr MessageLog kMessageLog{
    .target = log::kQuicConsumer,
    .news_context = "QUIC alert: received NewsContext for {}",
    .status = "QUIC alert: status connected={}",
    .unreadable = "QUIC alert: failed to parse message: {} - {}",
};

}  // namespace

Reply handle_server_message(std::string_view text, const ConsumerEventCallback& on_event) {
  auto message = to_consumer_event(text, kMessageLog);
  if (std::holds_alternative<FeedPing>(message)) return Reply::Pong;
  if (auto* event = std::get_if<ConsumerEvent>(&message)) on_event(std::move(*event));
  return Reply::None;
}

}  // namespace quistral::quic_consumer
