#pragma once

// The QUIC connection of one attempt, driven from our own Asio loop. Everything here runs on one
// strand: the caller's coroutine, the receive loop and the timer loop. No QUIC or TLS library
// header appears here; transport.cpp is the only file that includes them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quic_consumer/protocol.hpp"
#include "util/expected.hpp"

namespace quistral::quic_consumer::detail {

// A wake-up for the one coroutine that waits on it. A notification while nobody waits is kept, so
// a check followed by a wait never misses one.
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& executor);
  void notify();
  // Returns when notified or at `deadline`, whichever comes first.
  boost::asio::awaitable<void> wait(std::chrono::steady_clock::time_point deadline =
                                        std::chrono::steady_clock::time_point::max());

 private:
  boost::asio::steady_timer timer_;
  bool pending_ = false;
};

// Where the QUIC library takes the memory of one connection from, instead of the C heap (tests
// count with it what a long-lived connection keeps). Called on the connection's strand only.
class TransportMemory {
 public:
  virtual ~TransportMemory() = default;
  virtual void* allocate(std::size_t size) noexcept = 0;
  virtual void* allocate_zeroed(std::size_t count, std::size_t size) noexcept = 0;
  virtual void* reallocate(void* block, std::size_t size) noexcept = 0;
  virtual void release(void* block) noexcept = 0;
};

struct TransportSettings {
  std::string server_name;
  std::string alpn;
  std::optional<std::string> ca_file;  // none: the system's trust store
  std::chrono::milliseconds idle_timeout{30'000};
  std::uint64_t max_uni_streams = 100;
  std::uint64_t stream_window = 1 << 20;
  std::uint64_t control_window = 64 << 10;
  std::uint64_t connection_window = 0;      // 0: enough for every stream window at once
  std::shared_ptr<TransportMemory> memory;  // none: the C heap
};

struct Stopped {};

class Connection {
 public:
  struct Impl;

  // Makes the endpoint, connects and completes the handshake, including the application protocol
  // check. Ends early with `Stopped` when the stop token fires. The token stays with the
  // connection: from then on every call that would wait for the network fails with "stopped" once
  // it has fired, so the caller can close at once.
  static boost::asio::awaitable<Expected<std::variant<std::unique_ptr<Connection>, Stopped>>>
  connect(boost::asio::ip::udp::endpoint server, TransportSettings settings,
          std::shared_ptr<Notifier> notifier, std::stop_token stop);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the client's two-way control stream.
  boost::asio::awaitable<Expected<std::int64_t>> open_bidi_stream();

  // Hands all of `data` to the transport; it stays alive until the peer has acknowledged it.
  boost::asio::awaitable<Expected<void>> write(std::int64_t stream_id, std::string data);

  // A reader over the receiving half of a stream.
  std::unique_ptr<StreamReader> reader(std::int64_t stream_id);

  // The next server-opened one-way stream in stream order, `Stopped` when the token fires first,
  // or the connection's error.
  boost::asio::awaitable<Expected<std::variant<std::int64_t, Stopped>>> accept_uni_stream(
      std::stop_token stop);

  // Done with a one-way stream: unread bytes are discarded and their flow-control credit goes back
  // to the server; the stream's slot follows once the library has closed the stream too.
  void release_stream(std::int64_t stream_id);

  // Closes the connection with an application error code and reason.
  void close(std::uint64_t app_error_code, std::string_view reason);

  // Number of one-way stream records still held for the current connection (ours, not the
  // transport's); used by tests to prove that releasing keeps them bounded.
  std::size_t tracked_streams() const;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quistral::quic_consumer::detail
