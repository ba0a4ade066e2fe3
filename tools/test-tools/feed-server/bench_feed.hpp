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

// What the feed benchmarks share: alerts of real, varied size that carry their own send stamp,
// the plan a benchmark's server follows, a plain WebSocket server that follows it, and a child
// process to run servers in, so that what a client costs is measured apart from the server. The
// steady clock is the system's monotonic clock, the same in every process. Never part of the
// product.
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

// Alert `n` of a feed: a complete alert envelope of `alert_size(n)` bytes whose symbol carries
// `n` and whose `details` hold a send stamp, filled by `stamp` just before the alert goes out.
std::string alert(std::size_t n);
// Sizes of real alerts, from a few hundred bytes to a few kilobytes, the same for every run.
std::size_t alert_size(std::size_t n);
// Where the stamp's digits stand in `alert(n)`.
std::size_t stamp_offset(std::string_view alert);
// Writes the present time into the stamp at `offset` of `bytes`.
void stamp(char* bytes, std::size_t offset);

// What a received alert (its envelope, or the page event made of it) says about itself.
struct Stamp {
  std::size_t n = 0;
  Clock::time_point sent;
};
std::optional<Stamp> read_stamp(std::string_view text);

// A plain WebSocket server (no TLS) that plays the plan on every connection: one frame per
// write, each stamped right before its write. Runs on threads of its own.
class WebSocketPlanServer {
 public:
  explicit WebSocketPlanServer(FeedPlan plan);
  WebSocketPlanServer(const WebSocketPlanServer&) = delete;
  WebSocketPlanServer& operator=(const WebSocketPlanServer&) = delete;
  ~WebSocketPlanServer();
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
