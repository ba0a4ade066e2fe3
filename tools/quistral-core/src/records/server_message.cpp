/*
 * Describes how the alert feed's JSON envelope maps onto the ServerMessage variant, then parses
 * one message with that description.
 */
#include "records/server_message.hpp"

#include "json/envelope.hpp"

namespace quistral {

const json::EnvelopeDesc& server_message_envelope() {
  // Built once on the first call, even when first calls run at once, then reused by every parse;
  // each index must match its alternative's position in ServerMessage.
  static const json::EnvelopeDesc desc = json::envelope<ServerMessage>(
      "ServerMessage", {
                           json::flattened_variant<ServerMessage, 0>("Alert", "AlertRowWrapper"),
                           json::record_variant<ServerMessage, 1>("NewsContext"),
                           json::status_variant<ServerMessage, 2>("Status", "ServerMessage"),
                           json::unit_variant<ServerMessage, 3>("Ping", "ServerMessage"),
                       });
  return desc;
}

Expected<ServerMessage> parse_server_message(std::string_view text) {
  return json::read_envelope<ServerMessage>(text, server_message_envelope());
}

}  // namespace quistral
