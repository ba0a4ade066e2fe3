/*
 * Runs Connection end to end against a local scripted test server over TLS. The server waits for
 * the auth line, answers ok, sends 300 framed messages on separate streams, then waits for them to
 * be acknowledged. The client runs as one coroutine on a strand and reads the auth reply with
 * read_line. It then accepts each unidirectional stream, reads one message with
 * read_stream_message and releases the stream. Finally it closes with a reason that the server
 * records.
 */
#include "quic_consumer/transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quic_test_server.hpp"

namespace quistral::quic_consumer::detail {
namespace {

namespace asio = boost::asio;
using namespace quistral::test;

// Certificate paths are built from a directory fixed at build time.
std::string certs(const char* name) { return std::string(QUISTRAL_TEST_CERTS_DIR) + "/" + name; }

TEST(Transport, Smoke) {
  QuicTestServerOptions so;
  so.cert_file = certs("good.pem");
  so.key_file = certs("good.key");
  std::vector<std::string> streams;
  for (int i = 0; i < 300; ++i) streams.push_back(frame("message " + std::to_string(i)));
  // The script runs in order, so the server sends nothing until the client's auth line has
  // arrived.
  so.script = {AwaitAuthLine{}, SendControl{"{\"status\":\"ok\"}\n"}, SendStreams{streams}, AwaitAcked{}};
  QuicTestServer server(so);

  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto fut = asio::co_spawn(strand, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto notifier = std::make_shared<Notifier>(co_await asio::this_coro::executor);
    TransportSettings ts;
    ts.server_name = "127.0.0.1";
    ts.alpn = "sorrendal-alerts";
    ts.ca_file = certs("ca.pem");
    std::stop_source stop;
    auto c = co_await Connection::connect(
        asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ts, notifier,
        stop.get_token());
    if (!c) throw std::runtime_error(c.error().message);
    // connect yields a tuple whose first element is the connection.
    auto conn = std::move(std::get<0>(*c)); fprintf(stderr,"connected\n");
    auto id = co_await conn->open_bidi_stream();
    auto w = co_await conn->write(*id, "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    if (!w) throw std::runtime_error(w.error().message);
    fprintf(stderr,"written\n"); auto r = conn->reader(*id);
    auto line = co_await read_line(*r);
    if (!line) throw std::runtime_error(line.error().message);
    std::vector<std::string> got{*line}; fprintf(stderr,"line %s\n", line->c_str());
    for (int i = 0; i < 300; ++i) {
      auto s = co_await conn->accept_uni_stream(stop.get_token());
      if (!s) throw std::runtime_error(s.error().message);
      auto sid = std::get<0>(*s);
      auto rd = conn->reader(sid);
      auto m = co_await read_stream_message(*rd);
      got.push_back(m.value_or("<none>"));
      conn->release_stream(sid);
    }
    conn->close(0, "shutdown");
    co_return got;
  }, asio::use_future);
  io.run();
  auto got = fut.get();
  // One auth reply plus 300 messages, in the order they were sent.
  ASSERT_EQ(got.size(), 301u);
  EXPECT_EQ(got[0], "{\"status\":\"ok\"}");
  EXPECT_EQ(got[300], "message 299");
  // The close reaches the server asynchronously, so the test waits until the first connection
  // record shows it before reading that record.
  ASSERT_TRUE(server.wait_for([](auto& r) { return !r.empty() && r[0].client_closed; }));
  auto rec = server.connections()[0];
  EXPECT_EQ(rec.client_close_reason, "shutdown");
  EXPECT_EQ(rec.stream_credit, 400u);
}

}  // namespace
}  // namespace quistral::quic_consumer::detail
