// The whole alert pipeline (WebSocket client, supervisor, delivery, page-event sink) beside a bare
// Beast reader that only reads frames, both fed by the same server in a process of its own, so
// that what each reader costs is not hidden behind the server's own work. Both read the same
// messages, varied as real servers send them (bench_feed.hpp: every alert with its own time, key
// order, optional keys and texts of real size, news contexts among them), and every alert
// carries the time the server wrote it to its socket. In each run, each reader gets one
// connection: a burst of alerts as fast as the socket takes them (alerts per second), then
// alerts paced at a steady rate (latency from the socket write to the reader's hands). The two
// readers take turns in each run, in alternating order, and every run is reported: the spread
// over runs is the figure, not one run's. With tls=1 the server speaks TLS with the test
// authority, which both readers verify.
//
//   feed_pipeline_bench [runs=7] [burst=20000] [paced=3000] [alerts_per_second=1000] [tls=0]
//
// Goals: the pipeline's rate at least half the bare reader's; its p99 latency at most 1 ms in
// every run where the bare reader's own p99 is under 1 ms.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509v3.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "alert_road.hpp"
#include "bench_feed.hpp"
#include "runtime/worker_pool.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bench = quistral::testing::bench;
using namespace quistral;
using bench::Arrivals;
using bench::Clock;
using bench::Figures;

std::string cert(const char* name) {
  return std::string(QUISTRAL_TEST_CERTS_DIR) + "/" + name;
}

// Where the readers connect: the port, and whether the server speaks TLS.
struct Feed {
  std::uint16_t port = 0;
  bool tls = false;
};

template <typename Ws>
asio::awaitable<void> read_frames(Ws& ws, std::string host, Arrivals& arrivals) {
  co_await ws.async_handshake(host, "/api/ws/alerts", asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const auto data = buffer.cdata();
    arrivals.mark(std::string_view(static_cast<const char*>(data.data()), data.size()));
    buffer.consume(buffer.size());
  }
}

// Over TLS the bare reader verifies the server as the application's client does: the test
// authority, the address in the certificate.
asio::awaitable<void> bare_reader(Feed feed, Arrivals& arrivals) {
  auto ex = co_await asio::this_coro::executor;
  const std::string port = std::to_string(feed.port);
  asio::ip::tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve("127.0.0.1", port, asio::use_awaitable);
  if (!feed.tls) {
    beast::websocket::stream<beast::tcp_stream> ws(ex);
    co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
    co_await read_frames(ws, "127.0.0.1:" + port, arrivals);
    co_return;
  }
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.load_verify_file(cert("ca.pem"));
  context.set_verify_mode(asio::ssl::verify_peer);
  beast::websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(ex, context);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
  co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
  co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_await read_frames(ws, "127.0.0.1:" + port, arrivals);
}

// The bare reader: frames read on one strand of a small pool, nothing else.
struct Bare {
  runtime::WorkerPool pool{3};
  Bare(Feed feed, Arrivals& arrivals) {
    asio::co_spawn(pool.make_strand(), bare_reader(feed, arrivals), asio::detached);
  }
};

SupervisorOptions trusting_test_authority() {
  SupervisorOptions options;
  options.clients->ws_options.ca_file = cert("ca.pem");
  return options;
}

// The application's pipeline: the supervisor with its WebSocket client, as the application runs it.
struct Pipeline {
  bench::AlertPipeline road;
  Pipeline(Feed feed, Arrivals& arrivals)
      : road({fmt::format("{}://127.0.0.1:{}/api/ws/alerts", feed.tls ? "wss" : "ws", feed.port),
              "ws", "", std::nullopt},
             arrivals, trusting_test_authority()) {}
};

