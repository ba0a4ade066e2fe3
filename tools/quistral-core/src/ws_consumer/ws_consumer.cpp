/*
 * Adapts the generic reconnecting feed loop to the alert feed. AlertFeed answers each of the
 * loop's hooks: it logs, turns text frames into ConsumerEvents for `on_event`, and maps the stop
 * signal onto the loop's controls. WsConsumer::run moves its parts into an AlertFeed that lives on
 * its own coroutine frame, then awaits run_feed_client with that feed until the loop ends.
 */
#include "ws_consumer/ws_consumer.hpp"

#include <boost/asio/deferred.hpp>

#include "log/log.hpp"
#include "runtime/select.hpp"
#include "util/text.hpp"

namespace quistral {
namespace asio = boost::asio;
using ws::CycleEnd;

namespace {

constexpr std::string_view kTarget = log::kWsConsumer;

// Passed to to_consumer_event for every text frame, so the lines it logs while decoding carry this
// feed's target.
constexpr MessageLog kMessageLog{
    .target = kTarget,
    .news_context = "Received NewsContext for {}",
    .status = "Received status: connected={}",
    .unreadable = "Failed to parse WebSocket message: {} - {}",
};

// The alert feed's side of the reconnecting loop: its only control is the stop signal, and every
// failure is one ERROR line and a Disconnected event.
class AlertFeed final : public ws::FeedHandler {
 public:
  AlertFeed(std::string url, ConsumerEventCallback on_event, runtime::SignalReceiver stop)
      : url_(std::move(url)), on_event_(std::move(on_event)), stop_(std::move(stop)) {}

  std::string_view log_target() const override { return kTarget; }

  bool stopped_at_top() override {
    // Goes by the signal's current value, not by whether it changed, so a stop set before a cycle
    // begins is still seen here.
    if (!stop_.value()) return false;
    log::info(kTarget, "Shutdown requested, stopping WebSocket consumer");
    return true;
  }

  std::string connecting() override {
    log::info(kTarget, "Connecting to WebSocket: {}", escape_control(ws::redact_api_key(url_)));
    // Only the log line is redacted: the full address with its api_key is what gets connected to.
    return url_;
  }

  void connected(const ws::WsConnection& connection) override {
    log::info(kTarget, "WebSocket connected (status: {}, TCP keepalive: {})",
              connection.handshake_status(),
              connection.keepalive_enabled() ? "enabled" : "unavailable");
    on_event_(ConsumerConnected{});
  }

  ws::Text on_text(std::string_view text) override {
    auto message = to_consumer_event(text, kMessageLog);
    // A feed-level ping is handed back so the loop answers it. Any result that is neither a ping
    // nor an event is dropped as handled, not yielded.
    if (std::holds_alternative<FeedPing>(message)) return ws::Text::Ping;
    if (auto* event = std::get_if<ConsumerEvent>(&message)) on_event_(std::move(*event));
    return ws::Text::Handled;
  }

  void app_ping() override { log::info(kTarget, "Received app-level ping, sending text pong"); }
  void ws_ping() override { log::info(kTarget, "Received WS ping, sending WS pong"); }
  void binary_frame() override { log::debug(kTarget, "Received binary message (ignored)"); }
  void pong_frame() override { log::debug(kTarget, "Received WebSocket pong"); }

  // Every end kind gives exactly one ERROR line and one Disconnected event; a server close also
  // logs its rendered close frame at INFO first.
  void cycle_ended(const CycleEnd& end) override {
    std::string error;
    switch (end.kind) {
      case CycleEnd::Kind::ConnectFailed:
        error = end.text;
        break;
      case CycleEnd::Kind::Closed:
        log::info(kTarget, "Alert WS: received Close frame from server: {}", end.text);
        error = "Connection closed by server";
        break;
      case CycleEnd::Kind::StreamEnded:
        error = "WebSocket stream ended";
        break;
      case CycleEnd::Kind::ReceiveError:
      case CycleEnd::Kind::Reconnect:  // not a control of this feed
        error = fmt::format("WebSocket receive error: {}", end.text);
        break;
    }
    log::error(kTarget, "WebSocket error: {}", error);
    on_event_(ConsumerDisconnected{});
  }

  void reconnecting() override { log::info(kTarget, "Reconnecting to WebSocket..."); }

  ws::Control take_control(ws::Phase phase) override {
    // With no change there is nothing to do. A change back to false only wakes the loop. A change
    // to true stops it, and the closing line is logged only while connected.
    if (!stop_.has_changed()) return ws::Control::None;
    if (!stop_.value()) return ws::Control::WakeUp;
    if (phase == ws::Phase::Connected) {
      log::info(kTarget, "Shutdown signal received, closing WebSocket");
    }
    return ws::Control::Stop;
  }

  bool control_pending() override { return stop_.has_changed(); }

  // Whichever comes first ends the wait; async_ready takes no item, so losing the race drops
  // nothing.
  asio::awaitable<void> wait_for_item(ws::WsConnection& connection) override {
    co_await runtime::wait_any(stop_.async_update(asio::deferred),
                               connection.async_ready(asio::deferred));
  }
  asio::awaitable<void> wait_for_delay(asio::steady_timer& delay) override {
    co_await runtime::wait_any(stop_.async_update(asio::deferred),
                               delay.async_wait(asio::deferred));
  }

 private:
  std::string url_;
  ConsumerEventCallback on_event_;
  runtime::SignalReceiver stop_;
};

}  // namespace

WsConsumer::WsConsumer(std::string url, ConsumerEventCallback on_event,
                       runtime::SignalReceiver stop, ws::ClientOptions options)
    : url_(std::move(url)),
      on_event_(std::move(on_event)),
      stop_(std::move(stop)),
      options_(std::move(options)) {}

asio::awaitable<void> WsConsumer::run(WsConsumer self) {
  AlertFeed feed(std::move(self.url_), std::move(self.on_event_), std::move(self.stop_));
  // Forced on whatever the caller passed, as the header promises.
  self.options_.tune_socket = true;
  co_await ws::run_feed_client(feed, std::move(self.options_));
}

}  // namespace quistral
