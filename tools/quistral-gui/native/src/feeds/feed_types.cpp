#include "feeds/feed_types.hpp"

#include <fmt/format.h>

#include "settings/service_addresses.hpp"

namespace quistral {

std::string connection_status_json(bool connected, std::string_view protocol) {
  if (!connected) return R"({"connected":false})";
  return fmt::format(R"({{"connected":true,"protocol":"{}"}})", transport_name(protocol));
}

std::string_view transport_name(std::string_view protocol) noexcept {
  return is_quic_protocol(protocol) ? "QUIC" : "WebSocket";
}

}  // namespace quistral
