// The REST client and the request steps shared by the REST commands, against the loopback
// server: what goes out, what each failure reads like, redirects, proxies and the deadline.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http_test_server.hpp"
#include "rest/rest_client.hpp"
#include "rest/rest_request.hpp"
#include "run_to_end.hpp"
#include "runtime/blocking.hpp"

namespace quistral {
namespace {

using test::HttpRoute;
using test::HttpTestServer;
using namespace std::chrono_literals;

// The path is joined from a build-time directory and "/ca.pem" at compile time; trusting this
// authority is what lets the "https" listener succeed in the redirect and proxy tests while
// "https-selfsigned" and "https-wrongname" are still refused.
constexpr std::string_view kCaFile = QUISTRAL_TEST_CERTS_DIR "/ca.pem";

// A deadline that only a hang reaches: requests that are not about the deadline use it, so a
// slow loaded machine never turns into a failure.
constexpr std::chrono::milliseconds kHangDeadline = 60s;

// Options for tests: the test authority, no proxy, and the deadline.
RestClientOptions test_options(std::chrono::milliseconds timeout = kHangDeadline) {
  // Fields not set here, such as max_body_bytes, keep their built-in values from
  // RestClientOptions' defaults.
  RestClientOptions options;
  options.timeout = timeout;
  options.ca_file = std::string(kCaFile);
  // An empty ProxyEnvironment means resolved settings that name no proxy, which differs from none
  // at all: ProcessProxyTest resets this optional so the client reads the process environment, and
  // TheHttpLibraryNeverReadsTheEnvironmentItself relies on this empty value winning over set
  // variables.
  options.proxy_environment = ProxyEnvironment{};
  return options;
}

// A port on which nothing listens: bound, never listening, so connecting is refused and no
// other process can take the port while the test runs.
class RefusingPort {
 public:
  // The address is value-initialized, so sin_port is zero and bind lets the kernel choose a free
  // loopback port; getsockname then reads back which one. Because listen is never called, a
  // connection to that port is refused while the bound socket keeps it taken.
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    // ntohs turns the network-order port into the host number that is put into the URL text.
    port_ = ntohs(address.sin_port);
  }
  // Closing the socket frees the port, so the object must outlive every request that expects a
  // refusal; in ReadingFailuresGiveThePageTheirTexts it lives for the whole loop.
  ~RefusingPort() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Each test gets its own HttpTestServer; looping tests call reset() and add their routes again for
// each case, then expect only that case's requests in the record.
class RestClientTest : public ::testing::Test {
 protected:
  HttpTestServer server_;
};

TEST_F(RestClientTest, SendsTheRequestShapeOfEachMethod) {
  server_.route({.path = "/api/watchlist/symbols/patterns", .status = 200});
  server_.route({.path = "/api/alerts/recent", .body = "[]"});
  struct Case {
    std::string name{};
    HttpMethod method{};
    std::optional<std::string> key{};
    std::optional<std::string> body{};
    std::string expected_method{};
  };
  const Case cases[] = {
      {"get with key", HttpMethod::Get, "k-123", std::nullopt, "GET"},
      {"get without key", HttpMethod::Get, std::nullopt, std::nullopt, "GET"},
      {"get with empty key", HttpMethod::Get, "", std::nullopt, "GET"},
      {"tab inside the key is a valid header value", HttpMethod::Get, "k\t123", std::nullopt,
       "GET"},
      {"post", HttpMethod::Post, "k-123", R"({"symbols":["AAPL"]})", "POST"},
      {"delete", HttpMethod::Delete, std::nullopt, R"({"symbols":["A\"B"]})", "DELETE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two routes added before the loop are discarded here with the previous case's requests,
    // which is why they are added again; the later size check of one request depends on this.
    server_.reset();
    server_.route({.path = "/api/watchlist/symbols/patterns", .status = 200});
    server_.route({.path = "/api/alerts/recent", .body = "[]"});
    if (c.method == HttpMethod::Get) {
      // The target keeps its query as written: "?limit=-1" must reach the server unchanged, as the
      // target check below expects.
      const auto body = test::run_to_end(
          rest_get(test_options(), server_.url("http", "/api/alerts/recent?limit=-1"), c.key));
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, "[]");
    } else {
      const auto done = test::run_to_end(
          rest_change(test_options(), c.method,
                      server_.url("http", "/api/watchlist/symbols/patterns"), c.key, *c.body));
      ASSERT_TRUE(done) << done.error().message;
    }
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.expected_method);
    // Only the change cases carry a body, so c.body alone tells which of the two targets was
    // requested.
    EXPECT_EQ(r.target, c.body ? "/api/watchlist/symbols/patterns" : "/api/alerts/recent?limit=-1");
    EXPECT_EQ(r.header("Accept"), "*/*");
    // "get with empty key" lands in the else branch: an empty key sends no header at all rather
    // than an empty one.
    if (c.key && !c.key->empty()) {
      EXPECT_EQ(r.header_count("X-API-Key"), 1u);
      EXPECT_EQ(r.header("X-API-Key"), *c.key);
    } else {
      EXPECT_EQ(r.header_count("X-API-Key"), 0u);
    }
    if (c.body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, *c.body);
      // With no Expect header the body goes out with the head instead of waiting for a 100
      // Continue answer.
      EXPECT_EQ(r.header_count("Expect"), 0u);
    } else {
      EXPECT_EQ(r.header_count("Content-Type"), 0u);
      EXPECT_EQ(r.body, "");
    }
  }
}

