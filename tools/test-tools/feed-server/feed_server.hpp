#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A loopback WebSocket server for the feed paths (/api/ws/alerts, /api/ws/news,
// /api/ws/patterns), for tests, benchmarks and the demo. Each accepted connection is a
// FeedSession that a test scripts from its own thread: frames to send, faults to inject, and
// what the client sent back. Never part of the product.
namespace quistral::testing {

struct FeedServerOptions {
  // TLS with this certificate chain and key; plain TCP when empty.
  std::string cert_file;
  std::string key_file;
  // Leave Nagle's algorithm on for accepted sockets (the default switches no-delay on).
  bool nagle = false;
  // Accept TCP connections and never answer the opening handshake.
  bool silent = false;
  // 0 picks a free port.
  std::uint16_t port = 0;
  // Called on the server's thread with each text frame the moment it is handed to the socket,
  // after the hop from the scripting thread: where a benchmark stamps the send time.
  std::function<void(std::string_view text)> on_text_sent;
};

struct ClientFrame {
  enum class Kind { Text, Pong, Close, Ended };
  Kind kind;
  std::string data;  // text, pong payload; for Close: "code" or empty when the frame had none
};

class FeedSession {
 public:
  virtual ~FeedSession() = default;
  // The request target of the opening handshake (path and query).
  virtual std::string target() const = 0;
  // The request's header lines "Name: value", in order.
  virtual std::vector<std::string> request_headers() const = 0;

  // Each call is queued; frames leave in call order.
  virtual void send_text(std::string text) = 0;
  virtual void send_binary(std::string data) = 0;
  virtual void send_ping(std::string payload) = 0;
  // A close frame (code 0: no code and no reason), then the server waits for the client's.
  virtual void send_close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // Ends the TCP connection without a close frame.
  virtual void abort() = 0;

  // The next thing the client sent (text, pong, close frame) or the end of the connection;
  // none when nothing arrives in time.
  virtual std::optional<ClientFrame> next_from_client(std::chrono::milliseconds timeout) = 0;
  // False once the connection has ended.
  virtual bool is_open() const = 0;
};

class FeedServer {
 public:
  // Called on the server's thread for every session that completed its handshake.
  using SessionHook = std::function<void(std::shared_ptr<FeedSession>)>;

  explicit FeedServer(FeedServerOptions options = {}, SessionHook on_session = {});
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;
  ~FeedServer();

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}" ("wss://" with TLS).
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

  // The next session that completed its handshake on `path` (any query); none in time.
  std::shared_ptr<FeedSession> next_session(
      std::string_view path, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // TCP connections accepted so far (also those that never completed a handshake).
  int accepted_connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quistral::testing
