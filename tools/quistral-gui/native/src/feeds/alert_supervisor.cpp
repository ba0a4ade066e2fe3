#include "feeds/alert_supervisor.hpp"

#include <cstdint>
#include <random>
#include <stop_token>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "feeds/alert_delivery.hpp"
#include "feeds/page_events.hpp"
#include "log/log.hpp"
#include "runtime/select.hpp"
#include "settings/service_addresses.hpp"
#include "util/text.hpp"

namespace quistral {
namespace asio = boost::asio;

namespace {

// Raises the QUIC client's stop token when its stop signal turns true (or can no longer change).
asio::awaitable<void> forward_stop(runtime::SignalReceiver stop, std::stop_source source) {
  while (!stop.closed() && !stop.value()) {
    co_await stop.async_changed(asio::use_awaitable);
  }
  source.request_stop();
}

// The supervisor proper. It lives on one strand: its client runs there and reports by calling
// `on_event`, and the task below hands it each new configuration and the shutdown there. A client
// is known by the number it was started with; once it has been let go another number is current,
// so whatever it still reports is dropped and it never delivers again.
class Supervisor : public std::enable_shared_from_this<Supervisor> {
 public:
  Supervisor(asio::any_io_executor strand, DeliveryTargets targets, SharedFlag alert_connected,
             std::shared_ptr<AlertClientFactory> clients)
      : strand_(std::move(strand)),
        targets_(std::move(targets)),
        alert_connected_(std::move(alert_connected)),
        clients_(std::move(clients)) {}

  void start(AlertConsumerConfig config) {
    config_ = std::move(config);
    auto [stop_tx, stop_rx] = runtime::make_watch(false);
    stop_.emplace(std::move(stop_tx));
    current_ = ++started_;
    // Weak: the supervisor's task owns it, and a client that outlives the task reports to nobody.
    ConsumerEventCallback on_event = [weak = weak_from_this(),
                                      client = current_](ConsumerEvent event) {
      auto self = weak.lock();
      if (!self) return;
      // A fault here (memory running out) costs this event, never the client's connection.
      try {
        self->on_event(client, std::move(event));
      } catch (const std::exception& e) {
        log::error(log::kGui, "Alert feed event dropped: {}", escape_control(e.what()));
      }
    };
    if (is_quic_protocol(config_.protocol)) {
      log::info(log::kGui, "Starting QUIC alert consumer: {}", escape_control(config_.quic_url));
      task_ = clients_->start_quic(config_.quic_url, config_.api_key, std::move(on_event),
                                   std::move(stop_rx), strand_);
      transport_ = "QUIC";
    } else {
      log::info(log::kGui, "Starting WebSocket consumer: {}", escape_control(config_.ws_url));
      task_ = clients_->start_websocket(append_api_key_query(config_.ws_url, config_.api_key),
                                        std::move(on_event), std::move(stop_rx), strand_);
      transport_ = "WebSocket";
    }
  }

  // Neither changes `alert_connected` nor tells the page: the flag keeps its value until the new
  // client reports.
  void restart(AlertConsumerConfig config) {
    log::info(log::kGui, "Reconnect requested, stopping current consumer");
    let_go();
    start(std::move(config));
  }

  void shut_down() {
    log::info(log::kGui, "Consumer shutting down");
    let_go();
  }

 private:
  void let_go() {
    current_ = 0;
    stop_->send(true);
    task_.cancel();
    stop_.reset();
  }

  void on_event(std::uint64_t client, ConsumerEvent event) {
    if (client != current_) return;
    if (auto* alert = std::get_if<AlertRow>(&event)) {
      deliver_alerts(targets_, std::span(alert, 1));
    } else if (auto* context = std::get_if<NewsContext>(&event)) {
      page_events::news_context(*targets_.sink, *context);
    } else {
      // Stored and reported under the flag's lock, where a status query takes its place too.
      const bool connected = std::holds_alternative<ConsumerConnected>(event);
      alert_connected_->store(connected, [this](bool on) {
        page_events::connection_status(*targets_.sink, on, config_.protocol);
      });
      if (connected) {
        log::info(log::kGui, "Connected via {}", transport_);
      } else {
        log::info(log::kGui, "Disconnected from {}", transport_);
      }
    }
  }

