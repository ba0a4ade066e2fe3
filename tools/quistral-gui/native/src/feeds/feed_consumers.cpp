#include "feeds/feed_consumers.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "feeds/page_events.hpp"
#include "log/log.hpp"
#include "messages/news_message.hpp"
#include "messages/pattern_message.hpp"
#include "runtime/select.hpp"
#include "settings/service_addresses.hpp"
#include "util/text.hpp"
#include "ws_consumer/ws_connection.hpp"

namespace quistral {
namespace asio = boost::asio;
using ws::WsItem;

namespace {

constexpr std::string_view kTextPong = R"({"type":"Pong"})";

// What tells the two clients apart.
struct FeedKind {
  void (*data_event)(EventSink&, std::string payload);
  void (*state_event)(EventSink&, bool connected);
  std::string_view stopped_at_top;
  std::string_view connecting;
  std::string_view connect_failed;
  std::string_view connected;
  std::string_view shutting_down;
  std::string_view reconnect_requested;
  std::string_view status;
  std::string_view app_ping;
  std::string_view parse_failed;
  std::string_view ws_ping;
  std::string_view closed_by_server;
  std::string_view receive_error;
  std::string_view stream_ended;
  std::string_view reconnecting;
  std::string_view reconnect_now;
  // Reads one text frame: the payload of the data event (with its DEBUG line logged), a status,
  // a ping, or the reader's error.
  struct Message {
    std::optional<std::string> data_payload;
    std::optional<bool> status;
    bool ping = false;
  };
  Expected<Message> (*read)(std::string_view text);
};

template <typename Record, typename Variant>
Expected<FeedKind::Message> read_envelope(Expected<Variant> parsed, void (*log_data)(const Record&),
                                          std::string (*write)(const Record&)) {
  if (!parsed) return parsed.error();
  FeedKind::Message m;
  if (auto* record = std::get_if<Record>(&*parsed)) {
    log_data(*record);
    m.data_payload = write(*record);
  } else if (auto* status = std::get_if<FeedStatus>(&*parsed)) {
    m.status = status->connected;
  } else {
    m.ping = true;
  }
  return m;
}

const FeedKind kNews{
    page_events::new_news,
    page_events::news_connection_status,
    "News consumer shutdown requested",
    "Connecting to news WebSocket: {}",
    "Failed to connect to news WebSocket: {}",
    "News WebSocket connected (status: {})",
    "News consumer shutting down",
    "News consumer: reconnect requested with new config",
    "News status: connected={}",
    "News: app-level ping received, sending text pong",
    "Failed to parse news message: {} - {}",
    "News: WS ping received, sending WS pong",
    "News WebSocket closed by server: {}",
    "News WebSocket error: {}",
    "News WebSocket stream ended",
    "Reconnecting to news WebSocket...",
    "News consumer: reconnect with new config (skipping delay)",
    [](std::string_view text) {
      return read_envelope<NewsArticleMessage>(
          parse_news_server_message(text),
          [](const NewsArticleMessage& a) {
            log::debug(log::kGui, "Received news: {}", escape_control(a.headline));
          },
          [](const NewsArticleMessage& a) { return serialize_news_article_message(a); });
    },
};

const FeedKind kPatterns{
    page_events::new_pattern,
    page_events::pattern_connection_status,
    "Pattern consumer shutdown requested",
    "Connecting to pattern WebSocket: {}",
    "Failed to connect to pattern WebSocket: {}",
    "Pattern WebSocket connected (status: {})",
    "Pattern consumer shutting down",
    "Pattern consumer: reconnect requested with new config",
    "Pattern status: connected={}",
    "Pattern: app-level ping received, sending text pong",
    "Failed to parse pattern message: {} - {}",
    "Pattern: WS ping received, sending WS pong",
    "Pattern WebSocket closed by server: {}",
    "Pattern WebSocket error: {}",
    "Pattern WebSocket stream ended",
    "Reconnecting to pattern WebSocket...",
    "Pattern consumer: reconnect with new config (skipping delay)",
    [](std::string_view text) {
      return read_envelope<PatternAlertMessage>(
          parse_pattern_server_message(text),
          [](const PatternAlertMessage& p) {
            log::debug(log::kGui, "Received pattern: {} {}", escape_control(p.symbol),
                       escape_control(p.pattern_type));
          },
          [](const PatternAlertMessage& p) { return serialize_pattern_alert_message(p); });
    },
};

void info(std::string_view format, auto&&... args) {
  log::write(log::Level::Info, log::kGui, fmt::vformat(format, fmt::make_format_args(args...)));
}
void error(std::string_view format, auto&&... args) {
  log::write(log::Level::Error, log::kGui, fmt::vformat(format, fmt::make_format_args(args...)));
}

void mark(const FeedKind& kind, EventSink& sink, std::atomic<bool>& flag, bool value) {
  flag.store(value);
  kind.state_event(sink, value);
}

// One client; returns when the shutdown signal is seen true.
asio::awaitable<void> run_feed(const FeedKind& kind, std::string ws_url,
                               std::optional<std::string> api_key, std::shared_ptr<EventSink> sink,
                               runtime::SignalReceiver shutdown, SharedFlag connected_flag,
                               runtime::Receiver<FeedConsumerConfig> config_rx,
                               FeedClientOptions options) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  auto take_config = [&]() {
    auto config = config_rx.try_receive();
    if (config) {
      ws_url = std::move(config->ws_url);
      api_key = std::move(config->api_key);
    }
    return config.has_value();
  };
  for (;;) {
    if (shutdown.value()) {
      info(kind.stopped_at_top);
      co_return;
    }
    const std::string keyed = append_api_key_query(ws_url, api_key);
    info(kind.connecting, escape_control(ws_url));
    ws::ConnectOptions connect;
    connect.ca_file = options.ca_file;
    connect.connect_timeout = options.connect_timeout;
    auto opened = co_await ws::WsConnection::connect(keyed, std::move(connect));
    if (!opened) {
      error(kind.connect_failed, opened.error().message);
      mark(kind, *sink, *connected_flag, false);
    } else {
      auto& conn = **opened;
      info(kind.connected, conn.handshake_status());
      mark(kind, *sink, *connected_flag, true);
      bool cycle_over = false;
      while (!cycle_over) {
        // Sources in order of priority: shutdown signal, configuration, connection.
        if (shutdown.has_changed()) {
          if (shutdown.value()) {
            info(kind.shutting_down);
            conn.close();
            co_return;
          }
          continue;
        }
        if (take_config()) {
          info(kind.reconnect_requested);
          conn.close();
          break;
        }
        auto item = conn.try_next();
        if (!item) {
          // A closed channel or signal is no source of wake-ups.
          co_await runtime::wait_any(shutdown.async_update(asio::deferred),
                                     config_rx.async_item(asio::deferred),
                                     conn.async_ready(asio::deferred));
          continue;
        }
        switch (item->kind) {
          case WsItem::Kind::Text: {
            auto message = kind.read(item->data);
            if (!message) {
              log::write(log::Level::Warn, log::kGui,
                         fmt::vformat(kind.parse_failed,
                                      fmt::make_format_args(escape_control(message.error().message),
                                                            escape_control(item->data))));
            } else if (message->data_payload) {
              kind.data_event(*sink, std::move(*message->data_payload));
            } else if (message->status) {
              log::debug(log::kGui, "{}",
                         fmt::vformat(kind.status, fmt::make_format_args(*message->status)));
              mark(kind, *sink, *connected_flag, *message->status);
            } else {
              info(kind.app_ping);
              co_await conn.send_text(std::string(kTextPong));
            }
            break;
          }
          case WsItem::Kind::Ping:
            info(kind.ws_ping);  // already answered with the same payload
            break;
          case WsItem::Kind::Close:
            info(kind.closed_by_server, item->data);
            cycle_over = true;
            break;
          case WsItem::Kind::ReceiveError:
            error(kind.receive_error, item->data);
            cycle_over = true;
            break;
          case WsItem::Kind::StreamEnded:
            info(kind.stream_ended);
            cycle_over = true;
            break;
          case WsItem::Kind::Binary:
          case WsItem::Kind::Pong:
            break;
        }
      }
      mark(kind, *sink, *connected_flag, false);
    }

    // Wait before the next attempt; a configuration or a shutdown wake-up ends the wait early.
    delay.expires_after(options.reconnect_delay);
    for (;;) {
      if (shutdown.has_changed()) {
        if (shutdown.value()) co_return;
        break;
      }
      if (take_config()) {
        info(kind.reconnect_now);
        break;
      }
      if (delay.expiry() <= std::chrono::steady_clock::now()) {
        info(kind.reconnecting);
        break;
      }
      co_await runtime::wait_any(delay.async_wait(asio::deferred),
                                 shutdown.async_update(asio::deferred),
                                 config_rx.async_item(asio::deferred));
    }
  }
}

}  // namespace

asio::awaitable<void> run_news_consumer(std::string ws_url, std::optional<std::string> api_key,
                                        std::shared_ptr<EventSink> sink,
                                        runtime::SignalReceiver app_shutdown,
                                        SharedFlag news_connected,
                                        runtime::Receiver<FeedConsumerConfig> config_rx,
                                        FeedClientOptions options) {
  co_await run_feed(kNews, std::move(ws_url), std::move(api_key), std::move(sink),
                    std::move(app_shutdown), std::move(news_connected), std::move(config_rx),
                    std::move(options));
}

asio::awaitable<void> run_pattern_consumer(std::string ws_url, std::optional<std::string> api_key,
                                           std::shared_ptr<EventSink> sink,
                                           runtime::SignalReceiver app_shutdown,
                                           SharedFlag pattern_connected,
                                           runtime::Receiver<FeedConsumerConfig> config_rx,
                                           FeedClientOptions options) {
  co_await run_feed(kPatterns, std::move(ws_url), std::move(api_key), std::move(sink),
                    std::move(app_shutdown), std::move(pattern_connected), std::move(config_rx),
                    std::move(options));
}

}  // namespace quistral
