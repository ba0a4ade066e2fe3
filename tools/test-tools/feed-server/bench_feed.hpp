#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the feed benchmarks share: a feed of real, varied messages whose alerts carry their own
// send stamp, the plan a benchmark's server follows, a WebSocket server (plain or TLS) that
// follows it, and a child process to run servers in, so that what a client costs is measured
// apart from the server. The steady clock is the system's monotonic clock, the same in every
// process. Never part of the product.
namespace quistral::testing::bench {

using Clock = std::chrono::steady_clock;

// How a benchmark's server sends on every connection: `burst` alerts as fast as the transport
// takes them, a pause, then `paced` alerts on a fixed schedule of `rate` a second.
struct FeedPlan {
  std::size_t burst = 20000;
  std::size_t paced = 3000;
  unsigned rate = 1000;
  std::chrono::milliseconds settle{300};

  // When paced alert `i` (counted from 0) is due, from the start of the paced part.
  Clock::duration slot(std::size_t i) const;
};

// One message of a benchmark's feed, made before anything is timed. Alert n is the demo
// market's alert n (all kinds, optional fields in varied mixes, texts of real length), stamped
// at its own time through a year, in a form of its own (key order, nulls or absent keys, the
// server's zone, unknown keys); its `details` open with a send stamp and n. About one alert in
// eight has a news context for its symbol just before it, as a server sends one with a
// breaking story.
struct FeedMessage {
  std::string text;
  std::size_t alert = 0;                // the alert it is, or the one it comes before
  std::optional<std::size_t> stamp_at;  // where the stamp's digits stand; none for news context
};

// The messages of alerts `first` to `first + count - 1`, in feed order; the same in every run.
std::vector<FeedMessage> feed_messages(std::size_t first, std::size_t count);
// One line on what the messages are: counts and sizes of the alerts and of the news contexts.
std::string describe(const std::vector<FeedMessage>& messages);
// Writes the present time into the stamp at `offset` of `bytes`.
void stamp(char* bytes, std::size_t offset);

// What a received alert (its envelope, or the page event made of it) says about itself.
struct Stamp {
  std::size_t n = 0;
  Clock::time_point sent;
};
std::optional<Stamp> read_stamp(std::string_view text);

// A WebSocket server that plays the plan on every connection: one frame per write, each alert
// stamped right before its write. With `cert_file` and `key_file` it speaks TLS (wss). Runs on
// threads of its own.
struct PlanServerTls {
  std::string cert_file;
  std::string key_file;
};

class WebSocketPlanServer {
 public:
  explicit WebSocketPlanServer(FeedPlan plan, PlanServerTls tls = {});
  WebSocketPlanServer(const WebSocketPlanServer&) = delete;
  WebSocketPlanServer& operator=(const WebSocketPlanServer&) = delete;
  ~WebSocketPlanServer();
  // 0 when the server could not start.
  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Servers in a child process. `start` runs in the child, starts its servers and returns their
// ports; the child serves until this object goes. Fork before the calling process starts any
// thread of its own.
class ServerProcess {
 public:
  explicit ServerProcess(std::function<std::vector<std::uint16_t>()> start);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();
  // Empty when the child could not be started.
  const std::vector<std::uint16_t>& ports() const { return ports_; }

 private:
  int pid_ = -1;
  int control_ = -1;  // the child ends when this closes
  std::vector<std::uint16_t> ports_;
};

}  // namespace quistral::testing::bench
