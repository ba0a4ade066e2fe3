#pragma once

#include <functional>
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

// Starts the alert feed clients. Each started client runs as a task of its own, reports on
// `events` and ends when `stop` turns true; the supervisor may also cancel the returned task.
// The WebSocket client runs on `ex` itself, a strand it may share with the task that takes its
// events, and offers each event to `take_event` on that strand before queueing it (see
// `WsConsumerOptions::take_event`); the QUIC client runs on a new strand of `ex`. Tests override
// the starters to stand in for a client.
class AlertClientFactory {
 public:
  virtual ~AlertClientFactory() = default;
  // `keyed_url` carries the key: never log it.
  virtual runtime::TaskHandle start_websocket(std::string keyed_url,
                                              runtime::UnboundedSender<ConsumerEvent> events,
                                              runtime::SignalReceiver stop,
                                              boost::asio::any_io_executor ex,
                                              std::function<bool(ConsumerEvent&)> take_event);
  virtual runtime::TaskHandle start_quic(std::string quic_url, std::optional<std::string> api_key,
                                         runtime::UnboundedSender<ConsumerEvent> events,
                                         runtime::SignalReceiver stop,
                                         boost::asio::any_io_executor ex);

  // Options handed to every client (tests shorten the delays and name their own authority).
  WsConsumerOptions ws_options;
  QuicConsumerOptions quic_options;
};

struct SupervisorOptions {
  std::shared_ptr<AlertClientFactory> clients = std::make_shared<AlertClientFactory>();
  // Executor on whose strands the QUIC clients run; none: the supervisor's own executor. The
  // WebSocket client runs on the supervisor's strand: its events then reach the supervisor
  // without a hop to another thread, and they are handled in feed order all the same. While the
  // supervisor waits with nothing queued, the client delivers alerts itself, as it reads them.
  std::optional<boost::asio::any_io_executor> client_executor;
};

// Owns the alert feed: runs one client for the configuration, hands its alerts to
// `deliver_alert` one at a time (feed order holds end to end), turns its other events into page
// events and the `alert_connected` flag, restarts it on every new configuration, and ends when
// `app_shutdown` turns true.
boost::asio::awaitable<void> run_alert_supervisor(
    AlertConsumerConfig config, std::shared_ptr<EventSink> sink,
    runtime::SignalReceiver app_shutdown, runtime::Receiver<AlertConsumerConfig> config_rx,
    SharedAlertList alert_list, SharedSettings settings, SharedNotify cache_notify,
    SharedFlag alert_connected, SupervisorOptions options = {});

}  // namespace quistral
