#pragma once

// One loopback port for the application's whole API base address. The application derives both
// its REST calls and its WebSocket feeds from one base address, while the demo serves them from
// two programs; this front reads each connection's first request head, sends WebSocket upgrades
// to the feed server and everything else to the REST server, and relays the bytes unchanged.
// Test tooling only.

#include <cstdint>
#include <memory>

namespace quistral::demo {

class ApiFront {
 public:
  // Listens on 127.0.0.1:port (0 picks a free one); relays to 127.0.0.1:feed_port and
  // 127.0.0.1:rest_port. A rest_port of 0 answers plain HTTP requests with 404.
  ApiFront(std::uint16_t port, std::uint16_t feed_port, std::uint16_t rest_port);
  ApiFront(const ApiFront&) = delete;
  ApiFront& operator=(const ApiFront&) = delete;
  ~ApiFront();

  std::uint16_t port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quistral::demo
