// Alerts per second and latency from the loopback server's send to the page-event sink, for the
// whole alert pipeline (WebSocket client, supervisor, delivery) beside a bare Beast reader that
// only reads frames from the same server; latency also against a server that leaves Nagle on.
// Throughput is measured in rounds that alternate the two readers, so that both figures of a
// round see the same load on a shared machine; latency is measured with the feed paced at a
// steady rate (alerts are sent on schedule, whether or not the previous one has arrived).
//
//   feed_pipeline_bench [alerts_for_throughput=20000] [latency_samples=3000] [rounds=3]
//                       [alerts_per_second=1000]
//
// With FEED_BENCH_LATENCY_ONLY set to one of bare, pipeline, bare-nagle or pipeline-nagle, only
// that latency line is measured, so that a profiler (perf stat, perf sched) sees one reader alone.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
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

// The sequence number an alert's symbol carries; none for other frames.
std::optional<std::size_t> sequence(std::string_view text) {
  const auto pos = text.find("\"symbol\":\"S");
  if (pos == std::string_view::npos) return std::nullopt;
  return static_cast<std::size_t>(std::atoi(text.data() + pos + 11));
}

// Send and arrival times by sequence number: sent as stamped on the server's thread when the
// frame goes to the socket, arrived as stamped by whichever reader runs.
class Arrivals {
 public:
  explicit Arrivals(std::size_t n) : sent_(n), at_(n) {}
  void mark_sent(std::string_view text) {
    const auto n = sequence(text);
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (n && *n < sent_.size()) sent_[*n] = now;
  }
  void mark(std::string_view text) {
    const auto n = sequence(text);
    if (!n) return;
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (*n < at_.size()) at_[*n] = now;
    // Only the awaited count wakes the waiting thread: a wake-up per alert would charge both
    // readers for the measurement itself.
    if (++count_ == awaited_) cv_.notify_all();
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    awaited_ = n;
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= n; });
  }
  Clock::time_point at(std::size_t n) {
    std::lock_guard lock(mutex_);
    return at_[n];
  }
  Clock::time_point sent(std::size_t n) {
    std::lock_guard lock(mutex_);
    return sent_[n];
  }
  void reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sent_;
  std::vector<Clock::time_point> at_;
  std::size_t count_ = 0;
  std::size_t awaited_ = 0;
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
    RuntimeSettings quiet;
    quiet.audio_alerts = false;
    auto settings = std::make_shared<SettingsHolder>(std::move(quiet));
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    config_tx.emplace(std::move(tx));
    SupervisorOptions options;
    runtime::spawn(pool.make_strand(), "supervisor",
                   run_alert_supervisor(
                       {server.url("/api/ws/alerts"), "ws", "", std::nullopt},
                       std::make_shared<ArrivalSink>(arrivals), shutdown.subscribe(), std::move(rx),
                       std::make_shared<AlertList>(), settings, std::make_shared<runtime::Notify>(),
                       std::make_shared<std::atomic<bool>>(false), options));
  }
  ~Pipeline() { shutdown.send(true); }
};

struct Bare {
  runtime::WorkerPool pool{3};
  Bare(const FeedServer& server, Arrivals& arrivals) {
    asio::co_spawn(pool.make_strand(), bare_reader(std::to_string(server.port()), arrivals),
                   asio::detached);
  }
};

// CPU time of the whole process (server, reader and this thread alike).
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Throughput {
  double alerts_per_second = 0;
  // The process's CPU time per alert, server's share included: steadier than the rate on a
  // machine that others share.
  double cpu_us_per_alert = 0;
};

Throughput throughput(unsigned alerts, Arrivals& arrivals,
                      const std::shared_ptr<FeedSession>& session) {
  std::vector<std::string> messages;
  messages.reserve(alerts);
  for (unsigned i = 0; i < alerts; ++i) messages.push_back(alert(i));
  arrivals.reset();
  const auto start = Clock::now();
  const double cpu_start = process_cpu_seconds();
  for (auto& m : messages) session->send_text(std::move(m));
  if (!arrivals.wait_count(alerts)) return {};
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {alerts / wall, (process_cpu_seconds() - cpu_start) * 1e6 / alerts};
}

// Context switches of the whole process so far, voluntary or not, the server's and this thread's
// (the same for both readers) included: each is a thread that went to sleep or was pushed off its
// core, so their count per alert shows the hand-offs between threads that a reader costs.
long process_context_switches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

struct Percentiles {
  double p50_us, p99_us, max_us;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back()};
}

struct Latency {
  // From the send call on the scripting thread, the hop to the server's thread included.
  Percentiles from_call;
  // From the server's hand-off of the frame to its socket.
  Percentiles from_socket;
  double switches_per_alert;
};

