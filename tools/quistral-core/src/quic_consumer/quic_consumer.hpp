#pragma once

// The alert feed client over QUIC. It connects to the feed address, authenticates with the API
// key, turns every server message into an event, answers pings, and after any failure waits and
// connects again, until its stop token fires.
//
// Wiring it up:
//   std::stop_source stop;
//   QuicConsumer consumer(quic_url, api_key, [](ConsumerEvent e) { ... }, stop.get_token());
//   co_spawn(strand, QuicConsumer::run(std::move(consumer)), on_done);
//   ...
//   stop.request_stop();   // from any thread; the client closes with code 0, "shutdown"
//
// The stop may come from any thread, also one that races the end of the pool running the client:
// its wake-up passes the runtime's gate (runtime/foreign_post.hpp), so once the pool has ended
// its waits it touches nothing of the pool.
//
// The client, its connection and the transport's loops run on the strand `run` is started on,
// which other tasks may share; the callback is called there, one event at a time, in feed order,
// and must not block. `run` never ends with an error: it returns once the stop token has fired.
// Cancelling the spawned task instead (emitted on its strand) releases the connection at its
// next suspension point, without a log line or an event; the completion handler then receives
// operation_aborted.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ws_consumer/consumer_event.hpp"

namespace quistral::quic_consumer::detail {
class TransportMemory;
}

namespace quistral {

struct QuicConsumerOptions {
  // Trust store for the server's certificate. None: the system's trust roots, which is what the
  // application always uses; tests name their own authority.
  std::optional<std::string> ca_file;
  // Wait after a failed or ended connection before the next attempt.
  std::chrono::milliseconds retry_delay{5'000};
  // The transport's idle time-out: a server that goes silent for this long ends the connection.
  std::chrono::milliseconds idle_timeout{30'000};
  // One-way streams the server may have open at once, and each one's receive window (large
  // enough for a whole 1,000,000-byte message).
  std::uint64_t max_uni_streams = 100;
  std::uint64_t stream_window = 1 << 20;
  // Connection receive window. 0: room for every stream window at once, so streams queued behind
  // the one being read can never starve it.
  std::uint64_t connection_window = 0;
  // Where the QUIC library takes its memory from; none: the C heap. For tests.
  std::shared_ptr<quic_consumer::detail::TransportMemory> transport_memory;
};

class QuicConsumer {
 public:
  // The same events the WebSocket client reports, so the supervisor takes either client's.
  using Connected = ConsumerConnected;
  using Disconnected = ConsumerDisconnected;
  using Event = ConsumerEvent;
  using EventCallback = ConsumerEventCallback;

  QuicConsumer(std::string quic_url, std::optional<std::string> api_key, EventCallback on_event,
               std::stop_token stop, QuicConsumerOptions options = {});

  // Runs the client to its end on the calling coroutine's strand; the client is taken by value
  // so nothing refers back to the caller.
  static boost::asio::awaitable<void> run(QuicConsumer consumer);

 private:
  std::string quic_url_;
  std::optional<std::string> api_key_;
  EventCallback on_event_;
  std::stop_token stop_;
  QuicConsumerOptions options_;
};

}  // namespace quistral
