#pragma once

// A loopback QUIC server for the alert feed, scriptable per test. It runs on a thread of its own,
// so a test drives the client on its own loop and inspects what the server saw. Every connection
// runs the same script of actions, in order. Test tool only, never part of the product.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quistral::test {

// Waits until the client's control stream has delivered a LF (the authentication line).
struct AwaitAuthLine {};
// Writes bytes on the client's control stream, optionally ending it.
struct SendControl {
  std::string bytes;
  bool fin = false;
};
// Opens one one-way stream per entry, writes the bytes and ends the stream. Streams wait for the
// client's stream credit as needed. `interleave` sends the streams' packets round-robin instead of
// one stream after another. The action is done when every byte has been handed to the transport.
struct SendStreams {
  std::vector<std::string> streams;
  bool interleave = false;
};
// Waits until everything sent on one-way streams has been acknowledged.
struct AwaitAcked {};
// Waits until the control stream has delivered at least this many bytes in total.
struct AwaitControlBytes {
  std::size_t total = 0;
};
// Closes the connection with an application error code and reason.
struct CloseConnection {
  std::uint64_t code = 0;
  std::string reason;
};
// From now on the connection ignores every packet and sends nothing.
struct GoSilent {};
// Waits on the server's own clock; for the demo's paced feed, not for tests.
struct Sleep {
  std::chrono::milliseconds duration{0};
};
// Sends `message(n)` for n = 0, 1, 2, ... framed on a one-way stream of its own, waiting
// `pause(n)` after each, until the connection ends: the demo's endless feed. Both functions run
// on the server's thread.
struct SendGenerated {
  std::function<std::string(std::size_t n)> message;
  std::function<std::chrono::steady_clock::duration(std::size_t n)> pause;
};

using Action = std::variant<AwaitAuthLine, SendControl, SendStreams, AwaitAcked, AwaitControlBytes,
                            CloseConnection, GoSilent, Sleep, SendGenerated>;

// 4-byte big-endian length followed by the payload.
std::string frame(std::string_view payload);
// A length prefix that need not match what follows.
std::string length_prefix(std::uint32_t length);

struct QuicTestServerOptions {
  std::string cert_file;
  std::string key_file;
  std::string alpn = "sorrendal-alerts";
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<Action> script;
  // Two-way streams the client may open; 0 keeps a client waiting to open its control stream.
  std::uint64_t max_bidi_streams = 4;
  // Called on the server's thread when a one-way stream's last byte has gone to the transport,
  // with the stream's position among all streams the connection sent (for latency benchmarks).
  std::function<void(std::size_t stream_index)> on_stream_sent;
};

// What one connection saw. A snapshot; the server keeps updating its own copy.
struct ConnectionRecord {
  std::string control_bytes;  // everything the client sent on its control stream
  bool handshake_completed = false;
  bool closed = false;         // the connection is over, for whatever reason
  bool client_closed = false;  // the client sent CONNECTION_CLOSE
  bool client_close_is_application = false;
  std::uint64_t client_close_code = 0;
  std::string client_close_reason;
  std::size_t streams_opened = 0;
  std::size_t streams_acked = 0;
  // Highest number of one-way streams the client has allowed so far (opened + still allowed).
  std::uint64_t stream_credit = 0;
  // Datagrams that reached this connection from the client.
  std::size_t packets_received = 0;
  bool script_done = false;
};

class QuicTestServer {
 public:
  explicit QuicTestServer(QuicTestServerOptions options);
  ~QuicTestServer();
  QuicTestServer(const QuicTestServer&) = delete;
  QuicTestServer& operator=(const QuicTestServer&) = delete;

  std::uint16_t port() const;
  // "quic://127.0.0.1:PORT"
  std::string url() const;

  // The script for connections accepted from now on.
  void set_script(std::vector<Action> script);

  std::vector<ConnectionRecord> connections() const;

  // Waits until `done` holds for the records, or the timeout passes; returns whether it held.
  bool wait_for(const std::function<bool(const std::vector<ConnectionRecord>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quistral::test