// Every case fails, with one of three message shapes. Anything that ends before an answer head
// (refusal, rejected certificate, deadline before the head) reads "HTTP request failed: error
// sending request for url (...)". A received error status reads "API returned status" with the
// code and its standard reason, ignoring the server's phrase and giving "<unknown status code>"
// for 599. A 200 body that stalls gives the parse failure.
TEST_F(RestClientTest, ReadingFailuresGiveThePageTheirTexts) {
  RefusingPort refusing;
  const std::string refused_url =
      "http://127.0.0.1:" + std::to_string(refusing.port()) + "/api/news/recent?limit=20";
  struct Case {
    std::string name{};
    HttpRoute route{};
    std::string listener = "http";
    std::string url{};  // empty: the route's path on the listener
    std::string expected{};
    // Only the cases about the deadline have a near one; the head of a stalled body must still
    // arrive before it, so that one is not tight either.
    std::chrono::milliseconds deadline = kHangDeadline;
  };
  const std::string path = "/api/news/recent";
  const Case cases[] = {
      {.name = "refused",
       .url = refused_url,
       .expected = "HTTP request failed: error sending request for url (" + refused_url + ")"},
      {.name = "untrusted certificate",
       .route = {.path = path, .body = "[]"},
       .listener = "https-selfsigned",
       .expected = "HTTP request failed: error sending request for url (" +
                   server_.url("https-selfsigned", path) + ")"},
      {.name = "certificate for another name",
       .route = {.path = path, .body = "[]"},
       .listener = "https-wrongname",
       .expected = "HTTP request failed: error sending request for url (" +
                   server_.url("https-wrongname", path) + ")"},
      {.name = "404",
       .route = {.path = path, .status = 404, .body = "gone"},
       .expected = "API returned status 404 Not Found"},
      {.name = "server's own phrase ignored",
       .route = {.path = path, .status = 404, .reason = "Gone Fishing"},
       .expected = "API returned status 404 Not Found"},
      {.name = "unknown status",
       .route = {.path = path, .status = 599},
       .expected = "API returned status 599 <unknown status code>"},
      {.name = "no answer head before the deadline",
       .route = {.path = path, .body = "[]", .delay_ms = 120'000},
       .expected =
           "HTTP request failed: error sending request for url (" + server_.url("http", path) + ")",
       .deadline = 1500ms},
      {.name = "body stalls past the deadline",
       .route = {.path = path, .body = "[{\"a\":", .stall = true},
       .expected = "Failed to parse response: request or response body error",
       .deadline = 5s},
      {.name = "error status with a stalled body is not read",
       .route = {.path = path, .status = 503, .stall = true},
       .expected = "API returned status 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    // The refused case has no route, so its path is empty, nothing is registered, and its explicit
    // url is used.
    if (!c.route.path.empty()) server_.route(c.route);
    const std::string url = c.url.empty() ? server_.url(c.listener, path) : c.url;
    const auto started = std::chrono::steady_clock::now();
    const auto body = test::run_to_end(rest_get(test_options(c.deadline), url, "k"));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, c.expected);
    // kHangDeadline / 2 is 30 seconds, so cases on the far deadline must end by themselves; the
    // 503 whose body stalls passes only if the client returns at the head without reading it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHangDeadline / 2);
  }
}

// A 2xx answer is success without reading the body; an error appends ": " and the body as UTF-8
// text. The latin-1 case's bytes E9 and E0 come back as C3 A9 and C3 A0 because the Content-Type
// names iso-8859-1. The FF byte, with no charset given, becomes EF BF BD, the replacement
// character. An error body that stalls leaves empty text after the colon rather than a failure of
// its own.
TEST_F(RestClientTest, ChangeFailuresCarryTheAnswerBodyAsText) {
  const std::string path = "/api/watchlist/symbols/patterns";
  struct Case {
    std::string name{};
    HttpRoute route{};
    std::string expected{};  // empty: success
    std::chrono::milliseconds deadline = kHangDeadline;
  };
  const Case cases[] = {
      {.name = "409 with a body",
       .route = {.path = path, .status = 409, .body = R"({"detail":"already watched"})"},
       .expected = R"(API returned status 409 Conflict: {"detail":"already watched"})"},
      {.name = "500 empty",
       .route = {.path = path, .status = 500},
       .expected = "API returned status 500 Internal Server Error: "},
      {.name = "latin-1 body",
       .route = {.path = path,
                 .status = 400,
                 .headers = {{"Content-Type", "text/plain; charset=iso-8859-1"}},
                 .body = "d\xE9j\xE0 vu"},
       .expected = "API returned status 400 Bad Request: d\xC3\xA9j\xC3\xA0 vu"},
      {.name = "invalid utf-8",
       .route = {.path = path, .status = 422, .body = "bad \xFF byte"},
       .expected = "API returned status 422 Unprocessable Content: bad \xEF\xBF\xBD byte"},
      {.name = "stalled error body counts as empty",
       .route = {.path = path, .status = 500, .body = "partial", .stall = true},
       .expected = "API returned status 500 Internal Server Error: ",
       .deadline = 5s},
      {.name = "201 with a body", .route = {.path = path, .status = 201, .body = "{\"ok\":1}"}},
      {.name = "204", .route = {.path = path, .status = 204}},
      {.name = "success body never read", .route = {.path = path, .status = 200, .stall = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    server_.route(c.route);
    // Both methods hit the one route without a reset in between, so two requests are recorded per
    // case; only the outcome is checked, not server_.requests().
    for (const HttpMethod method : {HttpMethod::Post, HttpMethod::Delete}) {
      const auto started = std::chrono::steady_clock::now();
      // The key is left out because these cases are about answers, not headers.
      const auto done =
          test::run_to_end(rest_change(test_options(c.deadline), method, server_.url("http", path),
                                       std::nullopt, R"({"symbols":["X"]})"));
      // The success cases are 201 with a body, 204, and a 200 whose body never arrives, which
      // shows rest_change returns on the head alone.
      if (c.expected.empty()) {
        EXPECT_TRUE(done) << done.error().message;
        // Success does not wait for the body, even one that never comes.
        EXPECT_LT(std::chrono::steady_clock::now() - started, kHangDeadline / 2);
      } else {
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message, c.expected);
      }
    }
  }
}

// A key holding LF, CR or DEL, unlike the tab accepted in SendsTheRequestShapeOfEachMethod, is
// refused before anything is sent, as are addresses that are empty, relative or missing a scheme.
// Only the ftp and file cases name their url in the message; the rest get a bare "builder error".
TEST_F(RestClientTest, UnbuildableRequestsSendNothing) {
  const std::string path = "/api/alerts/recent?limit=50";
  // The port comes from the live http listener, so the ftp and no-scheme cases point at a real
  // local port that still receives nothing.
  const std::string port = std::to_string(server_.port("http"));
  struct Case {
    std::string name{};
    std::string url{};
    std::string key{};
    std::string expected{};
  };
  const Case cases[] = {
      {"line feed in key", server_.url("http", path), "abc\ndef",
       "HTTP request failed: builder error"},
      {"carriage return in key", server_.url("http", path), "abc\r\nX-Evil: 1",
       "HTTP request failed: builder error"},
      {"delete character in key", server_.url("http", path), "abc\x7f",
       "HTTP request failed: builder error"},
      {"empty address", "", "k", "HTTP request failed: builder error"},
      {"relative address", "/api/alerts/recent", "k", "HTTP request failed: builder error"},
      {"no scheme", "127.0.0.1:" + port + path, "k", "HTTP request failed: builder error"},
      {"ftp", "ftp://127.0.0.1:" + port + path, "k",
       "HTTP request failed: builder error for url (ftp://127.0.0.1:" + port + path + ")"},
      {"file", "file:///etc/passwd", "k",
       "HTTP request failed: builder error for url (file:///etc/passwd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = test::run_to_end(rest_get(test_options(), c.url, c.key));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, c.expected);
  }
  // One check after the loop covers every case: the server recorded no request at all.
  EXPECT_TRUE(server_.requests().empty());
}

// The key "secret" travels only while every hop so far has the first request's scheme, host and
// port. "away and back" shows that once the key is dropped it stays dropped even when the chain
// returns to the origin. "other host name" reaches the same listener through localhost, and the
// key still goes, which shows hosts are compared by name rather than by address.
TEST_F(RestClientTest, RedirectsKeepTheKeyOnlyWithinTheOrigin) {
  struct Hop {
    std::string listener{};
    bool has_key{};
  };
  struct Case {
    std::string name{};
    std::vector<std::string> chain{};  // listener of each hop, last one answers
    std::vector<bool> key_seen{};
    bool via_localhost = false;  // the second hop names localhost instead of 127.0.0.1
  };
  const Case cases[] = {
      {.name = "same origin", .chain = {"http", "http", "http"}, .key_seen = {true, true, true}},
      {.name = "other port", .chain = {"http", "http-other"}, .key_seen = {true, false}},
      {.name = "other scheme", .chain = {"http", "https"}, .key_seen = {true, false}},
      {.name = "away and back",
       .chain = {"http", "http-other", "http"},
       .key_seen = {true, false, false}},
      {.name = "other host name",
       .chain = {"http", "http"},
       .key_seen = {true, false},
       .via_localhost = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    // Every hop but the last becomes a redirect to the next. Example: chain {"http", "http-other",
    // "http"} makes /hop0 redirect to /hop1 on http-other and /hop1 redirect to /hop2 on http, and
    // /hop2 answers [1] after the loop. Each route is served on whichever listener the Location
    // names.
    for (std::size_t i = 0; i + 1 < c.chain.size(); ++i) {
      std::string next = server_.url(c.chain[i + 1], "/hop" + std::to_string(i + 1));
      if (c.via_localhost) next.replace(next.find("127.0.0.1"), 9, "localhost");
      // Even hops answer 302 and odd hops 307, so longer chains exercise both codes; a GET stays a
      // GET under either.
      server_.route({.path = "/hop" + std::to_string(i),
                     .status = i % 2 ? 307 : 302,
                     .headers = {{"Location", next}}});
    }
    server_.route({.path = "/hop" + std::to_string(c.chain.size() - 1), .body = "[1]"});
    const auto body =
        test::run_to_end(rest_get(test_options(), server_.url(c.chain[0], "/hop0"), "secret"));
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "[1]");
    const auto requests = server_.requests();
    // One recorded request per hop, in order, so requests[i] is hop i.
    ASSERT_EQ(requests.size(), c.chain.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(requests[i].listener, c.chain[i]);
      EXPECT_EQ(requests[i].target, "/hop" + std::to_string(i));
      EXPECT_EQ(requests[i].header_count("X-API-Key"), c.key_seen[i] ? 1u : 0u);
    }
  }
}

// POST becomes GET on 301, 302 and 303, losing its body and Content-Type; 307 and 308 keep the
// method and body. DELETE keeps its method and body on 302 and 308 and becomes GET only on 303.
// The key stays on the second request each time.
TEST_F(RestClientTest, RedirectsChangeTheMethodAsHttpSays) {
  struct Case {
    HttpMethod method{};
    int status{};
    std::string second_method{};
    bool body_kept{};
  };
  const Case cases[] = {
      {HttpMethod::Post, 301, "GET", false},   {HttpMethod::Post, 302, "GET", false},
      {HttpMethod::Post, 303, "GET", false},   {HttpMethod::Post, 307, "POST", true},
      {HttpMethod::Post, 308, "POST", true},   {HttpMethod::Delete, 302, "DELETE", true},
      {HttpMethod::Delete, 303, "GET", false}, {HttpMethod::Delete, 308, "DELETE", true},
  };
  const std::string body = R"({"symbols":["AAPL"]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_.reset();
    // The relative Location "/to" resolves against the first URL, so the second hop is on the same
    // origin and keeps the key.
    server_.route({.path = "/from", .status = c.status, .headers = {{"Location", "/to"}}});
    server_.route({.path = "/to", .status = 200});
    const auto done = test::run_to_end(
        rest_change(test_options(), c.method, server_.url("http", "/from"), "k", body));
    ASSERT_TRUE(done) << done.error().message;
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.second_method);
    EXPECT_EQ(requests[1].body, c.body_kept ? body : "");
    EXPECT_EQ(requests[1].header_count("Content-Type"), c.body_kept ? 1u : 0u);
    EXPECT_EQ(requests[1].header("X-API-Key"), "k");
  }
}

// Four kinds of redirect end the request: too many hops, a non-http scheme, a step down from TLS
// to plain http, and, as a plain status error, a redirect status with no Location.
TEST_F(RestClientTest, RedirectsThatCannotBeFollowedFail) {
  // chain(length) makes /r0 to /r(length-1) answer 302 to the next path and /r(length) answer [],
  // then reads from /r0. For length 10 that is ten redirects and eleven requests.
  const auto chain = [&](int length) {
    server_.reset();
    for (int i = 0; i < length; ++i) {
      server_.route({.path = "/r" + std::to_string(i),
                     .status = 302,
                     .headers = {{"Location", "/r" + std::to_string(i + 1)}}});
    }
    server_.route({.path = "/r" + std::to_string(length), .body = "[]"});
    return test::run_to_end(rest_get(test_options(), server_.url("http", "/r0"), std::nullopt));
  };
  // The expected count of 11 and the /r10 address below only hold when kMaxRedirects is 10.
  const auto ten = chain(kMaxRedirects);
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(server_.requests().size(), 11u);

  // With eleven redirects /r10 is itself a redirect; the client stops there without requesting
  // /r11, so the count stays 11 and the message names /r10, the URL whose redirect was refused.
  const auto eleven = chain(kMaxRedirects + 1);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message, "HTTP request failed: error following redirect for url (" +
                                        server_.url("http", "/r10") + ")");
  EXPECT_EQ(server_.requests().size(), 11u);

  // The refused Location is never requested: one recorded request, and the message names the URL
  // that gave the redirect, not the target.
  for (const std::string location : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://x/"}) {
    SCOPED_TRACE(location);
    server_.reset();
    server_.route({.path = "/away", .status = 301, .headers = {{"Location", location}}});
    const auto body = test::run_to_end(rest_get(test_options(), server_.url("http", "/away"), "k"));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "HTTP request failed: error following redirect for url (" +
                                        server_.url("http", "/away") + ")");
    EXPECT_EQ(server_.requests().size(), 1u);
  }

  // Nothing asked for over TLS is fetched in the clear, with or without the key.
  for (const auto& [name, listener] :
       {std::pair{"same host", "http"}, {"other port", "http-other"}}) {
    SCOPED_TRACE(name);
    server_.reset();
    // The redirect leaves the "https" listener for a plain http one; in both cases only the https
    // request is recorded, so the clear listener is never reached.
    server_.route({.path = "/down",
                   .status = 302,
                   .headers = {{"Location", server_.url(listener, "/clear")}}});
    server_.route({.path = "/clear", .body = "[]"});
    const auto body =
        test::run_to_end(rest_get(test_options(), server_.url("https", "/down"), "k"));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "HTTP request failed: error following redirect for url (" +
                                        server_.url("https", "/down") + ")");
    EXPECT_EQ(server_.requests().size(), 1u);
  }

  // A redirect status without a Location is an answer like any other.
  server_.reset();
  // The route has no headers, so the 302 is reported like any error status, with "Found" as its
  // standard reason.
  server_.route({.path = "/nowhere", .status = 302});
  const auto body =
      test::run_to_end(rest_get(test_options(), server_.url("http", "/nowhere"), "k"));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "API returned status 302 Found");
}

