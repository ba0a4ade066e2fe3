// The alert feed over QUIC beside the feed over WebSocket, in one run and on the same road: from
// the loopback server's send to the page-event sink, through the client, the supervisor and
// alert delivery. For each transport:
//   1. alerts per second for a burst sent as fast as the feed takes it;
//   2. send-to-sink latency of paced alerts, one every 2 ms;
//   3. for QUIC, the datagrams the client sends back per alert (acknowledgements and credit).
// The WebSocket feed runs without TLS, the QUIC feed always with it.
//
//   quic_feed_bench [burst=20000] [paced=2000]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "feed_server.hpp"
#include "feeds/alert_supervisor.hpp"
#include "log/log.hpp"
#include "quic_test_server.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace quistral;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPace = 2ms;
constexpr auto kSettle = 300ms;

std::string cert(const char* name) {
  return std::string(QUISTRAL_TEST_CERTS_DIR) + "/" + name;
}

// A realistic alert of about 750 bytes; the symbol carries the sequence number.
std::string alert(std::size_t n) {
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2026-01-05T09:31:00-05:00","bar_timestamp":null,)"
      R"("symbol":"S{}","alert_type":"hod_break","alert_type_code":"H",)"
      R"("alert_type_display":"HOD Break","price":12.34,"move_amount":1.02,"move_percent":9.03,)"
      R"("volume":1234567,"volume_display":"1.2M","volume_ratio":4.5,"tier":"A",)"
      R"("tier_display":"A","details":"New high of day on rising volume","country":"US",)"
      R"("float_display":"12.3M","float_shares":12300000,"short_percent":3.2,)"
      R"("reverse_split_date":null,"market_cap_display":"150M","company_name":"Example Corp",)"
      R"("sector":"Technology","industry":"Software","data_source":"live",)"
      R"("recommendation":"TAKE","confidence_score":0.82,"historical_win_rate":0.61,)"
      R"("sample_size":140,"reasoning":["volume","trend"],"has_breaking_news":false}}}})",
      n);
}

// Arrival times at the sink by sequence number, and how many alerts and connections it saw.
class Arrivals final : public EventSink {
 public:
  explicit Arrivals(std::size_t n) : at_(n) {}

  void emit(std::string_view event, std::string payload, std::size_t = 0) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (event == "connection-status") {
      connected_ = payload.find("true") != std::string::npos;
    } else if (event == "new-alert") {
      const auto pos = payload.find("\"symbol\":\"S");
      if (pos == std::string::npos) return;
      const auto n = static_cast<std::size_t>(std::atol(payload.c_str() + pos + 11));
      if (n < at_.size()) at_[n] = now;
      ++alerts_;
    }
    changed_.notify_all();
  }

  // Waits until `done(alerts seen so far, connected)` holds; false after two minutes.
  bool wait(const std::function<bool(std::size_t, bool)>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] { return done(alerts_, connected_); });
  }
  bool wait_alerts(std::size_t n) {
    return wait([n](std::size_t alerts, bool) { return alerts >= n; });
  }
  bool wait_connected() {
    return wait([](std::size_t, bool connected) { return connected; });
  }
  Clock::time_point at(std::size_t n) {
    std::lock_guard lock(mutex_);
    return at_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> at_;
  std::size_t alerts_ = 0;
  bool connected_ = false;
};

// The supervisor with its client, delivery and list, as the application runs them.
struct Pipeline {
  runtime::WorkerPool pool{3};
  runtime::SignalSender shutdown = runtime::make_watch(false).first;
  std::optional<runtime::BoundedSender<AlertConsumerConfig>> config_tx;

  Pipeline(AlertConsumerConfig config, std::shared_ptr<Arrivals> sink) {
    RuntimeSettings quiet;
    quiet.audio_alerts = false;
    auto settings = std::make_shared<SettingsHolder>(std::move(quiet));
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    config_tx.emplace(std::move(tx));
    SupervisorOptions options;
    options.clients->quic_options.ca_file = cert("ca.pem");
    runtime::spawn(pool.make_strand(), "supervisor",
                   run_alert_supervisor(std::move(config), std::move(sink), shutdown.subscribe(),
                                        std::move(rx), std::make_shared<AlertList>(), settings,
                                        std::make_shared<runtime::Notify>(),
                                        std::make_shared<std::atomic<bool>>(false), options));
  }
  ~Pipeline() { shutdown.send(true); }
};

struct Figures {
  double alerts_per_second = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, max_us = 0;
};

void latency_figures(std::vector<double> us, Figures& f) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us[static_cast<std::size_t>(p * double(us.size() - 1))]; };
  f.p50_us = pct(0.5);
  f.p90_us = pct(0.9);
  f.p99_us = pct(0.99);
  f.max_us = us.back();
}

