/*
 * Builds the benchmark feed and serves it over WebSocket. feed_messages writes each alert through
 * the demo forms with a twenty-zero placeholder at the head of its details and records where those
 * digits sit. text_frame wraps each message in an unmasked frame and shifts that offset past the
 * frame header. WebSocketPlanServer builds the frames once; each connection copies them and
 * overwrites every alert's placeholder with the current time just before writing it, sending the
 * burst, a pause, then the paced rest. read_stamp recovers the number and send time on the
 * receiving side, and ServerProcess runs servers in a forked child that reports its ports over a
 * pipe.
 */
#include "bench_feed.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "demo_stream.hpp"
#include "feed_forms.hpp"
#include "raw_handshake.hpp"

namespace quistral::testing::bench {
namespace {

// The stamp opens the alert's details: "t=" and the send time in nanoseconds on 20 digits,
// then " n=" and the alert's number.
constexpr std::string_view kStampMark = R"("details":"t=)";
// Twenty digits hold any unsigned 64-bit nanosecond count, so stamping never changes a message's
// length.
constexpr std::size_t kStampDigits = 20;
constexpr std::string_view kNumberMark = " n=";

// Scrambles n into a spread-out 64-bit value; being a pure function, it makes the feed the same in
// every run while neighbouring alerts still differ.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Alert n's time: about 23 minutes after alert n - 1, so that a run's alerts span a year and
// meet both offsets of a zone with daylight time, at a sub-second of its own.
UtcDateTime alert_time(std::size_t n) {
  constexpr std::int64_t kStart = 1'767'623'400;  // 2026-01-05T14:30:00Z
  const std::uint64_t m = mix(n);
  // Seconds are n * 1367 plus a jitter below 1300, so times strictly increase: consecutive alerts
  // are between 68 s and 2666 s apart.
  return UtcDateTime{
      Instant{kStart + static_cast<std::int64_t>(n) * 1367 + static_cast<std::int64_t>(m % 1300),
              static_cast<std::uint32_t>((m >> 16) % 1'000'000'000)}};
}

// A connection as the plan server uses it: plain TCP or TLS over it, blocking.
class Link {
 public:
  // With a TLS context the server-side handshake runs here and blocks; any failure marks the link,
  // so ok() is false and no shutdown is sent later.
  Link(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1 || SSL_accept(ssl_.get()) != 1) failed_ = true;
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  ~Link() {
    // The Link owns fd and closes it whether or not TLS was set up or succeeded.
    if (ssl_ && !failed_) SSL_shutdown(ssl_.get());
    ::close(fd_);
  }

  bool ok() const { return !failed_; }
  int fd() const { return fd_; }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // SSL_write takes an int length, so each call gets at most 1 GiB; partial writes loop on the
      // remainder.
      const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
      const auto n = ssl_
                         ? SSL_write(ssl_.get(), bytes.data(), chunk)
                         : ::send(fd_, bytes.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
      // Zero or negative means the peer has gone or the write failed; the caller stops sending.
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Bytes read, 0 at the end of the connection, below 0 on failure.
  long receive(char* buffer, std::size_t size) {
    if (ssl_) return SSL_read(ssl_.get(), buffer, static_cast<int>(size));
    return ::recv(fd_, buffer, size, 0);
  }

  // Whether a read would not wait: TLS may hold decrypted bytes the socket no longer shows.
  bool readable(int timeout_ms) {
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool failed_ = false;
};

// A text frame from the server (unmasked) and where the stamp's digits stand in it.
struct Frame {
  std::string bytes;
  std::size_t alert = 0;
  std::optional<std::size_t> stamp_at;
};

// Byte 0x81 is a final text frame. The length takes one byte below 126, or 126 followed by two
// big-endian bytes up to 65535, or 127 followed by eight bytes. A 300-byte payload gets the header
// 81 7E 01 2C, so its stamp offset grows by 4.
Frame text_frame(const FeedMessage& message) {
  const std::string& payload = message.text;
  Frame f;
  f.alert = message.alert;
  f.bytes.push_back('\x81');
  if (payload.size() < 126) {
    f.bytes.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.bytes.push_back(126);
    f.bytes.push_back(static_cast<char>(payload.size() >> 8));
    f.bytes.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.bytes.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) {
      f.bytes.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
    }
  }
  // The message's stamp offset counts from the payload; adding the header size turns it into an
  // offset into the frame bytes that stamp() can write to directly.
  if (message.stamp_at) f.stamp_at = f.bytes.size() + *message.stamp_at;
  f.bytes += payload;
  return f;
}

}  // namespace

// Multiplies before dividing so fractional intervals keep nanosecond precision: at rate 1000, i =
// 5 is due 5 ms after the paced start; at rate 3, i = 1 is due at 333'333'333 ns.
Clock::duration FeedPlan::slot(std::size_t i) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000) *
                                                     static_cast<long long>(i) / rate);
}

std::vector<FeedMessage> feed_messages(std::size_t first, std::size_t count) {
  std::vector<FeedMessage> messages;
  // Room for every alert plus the contexts, which come with about one alert in eight.
  messages.reserve(count + count / 6);
  for (std::size_t n = first; n < first + count; ++n) {
    const UtcDateTime at = alert_time(n);
    AlertRow row = demo::market_alert(n, at);
    // A second scramble of n decides, about once in eight, whether a news context for the same
    // symbol goes just before this alert.
    if (mix(n ^ 0x5bd1e995) % 8 == 3) {
      NewsContext context = demo::market_news_context(n, at);
      context.symbol = row.symbol;
      // The context carries the number of the alert it precedes and has no stamp offset; its
      // envelope gets ~n where the alert's envelope gets n.
      messages.push_back({demo::news_context_envelope(context, ~n), n, std::nullopt});
    }
    // For n = 42 the details start with t=, twenty zeros, then n=42 and the original details;
    // stamp() later overwrites only the zeros.
    row.details = fmt::format("t={:0{}} n={} {}", 0, kStampDigits, n, row.details);
    std::string text = demo::alert_envelope(row, n);
    // Offset of the first placeholder digit within the envelope text.
    const std::size_t at_stamp = text.find(kStampMark) + kStampMark.size();
    messages.push_back({std::move(text), n, at_stamp});
  }
  return messages;
}

std::string describe(const std::vector<FeedMessage>& messages) {
  std::vector<std::size_t> alerts;
  std::vector<std::size_t> contexts;
  // Messages with a stamp offset are alerts and the rest are news contexts; only their text sizes
  // are kept.
  for (const FeedMessage& m : messages) (m.stamp_at ? alerts : contexts).push_back(m.text.size());
  // Takes the vector by value so sorting leaves the caller's data alone; for an even count the
  // median is the upper middle value, so sizes 10, 20, 30, 40 give 30.
  const auto sizes = [](std::vector<std::size_t> v) {
    if (v.empty()) return std::string("none");
    std::sort(v.begin(), v.end());
    return fmt::format("{} of {} to {} bytes (median {})", v.size(), v.front(), v.back(),
                       v[v.size() / 2]);
  };
  return fmt::format("alerts: {}; news contexts: {}", sizes(alerts), sizes(contexts));
}

// Writes the steady clock's nanoseconds as exactly twenty zero-padded digits over the placeholder;
// no terminator is copied, so the bytes around it stay as they were.
void stamp(char* bytes, std::size_t offset) {
  const auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
  char digits[kStampDigits + 1];
  fmt::format_to(digits, "{:020}", now);
  std::copy(digits, digits + kStampDigits, bytes + offset);
}

// Finds the first stamp mark, requires twenty characters and then " n=", and parses both numbers.
// For t=00000001234567890123 n=42 Halt it gives sent = 1'234'567'890'123 ns and n = 42. A missing
// mark or any other layout gives nullopt.
std::optional<Stamp> read_stamp(std::string_view text) {
  const auto mark = text.find(kStampMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(mark + kStampMark.size());
  if (rest.size() < kStampDigits + kNumberMark.size() ||
      rest.substr(kStampDigits, kNumberMark.size()) != kNumberMark) {
    return std::nullopt;
  }
  long long ns = 0;
  if (std::from_chars(rest.data(), rest.data() + kStampDigits, ns).ec != std::errc{}) {
    return std::nullopt;
  }
  Stamp s;
  const char* n_at = rest.data() + kStampDigits + kNumberMark.size();
  if (std::from_chars(n_at, rest.data() + rest.size(), s.n).ec != std::errc{}) return std::nullopt;
  // The count is taken as time since the steady clock's epoch, the clock stamp() read, so it
  // compares directly with Clock::now() taken by the receiver.
  s.sent =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  return s;
}

// Shared by the acceptor thread and every session thread: plan and frames are only read once
// construction is done, sessions is guarded by mutex, and stopping tells the loops to end.
struct WebSocketPlanServer::Impl {
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  FeedPlan plan;
  std::unique_ptr<SSL_CTX, CtxFree> tls;
  // Made once: every connection plays the same feed.
  std::vector<Frame> frames;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> sessions;

  // Polls with a 50 ms timeout so a set stopping flag is noticed within about that long; each
  // accepted socket gets its own thread, added under the mutex.
  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      sessions.emplace_back([this, fd] { serve(fd); });
    }
  }