// Proxies come from options.proxy_environment alone. A plain http request through a proxy goes to
// the proxy listener as GET. An https request is tunnelled: a CONNECT to the proxy, then a GET
// seen by the https listener. https_proxy is ignored for http, all_proxy covers both schemes, and
// a no_proxy that names the host or is "*" sends the request straight to the listener.
TEST_F(RestClientTest, ProxiesComeFromTheResolvedEnvironmentOnly) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_.port("proxy"));
  server_.route({.path = "/api/news", .body = "[]"});
  struct Case {
    std::string name{};
    ProxyEnvironment env{};
    std::string listener{};
    std::vector<std::pair<std::string, std::string>> seen{};  // listener, method
  };
  const Case cases[] = {
      {"http through http_proxy", {.http_proxy = proxy}, "http", {{"proxy", "GET"}}},
      {"http through all_proxy", {.all_proxy = proxy}, "http", {{"proxy", "GET"}}},
      {"https tunnelled",
       {.https_proxy = proxy},
       "https",
       {{"proxy", "CONNECT"}, {"https", "GET"}}},
      {"https proxy unused for http", {.https_proxy = proxy}, "http", {{"http", "GET"}}},
      {"no_proxy names the host",
       {.http_proxy = proxy, .no_proxy = "example.test,127.0.0.1"},
       "http",
       {{"http", "GET"}}},
      {"no_proxy star", {.all_proxy = proxy, .no_proxy = "*"}, "https", {{"https", "GET"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    server_.route({.path = "/api/news", .body = "[]"});
    // Only proxy_environment is overridden; the authority and deadline stay those of
    // test_options().
    auto options = test_options();
    options.proxy_environment = c.env;
    const std::string url = server_.url(c.listener, "/api/news?symbols=A&limit=50");
    const auto body = test::run_to_end(rest_get(options, url, "k"));
    ASSERT_TRUE(body) << body.error().message;
    const auto requests = server_.requests();
    // A tunnelled case records two requests, CONNECT on the proxy and GET on the https listener;
    // every other case records one.
    ASSERT_EQ(requests.size(), c.seen.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].listener, c.seen[i].first);
      EXPECT_EQ(requests[i].method, c.seen[i].second);
      // A tunnel request carries nothing of the request inside it.
      if (requests[i].method == "CONNECT") {
        EXPECT_EQ(requests[i].header_count("X-API-Key"), 0u);
      }
    }
    const auto& last = requests.back();
    // Through a plain http proxy the request line carries the whole address, so the target equals
    // url; sent straight or inside a tunnel it carries only the path and query.
    EXPECT_EQ(last.target, last.listener == "proxy" ? url : "/api/news?symbols=A&limit=50");
    EXPECT_EQ(last.header("X-API-Key"), "k");
  }
}

