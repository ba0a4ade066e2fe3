#include "ws_consumer/ws_consumer.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "records/server_message.hpp"
#include "runtime/select.hpp"
#include "util/text.hpp"
#include "ws_consumer/ws_connection.hpp"

namespace quistral {
namespace asio = boost::asio;
using ws::WsItem;

namespace {

constexpr std::string_view kTarget = log::kWsConsumer;
constexpr std::string_view kTextPong = R"({"type":"Pong"})";

// True when the stop signal was raised; a change back to false is only a wake-up.
bool stop_requested(runtime::SignalReceiver& stop) {
  return stop.has_changed() && stop.value();
}

}  // namespace

bool WsConsumer::handle_text(std::string_view text) {
  auto message = parse_server_message(text);
  if (!message) {
    log::warn(kTarget, "Failed to parse WebSocket message: {} - {}",
              escape_control(message.error().message), escape_control(text));
    return false;
  }
  return std::visit(
      [this](auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, AlertRow>) {
          emit(std::move(content));
        } else if constexpr (std::is_same_v<T, NewsContext>) {
          log::debug(kTarget, "Received NewsContext for {}", escape_control(content.symbol));
          emit(std::move(content));
        } else if constexpr (std::is_same_v<T, FeedStatus>) {
          log::debug(kTarget, "Received status: connected={}", content.connected);
          if (content.connected) {
            emit(ConsumerConnected{});
          } else {
            emit(ConsumerDisconnected{});
          }
        } else {
          return true;  // an application-level ping
        }
        return false;
      },
      *message);
}

void WsConsumer::emit(ConsumerEvent event) {
  if (options_.take_event && options_.take_event(event)) return;
  events_.send(std::move(event));
}

WsConsumer::WsConsumer(std::string url, runtime::UnboundedSender<ConsumerEvent> events,
                       runtime::SignalReceiver stop, WsConsumerOptions options)
    : url_(std::move(url)),
      events_(std::move(events)),
      stop_(std::move(stop)),
      options_(std::move(options)) {}

asio::awaitable<void> WsConsumer::run(WsConsumer self) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  for (;;) {
    if (self.stop_.value()) {
      log::info(kTarget, "Shutdown requested, stopping WebSocket consumer");
      co_return;
    }
    auto cycle = co_await self.connection_cycle();
    if (cycle) co_return;  // ended by the stop signal
    log::error(kTarget, "WebSocket error: {}", cycle.error().message);
    self.emit(ConsumerDisconnected{});

    // A stop signal whose sender is gone leaves only the delay to wait for.
    delay.expires_after(self.options_.reconnect_delay);
    co_await runtime::wait_any(delay.async_wait(asio::deferred),
                               self.stop_.async_update(asio::deferred));
    if (self.stop_.has_changed()) {
      if (self.stop_.value()) co_return;
      continue;  // a wake-up: connect again at once
    }
    log::info(kTarget, "Reconnecting to WebSocket...");
  }
}

asio::awaitable<Expected<void>> WsConsumer::connection_cycle() {
  log::info(kTarget, "Connecting to WebSocket: {}", escape_control(ws::redact_api_key(url_)));
  ws::ConnectOptions connect;
  connect.ca_file = options_.ca_file;
  connect.connect_timeout = options_.connect_timeout;
  connect.tune_socket = true;
  // Frames are read as they arrive, on this strand: only an application-level ping, which needs
  // an answer sent from here, comes back through the loop below.
  connect.on_text = [this](std::string_view text) { return !handle_text(text); };
  auto opened = co_await ws::WsConnection::connect(url_, std::move(connect));
  if (!opened) co_return opened.error();
  auto& conn = **opened;
  log::info(kTarget, "WebSocket connected (status: {}, TCP keepalive: {})", conn.handshake_status(),
            conn.keepalive_enabled() ? "enabled" : "unavailable");
  emit(ConsumerConnected{});

  for (;;) {
    // The stop signal first: when both are ready, it wins.
    if (stop_requested(stop_)) {
      log::info(kTarget, "Shutdown signal received, closing WebSocket");
      conn.close();
      co_return Expected<void>{};
    }
    auto item = conn.try_next();
    if (!item) {
      co_await runtime::wait_any(stop_.async_update(asio::deferred),
                                 conn.async_ready(asio::deferred));
      continue;
    }
    switch (item->kind) {
      case WsItem::Kind::Text:
        if (handle_text(item->data)) {
          log::info(kTarget, "Received app-level ping, sending text pong");
          co_await conn.send_text(std::string(kTextPong));
        }
        break;
      case WsItem::Kind::Binary:
        log::debug(kTarget, "Received binary message (ignored)");
        break;
      case WsItem::Kind::Ping:
        // The connection has already answered it with the same payload.
        log::info(kTarget, "Received WS ping, sending WS pong");
        break;
      case WsItem::Kind::Pong:
        log::debug(kTarget, "Received WebSocket pong");
        break;
      case WsItem::Kind::Close:
        log::info(kTarget, "Alert WS: received Close frame from server: {}", item->data);
        co_return Error{"Connection closed by server"};
      case WsItem::Kind::StreamEnded:
        co_return Error{"WebSocket stream ended"};
      case WsItem::Kind::ReceiveError:
        co_return Error{fmt::format("WebSocket receive error: {}", item->data)};
    }
  }
}

}  // namespace quistral
