#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// A WebSocket server written straight on TCP sockets, for what a WebSocket library will not do on
// request: end a connection with a close frame, or break the protocol with a malformed frame, and
// then treat TCP exactly as a test says. It answers the first opening handshake, sends one close
// frame (or the raw frame of the script), and reports what the client did afterwards. Never part
// of the product.
namespace quistral::testing {

enum class AfterClose {
  Drop,      // end TCP at once with a FIN, then keep listening for the client
  Reset,     // end TCP at once with a reset
  FinLater,  // send the FIN a little later
  KeepOpen,  // leave TCP open until the client ends it
};

struct RawCloseScript {
  // Close frame payload: empty for a frame without a code, else the code and an optional reason.
  std::optional<std::uint16_t> code{};
  std::string reason{};
  AfterClose after = AfterClose::KeepOpen;
  std::chrono::milliseconds fin_delay = std::chrono::milliseconds(300);
  // Bytes sent in place of the close frame, such as a malformed frame; none: the close frame.
  std::string raw_frame{};
};

// What the client did once the close frame (or the raw frame) was out.
struct RawCloseOutcome {
  std::string target;      // request target of the opening handshake
  std::string sent_after;  // every byte the client sent after the close frame or raw frame
  // The client ended TCP (FIN or reset) within the server's patience; false after a reset of
  // our own, which leaves nothing to watch.
  bool client_ended = false;
};

class RawCloseServer {
 public:
  explicit RawCloseServer(RawCloseScript script);
  RawCloseServer(const RawCloseServer&) = delete;
  RawCloseServer& operator=(const RawCloseServer&) = delete;
  ~RawCloseServer();

  // "ws://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const;
  // The outcome of the first connection; none when it has not ended within `timeout`.
  std::optional<RawCloseOutcome> outcome(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quistral::testing
