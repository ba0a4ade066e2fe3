/*
 * Builds the control messages for the feed consumers. Each feed's WebSocket address is formed from
 * one API base plus the feed's own path, and the key is passed along as given.
 */
#include "commands/app_state.hpp"

#include "settings/service_addresses.hpp"

namespace quistral {

// Only the alert config carries the protocol and QUIC address, alongside its WebSocket address.
AlertConsumerConfig alert_config_for(const RuntimeSettings& settings) {
  return AlertConsumerConfig{
      .ws_url = ws_url_from_api_base(api_base_url(settings), "/api/ws/alerts"),
      .protocol = settings.protocol,
      .quic_url = settings.quic_url,
      .api_key = settings.api_key,
  };
}

FeedConsumerConfig pattern_config_for(std::string_view base, std::optional<std::string> api_key) {
  return FeedConsumerConfig{ws_url_from_api_base(base, "/api/ws/patterns"), std::move(api_key)};
}

FeedConsumerConfig news_config_for(std::string_view base, std::optional<std::string> api_key) {
  return FeedConsumerConfig{ws_url_from_api_base(base, "/api/ws/news"), std::move(api_key)};
}

}  // namespace quistral
