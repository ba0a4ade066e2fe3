// The alert feed over QUIC beside the feed over WebSocket, each through the application's whole
// road (client, supervisor, delivery, page-event sink), both fed from one server process of
// their own that follows the same plan with the same messages: a burst of alerts as fast as the
// transport takes them, a pause, then alerts paced at a steady rate on a fixed schedule. The
// messages are varied as real servers send them (bench_feed.hpp: every alert with its own time,
// key order, optional keys and texts, news contexts among them); every alert carries the time
// the server handed it to its transport (the QUIC stream write, the TLS write of its WebSocket
// frame): rates and latencies are timed from that same point for both. Both run over TLS with
// the test authority, which the clients verify. The two transports take turns in each run, in
// alternating order, and every run is reported.
//
//   quic_feed_bench [runs=7] [burst=20000] [paced=2000] [alerts_per_second=1000]
//
// Goal: QUIC's rate at least 0.8 of WebSocket's.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "alert_road.hpp"
#include "bench_feed.hpp"
#include "feeds/alert_supervisor.hpp"
#include "log/log.hpp"
#include "quic_test_server.hpp"
#include "runtime/worker_pool.hpp"

namespace {

using namespace quistral;
namespace bench = quistral::testing::bench;
using bench::Arrivals;
using bench::Clock;
using bench::Figures;

std::string cert(const char* name) {
  return std::string(QUISTRAL_TEST_CERTS_DIR) + "/" + name;
}

// The plan as the QUIC server plays it, one message per stream: an alert is stamped as it is
// handed to its stream, and the pause after a message ends at the next one's slot (a news
// context shares the slot of the alert it comes before).
quistral::test::SendGenerated quic_plan(bench::FeedPlan plan) {
  auto feed = std::make_shared<const std::vector<bench::FeedMessage>>(
      bench::feed_messages(0, plan.burst + plan.paced));
  auto paced_start = std::make_shared<Clock::time_point>();
  auto message = [plan, feed, paced_start](std::size_t s) {
    if (s >= feed->size()) return std::string(R"({"type":"Ping"})");
    const bench::FeedMessage& m = (*feed)[s];
    if (m.alert >= plan.burst && (s == 0 || (*feed)[s - 1].alert < plan.burst)) {
      *paced_start = Clock::now();
    }
    std::string text = m.text;
    if (m.stamp_at) bench::stamp(text.data(), *m.stamp_at);
    return text;
  };
  auto pause = [plan, feed, paced_start](std::size_t s) -> Clock::duration {
    if (s + 1 >= feed->size()) return std::chrono::hours(24);  // the plan is over
    const std::size_t next = (*feed)[s + 1].alert;
    if (next < plan.burst) return Clock::duration::zero();
    if ((*feed)[s].alert < plan.burst) return plan.settle;
    return *paced_start + plan.slot(next - plan.burst) - Clock::now();
  };
  return {std::move(message), std::move(pause)};
}

// One connection through the application's road: the burst's rate, then the paced alerts'
// latencies.
Figures measure(AlertConsumerConfig config, const bench::FeedPlan& plan) {
  Arrivals arrivals(plan.burst + plan.paced);
  SupervisorOptions options;
  options.clients->quic_options.ca_file = cert("ca.pem");
  options.clients->ws_options.ca_file = cert("ca.pem");
  bench::AlertPipeline pipeline(std::move(config), arrivals, std::move(options));
  return bench::figures(arrivals, plan);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i, unsigned long fallback) {
    return argc > i ? std::strtoul(argv[i], nullptr, 10) : fallback;
  };
  const auto runs = std::max<unsigned long>(arg(1, 7), 1);
  bench::FeedPlan plan;
  plan.burst = std::max<std::size_t>(arg(2, 20000), 1);
  plan.paced = std::max<std::size_t>(arg(3, 2000), 1);
  plan.rate = static_cast<unsigned>(std::max<unsigned long>(arg(4, 1000), 1));

  // The servers' process is forked before this one starts a thread.
  bench::ServerProcess servers([plan] {
    static std::optional<bench::WebSocketPlanServer> websocket;
    static std::optional<quistral::test::QuicTestServer> quic;
    websocket.emplace(plan, bench::PlanServerTls{cert("good.pem"), cert("good.key")});
    quistral::test::QuicTestServerOptions options;
    options.cert_file = cert("good.pem");
    options.key_file = cert("good.key");
    options.script = {quistral::test::AwaitAuthLine{},
                      quistral::test::SendControl{"{\"status\":\"ok\"}\n"}, quic_plan(plan)};
    quic.emplace(std::move(options));
    return std::vector<std::uint16_t>{websocket->port(), quic->port()};
  });
  if (servers.ports().size() != 2 || servers.ports()[0] == 0) {
    std::fprintf(stderr, "the server process did not start\n");
    return 1;
  }
  const AlertConsumerConfig websocket{
      fmt::format("wss://127.0.0.1:{}/api/ws/alerts", servers.ports()[0]), "ws", "", std::nullopt};
  const AlertConsumerConfig quic{"ws://unused", "quic",
                                 fmt::format("quic://127.0.0.1:{}", servers.ports()[1]), "bench"};
  log::set_sink_for_testing([](std::string_view) {});

  std::printf(
      "%lu runs; each transport per run: %zu alerts as fast as it takes them, then %zu at %u/s; "
      "both over TLS\n%s\n",
      runs, plan.burst, plan.paced, plan.rate,
      bench::describe(bench::feed_messages(0, plan.burst + plan.paced)).c_str());
  std::printf("%-4s %-10s %10s %9s %9s\n", "run", "transport", "alerts/s", "p50 us", "p99 us");
  std::vector<double> ratios;
  for (unsigned long r = 0; r < runs; ++r) {
    Figures ws;
    Figures q;
    if (r % 2 == 0) {
      ws = measure(websocket, plan);
      q = measure(quic, plan);
    } else {
      q = measure(quic, plan);
      ws = measure(websocket, plan);
    }
    if (!ws.complete || !q.complete) {
      std::printf("%-4lu alerts missing\n", r + 1);
      continue;
    }
    std::printf("%-4lu %-10s %10.0f %9.1f %9.1f\n", r + 1, "WebSocket", ws.alerts_per_second,
                ws.p50_us, ws.p99_us);
    std::printf("%-4lu %-10s %10.0f %9.1f %9.1f\n", r + 1, "QUIC", q.alerts_per_second, q.p50_us,
                q.p99_us);
    ratios.push_back(q.alerts_per_second / ws.alerts_per_second);
  }
  if (ratios.empty()) return 1;
  std::sort(ratios.begin(), ratios.end());
  std::printf(
      "QUIC / WebSocket alerts/s over %zu runs: min %.2f  median %.2f  max %.2f (goal >= 0.8)\n",
      ratios.size(), ratios.front(), ratios[ratios.size() / 2], ratios.back());
  return 0;
}
