/*
 * Runs the feed client as a loop of attempts. Each attempt resolves the address, connects with the
 * feed's application protocol, authenticates on a control stream, then reads one message per
 * server-opened one-way stream. An attempt only borrows the consumer's fields. A failure is
 * logged, reported as Disconnected, and followed by a retry wait that a stop cuts short.
 */
#include "quic_consumer/quic_consumer.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "quic_consumer/address.hpp"
#include "quic_consumer/handler.hpp"
#include "quic_consumer/protocol.hpp"
#include "quic_consumer/transport.hpp"
#include "runtime/foreign_post.hpp"
#include "util/text.hpp"

namespace quistral {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using quic_consumer::detail::Connection;
using quic_consumer::detail::Notifier;
using quic_consumer::detail::Stopped;
using quic_consumer::detail::TransportSettings;

// Offered as the only ALPN value; connect fails unless the server selects exactly this one.
constexpr const char* kApplicationProtocol = "sorrendal-alerts";

// Sends the auth line, then reads one LF-ended reply on the same control stream; a reply without
// "ok" becomes an error carrying its text.
asio::awaitable<Expected<void>> authenticate(Connection& connection, std::int64_t control,
                                             const std::optional<std::string>& api_key) {
  if (auto written = co_await connection.write(control, quic_consumer::make_auth_line(api_key));
      !written) {
    co_return written.error();
  }
  auto reader = connection.reader(control);
  auto reply = co_await quic_consumer::read_line(*reader);
  if (!reply) co_return reply.error();
  if (!quic_consumer::reply_accepted(*reply)) {
    co_return Error{fmt::format("QUIC auth failed: {}", *reply)};
  }
  co_return Expected<void>{};
}

// Holds references to the consumer's members, so it must not outlive the turn of run's loop that
// builds and awaits it.
struct Attempt {
  const std::string& quic_url;
  const std::optional<std::string>& api_key;
  const QuicConsumer::EventCallback& on_event;
  const std::stop_token& stop;
  const QuicConsumerOptions& options;
  std::shared_ptr<Notifier> notifier;

  // Success means the stop token fired; every failure carries the text the outer loop logs.
  asio::awaitable<Expected<void>> run() {
    auto target = quic_consumer::parse_quic_url(quic_url);
    if (!target) co_return target.error();
    auto endpoint = co_await quic_consumer::resolve_target(*target);
    if (!endpoint) co_return endpoint.error();

    TransportSettings settings;
    settings.server_name = target->server_name;
    settings.alpn = kApplicationProtocol;
    settings.ca_file = options.ca_file;
    settings.idle_timeout = options.idle_timeout;
    settings.max_uni_streams = options.max_uni_streams;
    settings.stream_window = options.stream_window;
    settings.connection_window = options.connection_window;
    settings.memory = options.transport_memory;

    auto connected = co_await Connection::connect(*endpoint, std::move(settings), notifier, stop);
    if (!connected) co_return connected.error();
    // A stop during the handshake counts as success, so run ends without logging an error.
    if (std::holds_alternative<Stopped>(*connected)) co_return Expected<void>{};
    auto& connection = *std::get<std::unique_ptr<Connection>>(*connected);
    log::info(log::kQuicConsumer, "QUIC alerts: connected to {}",
              quic_consumer::endpoint_text(*endpoint));

    // A stop that arrives while the control stream opens or the reply is awaited ends the attempt
    // as one in the receive loop does, so a replaced client never lingers beside its successor.
    auto shut_down = [&] {
      log::info(log::kQuicConsumer, "QUIC alerts: shutdown signal");
      // Sends code 0 with a reason; the connection's destructor then finds a close already sent.
      connection.close(0, "shutdown");
      return Expected<void>{};
    };
    auto control = co_await connection.open_bidi_stream();
    // Checked before the error, because a stop makes the open or the auth fail with "stopped",
    // which must end as a shutdown and not as a logged failure and retry.
    if (stop.stop_requested()) co_return shut_down();
    if (!control) co_return control.error();
    auto auth = co_await authenticate(connection, *control, api_key);
    if (stop.stop_requested()) co_return shut_down();
    if (!auth) co_return auth.error();
    log::info(log::kQuicConsumer, "QUIC alerts: authenticated");
    on_event(QuicConsumer::Connected{});

    for (;;) {
      auto next = co_await connection.accept_uni_stream(stop);
      if (!next) {
        log::error(log::kQuicConsumer, "QUIC alert: uni stream accept error: {}",
                   escape_control(next.error().message));
        co_return Error{fmt::format("QUIC uni stream error: {}", next.error().message)};
      }
      if (std::holds_alternative<Stopped>(*next)) co_return shut_down();
      const std::int64_t stream = std::get<std::int64_t>(*next);
      auto reader = connection.reader(stream);
      // A stream that yields no message is skipped without ending the connection, and is still
      // released below so its credit and slot return.
      if (auto text = co_await quic_consumer::read_stream_message(*reader)) {
        if (quic_consumer::handle_server_message(*text, on_event) == quic_consumer::Reply::Pong) {
          // A pong that cannot be written is not worth the connection.
          (void)co_await connection.write(*control, std::string(quic_consumer::kPongLine));
        }
      }
      connection.release_stream(stream);
    }
  }
};

}  // namespace