void print(const char* label, const Figures& f) {
  std::printf(
      "%-10s %9.0f alerts/s   latency p50 %6.0f us  p90 %6.0f us  p99 %6.0f us  max %7.0f us\n",
      label, f.alerts_per_second, f.p50_us, f.p90_us, f.p99_us, f.max_us);
}

Figures websocket(std::size_t burst, std::size_t paced) {
  Figures f;
  testing::FeedServer server;
  auto arrivals = std::make_shared<Arrivals>(std::max(burst, paced));
  Pipeline pipeline({server.url("/api/ws/alerts"), "ws", "", std::nullopt}, arrivals);
  auto session = server.next_session("/api/ws/alerts");
  if (!session || !arrivals->wait_connected()) return f;
  std::this_thread::sleep_for(kSettle);

  std::vector<std::string> messages;
  for (std::size_t i = 0; i < burst; ++i) messages.push_back(alert(i));
  const auto start = Clock::now();
  for (auto& m : messages) session->send_text(std::move(m));
  if (!arrivals->wait_alerts(burst)) return f;
  f.alerts_per_second =
      double(burst) / std::chrono::duration<double>(arrivals->at(burst - 1) - start).count();

  std::vector<double> us;
  auto next = Clock::now();
  for (std::size_t i = 0; i < paced; ++i) {
    next += kPace;
    std::this_thread::sleep_until(next);
    const auto sent = Clock::now();
    session->send_text(alert(i));
    if (!arrivals->wait_alerts(burst + i + 1)) break;
    us.push_back(std::chrono::duration<double, std::micro>(arrivals->at(i) - sent).count());
  }
  latency_figures(std::move(us), f);
  return f;
}

Figures quic(std::size_t burst, std::size_t paced) {
  Figures f;
  using namespace quistral::test;
  // One connection: a burst, a pause, then the paced alerts, each a stream of its own.
  std::vector<Action> script{AwaitAuthLine{}, SendControl{"{\"status\":\"ok\"}\n"}, Sleep{kSettle}};
  SendStreams burst_streams;
  for (std::size_t i = 0; i < burst; ++i) burst_streams.streams.push_back(frame(alert(i)));
  script.emplace_back(std::move(burst_streams));
  script.emplace_back(AwaitAcked{});
  script.emplace_back(Sleep{kSettle});
  for (std::size_t i = 0; i < paced; ++i) {
    script.emplace_back(SendStreams{{frame(alert(i))}});
    script.emplace_back(Sleep{kPace});
  }
  script.emplace_back(AwaitAcked{});

  std::mutex mutex;
  std::vector<Clock::time_point> sent(burst + paced);
  QuicTestServerOptions options;
  options.cert_file = cert("good.pem");
  options.key_file = cert("good.key");
  options.script = std::move(script);
  options.on_stream_sent = [&](std::size_t i) {
    std::lock_guard lock(mutex);
    if (i < sent.size()) sent[i] = Clock::now();
  };
  QuicTestServer server(options);
  auto packets = [&] {
    const auto records = server.connections();
    return records.empty() ? std::size_t{0} : records.back().packets_received;
  };

  auto arrivals = std::make_shared<Arrivals>(std::max(burst, paced));
  Pipeline pipeline({"ws://unused", "quic", server.url(), "bench"}, arrivals);
  if (!arrivals->wait_connected()) return f;
  const auto before_burst = packets();
  if (!arrivals->wait_alerts(burst)) return f;
  {
    std::lock_guard lock(mutex);
    f.alerts_per_second =
        double(burst) / std::chrono::duration<double>(arrivals->at(burst - 1) - sent[0]).count();
  }
  // The burst's last acknowledgements go out within the settle pause.
  std::this_thread::sleep_for(kSettle / 2);
  const auto after_burst = packets();

  if (!arrivals->wait_alerts(burst + paced)) return f;
  std::this_thread::sleep_for(kSettle / 2);
  const auto after_paced = packets();
  std::vector<double> us;
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < paced; ++i) {
      us.push_back(
          std::chrono::duration<double, std::micro>(arrivals->at(i) - sent[burst + i]).count());
    }
  }
  latency_figures(std::move(us), f);
  std::printf("QUIC client datagrams per alert: burst %.3f, paced %.3f\n",
              double(after_burst - before_burst) / double(burst),
              double(after_paced - after_burst) / double(paced));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t burst = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const std::size_t paced = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
  if (burst == 0 || paced == 0) return 2;
  log::set_sink_for_testing([](std::string_view) {});
  const auto ws = websocket(burst, paced);
  const auto q = quic(burst, paced);
  print("WebSocket", ws);
  print("QUIC", q);
  if (ws.alerts_per_second > 0) {
    std::printf("QUIC / WebSocket alerts/s: %.2f\n", q.alerts_per_second / ws.alerts_per_second);
  }
  return 0;
}