// These change the process environment; each test runs in a process of its own under CTest, and
// the fixture puts the variables back for a run of the whole binary.
class ProcessProxyTest : public RestClientTest {
 protected:
  // All eight proxy variables, lower and upper case, are saved as a value or as absent and then
  // unset, so each test starts with none set; TearDown puts back exactly what was saved, unsetting
  // those that had been absent.
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
    server_.route({.path = "/x", .body = "[]"});
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  // The same loopback address of the proxy listener as in
  // ProxiesComeFromTheResolvedEnvironmentOnly.
  std::string proxy() const { return "http://127.0.0.1:" + std::to_string(server_.port("proxy")); }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_{};
};

// Only HTTP_PROXY is set, so reaching the proxy listener shows the upper-case name is read when
// the client resolves from the process.
TEST_F(ProcessProxyTest, UpperCaseHttpProxyIsHonoured) {
  setenv("HTTP_PROXY", proxy().c_str(), 1);
  RestClientOptions options = test_options();
  options.proxy_environment.reset();  // read the process environment
  const auto body = test::run_to_end(rest_get(options, server_.url("http", "/x"), std::nullopt));
  ASSERT_TRUE(body) << body.error().message;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].listener, "proxy");
}

// test_options() is used unchanged, so its empty ProxyEnvironment says no proxy while http_proxy
// and ALL_PROXY point at one; the request arriving at the http listener shows nothing below the
// client reads those variables.
TEST_F(ProcessProxyTest, TheHttpLibraryNeverReadsTheEnvironmentItself) {
  setenv("http_proxy", proxy().c_str(), 1);
  setenv("ALL_PROXY", proxy().c_str(), 1);
  // Resolved settings without a proxy win over what the process environment says.
  const auto body =
      test::run_to_end(rest_get(test_options(), server_.url("http", "/x"), std::nullopt));
  ASSERT_TRUE(body) << body.error().message;
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].listener, "http");
}