// One connection of one reader: the burst's rate, then the paced alerts' latencies.
template <typename Reader>
Figures measure(Feed feed, const bench::FeedPlan& plan) {
  Arrivals arrivals(plan.burst + plan.paced);
  Reader reader(feed, arrivals);
  return bench::figures(arrivals, plan);
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const auto arg = [&](int i, unsigned fallback) {
    return argc > i ? static_cast<unsigned>(std::atoi(argv[i])) : fallback;
  };
  const unsigned runs = std::max(arg(1, 7), 1u);
  bench::FeedPlan plan;
  plan.burst = std::max(arg(2, 20000), 1u);
  plan.paced = std::max(arg(3, 3000), 1u);
  plan.rate = std::max(arg(4, 1000), 1u);
  const bool tls = arg(5, 0) != 0;

  // The server's process is forked before this one starts a thread.
  bench::ServerProcess server([plan, tls] {
    static std::optional<bench::WebSocketPlanServer> feed;
    feed.emplace(plan, tls ? bench::PlanServerTls{cert("good.pem"), cert("good.key")}
                           : bench::PlanServerTls{});
    return std::vector<std::uint16_t>{feed->port()};
  });
  if (server.ports().size() != 1 || server.ports()[0] == 0) {
    std::fprintf(stderr, "the server process did not start\n");
    return 1;
  }
  const Feed feed{server.ports()[0], tls};
  log::set_sink_for_testing([](std::string_view) {});

  std::printf(
      "%u runs; each reader per run: %zu alerts as fast as the socket takes them, then %zu at "
      "%u/s, %s\n%s\n",
      runs, plan.burst, plan.paced, plan.rate, tls ? "over TLS" : "plain TCP",
      bench::describe(bench::feed_messages(0, plan.burst + plan.paced)).c_str());
  std::printf("%-4s %-10s %10s %9s %9s %9s\n", "run", "reader", "alerts/s", "p50 us", "p99 us",
              "max us");
  std::vector<double> ratios;
  std::vector<double> bare_p99;
  std::vector<double> pipeline_p99;
  unsigned fair_runs = 0;      // runs whose bare p99 is under 1 ms
  unsigned fair_runs_met = 0;  // ... in which the pipeline's p99 is at most 1 ms
  for (unsigned r = 0; r < runs; ++r) {
    Figures bare;
    Figures pipeline;
    if (r % 2 == 0) {
      bare = measure<Bare>(feed, plan);
      pipeline = measure<Pipeline>(feed, plan);
    } else {
      pipeline = measure<Pipeline>(feed, plan);
      bare = measure<Bare>(feed, plan);
    }
    if (!bare.complete || !pipeline.complete) {
      std::printf("%-4u alerts missing\n", r + 1);
      continue;
    }
    for (const auto& [name, f] : {std::pair{"bare", bare}, std::pair{"pipeline", pipeline}}) {
      std::printf("%-4u %-10s %10.0f %9.1f %9.1f %9.1f\n", r + 1, name, f.alerts_per_second,
                  f.p50_us, f.p99_us, f.max_us);
    }
    ratios.push_back(pipeline.alerts_per_second / bare.alerts_per_second);
    bare_p99.push_back(bare.p99_us);
    pipeline_p99.push_back(pipeline.p99_us);
    if (bare.p99_us < 1000) {
      ++fair_runs;
      if (pipeline.p99_us <= 1000) ++fair_runs_met;
    }
  }
  if (ratios.empty()) return 1;
  const auto rate = spread(ratios);
  const auto bp = spread(bare_p99);
  const auto pp = spread(pipeline_p99);
  std::printf(
      "pipeline / bare alerts/s over %zu runs: min %.2f  median %.2f  max %.2f (goal >= 0.5)\n",
      ratios.size(), rate.min, rate.median, rate.max);
  std::printf("p99 latency over runs (us): bare min %.1f max %.1f | pipeline min %.1f max %.1f\n",
              bp.min, bp.max, pp.min, pp.max);
  std::printf(
      "runs with the bare p99 under 1 ms: %u; of these, pipeline p99 <= 1 ms in %u (goal: all)\n",
      fair_runs, fair_runs_met);
  return 0;
}
