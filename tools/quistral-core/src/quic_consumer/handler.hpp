#pragma once

#include <string_view>

#include "ws_consumer/consumer_event.hpp"

namespace quistral::quic_consumer {

enum class Reply { None, Pong };

// Acts on the text of one message stream: an alert or a news context goes to the supervisor as
// is, a status becomes Connected or Disconnected, a ping asks for the pong line. Text that is not
// a server message is logged and dropped.
Reply handle_server_message(std::string_view text, const ConsumerEventCallback& on_event);

}  // namespace quistral::quic_consumer
