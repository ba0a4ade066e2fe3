#include "feeds/alert_supervisor.hpp"

#include <random>
#include <stop_token>
#include <variant>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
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

// Raises the QUIC client's stop token when the supervisor's stop signal turns true (or goes).
asio::awaitable<void> forward_stop(runtime::SignalReceiver stop, std::stop_source source) {
  while (!stop.closed() && !stop.value()) {
    co_await stop.async_changed(asio::use_awaitable);
  }
  source.request_stop();
}

// Lets the WebSocket client, which runs on the supervisor's strand, deliver an alert itself while
// the supervisor waits with every earlier event handled: the alert then reaches the page on the
// thread that read it, without the hand-off to the supervisor and the thread wake-ups that costs.
// The first event the client cannot deliver so (any other event, or an alert whose locks are
// busy) is queued, and so is every one after it until the supervisor has drained the queue and
// waits again, so feed order holds. Touched only on that one strand.
struct DirectDelivery {
  bool supervisor_waiting = false;
};

struct RunningClient {
  runtime::SignalSender stop;
  runtime::Receiver<ConsumerEvent> events;
  runtime::TaskHandle task;
  std::string_view transport;
  std::shared_ptr<DirectDelivery> direct;

  void let_go() {
    stop.send(true);
    task.cancel();
  }
};

}  // namespace

runtime::TaskHandle AlertClientFactory::start_websocket(
    std::string keyed_url, runtime::UnboundedSender<ConsumerEvent> events,
    runtime::SignalReceiver stop, asio::any_io_executor ex,
    std::function<bool(ConsumerEvent&)> take_event) {
  auto options = ws_options;
  options.take_event = std::move(take_event);
  return runtime::spawn_cancellable(
      std::move(ex), "ws_consumer_task",
      WsConsumer::run(
          WsConsumer(std::move(keyed_url), std::move(events), std::move(stop), std::move(options))),
      log::kWsConsumer);
}

runtime::TaskHandle AlertClientFactory::start_quic(std::string quic_url,
                                                   std::optional<std::string> api_key,
                                                   runtime::UnboundedSender<ConsumerEvent> events,
                                                   runtime::SignalReceiver stop,
                                                   asio::any_io_executor ex) {
  auto strand = asio::make_strand(ex);
  std::stop_source source;
  runtime::spawn(strand, "quic_consumer_stop", forward_stop(std::move(stop), source),
                 log::kQuicConsumer);
  QuicConsumer consumer(
      std::move(quic_url), std::move(api_key),
      [events = std::move(events)](ConsumerEvent event) { events.send(std::move(event)); },
      source.get_token(), quic_options);
  // The QUIC client ends through its stop token only, so that it can close the connection with
  // "shutdown"; cancelling it as well would cut that close short (and cancellation racing the
  // client's own strand hop is not safe), so there is no handle to cancel it with.
  runtime::spawn(strand, "quic_consumer_task", QuicConsumer::run(std::move(consumer)),
                 log::kQuicConsumer);
  return runtime::TaskHandle{};
}

