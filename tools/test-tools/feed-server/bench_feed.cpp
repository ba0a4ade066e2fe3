#include "bench_feed.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "raw_handshake.hpp"

namespace quistral::testing::bench {
namespace {

constexpr std::string_view kStampMark = R"("details":"t=)";
constexpr std::size_t kStampDigits = 20;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A text frame from the server (unmasked) and where the stamp's digits stand in it.
struct Frame {
  std::string bytes;
  std::size_t stamp_at = 0;
};

Frame text_frame(const std::string& payload) {
  Frame f;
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
  f.stamp_at = f.bytes.size() + stamp_offset(payload);
  f.bytes += payload;
  return f;
}

}  // namespace

Clock::duration FeedPlan::slot(std::size_t i) const {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(1'000'000'000) *
                                                     static_cast<long long>(i) / rate);
}

std::size_t alert_size(std::size_t n) {
  return 600 + static_cast<std::size_t>(mix(n) % 3400);
}

std::string alert(std::size_t n) {
  std::string text = fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2026-01-05T09:31:00-05:00","bar_timestamp":null,)"
      R"("symbol":"S{}","alert_type":"hod_break","alert_type_code":"H",)"
      R"("alert_type_display":"HOD Break","price":12.34,"move_amount":1.02,"move_percent":9.03,)"
      R"("volume":1234567,"volume_display":"1.2M","volume_ratio":4.5,"tier":"B",)"
      R"("tier_display":"B","details":"t={:0{}}","country":"US",)"
      R"("float_display":"12.3M","float_shares":12300000,"short_percent":3.2,)"
      R"("reverse_split_date":null,"market_cap_display":"150M","company_name":"Example Corp",)"
      R"("sector":"Technology","industry":"Software","data_source":"live",)"
      R"("recommendation":"TAKE","confidence_score":0.82,"historical_win_rate":0.61,)"
      R"("sample_size":140,"reasoning":["volume","trend"],"has_breaking_news":false}}}})",
      n, 0, kStampDigits);
  const std::size_t size = alert_size(n);
  if (text.size() < size) {
    // The rest of the size as the text of the details, after the stamp.
    text.insert(stamp_offset(text) + kStampDigits, size - text.size(), 'x');
  }
  return text;
}

std::size_t stamp_offset(std::string_view alert) {
  return alert.find(kStampMark) + kStampMark.size();
}

void stamp(char* bytes, std::size_t offset) {
  const auto now = static_cast<unsigned long long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
  char digits[kStampDigits + 1];
  fmt::format_to(digits, "{:020}", now);
  std::copy(digits, digits + kStampDigits, bytes + offset);
}

std::optional<Stamp> read_stamp(std::string_view text) {
  const auto symbol = text.find(R"("symbol":"S)");
  const auto mark = text.find(kStampMark);
  if (symbol == std::string_view::npos || mark == std::string_view::npos) return std::nullopt;
  Stamp s;
  const char* n_at = text.data() + symbol + 11;
  if (std::from_chars(n_at, text.data() + text.size(), s.n).ec != std::errc{}) return std::nullopt;
  const char* t_at = text.data() + mark + kStampMark.size();
  long long ns = 0;
  if (std::from_chars(t_at, t_at + kStampDigits, ns).ec != std::errc{}) return std::nullopt;
  s.sent =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
  return s;
}

struct WebSocketPlanServer::Impl {
  FeedPlan plan;
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> sessions;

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

  void serve(int fd) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      request.append(buffer, static_cast<std::size_t>(n));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The burst is made before it starts, so that it goes out as fast as the socket takes it.
    std::vector<Frame> burst;
    burst.reserve(plan.burst);
    for (std::size_t n = 0; n < plan.burst; ++n) burst.push_back(text_frame(alert(n)));
    bool open = send_all(fd, switching_protocols(request));
    for (Frame& f : burst) {
      if (!open) break;
      stamp(f.bytes.data(), f.stamp_at);
      open = send_all(fd, f.bytes);
    }
    burst.clear();
    std::this_thread::sleep_for(plan.settle);
    const auto start = Clock::now();
    for (std::size_t i = 0; open && i < plan.paced; ++i) {
      Frame f = text_frame(alert(plan.burst + i));
      std::this_thread::sleep_until(start + plan.slot(i));
      stamp(f.bytes.data(), f.stamp_at);
      open = send_all(fd, f.bytes);
    }
    // Until the client goes.
    while (open && !stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    }
    ::close(fd);
  }
};

WebSocketPlanServer::WebSocketPlanServer(FeedPlan plan) : impl_(std::make_unique<Impl>()) {
  impl_->plan = plan;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return;
  }
  impl_->port = ntohs(address.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

WebSocketPlanServer::~WebSocketPlanServer() {
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (auto& session : impl_->sessions) session.join();
  ::close(impl_->listener);
}

std::uint16_t WebSocketPlanServer::port() const {
  return impl_->port;
}

ServerProcess::ServerProcess(std::function<std::vector<std::uint16_t>()> start) {
  int ports_pipe[2];
  int control_pipe[2];
  if (::pipe(ports_pipe) != 0) return;
  if (::pipe(control_pipe) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ports_pipe[0]);
    ::close(control_pipe[1]);
    const std::vector<std::uint16_t> ports = start();
    const auto count = static_cast<std::uint32_t>(ports.size());
    (void)!::write(ports_pipe[1], &count, sizeof count);
    (void)!::write(ports_pipe[1], ports.data(), ports.size() * sizeof(std::uint16_t));
    char byte;
    while (::read(control_pipe[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ports_pipe[1]);
  ::close(control_pipe[0]);
  control_ = control_pipe[1];
  std::uint32_t count = 0;
  if (pid_ > 0 && ::read(ports_pipe[0], &count, sizeof count) == sizeof count) {
    ports_.resize(count);
    const auto bytes = static_cast<ssize_t>(count * sizeof(std::uint16_t));
    if (::read(ports_pipe[0], ports_.data(), static_cast<std::size_t>(bytes)) != bytes) {
      ports_.clear();
    }
  }
  ::close(ports_pipe[0]);
}

ServerProcess::~ServerProcess() {
  if (control_ >= 0) ::close(control_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace quistral::testing::bench