// The timeout is taken from a value-initialized RestClientOptions, so the test follows the
// built-in value. The route holds its head for 60 s, so only the deadline can end the request; the
// bounds put it between 9.9 s and 30 s.
TEST_F(RestClientTest, TheBuiltInDeadlineIsTenSeconds) {
  server_.route({.path = "/slow", .body = "[]", .delay_ms = 60'000});
  RestClientOptions options = test_options();
  options.timeout = RestClientOptions{}.timeout;
  const auto started = std::chrono::steady_clock::now();
  const auto body = test::run_to_end(rest_get(options, server_.url("http", "/slow"), std::nullopt));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "HTTP request failed: error sending request for url (" +
                                      server_.url("http", "/slow") + ")");
  EXPECT_GE(elapsed, 9900ms);
  EXPECT_LT(elapsed, 30s);
}

// Each hop alone fits in the deadline, both together do not. The first hop has two seconds to
// spare, so only a deadline per hop could let the request succeed.
TEST_F(RestClientTest, TheDeadlineCoversAllRedirects) {
  // The deadline of 3 s passes 2 s into /b's 2.5 s wait, so the error names /b rather than /a.
  server_.route({.path = "/a", .status = 302, .headers = {{"Location", "/b"}}, .delay_ms = 1000});
  server_.route({.path = "/b", .body = "[]", .delay_ms = 2500});
  const auto body =
      test::run_to_end(rest_get(test_options(3s), server_.url("http", "/a"), std::nullopt));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "HTTP request failed: error sending request for url (" +
                                      server_.url("http", "/b") + ")");
}

