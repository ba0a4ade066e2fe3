#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "feeds/feed_types.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "ws_consumer/feed_client.hpp"

namespace quistral {

// The news feed client: "new-news" for every article, "news-connection-status" with the feed's
// state (also kept in `news_connected`), a new address and key from `config_rx`, reconnection
// 5 s after a failure. Ends when `app_shutdown` turns true. Run it on a strand of its own.
boost::asio::awaitable<void> run_news_consumer(
    std::string ws_url, std::optional<std::string> api_key, std::shared_ptr<EventSink> sink,
    runtime::SignalReceiver app_shutdown, SharedFlag news_connected,
    runtime::Receiver<FeedConsumerConfig> config_rx, ws::ClientOptions options = {});

// The pattern feed client: the same for "/api/ws/patterns", "new-pattern" and
// "pattern-connection-status".
boost::asio::awaitable<void> run_pattern_consumer(
    std::string ws_url, std::optional<std::string> api_key, std::shared_ptr<EventSink> sink,
    runtime::SignalReceiver app_shutdown, SharedFlag pattern_connected,
    runtime::Receiver<FeedConsumerConfig> config_rx, ws::ClientOptions options = {});

}  // namespace quistral
