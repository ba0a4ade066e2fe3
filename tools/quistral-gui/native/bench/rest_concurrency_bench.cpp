// REST requests under stalled neighbours: the latency of fast GETs to the loopback server while
// a number of other GETs wait on a server that never answers, beside the same fast GETs alone;
// then how long a batch of stalled GETs takes to fail with the built-in 10 s deadline. All run
// on a pool of four threads, the size of the application's task runtime.
//
//   rest_concurrency_bench [fast_requests=200] [stalled=4,9,32]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "http_test_server.hpp"
#include "rest/rest_request.hpp"
#include "runtime/worker_pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace quistral;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

RestClientOptions options() {
  RestClientOptions o;
  o.proxy_environment = ProxyEnvironment{};
  return o;
}

asio::awaitable<std::optional<Expected<std::string>>> get(std::string url) {
  co_return co_await rest_get(options(), std::move(url), std::nullopt);
}

std::future<std::optional<Expected<std::string>>> start(runtime::WorkerPool& pool,
                                                        std::string url) {
  return asio::co_spawn(pool.executor(), get(std::move(url)), asio::use_future);
}

// Median and 99th percentile of `count` fast GETs made one after another.
std::pair<double, double> fast_latency(runtime::WorkerPool& pool, const std::string& url,
                                       int count) {
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    auto result = start(pool, url).get();
    if (!result || !*result) std::fprintf(stderr, "fast request failed\n");
    samples.push_back(Millis(Clock::now() - started).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace

int main(int argc, char** argv) {
  const int fast = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<int> stalled_counts = {4, 9, 32};
  if (argc > 2) stalled_counts = {std::atoi(argv[2])};

  test::HttpTestServer server({.with_certificates = false});
  server.route({.path = "/stalled", .body = "[]", .delay_ms = 120'000});
  server.route({.path = "/fast", .body = "[]"});
  const std::string fast_url = server.url("http", "/fast");
  const std::string stalled_url = server.url("http", "/stalled");
  runtime::WorkerPool pool(4);

  const auto [alone_median, alone_p99] = fast_latency(pool, fast_url, fast);
  fmt::print("fast GET alone:                     median {:7.2f} ms  p99 {:7.2f} ms\n",
             alone_median, alone_p99);

  for (const int stalled : stalled_counts) {
    const auto started = Clock::now();
    std::vector<std::future<std::optional<Expected<std::string>>>> pending;
    for (int i = 0; i < stalled; ++i) pending.push_back(start(pool, stalled_url));
    const auto [median, p99] = fast_latency(pool, fast_url, fast);
    fmt::print("fast GET beside {:2} stalled GETs:     median {:7.2f} ms  p99 {:7.2f} ms\n",
               stalled, median, p99);
    for (auto& p : pending) (void)p.get();
    fmt::print("{:2} stalled GETs failed after         {:7.2f} s (deadline 10 s)\n", stalled,
               std::chrono::duration<double>(Clock::now() - started).count());
  }
  return 0;
}
