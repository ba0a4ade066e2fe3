#include "ws_consumer/ws_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "log/log.hpp"
#include "runtime/worker_pool.hpp"
#include "util/text.hpp"

namespace quistral::ws {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;

namespace {

struct Target {
  bool tls = false;
  std::string host;  // name or address literal, without brackets
  bool host_is_ip = false;
  std::string port;
  std::string host_header;  // host and port as the address gives them
  std::string path;         // path and query
};

Expected<Target> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error{fmt::format("invalid address: {}", parsed.error().message())};
  const auto& url = *parsed;
  Target t;
  std::string scheme(url.scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return Error{fmt::format("unsupported address scheme: {}", escape_control(scheme))};
  }
  if (!url.has_authority() || url.host_address().empty()) {
    return Error{std::string("no host name in the address")};
  }
  t.host = url.host_address();
  t.host_is_ip = url.host_type() == boost::urls::host_type::ipv4 ||
                 url.host_type() == boost::urls::host_type::ipv6;
  t.port = url.has_port() ? std::string(url.port()) : (t.tls ? "443" : "80");
  t.host_header = url.encoded_host_and_port();
  t.path = url.encoded_target();
  if (t.path.empty() || t.path.front() != '/') t.path.insert(0, "/");
  return t;
}

std::string failure_text(std::string_view what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "connection attempt timed out";
  return fmt::format("{}: {}", what, ec.message());
}

void arm_quickack(tcp::socket& socket) {
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// No-delay (failure ignored) and keep-alive with 30 s idle time and 10 s between probes; true
// when keep-alive is on.
bool tune_plain_socket(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return false;
  int idle = 30;
  int interval = 10;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval,
                      sizeof interval) == 0;
}

std::string render_close(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close code";
  if (reason.reason.empty()) return fmt::format("code {}", static_cast<unsigned>(reason.code));
  return fmt::format("code {}, reason \"{}\"", static_cast<unsigned>(reason.code),
                     escape_control(std::string_view(reason.reason.data(), reason.reason.size())));
}

// The bound of the closing handshake rides on the TCP stream's type: the WebSocket stream ends
// every close, its own after a protocol error included, with `async_teardown` on its next layer,
// found by argument-dependent lookup, and the overloads below for this type take the place of
// Beast's, which read until the server ends TCP however long that takes.
struct CloseBound : beast::unlimited_rate_policy {
  std::chrono::milliseconds limit = kCloseTimeout;
  // The server had not ended its side when the bound ran out.
  bool expired = false;
};
using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, CloseBound>;

// Ends TLS (when there is any) and waits for the server's end of TCP, all within the bound, then
// closes the socket. It always succeeds: the end of TCP after a close is no fault of its own, and
// an error here would take the place of the one that started the close.
class BoundedTeardown {
 public:
  BoundedTeardown(TcpStream& tcp, ssl::stream<TcpStream>* tls) : tcp_(tcp), tls_(tls) {}

  template <typename Self>
  void operator()(Self& self, boost::system::error_code ec = {}, std::size_t /*read*/ = 0) {
    switch (step_) {
      case Step::Start:
        tcp_.expires_after(tcp_.rate_policy().limit);
        if (tls_ != nullptr) {
          step_ = Step::TlsShutdown;
          tls_->async_shutdown(std::move(self));
          return;
        }
        step_ = Step::Reading;
        break;
      case Step::TlsShutdown:
      case Step::Reading:
        step_ = Step::Reading;
        if (ec) {
          if (ec == beast::error::timeout) tcp_.rate_policy().expired = true;
          tcp_.close();
          self.complete({});
          return;
        }
        break;
    }
    tcp_.async_read_some(asio::buffer(*scratch_), std::move(self));
  }

 private:
  enum class Step { Start, TlsShutdown, Reading };
  TcpStream& tcp_;
  ssl::stream<TcpStream>* tls_;
  Step step_ = Step::Start;
  // On the heap: the operation moves with every step.
  std::unique_ptr<std::array<char, 512>> scratch_ = std::make_unique<std::array<char, 512>>();
};

template <typename Handler>
void async_teardown(beast::role_type /*role*/, TcpStream& stream, Handler&& handler) {
  asio::async_compose<Handler, void(boost::system::error_code)>(BoundedTeardown(stream, nullptr),
                                                                handler, stream);
}

template <typename Handler>
void async_teardown(beast::role_type /*role*/, ssl::stream<TcpStream>& stream, Handler&& handler) {
  asio::async_compose<Handler, void(boost::system::error_code)>(
      BoundedTeardown(stream.next_layer(), &stream), handler, stream);
}

}  // namespace

struct WsConnection::Impl {
  using Plain = websocket::stream<TcpStream>;
  using Tls = websocket::stream<ssl::stream<TcpStream>>;