QuicConsumer::QuicConsumer(std::string quic_url, std::optional<std::string> api_key,
                           EventCallback on_event, std::stop_token stop,
                           QuicConsumerOptions options)
    : quic_url_(std::move(quic_url)),
      api_key_(std::move(api_key)),
      on_event_(std::move(on_event)),
      stop_(std::move(stop)),
      options_(std::move(options)) {}

// self lives in this coroutine frame, so every Attempt's references stay valid across retries.
asio::awaitable<void> QuicConsumer::run(QuicConsumer self) {
  const auto executor = co_await asio::this_coro::executor;
  const std::stop_token& stop = self.stop_;
  // One notifier serves every attempt: the transport wakes readers through it, and the stop
  // callback wakes the retry wait.
  auto notifier = std::make_shared<Notifier>(executor);
  // Fires on whichever thread requests the stop, which may be racing the end of the pool that
  // runs the client; the wake-up itself happens on the strand, or not at all once the pool's
  // gate has shut.
  std::stop_callback wake(
      stop, [to_strand = runtime::ForeignPost(executor), weak = std::weak_ptr<Notifier>(notifier)] {
        to_strand([weak] {
          // The posted work may run after run's frame is gone; the weak pointer then finds nothing
          // to notify.
          if (auto n = weak.lock()) n->notify();
        });
      });

  for (;;) {
    if (stop.stop_requested()) {
      log::info(log::kQuicConsumer, "Shutdown requested, stopping QUIC alert consumer");
      co_return;
    }
    Attempt attempt{self.quic_url_, self.api_key_, self.on_event_, stop, self.options_, notifier};
    auto outcome = co_await attempt.run();
    // Only a stop produces success, so the client ends here.
    if (outcome) co_return;
    log::error(log::kQuicConsumer, "QUIC alert error: {}", escape_control(outcome.error().message));
    // Reported after every failed attempt, also one that failed before Connected was sent.
    self.on_event_(Disconnected{});

    const auto deadline = Clock::now() + self.options_.retry_delay;
    // wait returns on any notify, not only a stop, so the deadline is checked again: with the
    // 5,000 ms default, a wake-up at 1 s waits again for the remaining 4 s.
    while (!stop.stop_requested() && Clock::now() < deadline) {
      co_await notifier->wait(deadline);
    }
    // A stop during the wait ends the client without another attempt.
    if (stop.stop_requested()) co_return;
    log::info(log::kQuicConsumer, "Reconnecting to QUIC alerts...");
  }
}

}  // namespace quistral