// The deadline is far away: a case either ends on its own or has hung. A body announced above
// the cap is refused at the head, so the stalled answer (it announces more than it sends and then
// holds the connection) ends at once; a body without a length is counted as it arrives.
TEST_F(RestClientTest, BodiesAboveTheCapAreNotRead) {
  // The body is one KiB sent repeat times against a cap of 4096 bytes: 4 repeats make exactly 4096
  // and succeed, 5 make 5120 and are refused, whether announced or chunked. 65 × 1024 repeats make
  // 65 MiB, which the built-in kMaxBodyBytes refuses. For an error status an oversized body counts
  // as empty text.
  const std::string path = "/api/news/recent";
  struct Case {
    std::string name{};
    std::size_t cap{};
    int status = 200;
    int repeat{};  // times the 1 KiB body is sent
    bool chunked = false;
    bool stall = false;
    std::string expected{};  // empty: success
  };
  const std::string body_error = "Failed to parse response: request or response body error";
  const Case cases[] = {
      {.name = "exactly at the cap", .cap = 4096, .repeat = 4},
      {.name = "announced one chunk above the cap",
       .cap = 4096,
       .repeat = 5,
       .expected = body_error},
      {.name = "announced above the cap and never sent whole",
       .cap = 4096,
       .repeat = 4,
       .stall = true,
       .expected = body_error},
      {.name = "the built-in cap refuses 65 MiB",
       .cap = kMaxBodyBytes,
       .repeat = 65 * 1024,
       .expected = body_error},
      {.name = "unannounced, exactly at the cap", .cap = 4096, .repeat = 4, .chunked = true},
      {.name = "unannounced, one chunk above the cap",
       .cap = 4096,
       .repeat = 5,
       .chunked = true,
       .expected = body_error},
      {.name = "a failure's body above the cap counts as empty",
       .cap = 4096,
       .status = 500,
       .repeat = 5,
       .expected = "API returned status 500 Internal Server Error: "},
      {.name = "a failure's unannounced body above the cap counts as empty",
       .cap = 4096,
       .status = 500,
       .repeat = 5,
       .chunked = true,
       .expected = "API returned status 500 Internal Server Error: "},
  };
  const std::string kibibyte(1024, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    server_.route({.path = path,
                   .status = c.status,
                   .body = kibibyte,
                   .repeat = c.repeat,
                   .chunked = c.chunked,
                   .stall = c.stall});
    // The far deadline is passed explicitly, so only the cap can end the oversized cases early.
    RestClientOptions options = test_options(kHangDeadline);
    options.max_body_bytes = c.cap;
    const auto started = std::chrono::steady_clock::now();
    // 200 cases use rest_get and check the body; 500 cases use rest_change, since only change
    // failures carry the body text.
    if (c.status == 200) {
      const auto body = test::run_to_end(rest_get(options, server_.url("http", path), "k"));
      if (c.expected.empty()) {
        ASSERT_TRUE(body) << body.error().message;
        // For 4 repeats that is 4 × 1024 = 4096 bytes, which shows nothing was cut or padded.
        EXPECT_EQ(body->size(), kibibyte.size() * static_cast<std::size_t>(c.repeat));
      } else {
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().message, c.expected);
      }
    } else {
      const auto done = test::run_to_end(
          rest_change(options, HttpMethod::Post, server_.url("http", path), "k", "{}"));
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.expected);
    }
    // Ending within 30 s shows each refusal came from the announced length or from counting, not
    // from waiting for the connection to close.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kHangDeadline / 2) << "waited for more";
  }
}

