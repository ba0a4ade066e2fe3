/*
 * Runs the news and pattern WebSocket clients through one handler class, PageFeed, which
 * ws::run_feed_client drives through its reconnecting loop. A FeedKind constant supplies each
 * feed's page events, envelope parser and log lines, so the two clients differ only in that table.
 * The loop calls PageFeed's overrides for several things: building the keyed address, reading each
 * text frame, reporting cycle ends, and asking whether to stop or reconnect. PageFeed turns frames
 * into page events and keeps the feed's connected flag through mark. At every control point the
 * shutdown signal is checked before the configuration channel, and a new configuration replaces
 * the address and key for the next connection.
 */
#include "feeds/feed_consumers.hpp"

#include <boost/asio/deferred.hpp>

#include "feeds/page_events.hpp"
#include "log/log.hpp"
#include "messages/news_message.hpp"
#include "messages/pattern_message.hpp"
#include "runtime/select.hpp"
#include "settings/service_addresses.hpp"
#include "util/text.hpp"

namespace quistral {
namespace asio = boost::asio;
using ws::Control;
using ws::CycleEnd;
using ws::Phase;

namespace {

// One text frame of the news or pattern feed, read: the data event's payload (its DEBUG line
// written), a status, or, with neither, an application-level ping.
struct FeedText {
  // Set when the frame held a data record; it holds that record serialized again, ready to become
  // the page event's payload.
  std::optional<std::string> data_payload;
  // Set when the frame was a status envelope; it holds its connected value. With both fields
  // empty, on_text answers the frame as an application ping.
  std::optional<bool> status;
};

// What tells the two clients apart: their page events, their envelope and their log lines.
struct FeedKind {
  // These are plain function pointers, so each kind can be a constexpr constant; the capture-free
  // lambdas in kNews and kPatterns convert to them.
  void (*data_event)(EventSink&, std::string payload);
  void (*state_event)(EventSink&, bool connected);
  // Parses one text frame; an error result becomes the warning line in on_text.
  Expected<FeedText> (*read)(std::string_view text);
  log::Format<> stopped_at_top;
  log::Format<std::string> connecting;
  log::Format<std::string> connect_failed;
  log::Format<std::string> connected;
  log::Format<> shutting_down;
  log::Format<> reconnect_requested;
  log::Format<bool> status;
  log::Format<> app_ping;
  log::Format<std::string, std::string> parse_failed;
  log::Format<> ws_ping;
  log::Format<std::string> closed_by_server;
  log::Format<std::string> receive_error;
  log::Format<> stream_ended;
  log::Format<> reconnecting;
  log::Format<> reconnect_now;
};

// A parse error passes through unchanged. A Record writes its DEBUG line and is serialized again.
// A FeedStatus gives its connected value. Any other alternative leaves both fields empty, which
// on_text treats as a ping.
template <typename Record, typename Variant>
Expected<FeedText> read_envelope(Expected<Variant> parsed, void (*log_data)(const Record&),
                                 std::string (*write)(const Record&)) {
  // The error converts straight into Expected<FeedText>, so no FeedText is built.
  if (!parsed) return parsed.error();
  FeedText text;
  if (auto* record = std::get_if<Record>(&*parsed)) {
    log_data(*record);
    // The page gets the record as `write` produces it, not the raw frame text.
    text.data_payload = write(*record);
  } else if (auto* status = std::get_if<FeedStatus>(&*parsed)) {
    text.status = status->connected;
  }
  return text;
}

// News articles become "new-news" events, and the headline is escaped before it is logged.
constexpr FeedKind kNews{
    .data_event = page_events::new_news,
    .state_event = page_events::news_connection_status,
    .read =
        [](std::string_view text) {
          return read_envelope<NewsArticleMessage>(
              parse_news_server_message(text),
              [](const NewsArticleMessage& a) {
                log::debug(log::kGui, "Received news: {}", escape_control(a.headline));
              },
              [](const NewsArticleMessage& a) { return serialize_news_article_message(a); });
        },
    .stopped_at_top = "News consumer shutdown requested",
    .connecting = "Connecting to news WebSocket: {}",
    .connect_failed = "Failed to connect to news WebSocket: {}",
    .connected = "News WebSocket connected (status: {})",
    .shutting_down = "News consumer shutting down",
    .reconnect_requested = "News consumer: reconnect requested with new config",
    .status = "News status: connected={}",
    .app_ping = "News: app-level ping received, sending text pong",
    .parse_failed = "Failed to parse news message: {} - {}",
    .ws_ping = "News: WS ping received, sending WS pong",
    .closed_by_server = "News WebSocket closed by server: {}",
    .receive_error = "News WebSocket error: {}",
    .stream_ended = "News WebSocket stream ended",
    .reconnecting = "Reconnecting to news WebSocket...",
    .reconnect_now = "News consumer: reconnect with new config (skipping delay)",
};

// Pattern alerts become "new-pattern" events; symbol and pattern type are escaped before they are
// logged.
constexpr FeedKind kPatterns{
    .data_event = page_events::new_pattern,
    .state_event = page_events::pattern_connection_status,
    .read =
        [](std::string_view text) {
          return read_envelope<PatternAlertMessage>(
              parse_pattern_server_message(text),
              [](const PatternAlertMessage& p) {
                log::debug(log::kGui, "Received pattern: {} {}", escape_control(p.symbol),
                           escape_control(p.pattern_type));
              },
              [](const PatternAlertMessage& p) { return serialize_pattern_alert_message(p); });
        },
    .stopped_at_top = "Pattern consumer shutdown requested",
    .connecting = "Connecting to pattern WebSocket: {}",
    .connect_failed = "Failed to connect to pattern WebSocket: {}",
    .connected = "Pattern WebSocket connected (status: {})",
    .shutting_down = "Pattern consumer shutting down",
    .reconnect_requested = "Pattern consumer: reconnect requested with new config",
    .status = "Pattern status: connected={}",
    .app_ping = "Pattern: app-level ping received, sending text pong",
    .parse_failed = "Failed to parse pattern message: {} - {}",
    .ws_ping = "Pattern: WS ping received, sending WS pong",
    .closed_by_server = "Pattern WebSocket closed by server: {}",
    .receive_error = "Pattern WebSocket error: {}",
    .stream_ended = "Pattern WebSocket stream ended",
    .reconnecting = "Reconnecting to pattern WebSocket...",
    .reconnect_now = "Pattern consumer: reconnect with new config (skipping delay)",
};

// The argument types must match the format's own, so each FeedKind line is checked where it is
// used.
template <typename... Args>
void info(log::Format<Args...> format, const Args&... args) {
  log::line(log::Level::Info, log::kGui, format, args...);
}

template <typename... Args>
void error(log::Format<Args...> format, const Args&... args) {
  log::line(log::Level::Error, log::kGui, format, args...);
}

// The news or pattern feed's side of the reconnecting loop: it reports to the page itself, keeps
// its connected flag, and takes new addresses and keys from its configuration channel.
class PageFeed final : public ws::FeedHandler {
 public:
  PageFeed(const FeedKind& kind, std::string ws_url, std::optional<std::string> api_key,
           std::shared_ptr<EventSink> sink, runtime::SignalReceiver shutdown, SharedFlag flag,
           runtime::Receiver<FeedConsumerConfig> config_rx)
      : kind_(kind),
        ws_url_(std::move(ws_url)),
        api_key_(std::move(api_key)),
        sink_(std::move(sink)),
        shutdown_(std::move(shutdown)),
        flag_(std::move(flag)),
        config_rx_(std::move(config_rx)) {}

