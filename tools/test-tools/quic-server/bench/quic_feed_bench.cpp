// Alert feed over QUIC on loopback, client and server in one process:
//   1. alerts per second: a burst of alerts, one per stream, as fast as the feed takes them;
//   2. send-to-sink latency: paced alerts, from the moment the server hands a stream's last byte
//      to its transport until the client's event callback sees the alert;
//   3. memory the QUIC library keeps per delivered message on one long connection.
//
//   quic_feed_bench [burst-count] [paced-count]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quic_consumer/protocol.hpp"
#include "quic_consumer/quic_consumer.hpp"
#include "quic_consumer/transport.hpp"
#include "quic_test_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace quistral;
using namespace quistral::test;
using Clock = std::chrono::steady_clock;

std::string cert(const char* name) {
  return std::string(QUISTRAL_TEST_CERTS_DIR) + "/" + name;
}

// A realistic alert of about 700 bytes.
std::string alert(std::size_t i) {
  return R"({"type":"Alert","data":{"timestamp":"2026-01-05T09:31:00-05:00","bar_timestamp":null,)"
         R"("symbol":"S)" +
         std::to_string(i) +
         R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
         R"("price":12.34,"move_amount":1.02,"move_percent":9.03,"volume":1234567,)"
         R"("volume_display":"1.2M","volume_ratio":4.5,"tier":"A","tier_display":"A",)"
         R"("details":"New high of day on rising volume","country":"US","float_display":"12.3M",)"
         R"("float_shares":12300000,"short_percent":3.2,"reverse_split_date":null,)"
         R"("market_cap_display":"150M","company_name":"Example Corp","sector":"Technology",)"
         R"("industry":"Software","data_source":"live","recommendation":"TAKE",)"
         R"("confidence_score":0.82,"historical_win_rate":0.61,"sample_size":140,)"
         R"("reasoning":["volume","trend"],"has_breaking_news":false}})";
}

QuicTestServerOptions server_options(std::vector<Action> script) {
  QuicTestServerOptions o;
  o.cert_file = cert("good.pem");
  o.key_file = cert("good.key");
  o.script = std::move(script);
  return o;
}

struct Sink {
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  std::atomic<std::size_t> count{0};
  Clock::time_point connected{};
};

// Runs the client until `expected` alerts arrived; returns the sink.
void run_client(const std::string& url, Sink& sink, std::size_t expected) {
  asio::io_context io;
  std::stop_source stop;
  QuicConsumerOptions options;
  options.ca_file = cert("ca.pem");
  QuicConsumer consumer(
      url, "bench",
      [&](QuicConsumer::Event e) {
        const auto now = Clock::now();
        if (std::holds_alternative<QuicConsumer::Connected>(e)) {
          sink.connected = now;
          return;
        }
        if (!std::holds_alternative<AlertRow>(e)) return;
        {
          std::lock_guard lock(sink.mutex);
          sink.arrivals.push_back(now);
        }
        if (sink.count.fetch_add(1) + 1 == expected) stop.request_stop();
      },
      stop.get_token(), options);
  auto done = asio::co_spawn(io, QuicConsumer::run(std::move(consumer)), asio::use_future);
  io.run();
  done.get();
}

void throughput(std::size_t n) {
  std::vector<std::string> streams;
  for (std::size_t i = 0; i < n; ++i) streams.push_back(frame(alert(i)));
  QuicTestServer server(server_options(
      {AwaitAuthLine{}, SendControl{"{\"status\":\"ok\"}\n"}, SendStreams{streams}, AwaitAcked{}}));
  Sink sink;
  run_client(server.url(), sink, n);
  const double seconds =
      std::chrono::duration<double>(sink.arrivals.back() - sink.connected).count();
  std::printf("throughput: %zu alerts of %zu bytes in %.3f s = %.0f alerts/s\n", n, alert(0).size(),
              seconds, static_cast<double>(n) / seconds);
}

void latency(std::size_t n) {
  std::vector<Action> script{AwaitAuthLine{}, SendControl{"{\"status\":\"ok\"}\n"}};
  for (std::size_t i = 0; i < n; ++i) {
    SendStreams send;
    send.streams.push_back(frame(alert(i)));
    script.emplace_back(std::in_place_type<SendStreams>, std::move(send));
    script.emplace_back(std::in_place_type<Sleep>, std::chrono::milliseconds(1));
  }
  std::vector<Clock::time_point> sent(n);
  auto options = server_options(std::move(script));
  options.on_stream_sent = [&](std::size_t i) {
    if (i < sent.size()) sent[i] = Clock::now();
  };
  QuicTestServer server(options);
  Sink sink;
  run_client(server.url(), sink, n);
  std::vector<double> micros;
  for (std::size_t i = 0; i < n; ++i) {
    micros.push_back(std::chrono::duration<double, std::micro>(sink.arrivals[i] - sent[i]).count());
  }
  std::sort(micros.begin(), micros.end());
  auto pct = [&](double p) {
    return micros[static_cast<std::size_t>(p * static_cast<double>(n - 1))];
  };
  std::printf(
      "latency: %zu paced alerts, send-to-sink p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f "
      "us\n",
      n, pct(0.5), pct(0.9), pct(0.99), micros.back());
}

// Drives the transport directly to read how much the QUIC library holds as messages go by.
void library_memory(std::size_t n) {
  using namespace quistral::quic_consumer;
  std::vector<std::string> streams;
  for (std::size_t i = 0; i < n; ++i) streams.push_back(frame(alert(i)));
  QuicTestServer server(server_options(
      {AwaitAuthLine{}, SendControl{"{\"status\":\"ok\"}\n"}, SendStreams{streams}, AwaitAcked{}}));
  asio::io_context io;
  auto work = [&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto notifier = std::make_shared<detail::Notifier>(co_await asio::this_coro::executor);
    detail::TransportSettings settings;
    settings.server_name = "127.0.0.1";
    settings.alpn = "sorrendal-alerts";
    settings.ca_file = cert("ca.pem");
    std::stop_source stop;
    auto made = co_await detail::Connection::connect(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), settings,
        notifier, stop.get_token());
    auto connection = std::move(std::get<0>(*made));
    const auto control = *co_await connection->open_bidi_stream();
    (void)co_await connection->write(control, make_auth_line(std::nullopt));
    auto reply_reader = connection->reader(control);
    (void)co_await read_line(*reply_reader);
    std::size_t after_first = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto id =
          std::get<std::int64_t>(*co_await connection->accept_uni_stream(stop.get_token()));
      auto reader = connection->reader(id);
      (void)co_await read_stream_message(*reader);
      connection->release_stream(id);
      if (i == 999) after_first = connection->transport_memory();
    }
    co_return std::pair{after_first, connection->transport_memory()};
  };
  auto result = asio::co_spawn(asio::make_strand(io), work(), asio::use_future);
  io.run();
  const auto [at_1000, at_end] = result.get();
  std::printf(
      "library memory: %zu bytes after 1000 messages, %zu after %zu = %.0f bytes per message\n",
      at_1000, at_end, n, static_cast<double>(at_end - at_1000) / static_cast<double>(n - 1000));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t burst = argc > 1 ? std::stoul(argv[1]) : 20000;
  const std::size_t paced = argc > 2 ? std::stoul(argv[2]) : 2000;
  throughput(burst);
  latency(paced);
  library_memory(std::max<std::size_t>(burst, 2000));
  return 0;
}