// Requests started together on one thread, each recording when it ended.
class ConcurrentRequests {
 public:
  // A result slot is reserved before spawning, so index i stays valid. The detached coroutine only
  // starts once run_until runs io_; when its request ends it stores the Expected, appends its
  // index to ended_, and stops the context the first time done_ returns true.
  void start(std::string url, RestClientOptions options) {
    const std::size_t index = results_.size();
    results_.emplace_back();
    boost::asio::co_spawn(
        io_,
        [](ConcurrentRequests* self, std::size_t i, std::string u,
           RestClientOptions o) -> boost::asio::awaitable<void> {
          auto body = co_await rest_get(std::move(o), std::move(u), std::nullopt);
          // Writing through self and the index, not through a reference taken in start, stays
          // correct when later start calls reallocate results_.
          self->results_[i].emplace(std::move(body));
          self->ended_.push_back(i);
          // stop makes io_.run return while the other coroutines still wait; they never resume.
          if (self->done_()) self->io_.stop();
        }(this, index, std::move(url), std::move(options)),
        boost::asio::detached);
  }
  // Runs the requests on this thread alone until `done` holds when one has ended; those still
  // running are dropped with the context.
  void run_until(std::function<bool()> done) {
    // done_ is set before io_.run, since each ending coroutine calls it.
    done_ = std::move(done);
    io_.run();
  }