  std::string_view log_target() const override { return log::kGui; }

  // True only while the shutdown signal holds true, and then it logs the stop.
  bool stopped_at_top() override {
    if (!shutdown_.value()) return false;
    info(kind_.stopped_at_top);
    return true;
  }

  // Only the bare address, escaped, is logged; the returned address has the key appended as a
  // query.
  std::string connecting() override {
    info(kind_.connecting, escape_control(ws_url_));
    return append_api_key_query(ws_url_, api_key_);
  }

  // A completed handshake sets the flag and tells the page the feed is up.
  void connected(const ws::WsConnection& connection) override {
    info(kind_.connected, connection.handshake_status());
    mark(true);
  }

  // A frame that fails to parse is logged with its escaped text and still counts as Handled, so
  // the connection stays open. Only a frame with neither payload nor status returns Ping, for the
  // loop to answer.
  ws::Text on_text(std::string_view text) override {
    auto message = kind_.read(text);
    if (!message) {
      log::line(log::Level::Warn, log::kGui, kind_.parse_failed,
                escape_control(message.error().message), escape_control(text));
    } else if (message->data_payload) {
      kind_.data_event(*sink_, std::move(*message->data_payload));
    } else if (message->status) {
      log::line(log::Level::Debug, log::kGui, kind_.status, *message->status);
      mark(*message->status);
    } else {
      return ws::Text::Ping;
    }
    return ws::Text::Handled;
  }

  void app_ping() override { info(kind_.app_ping); }
  void ws_ping() override { info(kind_.ws_ping); }

