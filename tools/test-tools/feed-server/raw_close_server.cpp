/*
 * Serves one WebSocket connection by hand on a loopback socket: the constructor binds a free port
 * and starts a thread that accepts a single client, answers its handshake, sends one close frame
 * or the script's raw bytes, then ends TCP or keeps it open as the script says. The thread
 * publishes a RawCloseOutcome under the mutex and wakes outcome(), which waits for it with a
 * timeout. The destructor sets the stopping flag, which the accept and watch loops check between
 * 50 ms polls, and joins the thread before Impl is freed.
 */
#include "raw_close_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "raw_handshake.hpp"

namespace quistral::testing {

namespace {

using namespace std::chrono_literals;

// How long the server watches a connection after its close frame before it gives up on the
// client ending TCP.
constexpr auto kPatience = 30s;

// Move-only owner of a descriptor; reset closes the current one first, so moving or assigning over
// a live Fd never leaves it open.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Waits up to `limit` for input; -1 on end, error or silence, else the number of bytes read.
long read_some(int fd, std::string& into, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
  char buffer[4096];
  const auto n = ::recv(fd, buffer, sizeof buffer, 0);
  // A zero recv is the peer's FIN; it is folded into -1 with errors and poll timeouts so callers
  // simply stop reading.
  if (n <= 0) return -1;
  into.append(buffer, static_cast<std::size_t>(n));
  return n;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; the
    // first failure drops the remaining bytes.
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

struct RawCloseServer::Impl {
  RawCloseScript script;
  Fd listener;
  std::uint16_t port = 0;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<RawCloseOutcome> result;
  bool stopping = false;

  bool stop_requested() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Reads until the client ends TCP; true when it did within the server's patience.
  bool watch_until_client_ends(int fd, std::string& sent_after) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end && !stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      // A zero read is the client's FIN and a negative one usually its reset; both count as the
      // client ending TCP.
      if (n <= 0) return true;
      sent_after.append(buffer, static_cast<std::size_t>(n));
    }
    return false;
  }

  void serve() {
    pollfd p{listener.get(), POLLIN, 0};
    // Waiting in 50 ms slices lets the destructor's stopping flag end the wait for a client that
    // never connects.
    while (!stop_requested() && ::poll(&p, 1, 50) <= 0) {
    }
    if (stop_requested()) return;
    Fd conn(::accept(listener.get(), nullptr, nullptr));
    if (conn.get() < 0) return;

    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
      if (read_some(conn.get(), request, kPatience) < 0) return;
    }
    RawCloseOutcome outcome;
    const auto space = request.find(' ');
    // The target is the request line's second word: for "GET /x?y HTTP/1.1" it is "/x?y".
    outcome.target = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    send_all(conn.get(), switching_protocols(request));

    std::string payload;
    if (script.code) {
      payload.push_back(static_cast<char>(*script.code >> 8));
      payload.push_back(static_cast<char>(*script.code & 0xff));
      payload += script.reason;
    }
    // 0x88 is a final close frame; its length fits one unmasked byte because the constructor caps
    // the reason at 123, so the payload is at most 2 + 123 = 125. Without a code the payload stays
    // empty and the reason is not sent.
    std::string frame{'\x88', static_cast<char>(payload.size())};
    send_all(conn.get(), script.raw_frame.empty() ? frame + payload : script.raw_frame);

    switch (script.after) {
      case AfterClose::Drop:
        ::shutdown(conn.get(), SHUT_WR);
        outcome.client_ended = watch_until_client_ends(conn.get(), outcome.sent_after);
        break;
      case AfterClose::Reset: {
        // Linger on with a zero timeout makes the close in reset() send a TCP reset instead of a
        // FIN; client_ended stays false because nothing is watched afterwards.
        linger hard{1, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        conn.reset();
        break;
      }
      case AfterClose::FinLater:
        std::this_thread::sleep_for(script.fin_delay);
        ::shutdown(conn.get(), SHUT_WR);
        outcome.client_ended = watch_until_client_ends(conn.get(), outcome.sent_after);
        break;
      case AfterClose::KeepOpen:
        outcome.client_ended = watch_until_client_ends(conn.get(), outcome.sent_after);
        break;
    }
    // The result is written only here, so outcome() sees either nothing or the complete record.
    std::lock_guard lock(mutex);
    result = std::move(outcome);
    cv.notify_all();
  }
};

RawCloseServer::RawCloseServer(RawCloseScript script) : impl_(std::make_unique<Impl>()) {
  if (script.reason.size() > 123) throw std::invalid_argument("close reason too long");
  impl_->script = std::move(script);
  impl_->listener = Fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address has port 0, so bind takes a free loopback port and getsockname reads the
  // chosen one back into address.
  if (::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(impl_->listener.get(), 4) != 0 ||
      ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("raw close server: cannot listen");
  }
  impl_->port = ntohs(address.sin_port);
  // The thread holds a raw Impl pointer, which stays valid because the destructor joins the thread
  // before impl_ is destroyed.
  impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
}

RawCloseServer::~RawCloseServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->thread.join();
}

std::string RawCloseServer::url(std::string_view path) const {
  return fmt::format("ws://127.0.0.1:{}{}", impl_->port, path);
}

std::optional<RawCloseOutcome> RawCloseServer::outcome(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Returns a copy that is still empty when the thread has not published by the deadline.
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->result.has_value(); });
  return impl_->result;
}

}  // namespace quistral::testing