namespace {

std::function<bool(ConsumerEvent&)> direct_delivery(std::shared_ptr<DirectDelivery> direct,
                                                    DeliveryTargets to) {
  return [direct = std::move(direct), to = std::move(to)](ConsumerEvent& event) {
    if (!direct->supervisor_waiting) return false;
    if (auto* alert = std::get_if<AlertRow>(&event)) {
      deliver_alerts(to, std::span(alert, 1));
      return true;
    }
    direct->supervisor_waiting = false;  // queued from here on, behind this event
    return false;
  };
}

// `own` is the supervisor's strand, `quic` the executor for the QUIC client's strands.
RunningClient start_client(const AlertConsumerConfig& config, AlertClientFactory& factory,
                           const asio::any_io_executor& own, const asio::any_io_executor& quic,
                           const DeliveryTargets& targets) {
  auto [stop_tx, stop_rx] = runtime::make_watch(false);
  auto [events_tx, events_rx] = runtime::make_unbounded_channel<ConsumerEvent>();
  auto direct = std::make_shared<DirectDelivery>();
  runtime::TaskHandle task;
  std::string_view transport;
  if (is_quic_protocol(config.protocol)) {
    log::info(log::kGui, "Starting QUIC alert consumer: {}", escape_control(config.quic_url));
    task = factory.start_quic(config.quic_url, config.api_key, std::move(events_tx), stop_rx, quic);
    transport = "QUIC";
  } else {
    log::info(log::kGui, "Starting WebSocket consumer: {}", escape_control(config.ws_url));
    task = factory.start_websocket(append_api_key_query(config.ws_url, config.api_key),
                                   std::move(events_tx), stop_rx, own,
                                   direct_delivery(direct, targets));
    transport = "WebSocket";
  }
  return RunningClient{std::move(stop_tx), std::move(events_rx), task, transport,
                       std::move(direct)};
}

// Most events taken from the client's queue at once: enough to cut the cost per event, few enough
// that a configuration or the shutdown does not wait long behind a burst.
constexpr std::size_t kEventBatch = 256;

// A change of the shutdown signal, to be read.
struct ShutdownChanged {};
using Wake = std::variant<std::vector<ConsumerEvent>, AlertConsumerConfig, ShutdownChanged>;

// The next thing to act on: an event of the running client, a new configuration or a change of
// the shutdown signal. Each pass looks at the sources from a random start, so none has priority,
// and a closed source is left out of the wait. With every source gone it waits for good, without
// spinning; the runtime's shutdown releases it.
asio::awaitable<Wake> next_wake(runtime::Receiver<ConsumerEvent>& events, DirectDelivery& direct,
                                runtime::Receiver<AlertConsumerConfig>& configs,
                                runtime::SignalReceiver& shutdown, std::minstd_rand& random) {
  bool yielded = false;
  for (;;) {
    const auto first = random() % 3;
    for (unsigned long i = 0; i < 3; ++i) {
      switch ((first + i) % 3) {
        case 0: {
          // Whatever the client has queued, taken without a wait in between.
          std::vector<ConsumerEvent> batch;
          while (batch.size() < kEventBatch) {
            auto event = events.try_receive();
            if (!event) break;
            batch.push_back(std::move(*event));
          }
          if (!batch.empty()) co_return Wake(std::move(batch));
          break;
        }
        case 1:
          if (auto config = configs.try_receive()) co_return Wake(std::move(*config));
          break;
        default:
          if (shutdown.has_changed()) co_return Wake(ShutdownChanged{});
          break;
      }
    }
    // Nothing ready: let whatever is already queued on this strand (the WebSocket client's next
    // frames) run first and look again, since parking and waking again costs more than that
    // hand-off and a burst would otherwise pay it for almost every alert.
    if (!yielded) {
      yielded = true;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    // Every event so far is handled: until this wait ends, the client may deliver alerts itself.
    direct.supervisor_waiting = true;
    struct EndOfWait {
      DirectDelivery& direct;
      ~EndOfWait() { direct.supervisor_waiting = false; }
    } end_of_wait{direct};
    co_await runtime::wait_first(events.item_wait(), configs.item_wait(), shutdown.update_wait());
  }
}

void handle_event(ConsumerEvent event, const AlertConsumerConfig& config,
                  std::string_view transport, EventSink& sink, std::atomic<bool>& alert_connected) {
  if (auto* context = std::get_if<NewsContext>(&event)) {
    page_events::news_context(sink, serialize_news_context(*context));
  } else {
    const bool connected = std::holds_alternative<ConsumerConnected>(event);
    alert_connected.store(connected);
    page_events::connection_status(sink, connected, config.protocol);
    if (connected) {
      log::info(log::kGui, "Connected via {}", transport);
    } else {
      log::info(log::kGui, "Disconnected from {}", transport);
    }
  }
}

// Handles a batch of events in order; consecutive alerts are delivered together.
void handle_events(std::vector<ConsumerEvent> events, const AlertConsumerConfig& config,
                   std::string_view transport, const DeliveryTargets& targets,
                   std::atomic<bool>& alert_connected) {
  std::vector<AlertRow> alerts;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const bool is_alert = std::holds_alternative<AlertRow>(events[i]);
    if (is_alert) alerts.push_back(std::get<AlertRow>(std::move(events[i])));
    const bool run_ends =
        i + 1 == events.size() || !std::holds_alternative<AlertRow>(events[i + 1]);
    if (!alerts.empty() && run_ends) {
      deliver_alerts(targets, alerts);
      alerts.clear();
    }
    if (!is_alert) {
      handle_event(std::move(events[i]), config, transport, *targets.sink, alert_connected);
    }
  }
}

}  // namespace

asio::awaitable<void> run_alert_supervisor(AlertConsumerConfig config,
                                           std::shared_ptr<EventSink> sink,
                                           runtime::SignalReceiver app_shutdown,
                                           runtime::Receiver<AlertConsumerConfig> config_rx,
                                           SharedAlertList alert_list, SharedSettings settings,
                                           SharedNotify cache_notify, SharedFlag alert_connected,
                                           SupervisorOptions options) {
  const asio::any_io_executor own = co_await asio::this_coro::executor;
  const auto quic = options.client_executor.value_or(own);
  const DeliveryTargets targets{sink, settings, alert_list, cache_notify};
  auto client = start_client(config, *options.clients, own, quic, targets);
  std::minstd_rand random(std::random_device{}());

  for (;;) {
    auto wake = co_await next_wake(client.events, *client.direct, config_rx, app_shutdown, random);
    if (auto* events = std::get_if<std::vector<ConsumerEvent>>(&wake)) {
      handle_events(std::move(*events), config, client.transport, targets, *alert_connected);
    } else if (auto* next = std::get_if<AlertConsumerConfig>(&wake)) {
      log::info(log::kGui, "Reconnect requested, stopping current consumer");
      client.let_go();
      config = std::move(*next);
      client = start_client(config, *options.clients, own, quic, targets);
    } else if (app_shutdown.value()) {
      log::info(log::kGui, "Consumer shutting down");
      client.let_go();
      co_return;
    }
  }
}

}  // namespace quistral
