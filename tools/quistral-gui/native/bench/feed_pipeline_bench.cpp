// Alerts per second and latency from the loopback server's send to the page-event sink, for the
// whole alert pipeline (WebSocket client, supervisor, delivery) beside a bare Beast reader that
// only reads frames from the same server; latency also against a server that leaves Nagle on.
//
//   feed_pipeline_bench [alerts_for_throughput=20000] [latency_samples=2000]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "feed_server.hpp"
#include "feeds/alert_supervisor.hpp"
#include "runtime/worker_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace quistral;
using Clock = std::chrono::steady_clock;
using testing::FeedServer;
using testing::FeedServerOptions;
using testing::FeedSession;

std::string alert(unsigned n) {
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2026-02-26T14:30:05.123Z","symbol":"S{}",)"
      R"("alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze",)"
      R"("price":1.5,"move_amount":0.25,"move_percent":3.0,"volume":1234567,)"
      R"("volume_display":"1.2M","volume_ratio":2.5,"tier":"B","tier_display":"B",)"
      R"("details":"bench","country":"US","float_display":"5.0M","float_shares":5000000,)"
      R"("company_name":"Bench Corp","sector":"Technology","recommendation":"TAKE",)"
      R"("confidence_score":0.75,"reasoning":["r1","r2"]}}}})",
      n);
}

// Arrival times by sequence number, filled by whichever reader runs.
class Arrivals {
 public:
  explicit Arrivals(std::size_t n) : at_(n) {}
  void mark(std::string_view text) {
    const auto pos = text.find("\"symbol\":\"S");
    if (pos == std::string_view::npos) return;
    const unsigned n = static_cast<unsigned>(std::atoi(text.data() + pos + 11));
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (n < at_.size()) at_[n] = now;
    ++count_;
    cv_.notify_all();
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= n; });
  }
  Clock::time_point at(std::size_t n) {
    std::lock_guard lock(mutex_);
    return at_[n];
  }
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> at_;
  std::size_t count_ = 0;
};

class ArrivalSink final : public EventSink {
 public:
  explicit ArrivalSink(Arrivals& a) : arrivals_(a) {}
  void emit(std::string_view event, std::string payload, std::size_t = 0) override {
    if (event == "new-alert") arrivals_.mark(payload);
  }

 private:
  Arrivals& arrivals_;
};

asio::awaitable<void> bare_reader(std::string port, Arrivals& arrivals) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve("127.0.0.1", port, asio::use_awaitable);
  beast::websocket::stream<beast::tcp_stream> ws(ex);
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1:" + port, "/api/ws/alerts", asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto data = buffer.cdata();
    arrivals.mark(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }
}

struct Pipeline {
  runtime::WorkerPool pool{3};
  runtime::SignalSender shutdown = runtime::make_watch(false).first;
  std::optional<runtime::BoundedSender<AlertConsumerConfig>> config_tx;

  Pipeline(const FeedServer& server, Arrivals& arrivals) {
    auto settings = std::make_shared<runtime::AsyncRwLock<RuntimeSettings>>();
    settings->try_write().value()->audio_alerts = false;
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    config_tx.emplace(std::move(tx));
    SupervisorOptions options;
    options.client_executor = pool.executor();
    runtime::spawn(pool.make_strand(), "supervisor",
                   run_alert_supervisor(
                       {server.url("/api/ws/alerts"), "ws", "", std::nullopt},
                       std::make_shared<ArrivalSink>(arrivals), shutdown.subscribe(), std::move(rx),
                       std::make_shared<AlertList>(), settings, std::make_shared<runtime::Notify>(),
                       std::make_shared<runtime::AsyncMutex<bool>>(false), options));
  }
  ~Pipeline() { shutdown.send(true); }
};

struct Bare {
  runtime::WorkerPool pool{1};
  Bare(const FeedServer& server, Arrivals& arrivals) {
    asio::co_spawn(pool.make_strand(), bare_reader(std::to_string(server.port()), arrivals),
                   asio::detached);
  }
};

double throughput(FeedServer& server, unsigned alerts, Arrivals& arrivals,
                  const std::shared_ptr<FeedSession>& session) {
  std::vector<std::string> messages;
  messages.reserve(alerts);
  for (unsigned i = 0; i < alerts; ++i) messages.push_back(alert(i));
  arrivals.reset();
  const auto start = Clock::now();
  for (auto& m : messages) session->send_text(std::move(m));
  if (!arrivals.wait_count(alerts)) return 0;
  (void)server;
  return alerts / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latency {
  double p50_us, p99_us, max_us;
};

Latency latency(unsigned samples, Arrivals& arrivals, const std::shared_ptr<FeedSession>& session) {
  std::vector<double> us;
  arrivals.reset();
  auto next = Clock::now();
  for (unsigned i = 0; i < samples; ++i) {
    next += std::chrono::milliseconds(2);  // a quiet feed: one alert every 2 ms
    std::this_thread::sleep_until(next);
    const auto sent = Clock::now();
    session->send_text(alert(i));
    if (!arrivals.wait_count(i + 1)) break;
    us.push_back(std::chrono::duration<double, std::micro>(arrivals.at(i) - sent).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return {0, 0, 0};
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

template <typename Reader>
void run(const char* label, bool nagle, unsigned alerts, unsigned samples, bool with_throughput) {
  FeedServerOptions options;
  options.nagle = nagle;
  FeedServer server(options);
  Arrivals arrivals(std::max(alerts, samples));
  Reader reader(server, arrivals);
  auto session = server.next_session("/api/ws/alerts");
  if (!session) {
    std::printf("%s: no connection\n", label);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the client settle
  if (with_throughput) {
    const double rate = throughput(server, alerts, arrivals, session);
    std::printf("%-34s throughput %10.0f alerts/s\n", label, rate);
  }
  const auto lat = latency(samples, arrivals, session);
  std::printf("%-34s latency p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", label, lat.p50_us,
              lat.p99_us, lat.max_us);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned alerts = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 20000;
  const unsigned samples = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2000;
  log::set_sink_for_testing([](std::string_view) {});
  run<Bare>("bare Beast reader", false, alerts, samples, true);
  run<Pipeline>("alert pipeline (client to sink)", false, alerts, samples, true);
  run<Bare>("bare Beast reader, server Nagle on", true, alerts, samples, false);
  run<Pipeline>("alert pipeline, server Nagle on", true, alerts, samples, false);
  return 0;
}
