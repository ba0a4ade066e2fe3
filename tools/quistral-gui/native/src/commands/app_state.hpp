#pragma once

#include <filesystem>

#include "feeds/feed_types.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"

namespace quistral {

// The one shared application state, created by the setup step and handed to every command
// body. It never changes itself: every mutable piece sits behind a lock, a channel or a
// notification, and the long-lived tasks hold their own handles to the same objects.
struct AppState {
  std::filesystem::path alert_cache_path;
  SharedAlertList alert_list;
  SharedFlag alert_connected;
  SharedFlag pattern_connected;
  SharedFlag news_connected;
  runtime::SignalSender app_shutdown;
  SharedSettings shared_settings;
  runtime::BoundedSender<AlertConsumerConfig> alert_config_tx;
  runtime::BoundedSender<FeedConsumerConfig> pattern_config_tx;
  runtime::BoundedSender<FeedConsumerConfig> news_config_tx;
  SharedNotify cache_notify;
};

// The three control messages for a settings record: every address from one base, no key in any.
AlertConsumerConfig alert_config_for(const RuntimeSettings& settings);
FeedConsumerConfig pattern_config_for(std::string_view base, std::optional<std::string> api_key);
FeedConsumerConfig news_config_for(std::string_view base, std::optional<std::string> api_key);

}  // namespace quistral
