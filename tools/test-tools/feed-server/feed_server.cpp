/*
 * Runs a scriptable WebSocket server for tests, plain or TLS, on one io_context thread. Each
 * accepted connection gets its own strand and reads the HTTP upgrade itself to keep the headers.
 * It then accepts the WebSocket and becomes a Session, which is passed to the hook and queued by
 * request path for next_session. A test drives the Session through an unbounded channel drained by
 * a write coroutine, while a read coroutine records client messages, pongs, closes and ends under
 * the Session's mutex. The Impl mutex guards the per-path queues and the connection count.
 */
#include "feed_server.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "runtime/channel.hpp"
#include "runtime/notify.hpp"
#include "runtime/select.hpp"

namespace quistral::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

// A command from a test to the write loop; code is used only for Close, where 0 means a close
// frame with no code or reason.
struct Outgoing {
  enum class Kind { Text, Binary, Ping, Close, Abort };
  Kind kind;
  std::string data;
  std::uint16_t code = 0;
};

// The send_ methods only enqueue, so any thread may call them without waiting on the network; what
// the client sent is taken in arrival order through next_from_client.
class Session final : public FeedSession {
 public:
  Session(std::string target, std::vector<std::string> headers,
          runtime::UnboundedSender<Outgoing> outbox)
      : target_(std::move(target)), headers_(std::move(headers)), outbox_(std::move(outbox)) {}

  std::string target() const override { return target_; }
  std::vector<std::string> request_headers() const override { return headers_; }
  void send_text(std::string text) override {
    outbox_.send({Outgoing::Kind::Text, std::move(text)});
  }
  void send_binary(std::string data) override {
    outbox_.send({Outgoing::Kind::Binary, std::move(data)});
  }
  void send_ping(std::string payload) override {
    outbox_.send({Outgoing::Kind::Ping, std::move(payload)});
  }
  void send_close(std::uint16_t code, std::string reason) override {
    outbox_.send({Outgoing::Kind::Close, std::move(reason), code});
  }
  void abort() override { outbox_.send({Outgoing::Kind::Abort, {}}); }

  // Waits up to timeout for a recorded frame and returns nullopt if none came.
  std::optional<ClientFrame> next_from_client(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !received_.empty(); })) return std::nullopt;
    ClientFrame f = std::move(received_.front());
    received_.pop_front();
    return f;
  }
  bool is_open() const override {
    std::lock_guard lock(mutex_);
    return open_;
  }

  // Only the first Close or Ended is recorded, and it clears open_; later ones are dropped, so a
  // test sees one end. Once open_ is false the write loop exits as soon as its outbox is empty.
  void record(ClientFrame frame) {
    std::lock_guard lock(mutex_);
    if (frame.kind == ClientFrame::Kind::Close || frame.kind == ClientFrame::Kind::Ended) {
      if (!open_) return;
      open_ = false;
    }
    received_.push_back(std::move(frame));
    cv_.notify_all();
  }

 private:
  std::string target_;
  std::vector<std::string> headers_;
  runtime::UnboundedSender<Outgoing> outbox_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<ClientFrame> received_;
  bool open_ = true;
};

// Drops the query, so /feed?x=1 is queued under /feed.
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

}  // namespace

struct FeedServer::Impl {
  FeedServerOptions options;
  SessionHook hook;
  asio::io_context context;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor{context};
  std::vector<tcp::socket> silent_sockets;
  std::thread thread;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::deque<std::shared_ptr<FeedSession>>> ready;
  int accepted = 0;

  // The hook runs before the session is visible to next_session and without the mutex held, so it
  // can queue first messages before any test takes the session.
  void publish(const std::shared_ptr<Session>& s) {
    if (hook) hook(s);
    std::lock_guard lock(mutex);
    ready[path_of(s->target())].push_back(s);
    cv.notify_all();
  }

  template <typename Ws>
  asio::awaitable<void> run_session(Ws ws) {
    // The request is read here rather than inside the accept so its headers can be kept; a read
    // error drops the connection without a reply.
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [rec, n] =
        co_await http::async_read(ws.next_layer(), buffer, req, as_tuple(use_awaitable));
    if (rec) co_return;
    std::vector<std::string> headers;
    for (const auto& field : req) {
      headers.push_back(fmt::format("{}: {}", std::string_view(field.name_string()),
                                    std::string_view(field.value())));
    }
    // The handshake is limited to 5 s; there is no idle timeout and no automatic ping, so the only
    // pings on the wire are those a test sends.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    auto [aec] = co_await ws.async_accept(req, as_tuple(use_awaitable));
    if (aec) co_return;

    auto [tx, rx] = runtime::make_unbounded_channel<Outgoing>();
    auto session =
        std::make_shared<Session>(std::string(req.target()), std::move(headers), std::move(tx));
    // Only pongs are recorded from control frames; the stream itself answers client pings.
    ws.control_callback([session](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) {
        session->record({ClientFrame::Kind::Pong, std::string(payload)});
      }
    });
    publish(session);

