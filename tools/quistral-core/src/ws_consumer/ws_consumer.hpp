#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "runtime/watch.hpp"
#include "util/expected.hpp"
#include "ws_consumer/consumer_event.hpp"

namespace quistral {

struct WsConsumerOptions {
  // Wait between a failed or broken connection cycle and the next attempt.
  std::chrono::milliseconds reconnect_delay = std::chrono::seconds(5);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Trust store override for tests; the product always uses the system's trusted roots.
  std::optional<std::string> ca_file;
  // Offered every event before it is queued, on the client's strand and in feed order; returns
  // true when it has dealt with the event, which is then not queued. A task sharing the strand
  // can so act on an event at once instead of being woken for it.
  std::function<bool(ConsumerEvent&)> take_event;
};

// The WebSocket alert feed client: keeps one connection to the alert feed open, turns every
// envelope into ConsumerEvent values, and reconnects after any failure until its stop signal
// turns true.
class WsConsumer {
 public:
  // `url` carries the `api_key` query parameter; it is never logged with it.
  WsConsumer(std::string url, runtime::UnboundedSender<ConsumerEvent> events,
             runtime::SignalReceiver stop, WsConsumerOptions options = {});

  // Runs the client to its end; must run on a strand (which other tasks may share). Never fails:
  // every failure is logged and retried.
  static boost::asio::awaitable<void> run(WsConsumer self);

 private:
  boost::asio::awaitable<Expected<void>> connection_cycle();
  // Acts on one text frame; true when it was an application-level ping to answer.
  bool handle_text(std::string_view text);
  void emit(ConsumerEvent event);

  std::string url_;
  runtime::UnboundedSender<ConsumerEvent> events_;
  runtime::SignalReceiver stop_;
  WsConsumerOptions options_;
};

}  // namespace quistral
