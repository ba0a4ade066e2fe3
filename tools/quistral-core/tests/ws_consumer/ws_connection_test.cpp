/*
 * Tests WsConnection against in-process servers: FeedServer, whose sessions the test thread drives
 * frame by frame, and OneAnswerServer, which writes one fixed reply. Each connection runs as a
 * coroutine on a strand of a small WorkerPool and hands its outcome back through a std::promise.
 * Meanwhile the test thread plays the server side and then blocks on the future. The cases cover
 * the handshake and frame order, the text hook and what it may claim, the message size limit,
 * certificate and name checks, the connect timeout, the wording of handshake and address errors,
 * and redact_api_key.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "feed_server.hpp"
#include "runtime/worker_pool.hpp"
#include "ws_consumer/ws_connection.hpp"

namespace quistral::ws {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testing::ClientFrame;
using testing::FeedServer;
using testing::FeedServerOptions;

// Directory from which the TLS cases load their .pem and .key files, by certificate name.
const std::string kCerts = QUISTRAL_TEST_CERTS_DIR;

// Runs `body` on a strand of a small pool and returns its result to the test thread.
template <typename T>
T run_on_strand(runtime::WorkerPool& pool, std::function<asio::awaitable<T>()> body) {
  // The promise lives in this frame; get() below blocks until the coroutine has set it.
  std::promise<T> result;
  auto run = [](std::function<asio::awaitable<T>()> f,
                std::promise<T>& out) -> asio::awaitable<void> { out.set_value(co_await f()); };
  asio::co_spawn(pool.make_strand(), run(std::move(body), result), asio::detached);
  return result.get_future().get();
}

// Gives the handshake status line on success or the connect error on failure; the connection
// itself is dropped as the coroutine ends.
Expected<std::string> connect_and_report(runtime::WorkerPool& pool, std::string url,
                                         ConnectOptions options) {
  return run_on_strand<Expected<std::string>>(
      pool, [url, options]() -> asio::awaitable<Expected<std::string>> {
        auto conn = co_await WsConnection::connect(url, options);
        if (!conn) co_return conn.error();
        co_return (*conn)->handshake_status();
      });
}

// Every item the connection yields, up to and with the server's close frame.
asio::awaitable<std::vector<WsItem>> items_until_close(WsConnection& conn) {
  std::vector<WsItem> got;
  // try_next never waits. When nothing is queued, the loop waits for async_ready and tries again,
  // so a wake-up with nothing to take just loops. The Close item is kept and ends the list.
  for (;;) {
    auto item = conn.try_next();
    if (!item) {
      co_await conn.async_ready(asio::use_awaitable);
      continue;
    }
    const bool last = item->kind == WsItem::Kind::Close;
    got.push_back(std::move(*item));
    if (last) co_return got;
  }
}

TEST(WsConnectionTest, SendsThePlainHandshakeAndYieldsFramesInOrder) {
  FeedServer server;
  runtime::WorkerPool pool(2);
  std::promise<std::vector<WsItem>> items;
  auto collect = [](std::string url,
                    std::promise<std::vector<WsItem>>& out) -> asio::awaitable<void> {
    auto conn = co_await WsConnection::connect(url, {});
    if (!conn) {
      ADD_FAILURE() << conn.error().message;
      out.set_value({});
      co_return;
    }
    EXPECT_EQ((*conn)->handshake_status(), "101 Switching Protocols");
    // With empty options, keepalive is off.
    EXPECT_FALSE((*conn)->keepalive_enabled());
    co_await (*conn)->send_text("hello server");
    out.set_value(co_await items_until_close(**conn));
  };
  // The api_key value carries %26, so the target check below shows the query reaches the server as
  // given, not decoded.
  asio::co_spawn(pool.make_strand(), collect(server.url("/api/ws/alerts?x=1&api_key=k%26y"), items),
                 asio::detached);
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->target(), "/api/ws/alerts?x=1&api_key=k%26y");
  for (const auto& h : session->request_headers()) {
    EXPECT_EQ(h.find("User-Agent"), std::string::npos) << h;
  }
  auto from_client = session->next_from_client(30s);
  ASSERT_TRUE(from_client);
  EXPECT_EQ(from_client->data, "hello server");
  session->send_text("one");
  session->send_binary(std::string("\x00\x01", 2));
  session->send_ping("p1");
  session->send_text("two");
  // The client answers the ping on its own with a pong carrying the same payload, and still yields
  // the ping as an item.
  auto pong = session->next_from_client(30s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, ClientFrame::Kind::Pong);
  EXPECT_EQ(pong->data, "p1");
  session->send_close(4000, "bye\nnow");
  auto got = items.get_future().get();
  // Five items: the pong the client sent is not among them, and the close item renders its code
  // and reason with the newline escaped.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].kind, WsItem::Kind::Text);
  EXPECT_EQ(got[0].data, "one");
  EXPECT_EQ(got[1].kind, WsItem::Kind::Binary);
  EXPECT_EQ(got[2].kind, WsItem::Kind::Ping);
  EXPECT_EQ(got[2].data, "p1");
  EXPECT_EQ(got[3].data, "two");
  EXPECT_EQ(got[4].kind, WsItem::Kind::Close);
  EXPECT_EQ(got[4].data, "code 4000, reason \"bye\\nnow\"");
}

// What the text hook saw, written on the connection's strand and read by the test thread.
struct HookLog {
  // Hook calls come from the connection's strand while the test thread reads, so every field is
  // used under this mutex.
  std::mutex mutex;
  std::vector<std::string> seen;
  bool connection_gone = false;
  // Counts hook calls made after connection_gone was set; the drop test expects none.
  int calls_after_gone = 0;

  void record(std::string_view text) {
    std::lock_guard lock(mutex);
    if (connection_gone) ++calls_after_gone;
    seen.emplace_back(text);
  }
};

TEST(WsConnectionTest, TextHookSeesFramesInOrderAndOnlyDeclinedOnesAreYielded) {
  FeedServer server;
  runtime::WorkerPool pool(2);
  auto hook_log = std::make_shared<HookLog>();
  std::promise<std::vector<WsItem>> items;
  auto collect = [](std::string url, std::shared_ptr<HookLog> log,
                    std::promise<std::vector<WsItem>>& out) -> asio::awaitable<void> {
    ConnectOptions options;
    options.on_text = [log](std::string_view text) {
      log->record(text);
      // Returning true claims the text, so it is not yielded; only frames the hook declines come
      // out of try_next.
      return text.starts_with("take");
    };
    auto conn = co_await WsConnection::connect(url, options);
    std::vector<WsItem> got;
    if (conn) got = co_await items_until_close(**conn);
    out.set_value(std::move(got));
  };
  asio::co_spawn(pool.make_strand(), collect(server.url("/api/ws/alerts"), hook_log, items),
                 asio::detached);
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  for (const char* text : {"take 1", "keep 2", "take 3", "take 4", "keep 5"}) {
    session->send_text(text);
    // Sent right after the first text, the binary frame becomes the first yielded item, because
    // the hook claimed that text.
    if (std::string_view(text) == "take 1") session->send_binary("take binary");
  }
  session->send_close(1000, "bye");
  const auto got = items.get_future().get();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind, WsItem::Kind::Binary);  // binary frames never reach the hook
  EXPECT_EQ(got[0].data, "take binary");
  EXPECT_EQ(got[1].kind, WsItem::Kind::Text);
  EXPECT_EQ(got[1].data, "keep 2");
  EXPECT_EQ(got[2].data, "keep 5");
  EXPECT_EQ(got[3].kind, WsItem::Kind::Close);
  std::lock_guard lock(hook_log->mutex);
  // The hook saw all five texts in arrival order, whether it claimed them or not.
  EXPECT_EQ(hook_log->seen,
            (std::vector<std::string>{"take 1", "keep 2", "take 3", "take 4", "keep 5"}));
}

// The reader goes on after the owner has closed and dropped the connection (the close handshake
// is still under way), but the hook, which may refer to the owner, is never called again.
TEST(WsConnectionTest, TextHookIsNotCalledOnceTheConnectionIsDropped) {
  FeedServer server;
  runtime::WorkerPool pool(2);
  auto hook_log = std::make_shared<HookLog>();
  std::promise<void> dropped;
  auto drop_on_first = [](std::string url, std::shared_ptr<HookLog> log,
                          std::promise<void>& done) -> asio::awaitable<void> {
    ConnectOptions options;
    // Declines the first frame, so that it wakes this coroutine; takes the rest.
    options.on_text = [log](std::string_view text) {
      log->record(text);
      return text != "frame 0";
    };
    auto conn = co_await WsConnection::connect(url, options);
    if (conn) {
      while (!(*conn)->try_next()) co_await (*conn)->async_ready(asio::use_awaitable);
      (*conn)->close();
      // Destroys the connection after close has started the close handshake, while its reader may
      // still be running.
      conn->reset();
      std::lock_guard lock(log->mutex);
      // Set only after the reset and under the lock, so any hook call counted from here on came
      // after the drop.
      log->connection_gone = true;
    }
    done.set_value();
  };
  asio::co_spawn(pool.make_strand(), drop_on_first(server.url("/api/ws/alerts"), hook_log, dropped),
                 asio::detached);
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  // Many frames at once: most are still unread when the connection is dropped.
  for (int i = 0; i < 2000; ++i) session->send_text("frame " + std::to_string(i));
  dropped.get_future().get();
  // The first frame the server gets from the client is its close frame.
  auto closing = session->next_from_client(30s);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->kind, ClientFrame::Kind::Close);
  while (session->is_open()) std::this_thread::sleep_for(10ms);
  std::lock_guard lock(hook_log->mutex);
  EXPECT_TRUE(hook_log->connection_gone);
  EXPECT_EQ(hook_log->calls_after_gone, 0);
  // Fewer than 2000 texts reached the hook, so the frames read after the drop were not passed to
  // it.
  EXPECT_LT(hook_log->seen.size(), 2000u);
}

// A message over the connection's limit is its last item: the rest of it is never read and TCP
// goes at once, without a close frame; one at the limit is yielded whole.
TEST(WsConnectionTest, MessageOverTheLimitEndsTheConnectionAtOnce) {
  FeedServer server;
  runtime::WorkerPool pool(2);
  std::promise<std::vector<WsItem>> items;
  auto collect = [](std::string url,
                    std::promise<std::vector<WsItem>>& out) -> asio::awaitable<void> {
    ConnectOptions options;
    // A limit of 64 bytes: the 64-byte text below fits exactly, and the 65-byte one is one byte
    // over.
    options.max_message_bytes = 64;
    auto conn = co_await WsConnection::connect(url, options);
    std::vector<WsItem> got;
    while (conn) {
      auto item = (*conn)->try_next();
      if (!item) {
        co_await (*conn)->async_ready(asio::use_awaitable);
        continue;
      }
      // Any item other than Text, here TooLarge, ends the collection.
      const bool last = item->kind != WsItem::Kind::Text;
      got.push_back(std::move(*item));
      if (last) break;
    }
    out.set_value(std::move(got));
  };
  asio::co_spawn(pool.make_strand(), collect(server.url("/api/ws/alerts"), items), asio::detached);
  auto session = server.next_session("/api/ws/alerts");
  ASSERT_TRUE(session);
  session->send_text(std::string(64, 'a'));
  session->send_text(std::string(65, 'b'));
  session->send_text("never read");
  const auto got = items.get_future().get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, WsItem::Kind::Text);
  EXPECT_EQ(got[0].data, std::string(64, 'a'));
  EXPECT_EQ(got[1].kind, WsItem::Kind::TooLarge);
  auto ended = session->next_from_client(30s);
  ASSERT_TRUE(ended);
  // Ended means the TCP stream closed without a close frame from the client.
  EXPECT_EQ(ended->kind, ClientFrame::Kind::Ended);
}

TEST(WsConnectionTest, TlsChecksTheChainAndTheName) {
  struct Case {
    const char* cert;
    const char* host;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"good", "localhost", true, ""},
      {"good", "127.0.0.1", true, ""},
      {"wrongname", "localhost", false, "certificate verify failed"},
      {"wrongname", "127.0.0.1", false, "certificate verify failed"},
      {"selfsigned", "localhost", false, "certificate verify failed"},
  };
  runtime::WorkerPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " via " + c.host);
    // A fresh server per case serves the named certificate. The client trusts only ca.pem, and a
    // case that should fail must report certificate verify failed.
    FeedServerOptions opts;
    opts.cert_file = kCerts + "/" + c.cert + ".pem";
    opts.key_file = kCerts + "/" + c.cert + ".key";
    FeedServer server(opts);
    ConnectOptions options;
    options.ca_file = kCerts + "/ca.pem";
    auto result = connect_and_report(pool, server.url("/api/ws/news", c.host), options);
    // Streams the status or the error message, so a wrong outcome shows why.
    EXPECT_EQ(result.has_value(), c.ok) << (result ? *result : result.error().message);
    // The message is checked only when failure was both expected and seen, since error() has
    // nothing to give on success.
    if (!c.ok && !result) {
      EXPECT_NE(result.error().message.find(c.error_part), std::string::npos)
          << result.error().message;
    }
  }
}

TEST(WsConnectionTest, SystemTrustStoreDoesNotTrustTheTestAuthority) {
  runtime::WorkerPool pool(2);
  FeedServerOptions opts;
  opts.cert_file = kCerts + "/good.pem";
  opts.key_file = kCerts + "/good.key";
  FeedServer server(opts);
  // Empty options set no ca_file, so the client verifies against the default trust store, which
  // must reject this server.
  auto result = connect_and_report(pool, server.url("/api/ws/news", "localhost"), {});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("certificate verify failed"), std::string::npos);
}

TEST(WsConnectionTest, SilentServerFailsTheAttemptAfterTheTimeout) {
  runtime::WorkerPool pool(2);
  FeedServerOptions opts;
  opts.silent = true;
  FeedServer server(opts);
  ConnectOptions options;
  // The silent server accepts TCP and then never answers, so only the 200 ms timeout can end the
  // attempt. An accepted_connections of 1 below confirms that TCP itself connected.
  options.connect_timeout = 200ms;
  auto result = connect_and_report(pool, server.url("/api/ws/alerts"), options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "connection attempt timed out");
  EXPECT_EQ(server.accepted_connections(), 1);
}

// Reads one request and answers it with `answer` (nothing at all when empty), then ends TCP.
class OneAnswerServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The thread serves a single
  // connection, and every step takes an error_code, so a failed read or write just moves on to the
  // shutdown.
  explicit OneAnswerServer(std::string answer)
      : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}),
        thread_([this, answer = std::move(answer)] {
          asio::ip::tcp::socket socket(context_);
          boost::system::error_code ec;
          acceptor_.accept(socket, ec);
          if (ec) return;
          asio::streambuf request;
          // Reads up to the blank line that ends the request headers; the reply is written
          // whatever was read.
          asio::read_until(socket, request, "\r\n\r\n", ec);
          // An empty answer writes nothing, so the client sees the stream end with no reply.
          asio::write(socket, asio::buffer(answer), ec);
          socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }) {}
  // Waits for the single exchange to finish.
  ~OneAnswerServer() { thread_.join(); }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/ws/news";
  }

 private:
  asio::io_context context_;
  asio::ip::tcp::acceptor acceptor_;
  // Declared after context_ and acceptor_, so both exist before the thread starts using them.
  std::thread thread_;
};

// Only an answer the client read is reported as declined, with its own status; a handshake cut
// short says that it failed, never the status the stream holds as a placeholder meanwhile.
TEST(WsConnectionTest, HandshakeErrorsNameOnlyAnAnswerThatCame) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
  };
  const Case cases[] = {
      {"a refusal", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "WebSocket handshake declined: HTTP 403 Forbidden"},
      {"no answer at all", "", "WebSocket handshake failed: "},
      {"an answer cut short", "HTTP/1.1 101 Switching Protocols\r\nUpgr",
       "WebSocket handshake failed: "},
  };
  runtime::WorkerPool pool(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswerServer server(c.answer);
    auto result = connect_and_report(pool, server.url(), {});
    ASSERT_FALSE(result);
    // rfind at position 0 is a prefix check: the message must start with the expected wording.
    EXPECT_EQ(result.error().message.rfind(c.error, 0), 0u) << result.error().message;
    // No 500 may appear anywhere, so a cut-short handshake never reports a status it did not read.
    EXPECT_EQ(result.error().message.find("500"), std::string::npos) << result.error().message;
  }
}

TEST(WsConnectionTest, BadAddressesFailWithoutEchoingTheAddress) {
  runtime::WorkerPool pool(2);
  // A wrong scheme, text that is no URL, and a URL with no host, each holding api_key=secret.
  for (const char* url : {"http://127.0.0.1:1/x?api_key=secret", "not a url api_key=secret",
                          "ws:///path?api_key=secret"}) {
    SCOPED_TRACE(url);
    auto result = connect_and_report(pool, url, {});
    ASSERT_FALSE(result);
    // The error must not echo the key, wherever the parse failed.
    EXPECT_EQ(result.error().message.find("secret"), std::string::npos) << result.error().message;
  }
}

TEST(RedactApiKeyTest, CutsTheKeyParameter) {
  struct Case {
    std::string_view url;
    std::string_view logged;
  };
  // Only the trailing api_key parameter is cut, together with its ? or & separator; an earlier
  // api_key, as in the last case, stays.
  const Case cases[] = {
      {"wss://h/api/ws/alerts?api_key=abc", "wss://h/api/ws/alerts"},
      {"wss://h/api/ws/alerts?a=1&api_key=abc", "wss://h/api/ws/alerts?a=1"},
      {"wss://h/api/ws/alerts", "wss://h/api/ws/alerts"},
      {"wss://h/p?api_key=x&b=2&api_key=abc", "wss://h/p?api_key=x&b=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_api_key(c.url), c.logged);
  }
}

}  // namespace
}  // namespace quistral::ws