  asio::any_io_executor executor;
  std::unique_ptr<ssl::context> tls_context;  // outlives the stream that uses it
  std::optional<Plain> plain;
  std::optional<Tls> tls;
  beast::flat_buffer buffer;
  bool tune = false;
  std::function<bool(std::string_view)> on_text;
  // Set once either side has closed: read errors after that are the expected end of the stream.
  bool closing = false;

  template <typename F>
  decltype(auto) visit(F&& f) {
    if (plain) return f(*plain);
    return f(*tls);
  }
  tcp::socket& socket() {
    return visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws).socket(); });
  }
  CloseBound& close_bound() {
    return visit([](auto& ws) -> CloseBound& { return beast::get_lowest_layer(ws).rate_policy(); });
  }
};

namespace {

template <typename Ws>
asio::awaitable<Expected<std::string>> open(Ws& ws, tcp::resolver::results_type endpoints,
                                            const Target& t,
                                            std::chrono::steady_clock::time_point deadline) {
  auto& lowest = beast::get_lowest_layer(ws);
  // One deadline on the lowest layer covers connect, TLS and the opening handshake.
  lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(endpoints, as_tuple(use_awaitable));
  if (cec) co_return Error{failure_text("TCP connect failed", cec)};

  if constexpr (std::is_same_v<Ws, WsConnection::Impl::Tls>) {
    auto [hec] =
        co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_tuple(use_awaitable));
    if (hec) {
      std::string text = failure_text("TLS handshake failed", hec);
      const long verify = SSL_get_verify_result(ws.next_layer().native_handle());
      if (hec != beast::error::timeout && verify != X509_V_OK) {
        text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
      }
      co_return Error{std::move(text)};
    }
  }

  // The plain client handshake: no header beyond those the protocol needs.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  websocket::response_type res;
  auto [wec] = co_await ws.async_handshake(res, t.host_header, t.path, as_tuple(use_awaitable));
  if (wec) {
    // Only this error means an answer was read: until then the stream leaves its own
    // placeholder (500 Internal Server Error) in `res`.
    if (wec == websocket::error::upgrade_declined) {
      co_return Error{fmt::format("WebSocket handshake declined: HTTP {} {}", res.result_int(),
                                  escape_control(res.reason()))};
    }
    co_return Error{failure_text("WebSocket handshake failed", wec)};
  }
  lowest.expires_never();
  websocket::stream_base::timeout timeouts{};
  // Bounds the wait for the server's close frame after ours; the teardown bounds the rest.
  timeouts.handshake_timeout = lowest.rate_policy().limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(0);  // the read buffer's own limit applies
  co_return fmt::format("{} {}", res.result_int(), escape_control(res.reason()));
}

template <typename Ws>
asio::awaitable<void> read_frames(std::shared_ptr<WsConnection::Impl> impl, Ws& ws,
                                  runtime::UnboundedSender<WsItem> out) {
  // Pings are answered by the stream itself with their payload; the client only hears of them.
  ws.control_callback(
      [&out, &ws, state = impl.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) {
          out.send(WsItem{WsItem::Kind::Ping, std::string(payload)});
        } else if (kind == websocket::frame_type::pong) {
          out.send(WsItem{WsItem::Kind::Pong, {}});
        } else if (kind == websocket::frame_type::close && !state->closing) {
          // The server's close frame ends the connection the moment it arrives: the stream would
          // otherwise answer it and then wait for the server to end TCP, which a server may do
          // late, never, or with a reset that hides the close. Dropping the socket here makes the
          // stream's answer fail before a byte of it is sent.
          state->closing = true;
          out.send(WsItem{WsItem::Kind::Close, render_close(ws.reason())});
          boost::system::error_code ec;
          beast::get_lowest_layer(ws).socket().close(ec);
        }
      });
  for (;;) {
    if (impl->tune) arm_quickack(beast::get_lowest_layer(ws).socket());
    auto [ec, n] = co_await ws.async_read(impl->buffer, as_tuple(use_awaitable));
    if (ec) {
      if (impl->closing) break;
      if (ec == websocket::error::buffer_overflow) {
        // The rest of the message is not read: the connection goes at once.
        impl->closing = true;
        out.send(WsItem{WsItem::Kind::TooLarge, {}});
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
                 ec == beast::http::error::end_of_stream) {
        out.send(WsItem{WsItem::Kind::StreamEnded, {}});
      } else {
        std::string text = escape_control(ec.message());
        const CloseBound& bound = beast::get_lowest_layer(ws).rate_policy();
        if (bound.expired) {
          text += fmt::format("; the server did not answer the close within {} ms",
                              bound.limit.count());
        }
        out.send(WsItem{WsItem::Kind::ReceiveError, std::move(text)});
      }
      break;
    }
    const auto data = impl->buffer.cdata();
    const std::string_view frame(static_cast<const char*>(data.data()), data.size());
    const bool text = ws.got_text();
    if (!(text && impl->on_text && impl->on_text(frame))) {
      out.send(WsItem{text ? WsItem::Kind::Text : WsItem::Kind::Binary, std::string(frame)});
    }
    impl->buffer.consume(impl->buffer.size());
  }
  ws.control_callback();
}