  const asio::any_io_executor strand_;
  const DeliveryTargets targets_;
  const SharedFlag alert_connected_;
  const std::shared_ptr<AlertClientFactory> clients_;

  AlertConsumerConfig config_;
  std::uint64_t started_ = 0;
  std::uint64_t current_ = 0;  // 0: no client is current
  std::optional<runtime::SignalSender> stop_;
  runtime::TaskHandle task_;
  std::string_view transport_;
};

}  // namespace

runtime::TaskHandle AlertClientFactory::start_websocket(std::string keyed_url,
                                                        ConsumerEventCallback on_event,
                                                        runtime::SignalReceiver stop,
                                                        asio::any_io_executor strand) {
  return runtime::spawn_cancellable(
      std::move(strand), "ws_consumer_task",
      WsConsumer::run(
          WsConsumer(std::move(keyed_url), std::move(on_event), std::move(stop), ws_options)),
      log::kWsConsumer);
}

runtime::TaskHandle AlertClientFactory::start_quic(std::string quic_url,
                                                   std::optional<std::string> api_key,
                                                   ConsumerEventCallback on_event,
                                                   runtime::SignalReceiver stop,
                                                   asio::any_io_executor strand) {
  std::stop_source source;
  runtime::spawn(strand, "quic_consumer_stop", forward_stop(std::move(stop), source),
                 log::kQuicConsumer);
  QuicConsumer consumer(std::move(quic_url), std::move(api_key), std::move(on_event),
                        source.get_token(), quic_options);
  // The QUIC client ends through its stop token only, so that it can close the connection with
  // "shutdown"; cancelling it as well would cut that close short, so there is no handle to cancel
  // it with.
  runtime::spawn(std::move(strand), "quic_consumer_task", QuicConsumer::run(std::move(consumer)),
                 log::kQuicConsumer);
  return runtime::TaskHandle{};
}

asio::awaitable<void> run_alert_supervisor(AlertConsumerConfig config,
                                           std::shared_ptr<EventSink> sink,
                                           runtime::SignalReceiver app_shutdown,
                                           runtime::Receiver<AlertConsumerConfig> config_rx,
                                           SharedAlertList alert_list, SharedSettings settings,
                                           SharedNotify cache_notify, SharedFlag alert_connected,
                                           SupervisorOptions options) {
  // Apart from the construction: g++ 12 destroys temporaries of an expression holding a
  // co_await twice.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto supervisor =
      std::make_shared<Supervisor>(strand,
                                   DeliveryTargets{std::move(sink), std::move(settings),
                                                   std::move(alert_list), std::move(cache_notify)},
                                   std::move(alert_connected), std::move(options.clients));
  supervisor->start(std::move(config));

  std::minstd_rand random(std::random_device{}());
  for (;;) {
    // Each pass looks at the two sources from a random start, so neither has priority.
    const bool configurations_first = random() % 2 == 0;
    std::optional<AlertConsumerConfig> next;
    if (configurations_first) next = config_rx.try_receive();
    const bool shutdown_changed = !next && app_shutdown.has_changed();
    if (!next && !shutdown_changed && !configurations_first) next = config_rx.try_receive();

    if (next) {
      supervisor->restart(std::move(*next));
    } else if (shutdown_changed) {
      if (app_shutdown.value()) {
        supervisor->shut_down();
        co_return;
      }
    } else {
      // A closed source never ends this wait: with both gone it waits for good, without spinning.
      co_await runtime::wait_any(config_rx.async_item(asio::deferred),
                                 app_shutdown.async_update(asio::deferred));
    }
  }
}

}  // namespace quistral