  // The optional is dereferenced unchecked, so only indices listed in ended() may be read.
  const Expected<std::string>& result(std::size_t i) const { return *results_[i]; }
  const std::vector<std::size_t>& ended() const { return ended_; }

 private:
  boost::asio::io_context io_;
  // One slot per started request, empty until that request ends.
  std::vector<std::optional<Expected<std::string>>> results_;
  // Indices in the order the requests ended.
  std::vector<std::size_t> ended_;
  std::function<bool()> done_;
};

// The stalled requests cannot end before the far deadline, so the fast one ends first unless it
// queues behind them.
TEST_F(RestClientTest, AFastRequestNeverWaitsForStalledOnes) {
  // Requests 0 to 7 wait on a head delayed 120 s under the 60 s deadline, and request 8 is the
  // fast one; stopping at the first end leaves exactly one entry, which must be 8.
  server_.route({.path = "/stalled", .body = "[]", .delay_ms = 120'000});
  server_.route({.path = "/fast", .body = "[1]"});
  ConcurrentRequests requests;
  constexpr std::size_t kStalled = 8;
  for (std::size_t i = 0; i < kStalled; ++i) {
    requests.start(server_.url("http", "/stalled"), test_options());
  }
  requests.start(server_.url("http", "/fast"), test_options());
  requests.run_until([&requests] { return !requests.ended().empty(); });

  ASSERT_EQ(requests.ended().size(), 1u);
  EXPECT_EQ(requests.ended().front(), kStalled) << "the fast request ended first";
  ASSERT_TRUE(requests.result(kStalled)) << requests.result(kStalled).error().message;
  EXPECT_EQ(*requests.result(kStalled), "[1]");
}

// Run one after another, only the first request would have reached the server by the time the
// first deadline passes; run at once, all nine have.
TEST_F(RestClientTest, TheDeadlineHoldsForNineStalledRequestsAtOnce) {
  // Nine requests with 5 s deadlines wait on a head delayed 120 s. The count recorded at the first
  // end must be nine, so all requests were in flight together; each then fails with the sending
  // error at its own deadline.
  server_.route({.path = "/stalled", .body = "[]", .delay_ms = 120'000});
  const std::string url = server_.url("http", "/stalled");
  constexpr std::size_t kStalled = 9;
  ConcurrentRequests requests;
  for (std::size_t i = 0; i < kStalled; ++i) requests.start(url, test_options(5s));
  std::optional<std::size_t> received_by_first_end;
  requests.run_until([&] {
    // The count is captured on the first call only, which happens when the first request ends;
    // later calls only check whether all nine have ended.
    if (!received_by_first_end) received_by_first_end = server_.requests().size();
    return requests.ended().size() == kStalled;
  });

  EXPECT_EQ(received_by_first_end, kStalled);
  ASSERT_EQ(requests.ended().size(), kStalled);
  for (std::size_t i = 0; i < kStalled; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(requests.result(i));
    EXPECT_EQ(requests.result(i).error().message,
              "HTTP request failed: error sending request for url (" + url + ")");
  }
}

// The work runs on a two-thread pool, off the test thread; the coroutine resumes on io, which runs
// on the test thread. An Expected holding an error comes back as an ordinary value, while an
// exception thrown by the work is rethrown at the co_await.
TEST(RunBlocking, RunsTheWorkOnThePoolAndResumesOnTheCallersExecutor) {
  boost::asio::io_context io;
  boost::asio::thread_pool pool(2);
  std::thread::id work_thread, resumed_thread;
  std::optional<Expected<std::string>> result{};
  std::string failure{};
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The work returns an Expected holding an Error, and it is stored in result unchanged.
        result.emplace(co_await runtime::run_blocking(pool.get_executor(), [&] {
          work_thread = std::this_thread::get_id();
          return Expected<std::string>(Error{"kept as a value"});
        }));
        resumed_thread = std::this_thread::get_id();
        // This work throws; catching it inside the coroutine shows the exception crosses from the
        // pool thread back to the caller.
        try {
          co_await runtime::run_blocking(pool.get_executor(),
                                         []() -> int { throw std::runtime_error("x"); });
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
      },
      boost::asio::detached);
  io.run();
  // Waiting for the pool threads before the checks.
  pool.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error().message, "kept as a value");
  EXPECT_NE(work_thread, std::this_thread::get_id());
  EXPECT_EQ(resumed_thread, std::this_thread::get_id());
  EXPECT_EQ(failure, "x");
}

}  // namespace
}  // namespace quistral