    auto ex = co_await asio::this_coro::executor;
    // Reader and writer share the stream through this pointer, and the writer is spawned on the
    // same executor, the connection's strand.
    auto shared = std::make_shared<Ws>(std::move(ws));
    auto reader_ended = std::make_shared<runtime::Notify>();
    asio::co_spawn(ex,
                   write_loop(shared, std::move(rx), session, reader_ended, options.on_text_sent),
                   asio::detached);
    beast::flat_buffer in;
    for (;;) {
      auto [ec, size] = co_await shared->async_read(in, as_tuple(use_awaitable));
      if (ec) {
        if (ec == websocket::error::closed) {
          // A clean close records the client's code as decimal text, so 1000 becomes "1000", or an
          // empty string when the client sent no code.
          const auto code = shared->reason().code;
          session->record({ClientFrame::Kind::Close, code == websocket::close_code::none
                                                         ? std::string()
                                                         : std::to_string(code)});
        } else {
          session->record({ClientFrame::Kind::Ended, ec.message()});
        }
        break;
      }
      // Every data message, text or binary, is recorded as Text; the buffer is then emptied so the
      // next read starts fresh.
      session->record({ClientFrame::Kind::Text, beast::buffers_to_string(in.data())});
      in.consume(in.size());
    }
    // Clears the callback, releasing the session reference it held, then wakes the writer so it
    // can see the session is closed and end.
    shared->control_callback();
    reader_ended->notify_one();
  }

  template <typename Ws>
  static asio::awaitable<void> write_loop(std::shared_ptr<Ws> ws,
                                          runtime::Receiver<Outgoing> outbox,
                                          std::shared_ptr<Session> session,
                                          std::shared_ptr<runtime::Notify> reader_ended,
                                          std::function<void(std::string_view)> on_text_sent) {
    for (;;) {
      // Queued commands are drained before is_open is checked, so messages queued before a client
      // close are still attempted.
      auto out = outbox.try_receive();
      if (!out) {
        if (!session->is_open()) co_return;
        // Sleeps until a command is queued or the reader has ended, whichever comes first.
        co_await runtime::wait_any(outbox.async_ready(asio::deferred),
                                   reader_ended->async_wait(asio::deferred));
        continue;
      }
      switch (out->kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
          ws->text(out->kind == Outgoing::Kind::Text);
          // The callback sees the text just before its write starts, whether or not the write then
          // succeeds.
          if (on_text_sent && out->kind == Outgoing::Kind::Text) on_text_sent(out->data);
          auto [ec, n] = co_await ws->async_write(asio::buffer(out->data), as_tuple(use_awaitable));
          if (ec) co_return;
          break;
        }
        case Outgoing::Kind::Ping: {
          auto [ec] = co_await ws->async_ping(websocket::ping_data(out->data.c_str()),
                                              as_tuple(use_awaitable));
          if (ec) co_return;
          break;
        }
        // Waits for the close handshake, ignores its result and ends the writer, so later commands
        // are never sent.
        case Outgoing::Kind::Close: {
          websocket::close_reason reason;
          if (out->code != 0) {
            reason.code = out->code;
            reason.reason = out->data;
          }
          co_await ws->async_close(reason, as_tuple(use_awaitable));
          co_return;
        }
        // Drops the TCP connection without a close frame; shutdown and close errors are ignored.
        case Outgoing::Kind::Abort: {
          boost::system::error_code ec;
          beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(*ws).socket().close(ec);
          co_return;
        }
      }
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Unless options.nagle is set, small writes leave at once.
    if (!options.nagle) socket.set_option(tcp::no_delay(true));
    // With TLS the server handshake comes first; if it fails the connection ends before any HTTP
    // is read.
    if (tls) {
      websocket::stream<ssl::stream<beast::tcp_stream>> ws(std::move(socket), *tls);
      auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server,
                                                           as_tuple(use_awaitable));
      if (ec) co_return;
      co_await run_session(std::move(ws));
    } else {
      co_await run_session(websocket::stream<beast::tcp_stream>(std::move(socket)));
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // A fresh strand per connection; the accepted socket and its coroutines run on it.
      auto strand = asio::make_strand(context);
      auto [ec, socket] = co_await acceptor.async_accept(strand, as_tuple(use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        // Counted under the mutex for accepted_connections, silent connections included.
        ++accepted;
      }
      if (options.silent) {
        // Silent mode keeps the socket open but never reads it, so a client's upgrade gets no
        // reply; the sockets are held until the server is destroyed.
        silent_sockets.push_back(std::move(socket));
        continue;
      }
      asio::co_spawn(strand, serve(std::move(socket)), asio::detached);
    }
  }
};

FeedServer::FeedServer(FeedServerOptions options, SessionHook on_session)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->hook = std::move(on_session);
  if (!impl_->options.cert_file.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.cert_file);
    impl_->tls->use_private_key_file(impl_->options.key_file, ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  // Every coroutine of the server runs on this one thread.
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

// Stopping the context leaves suspended coroutines unresumed; the join waits for run() to return.
FeedServer::~FeedServer() {
  impl_->context.stop();
  impl_->thread.join();
}

std::uint16_t FeedServer::port() const {
  return impl_->acceptor.local_endpoint().port();
}

std::string FeedServer::url(std::string_view path, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", impl_->tls ? "wss" : "ws", host, port(), path);
}

// Takes the oldest unclaimed session whose path without its query equals path, waiting up to
// timeout, and returns nullptr on timeout; each session goes to exactly one caller.
std::shared_ptr<FeedSession> FeedServer::next_session(std::string_view path,
                                                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  auto& queue = impl_->ready[std::string(path)];
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !queue.empty(); })) return nullptr;
  auto s = queue.front();
  queue.pop_front();
  return s;
}

int FeedServer::accepted_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

}  // namespace quistral::testing
