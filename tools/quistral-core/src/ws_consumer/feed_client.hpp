#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ws_consumer/ws_connection.hpp"

// The reconnecting client loop shared by the three WebSocket feeds: connect, read until the
// connection ends or the feed's controls say otherwise, wait, connect again. What a feed makes of
// its messages, its controls and its log lines is the FeedHandler's.
namespace quistral::ws {

struct ClientOptions {
  // Wait between a failed or ended connection cycle and the next attempt.
  std::chrono::milliseconds reconnect_delay = std::chrono::seconds(5);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // Trust store override for tests; the product always uses the system's trusted roots.
  std::optional<std::string> ca_file;
  // No-delay, keep-alive and quick-ack on the socket (the alert feed's tuning).
  bool tune_socket = false;
  std::size_t max_message_bytes = kMaxMessageBytes;
  // Longest closing handshake, ours or one after a protocol error of the server's.
  std::chrono::milliseconds close_timeout = kCloseTimeout;
};

// Where the loop stands when it looks at the feed's controls.
enum class Phase { Connected, Waiting };

// What the feed's controls ask for; the first ready one is taken.
enum class Control {
  None,       // nothing is ready
  Stop,       // the client ends (connected: after its close frame)
  Reconnect,  // new settings were taken: the connection ends, or the wait ends at once
  WakeUp,     // a change that asks for nothing: receiving goes on, or the wait ends at once
};

// How a connection cycle ended, when the client goes on.
struct CycleEnd {
  enum class Kind { ConnectFailed, Closed, StreamEnded, ReceiveError, Reconnect };
  Kind kind;
  // ConnectFailed, ReceiveError: the WebSocket client's error text. Closed: the server's close
  // frame as rendered for a log line.
  std::string text;
};

// What a text frame was to the feed.
enum class Text { Handled, Ping };

// One feed's side of the loop. Every call comes on the loop's strand.
class FeedHandler {
 public:
  virtual ~FeedHandler() = default;

  // Target of the loop's own lines (a message over the limit).
  virtual std::string_view log_target() const = 0;

  // At the top of the loop: true, after the feed's line, ends the client.
  virtual bool stopped_at_top() = 0;
  // Logs the attempt and gives the address to connect to, with its key.
  virtual std::string connecting() = 0;
  virtual void connected(const WsConnection& connection) = 0;
  // One text frame. An application-level ping changes nothing here and returns Ping: the loop
  // then calls `app_ping` and sends the text pong.
  virtual Text on_text(std::string_view text) = 0;
  virtual void app_ping() = 0;
  // A ping frame, already answered with its payload.
  virtual void ws_ping() = 0;
  virtual void binary_frame() {}
  virtual void pong_frame() {}
  virtual void cycle_ended(const CycleEnd& end) = 0;
  // The wait after a cycle ran its full length.
  virtual void reconnecting() = 0;

  // Takes the first ready control in the feed's order of priority, with the feed's line for it.
  virtual Control take_control(Phase phase) = 0;
  // Whether `take_control` would find one; takes nothing.
  virtual bool control_pending() = 0;
  // Each completes once a control may be ready or the other wait ends (the connection has an
  // item; the delay is over), racing them with `runtime::wait_any` and taking nothing. A control
  // that can no longer change is left out of the race.
  virtual boost::asio::awaitable<void> wait_for_item(WsConnection& connection) = 0;
  virtual boost::asio::awaitable<void> wait_for_delay(boost::asio::steady_timer& delay) = 0;
};

// Runs the feed until its controls say Stop. Must run on a strand (which other tasks may share):
// the connection, its reader and every call of `handler` run there. Text frames reach the handler
// as they are read, unless a control is pending: then the loop takes the control first.
boost::asio::awaitable<void> run_feed_client(FeedHandler& handler, ClientOptions options);

// The application-level pong, one text frame.
inline constexpr std::string_view kTextPong = R"({"type":"Pong"})";

}  // namespace quistral::ws
