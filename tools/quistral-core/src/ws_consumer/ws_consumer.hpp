#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "runtime/watch.hpp"
#include "ws_consumer/consumer_event.hpp"
#include "ws_consumer/feed_client.hpp"

namespace quistral {

// The WebSocket alert feed client: keeps one connection to the alert feed open, turns every
// envelope into a ConsumerEvent for `on_event`, and reconnects after any failure until its stop
// signal turns true.
class WsConsumer {
 public:
  // `url` carries the `api_key` query parameter; it is never logged with it. The socket is always
  // tuned for the alert feed, whatever `options` say.
  WsConsumer(std::string url, ConsumerEventCallback on_event, runtime::SignalReceiver stop,
             ws::ClientOptions options = {});

  // Runs the client to its end on the calling coroutine's strand (which other tasks may share),
  // where every event is reported. Never fails: every failure is logged and retried.
  static boost::asio::awaitable<void> run(WsConsumer self);

 private:
  std::string url_;
  ConsumerEventCallback on_event_;
  runtime::SignalReceiver stop_;
  ws::ClientOptions options_;
};

}  // namespace quistral