asio::awaitable<void> send_close(std::shared_ptr<WsConnection::Impl> impl) {
  co_await impl->visit([](auto& ws) -> asio::awaitable<void> {
    co_await ws.async_close(websocket::close_reason{}, as_tuple(use_awaitable));
  });
}

}  // namespace

WsConnection::WsConnection(std::shared_ptr<Impl> impl, runtime::Receiver<WsItem> items,
                           std::string status, bool keepalive)
    : impl_(std::move(impl)),
      items_(std::move(items)),
      status_(std::move(status)),
      keepalive_(keepalive) {}

WsConnection::~WsConnection() {
  if (!impl_) return;
  // The reader may outlive this object while a close finishes; what the hook refers to may not.
  impl_->on_text = nullptr;
  if (impl_->closing) return;
  boost::system::error_code ec;
  impl_->socket().shutdown(tcp::socket::shutdown_both, ec);
  impl_->socket().close(ec);  // ends the reader
}

asio::awaitable<Expected<std::unique_ptr<WsConnection>>> WsConnection::connect(
    std::string url, ConnectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto target = parse_target(url);
  if (!target) co_return target.error();
  const Target& t = *target;

  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(t.host, t.port, as_tuple(use_awaitable));
  if (rec) co_return Error{failure_text("host name lookup failed", rec)};

  auto impl = std::make_shared<Impl>();
  impl->executor = ex;
  impl->tune = options.tune_socket;
  impl->on_text = std::move(options.on_text);
  // The buffer's own limit ends a longer message without failing the WebSocket connection, which
  // would first close it politely and wait for the server's end of TCP.
  impl->buffer.max_size(options.max_message_bytes);
  if (t.tls) {
    impl->tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    if (options.ca_file) {
      impl->tls_context->load_verify_file(*options.ca_file, ec);
    } else {
      impl->tls_context->set_default_verify_paths(ec);
    }
    if (ec) co_return Error{failure_text("TLS trust store unusable", ec)};
    impl->tls_context->set_verify_mode(ssl::verify_peer);
    impl->tls.emplace(ex, *impl->tls_context);
    SSL* native = impl->tls->next_layer().native_handle();
    if (t.host_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), t.host.c_str());
    } else {
      SSL_set_tlsext_host_name(native, t.host.c_str());
      SSL_set1_host(native, t.host.c_str());
    }
  } else {
    impl->plain.emplace(ex);
  }
  impl->close_bound().limit = options.close_timeout;

  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  // Not a conditional expression: g++ 12 mishandles temporaries of co_await inside one.
  std::optional<Expected<std::string>> status;
  if (t.tls) {
    status.emplace(co_await open(*impl->tls, endpoints, t, deadline));
  } else {
    status.emplace(co_await open(*impl->plain, endpoints, t, deadline));
  }
  if (!*status) co_return status->error();

  bool keepalive = false;
  if (options.tune_socket && !t.tls) keepalive = tune_plain_socket(impl->socket());

  auto [tx, rx] = runtime::make_unbounded_channel<WsItem>();
  if (t.tls) {
    runtime::spawn(ex, "ws_reader", read_frames(impl, *impl->tls, std::move(tx)), log::kWsConsumer);
  } else {
    runtime::spawn(ex, "ws_reader", read_frames(impl, *impl->plain, std::move(tx)),
                   log::kWsConsumer);
  }
  co_return std::make_unique<WsConnection>(impl, std::move(rx), std::move(**status), keepalive);
}

asio::awaitable<void> WsConnection::send_text(std::string text) {
  auto impl = impl_;
  co_await impl->visit([&text](auto& ws) -> asio::awaitable<void> {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), as_tuple(use_awaitable));
  });
}

void WsConnection::close() {
  if (impl_->closing) return;
  impl_->closing = true;
  runtime::spawn(impl_->executor, "ws_close", send_close(impl_), log::kWsConsumer);
}

std::string_view redact_api_key(std::string_view url) noexcept {
  const auto q = url.rfind("?api_key=");
  const auto a = url.rfind("&api_key=");
  std::size_t cut = std::string_view::npos;
  if (q != std::string_view::npos) cut = q;
  if (a != std::string_view::npos && (cut == std::string_view::npos || a > cut)) cut = a;
  return cut == std::string_view::npos ? url : url.substr(0, cut);
}

}  // namespace quistral::ws