  // TCP_NODELAY sends each small frame at once instead of holding it to coalesce, which would skew
  // the send stamps.
  void serve(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Link link(fd, tls.get());
    if (!link.ok()) return;
    std::string request;
    char buffer[4096];
    // Reads until the blank line that ends the upgrade request; a close or error before that drops
    // the connection, and any bytes past the headers are ignored.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = link.receive(buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    // This connection's copy, stamped as it goes.
    std::vector<Frame> feed = frames;
    // Each later write happens only while every earlier one succeeded; after a failure both send
    // loops skip to the end.
    bool open = link.send_all(switching_protocols(request));
    auto f = feed.begin();
    // Burst: every frame whose alert number is below plan.burst, contexts included since they
    // carry their alert's number, sent back to back.
    for (; open && f != feed.end() && f->alert < plan.burst; ++f) {
      if (f->stamp_at) stamp(f->bytes.data(), *f->stamp_at);
      open = link.send_all(f->bytes);
    }
    std::this_thread::sleep_for(plan.settle);
    const auto start = Clock::now();
    for (; open && f != feed.end(); ++f) {
      // Each paced frame waits for its alert's slot, so a context shares the slot of the alert it
      // precedes and goes right before it; a slot already past is sent at once.
      std::this_thread::sleep_until(start + plan.slot(f->alert - plan.burst));
      if (f->stamp_at) stamp(f->bytes.data(), *f->stamp_at);
      open = link.send_all(f->bytes);
    }
    // Until the client goes.
    while (open && !stopping.load()) {
      // Waits for the client to close, reading and discarding what it sends; after stopping is set
      // the loop ends within about 50 ms.
      if (link.readable(50) && link.receive(buffer, sizeof buffer) <= 0) break;
    }
  }
};

