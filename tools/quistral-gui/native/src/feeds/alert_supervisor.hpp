#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "feeds/feed_types.hpp"
#include "quic_consumer/quic_consumer.hpp"
#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "runtime/worker_pool.hpp"
#include "ws_consumer/ws_consumer.hpp"

namespace quistral {

// Starts the alert feed clients. Each started client runs as a task of its own on `strand`, the
// supervisor's, where it reports every event through `on_event`, and ends when `stop` turns true;
// the supervisor may also cancel the returned task. Tests override the starters to stand in for
// a client.
class AlertClientFactory {
 public:
  virtual ~AlertClientFactory() = default;
  // `keyed_url` carries the key: never log it.
  virtual runtime::TaskHandle start_websocket(std::string keyed_url, ConsumerEventCallback on_event,
                                              runtime::SignalReceiver stop,
                                              boost::asio::any_io_executor strand);
  virtual runtime::TaskHandle start_quic(std::string quic_url, std::optional<std::string> api_key,
                                         ConsumerEventCallback on_event,
                                         runtime::SignalReceiver stop,
                                         boost::asio::any_io_executor strand);

  // Options handed to every client (tests shorten the delays and name their own authority).
  ws::ClientOptions ws_options;
  QuicConsumerOptions quic_options;
};

struct SupervisorOptions {
  std::shared_ptr<AlertClientFactory> clients = std::make_shared<AlertClientFactory>();
};

// Owns the alert feed: runs one client for the configuration, delivers its alerts the moment it
// reports them (feed order holds end to end), turns its other events into page events and the
// `alert_connected` flag, restarts it on every new configuration, and ends when `app_shutdown`
// turns true. Must run on a strand: the client runs on it too and reports there, so each event
// is handled inside the client's call, without a queue or a hop to another thread.
boost::asio::awaitable<void> run_alert_supervisor(
    AlertConsumerConfig config, std::shared_ptr<EventSink> sink,
    runtime::SignalReceiver app_shutdown, runtime::Receiver<AlertConsumerConfig> config_rx,
    SharedAlertList alert_list, SharedSettings settings, SharedNotify cache_notify,
    SharedFlag alert_connected, SupervisorOptions options = {});

}  // namespace quistral
