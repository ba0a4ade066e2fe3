/*
 * A loopback TCP relay that reads each client's request head, picks a backend port by whether that
 * head asks for a WebSocket upgrade, forwards the head, and then copies bytes both ways until each
 * side ends. The constructor binds and listens, starts the accept coroutine, and runs the
 * io_context on one worker thread. Every connection becomes a relay coroutine on that context,
 * which spawns one pump for each direction. The destructor stops the context and joins the thread,
 * so Impl outlives every coroutine that touches it.
 */
#include "api_front.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace quistral::demo {
namespace {

namespace asio = boost::asio;
using asio::as_tuple;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

// Cap on the request head. The check runs before each read, so the head can grow up to one chunk
// past this size before the relay gives up and drops the client.
constexpr std::size_t kMaxHead = 64 * 1024;

// ASCII lowercasing. The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// True when the request head carries an "Upgrade" header naming websocket.
bool is_websocket_upgrade(std::string_view head) {
  // Matching runs on a lowercased copy, so "Upgrade: WebSocket" and "upgrade: websocket" both
  // count. Only a header that follows a line break can match, which the request line guarantees.
  const std::string text = lower(head);
  std::size_t pos = 0;
  while ((pos = text.find("\r\nupgrade:", pos)) != std::string::npos) {
    const std::size_t end = text.find("\r\n", pos + 2);
    // Only this header's own line is searched. When no later line break is found, end is npos and
    // substr takes the rest of the text.
    if (text.substr(pos, end - pos).find("websocket") != std::string::npos) return true;
    // Steps past the current match so the next find looks for a later Upgrade header.
    pos += 2;
  }
  return false;
}

// Copies one direction until it ends, then passes the end on as a half close.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    // A read error, including end of stream, ends the copy loop.
    if (ec) break;
    auto [wec, written] =
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), as_tuple(use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Only the sending half is closed, so the peer sees end of stream while the other direction's
  // pump keeps running.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

// All coroutines run on the single thread that runs this context, so the ports and the acceptor
// need no locking.
struct ApiFront::Impl {
  asio::io_context context;
  tcp::acceptor acceptor{context};
  std::uint16_t feed_port = 0;
  std::uint16_t rest_port = 0;
  std::thread thread;

  asio::awaitable<void> relay(tcp::socket client) {
    std::string head;
    std::array<char, 4096> chunk{};
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Giving up returns without a reply, and destroying the socket closes the connection.
      if (head.size() > kMaxHead) co_return;
      auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), as_tuple(use_awaitable));
      if (ec) co_return;
      head.append(chunk.data(), n);
    }
    const bool upgrade = is_websocket_upgrade(head);
    // WebSocket upgrades go to the feed port and every other request goes to the REST port.
    const std::uint16_t target = upgrade ? feed_port : rest_port;
    if (target == 0) {
      static constexpr std::string_view kNotFound =
          "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      // The write result is ignored, because the client socket is closed on return either way.
      co_await asio::async_write(client, asio::buffer(kNotFound), as_tuple(use_awaitable));
      co_return;
    }
    auto backend = std::make_shared<tcp::socket>(context);
    auto [cec] = co_await backend->async_connect(
        tcp::endpoint(asio::ip::address_v4::loopback(), target), as_tuple(use_awaitable));
    if (cec) co_return;
    if (upgrade) backend->set_option(tcp::no_delay(true));
    // The whole buffer is forwarded, including any bytes read past the blank line, so no request
    // body or early frame is lost.
    auto [wec, written] =
        co_await asio::async_write(*backend, asio::buffer(head), as_tuple(use_awaitable));
    if (wec) co_return;
    auto front = std::make_shared<tcp::socket>(std::move(client));
    // The client-to-backend pump is detached, and relay itself waits on backend-to-client. The
    // shared pointers keep both sockets open until the later of the two pumps finishes.
    asio::co_spawn(context, pump(front, backend), asio::detached);
    co_await pump(backend, front);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An accept error ends the loop, and no further connections are taken after that.
      auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(context, relay(std::move(socket)), asio::detached);
    }
  }
};

// The asio calls here throw on failure, such as a port already in use, before the thread is
// started.
ApiFront::ApiFront(std::uint16_t port, std::uint16_t feed_port, std::uint16_t rest_port)
    : impl_(std::make_unique<Impl>()) {
  impl_->feed_port = feed_port;
  impl_->rest_port = rest_port;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // The accept coroutine is queued before run() starts, so the context has work and run() does not
  // return at once.
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  // The thread holds a raw Impl pointer, which stays valid because the destructor joins the thread
  // before impl_ is freed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->context.run(); });
}

ApiFront::~ApiFront() {
  impl_->context.stop();
  impl_->thread.join();
}

// Reads the bound endpoint, so a constructor port of 0 reports the port that was actually picked.
std::uint16_t ApiFront::port() const {
  return impl_->acceptor.local_endpoint().port();
}

}  // namespace quistral::demo