// Frames for alerts 0 to burst + paced - 1 are built before any connection. On a TLS setup or
// socket error the constructor returns early, no acceptor thread starts and port() stays 0.
WebSocketPlanServer::WebSocketPlanServer(FeedPlan plan, PlanServerTls tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->plan = plan;
  for (const FeedMessage& m : feed_messages(0, plan.burst + plan.paced)) {
    impl_->frames.push_back(text_frame(m));
  }
  if (!tls.cert_file.empty()) {
    impl_->tls.reset(SSL_CTX_new(TLS_server_method()));
    if (!impl_->tls ||
        SSL_CTX_use_certificate_chain_file(impl_->tls.get(), tls.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls.get(), tls.key_file.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      ERR_print_errors_fp(stderr);
      return;
    }
  }
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Loopback only; port 0 lets the system choose, and getsockname reads back the chosen port.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  impl_->port = ntohs(address.sin_port);
  // The thread holds the raw Impl pointer; the destructor joins it before impl_ is destroyed.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

WebSocketPlanServer::~WebSocketPlanServer() {
  // The acceptor is joined first so no thread is added to sessions during the joins. A session
  // still in its send loops finishes its feed or fails a write before its join returns, since
  // those loops do not check stopping.
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (auto& session : impl_->sessions) session.join();
  if (impl_->listener >= 0) ::close(impl_->listener);
}

std::uint16_t WebSocketPlanServer::port() const {
  return impl_->port;
}

// Forks; the child runs start, writes a 32-bit count and then the ports to one pipe, and blocks
// reading the other pipe until the parent closes it.
ServerProcess::ServerProcess(std::function<std::vector<std::uint16_t>()> start) {
  int ports_pipe[2];
  int control_pipe[2];
  if (::pipe(ports_pipe) != 0) return;
  if (::pipe(control_pipe) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ports_pipe[0]);
    ::close(control_pipe[1]);
    // A client that goes mid-write ends that session, not the servers (TLS writes without
    // MSG_NOSIGNAL).
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::uint16_t> ports = start();
    const auto count = static_cast<std::uint32_t>(ports.size());
    (void)!::write(ports_pipe[1], &count, sizeof count);
    (void)!::write(ports_pipe[1], ports.data(), ports.size() * sizeof(std::uint16_t));
    char byte;
    // read returns 0 once every write end is closed, whether by the destructor or by the parent
    // exiting.
    while (::read(control_pipe[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ports_pipe[1]);
  ::close(control_pipe[0]);
  // Kept open, since closing it is what ends the child.
  control_ = control_pipe[1];
  std::uint32_t count = 0;
  // If the fork failed or the child did not write a whole count, ports_ stays empty; a short
  // second read clears it.
  if (pid_ > 0 && ::read(ports_pipe[0], &count, sizeof count) == sizeof count) {
    ports_.resize(count);
    const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint16_t));
    if (::read(ports_pipe[0], ports_.data(), static_cast<std::size_t>(bytes)) != bytes) {
      ports_.clear();
    }
  }
  ::close(ports_pipe[0]);
}

// Closing control ends the child's read loop, and waitpid then reaps it, so the destructor blocks
// until the child has exited.
ServerProcess::~ServerProcess() {
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace quistral::testing::bench
