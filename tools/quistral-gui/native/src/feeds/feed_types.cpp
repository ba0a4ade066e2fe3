/*
 * Maps a protocol setting to the transport name shown in connection-status payloads.
 */
#include "feeds/feed_types.hpp"

#include "settings/service_addresses.hpp"

namespace quistral {

std::string_view transport_name(std::string_view protocol) noexcept {
  return is_quic_protocol(protocol) ? "QUIC" : "WebSocket";
}

}  // namespace quistral
