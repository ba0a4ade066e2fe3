#include "quic_consumer/handler.hpp"

#include "log/log.hpp"
#include "records/server_message.hpp"
#include "util/text.hpp"

namespace quistral::quic_consumer {
namespace {

void emit(const QuicConsumer::EventCallback& on_event, QuicConsumer::Event event) {
  if (!on_event) return;
  try {
    on_event(std::move(event));
  } catch (...) {
    // The supervisor being gone is no failure of the feed.
  }
}

}  // namespace

Reply handle_server_message(std::string_view text, const QuicConsumer::EventCallback& on_event) {
  auto message = parse_server_message(text);
  if (!message) {
    log::warn(log::kQuicConsumer, "QUIC alert: failed to parse message: {} - {}",
              escape_control(message.error().message), escape_control(text));
    return Reply::None;
  }
  ServerMessage& value = *message;
  if (auto* row = std::get_if<AlertRow>(&value)) {
    emit(on_event, std::move(*row));
  } else if (auto* context = std::get_if<NewsContext>(&value)) {
    log::debug(log::kQuicConsumer, "QUIC alert: received NewsContext for {}",
               escape_control(context->symbol));
    emit(on_event, std::move(*context));
  } else if (auto* status = std::get_if<FeedStatus>(&value)) {
    log::debug(log::kQuicConsumer, "QUIC alert: status connected={}", status->connected);
    if (status->connected) {
      emit(on_event, QuicConsumer::Connected{});
    } else {
      emit(on_event, QuicConsumer::Disconnected{});
    }
  } else {
    return Reply::Pong;
  }
  return Reply::None;
}

}  // namespace quistral::quic_consumer
