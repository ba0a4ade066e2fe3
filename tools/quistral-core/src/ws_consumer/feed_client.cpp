#include "ws_consumer/feed_client.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"

namespace quistral::ws {
namespace asio = boost::asio;

namespace {

// One connection, from the attempt to its end. None: the controls said Stop while connected.
asio::awaitable<std::optional<CycleEnd>> connection_cycle(FeedHandler& handler,
                                                          const ClientOptions& options) {
  ConnectOptions connect;
  connect.ca_file = options.ca_file;
  connect.connect_timeout = options.connect_timeout;
  connect.tune_socket = options.tune_socket;
  connect.max_message_bytes = options.max_message_bytes;
  connect.close_timeout = options.close_timeout;
  // Frames are handled as they are read, on this strand, without waking the loop below; a frame
  // that finds a control pending waits behind it, so the controls keep their priority.
  connect.on_text = [&handler](std::string_view text) {
    return !handler.control_pending() && handler.on_text(text) == Text::Handled;
  };
  std::string url = handler.connecting();
  auto opened = co_await WsConnection::connect(std::move(url), std::move(connect));
  if (!opened) co_return CycleEnd{CycleEnd::Kind::ConnectFailed, opened.error().message};
  // Ends with the cycle: the socket is closed before the wait for the next attempt.
  const std::unique_ptr<WsConnection> connection = std::move(*opened);
  handler.connected(*connection);

  for (;;) {
    switch (handler.take_control(Phase::Connected)) {
      case Control::Stop:
        connection->close();
        co_return std::nullopt;
      case Control::Reconnect:
        connection->close();
        co_return CycleEnd{CycleEnd::Kind::Reconnect, {}};
      case Control::WakeUp:
      case Control::None:
        break;
    }
    auto item = connection->try_next();
    if (!item) {
      co_await handler.wait_for_item(*connection);
      continue;
    }
    switch (item->kind) {
      case WsItem::Kind::Text:
        if (handler.on_text(item->data) == Text::Ping) {
          handler.app_ping();
          std::string pong(kTextPong);
          co_await connection->send_text(std::move(pong));
        }
        break;
      case WsItem::Kind::Binary:
        handler.binary_frame();
        break;
      case WsItem::Kind::Ping:
        handler.ws_ping();
        break;
      case WsItem::Kind::Pong:
        handler.pong_frame();
        break;
      case WsItem::Kind::Close:
        co_return CycleEnd{CycleEnd::Kind::Closed, std::move(item->data)};
      case WsItem::Kind::StreamEnded:
        co_return CycleEnd{CycleEnd::Kind::StreamEnded, {}};
      case WsItem::Kind::ReceiveError:
        co_return CycleEnd{CycleEnd::Kind::ReceiveError, std::move(item->data)};
      case WsItem::Kind::TooLarge:
        log::warn(handler.log_target(),
                  "WebSocket message larger than {} bytes, dropping the connection",
                  options.max_message_bytes);
        co_return CycleEnd{CycleEnd::Kind::ReceiveError,
                           fmt::format("message larger than {} bytes", options.max_message_bytes)};
    }
  }
}

// The wait before the next attempt; false when the controls said Stop.
asio::awaitable<bool> wait_before_next_attempt(FeedHandler& handler, asio::steady_timer& delay,
                                               std::chrono::milliseconds length) {
  delay.expires_after(length);
  for (;;) {
    switch (handler.take_control(Phase::Waiting)) {
      case Control::Stop:
        co_return false;
      case Control::Reconnect:
      case Control::WakeUp:
        co_return true;  // the rest of the wait is skipped
      case Control::None:
        break;
    }
    if (delay.expiry() <= std::chrono::steady_clock::now()) {
      handler.reconnecting();
      co_return true;
    }
    co_await handler.wait_for_delay(delay);
  }
}

}  // namespace

asio::awaitable<void> run_feed_client(FeedHandler& handler, ClientOptions options) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  for (;;) {
    if (handler.stopped_at_top()) co_return;
    auto end = co_await connection_cycle(handler, options);
    if (!end) co_return;
    handler.cycle_ended(*end);
    if (!co_await wait_before_next_attempt(handler, delay, options.reconnect_delay)) co_return;
  }
}

}  // namespace quistral::ws