// Sends `samples` alerts at `rate` per second on a fixed schedule and measures each one's time
// to its arrival, queueing behind earlier alerts included.
std::optional<Latency> latency(unsigned samples, unsigned rate, Arrivals& arrivals,
                               const std::shared_ptr<FeedSession>& session) {
  std::vector<std::string> messages;
  messages.reserve(samples);
  for (unsigned i = 0; i < samples; ++i) messages.push_back(alert(i));
  std::vector<Clock::time_point> called(samples);
  arrivals.reset();
  const long switches_start = process_context_switches();
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(rate, 1u));
  auto next = Clock::now();
  for (unsigned i = 0; i < samples; ++i) {
    next += period;
    std::this_thread::sleep_until(next);
    called[i] = Clock::now();
    session->send_text(std::move(messages[i]));
  }
  if (!arrivals.wait_count(samples)) return std::nullopt;
  const double switches =
      static_cast<double>(process_context_switches() - switches_start) / samples;
  std::vector<double> from_call;
  std::vector<double> from_socket;
  const auto us = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  for (unsigned i = 0; i < samples; ++i) {
    from_call.push_back(us(arrivals.at(i) - called[i]));
    from_socket.push_back(us(arrivals.at(i) - arrivals.sent(i)));
  }
  return Latency{percentiles(std::move(from_call)), percentiles(std::move(from_socket)), switches};
}

FeedServerOptions server_options(bool nagle, Arrivals& arrivals) {
  FeedServerOptions options;
  options.nagle = nagle;
  options.on_text_sent = [&arrivals](std::string_view text) { arrivals.mark_sent(text); };
  return options;
}

// One reader against a fresh server, connected and settled.
template <typename Reader>
struct Setup {
  Arrivals arrivals;  // outlives the server, whose thread stamps it
  FeedServer server;
  Reader reader;
  std::shared_ptr<FeedSession> session;

  Setup(bool nagle, std::size_t n)
      : arrivals(n), server(server_options(nagle, arrivals)), reader(server, arrivals) {
    session = server.next_session("/api/ws/alerts");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the client settle
  }
};

template <typename Reader>
Throughput measure_throughput(unsigned alerts) {
  Setup<Reader> setup(false, alerts);
  return setup.session ? throughput(alerts, setup.arrivals, setup.session) : Throughput{};
}

template <typename Reader>
void report_latency(const char* label, bool nagle, unsigned samples, unsigned rate) {
  Setup<Reader> setup(nagle, samples);
  if (!setup.session) {
    std::printf("%s: no connection\n", label);
    return;
  }
  const auto lat = latency(samples, rate, setup.arrivals, setup.session);
  if (!lat) {
    std::printf("%s: alerts missing\n", label);
    return;
  }
  std::printf(
      "%-36s p50 %6.1f us  p99 %7.1f us  max %8.1f us  | from the socket: p50 %6.1f us  p99 "
      "%7.1f us  | %4.1f switches/alert\n",
      label, lat->from_call.p50_us, lat->from_call.p99_us, lat->from_call.max_us,
      lat->from_socket.p50_us, lat->from_socket.p99_us, lat->switches_per_alert);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i, unsigned fallback) {
    return argc > i ? static_cast<unsigned>(std::atoi(argv[i])) : fallback;
  };
  const unsigned alerts = arg(1, 20000);
  const unsigned samples = arg(2, 3000);
  const unsigned rounds = arg(3, 3);
  const unsigned rate = arg(4, 1000);
  log::set_sink_for_testing([](std::string_view) {});

  std::printf("throughput, %u alerts sent at once (alerts/s):\n", alerts);
  std::vector<double> ratios;
  for (unsigned r = 0; r < rounds; ++r) {
    const auto bare = measure_throughput<Bare>(alerts);
    const auto pipeline = measure_throughput<Pipeline>(alerts);
    const double ratio =
        bare.alerts_per_second > 0 ? pipeline.alerts_per_second / bare.alerts_per_second : 0;
    ratios.push_back(ratio);
    std::printf(
        "  round %u: bare Beast reader %8.0f (%5.1f us CPU/alert)  alert pipeline %8.0f "
        "(%5.1f us CPU/alert)  ratio %.2f\n",
        r + 1, bare.alerts_per_second, bare.cpu_us_per_alert, pipeline.alerts_per_second,
        pipeline.cpu_us_per_alert, ratio);
  }
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) std::printf("  median ratio %.2f\n", ratios[ratios.size() / 2]);

  if (samples == 0) return 0;
  std::printf("send-to-sink latency at %u alerts/s, %u alerts:\n", rate, samples);
  const char* only = std::getenv("FEED_BENCH_LATENCY_ONLY");
  const auto wanted = [&](std::string_view name) { return !only || name == only; };
  if (wanted("bare")) report_latency<Bare>("  bare Beast reader", false, samples, rate);
  if (wanted("pipeline")) report_latency<Pipeline>("  alert pipeline", false, samples, rate);
  if (wanted("bare-nagle")) {
    report_latency<Bare>("  bare Beast reader, server Nagle on", true, samples, rate);
  }
  if (wanted("pipeline-nagle")) {
    report_latency<Pipeline>("  alert pipeline, server Nagle on", true, samples, rate);
  }
  return 0;
}
