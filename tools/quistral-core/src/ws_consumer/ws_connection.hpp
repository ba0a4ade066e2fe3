#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runtime/channel.hpp"
#include "util/expected.hpp"

// The WebSocket connection shared by the three feed clients: address parsing, TCP, TLS with
// certificate and host-name checks, the opening handshake, a reader that turns frames into items,
// and the few frames a client sends. Beast and OpenSSL stay inside the implementation.
namespace quistral::ws {

// The largest message a feed connection takes: far above the largest real message (an alert is
// about 1 KB; one with a long news context stays well under 1 MB). A longer one ends the
// connection.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// How long a closing handshake may take, whichever side started it: the time the server gets to
// answer a close frame and to end TCP after it. A server that stays silent longer loses the
// connection all the same, so a close can never hold a feed up.
inline constexpr std::chrono::milliseconds kCloseTimeout = std::chrono::seconds(5);

struct ConnectOptions {
  // Trust store for `wss://`: a CA file for tests; none means the system's trusted roots.
  std::optional<std::string> ca_file;
  // An attempt (TCP connect, TLS, opening handshake) that takes longer fails.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The alert feed's socket tuning: no-delay and keep-alive on plain TCP, and the quick-ack
  // re-armed before every read on plain and TLS sockets alike.
  bool tune_socket = false;
  // Sees every text frame the moment it is read, on the connection's strand and in arrival order;
  // returns true when it has dealt with the frame, false to have it yielded as a Text item all
  // the same. A client that acts on its frames here skips the hand-off through the item queue and
  // the wake-up of its own loop for each frame. The first call comes only after the coroutine
  // that called `connect` has next suspended, so what that coroutine does first (such as
  // reporting the connection) comes before anything done here.
  std::function<bool(std::string_view text)> on_text;
  // A message longer than this ends the connection at once with a TooLarge item.
  std::size_t max_message_bytes = kMaxMessageBytes;
  std::chrono::milliseconds close_timeout = kCloseTimeout;
};

// What the connection yields, in arrival order. A Close, StreamEnded, ReceiveError or TooLarge
// item is the last one. A close frame from the server is yielded as soon as it arrives and ends the
// connection then: no close frame goes back, and the server's end of TCP is not awaited.
struct WsItem {
  enum class Kind { Text, Binary, Ping, Pong, Close, StreamEnded, ReceiveError, TooLarge };
  Kind kind;
  // Text: the frame's text. Ping: its payload (already answered). Close: the close frame as
  // rendered for a log line. ReceiveError: the error text; after a protocol error that the
  // server left unanswered, it says so after the error itself. TooLarge (a message went past
  // `max_message_bytes`; the connection is dropped without reading the rest): nothing.
  std::string data;
};

class WsConnection {
 public:
  // Opens a connection to a `ws://` or `wss://` address on the calling coroutine's executor,
  // which must be a strand (or a single-threaded context): the connection and its reader run
  // there. Error texts never contain the address.
  static boost::asio::awaitable<Expected<std::unique_ptr<WsConnection>>> connect(
      std::string url, ConnectOptions options);

  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;
  // Drops the connection; after `close()` the close frame still goes out first. Runs on the
  // connection's strand.
  ~WsConnection();

  // The handshake answer's status code and reason phrase, e.g. "101 Switching Protocols".
  const std::string& handshake_status() const noexcept { return status_; }
  // Whether TCP keep-alive was switched on.
  bool keepalive_enabled() const noexcept { return keepalive_; }

  // Completes when an item can be taken; takes nothing, so it may be raced.
  template <typename Token>
  auto async_ready(Token&& token) {
    return items_.async_ready(std::forward<Token>(token));
  }
  std::optional<WsItem> try_next() { return items_.try_receive(); }

  // Sends one text frame; a failure is not reported (the reader sees the broken connection).
  boost::asio::awaitable<void> send_text(std::string text);

  // Sends one close frame without code or reason and returns at once: the server's answer is
  // not awaited. Only the first call sends.
  void close();

  struct Impl;
  WsConnection(std::shared_ptr<Impl> impl, runtime::Receiver<WsItem> items, std::string status,
               bool keepalive);

 private:
  std::shared_ptr<Impl> impl_;
  runtime::Receiver<WsItem> items_;
  std::string status_;
  bool keepalive_;
};

// The address as it may be logged: cut before the last "?api_key=" or "&api_key=".
std::string_view redact_api_key(std::string_view url) noexcept;

}  // namespace quistral::ws
