#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quistral::test {

// One scripted answer of the loopback server (see http_test_server.py for the fields).
struct HttpRoute {
  std::string method = "*";
  std::string path{};
  bool prefix = false;
  int status = 200;
  std::string reason{};  // empty: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};    // bytes, sent as they are
  int repeat = 1;        // the body is sent this many times over, for large answers
  bool chunked = false;  // chunked transfer coding, one chunk per repeat: no Content-Length
  int delay_ms = 0;
  // Send the head announcing 1000 bytes more than the body, the body, then hold the connection.
  bool stall = false;
};

struct RecordedRequest {
  std::string listener{};
  std::string method{};
  std::string target{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};

  // How many headers of that name (any case) arrived, and the first one's value.
  std::size_t header_count(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
};

// The loopback HTTP/HTTPS server and proxy, run as a child process for the lifetime of this
// object. Listener names: "http", "http-other", "proxy", and with certificates "https",
// "https-selfsigned", "https-wrongname".
class HttpTestServer {
 public:
  struct Options {
    bool with_certificates = true;
    bool canned = false;
  };
  HttpTestServer() : HttpTestServer(Options{}) {}
  explicit HttpTestServer(Options options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port(std::string_view listener) const;
  // "http://127.0.0.1:port" (https for the TLS listeners) followed by `path_and_query`.
  std::string url(std::string_view listener, std::string_view path_and_query) const;

  void route(const HttpRoute& route);
  std::vector<RecordedRequest> requests();
  void reset();

 private:
  std::string call(const std::string& line);

  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string pending_;
  std::vector<std::pair<std::string, std::uint16_t>> ports_;
};

// The path of the server script, for tests that run it themselves.
std::string http_test_server_script();

}  // namespace quistral::test