  // Every kind of cycle end clears the flag and reports it, so the page shows the feed down until
  // the next handshake.
  void cycle_ended(const CycleEnd& end) override {
    switch (end.kind) {
      case CycleEnd::Kind::ConnectFailed:
        error(kind_.connect_failed, end.text);
        break;
      case CycleEnd::Kind::Closed:
        info(kind_.closed_by_server, end.text);
        break;
      case CycleEnd::Kind::StreamEnded:
        info(kind_.stream_ended);
        break;
      case CycleEnd::Kind::ReceiveError:
        error(kind_.receive_error, end.text);
        break;
      case CycleEnd::Kind::Reconnect:
        break;  // logged when the configuration was taken
    }
    mark(false);
  }

  void reconnecting() override { info(kind_.reconnecting); }

  // The shutdown signal first, then the configuration channel.
  Control take_control(Phase phase) override {
    // Shutdown is checked first, so a configuration still queued cannot start a reconnect after
    // the app began to stop.
    if (shutdown_.has_changed()) {
      // A change that leaves the signal false only wakes the loop.
      if (!shutdown_.value()) return Control::WakeUp;
      // Connected, the client ends with its close frame; the flag and the page keep their state.
      if (phase == Phase::Connected) info(kind_.shutting_down);
      return Control::Stop;
    }
    // One configuration per call: further queued ones stay in the channel, so control_pending
    // stays true and the next call takes the next one.
    if (auto config = config_rx_.try_receive()) {
      ws_url_ = std::move(config->ws_url);
      api_key_ = std::move(config->api_key);
      // Connected, the reconnect closes the live connection. Otherwise it cuts short the delay
      // before the next attempt, hence the two log lines.
      info(phase == Phase::Connected ? kind_.reconnect_requested : kind_.reconnect_now);
      return Control::Reconnect;
    }
    return Control::None;
  }

  // Looks at the same two sources as take_control without consuming either.
  bool control_pending() override { return shutdown_.has_changed() || config_rx_.size() != 0; }

  // A closed channel or a signal whose sender is gone never ends these waits.
  asio::awaitable<void> wait_for_item(ws::WsConnection& connection) override {
    // Resumes on whichever comes first and does not say which; take_control then finds out.
    co_await runtime::wait_any(shutdown_.async_update(asio::deferred),
                               config_rx_.async_item(asio::deferred),
                               connection.async_ready(asio::deferred));
  }
  asio::awaitable<void> wait_for_delay(asio::steady_timer& delay) override {
    // Because the shutdown signal and the configuration channel are waited on too, either one ends
    // the reconnect delay early.
    co_await runtime::wait_any(shutdown_.async_update(asio::deferred),
                               config_rx_.async_item(asio::deferred),
                               delay.async_wait(asio::deferred));
  }

 private:
  // Stored and reported under the flag's lock, where a status query takes its place too.
  void mark(bool connected) {
    // store always reports, so marking the same state twice emits two events; both carry the same
    // value.
    flag_->store(connected, [this](bool on) { kind_.state_event(*sink_, on); });
  }

  // A reference: kNews and kPatterns are namespace-scope constants, so they outlive every feed.
  const FeedKind& kind_;
  std::string ws_url_;
  std::optional<std::string> api_key_;
  std::shared_ptr<EventSink> sink_;
  runtime::SignalReceiver shutdown_;
  SharedFlag flag_;
  runtime::Receiver<FeedConsumerConfig> config_rx_;
};

}  // namespace

// The feed lives in this coroutine's frame for the whole run, so the client can hold it by
// reference.
asio::awaitable<void> run_news_consumer(std::string ws_url, std::optional<std::string> api_key,
                                        std::shared_ptr<EventSink> sink,
                                        runtime::SignalReceiver app_shutdown,
                                        SharedFlag news_connected,
                                        runtime::Receiver<FeedConsumerConfig> config_rx,
                                        ws::ClientOptions options) {
  PageFeed feed(kNews, std::move(ws_url), std::move(api_key), std::move(sink),
                std::move(app_shutdown), std::move(news_connected), std::move(config_rx));
  co_await ws::run_feed_client(feed, std::move(options));
}

asio::awaitable<void> run_pattern_consumer(std::string ws_url, std::optional<std::string> api_key,
                                           std::shared_ptr<EventSink> sink,
                                           runtime::SignalReceiver app_shutdown,
                                           SharedFlag pattern_connected,
                                           runtime::Receiver<FeedConsumerConfig> config_rx,
                                           ws::ClientOptions options) {
  // Same as the news client, with the pattern table.
  PageFeed feed(kPatterns, std::move(ws_url), std::move(api_key), std::move(sink),
                std::move(app_shutdown), std::move(pattern_connected), std::move(config_rx));
  co_await ws::run_feed_client(feed, std::move(options));
}

}  // namespace quistral
