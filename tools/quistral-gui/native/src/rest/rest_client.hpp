#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rest/proxy_environment.hpp"
#include "util/expected.hpp"

namespace quistral {

// Texts of the client's failure kinds. They are all that a page ever sees of a failure: the
// transport's own messages are never passed on.
inline constexpr std::string_view kBuilderErrorText = "builder error";
inline constexpr std::string_view kSendErrorText = "error sending request";
inline constexpr std::string_view kRedirectErrorText = "error following redirect";
inline constexpr std::string_view kBodyErrorText = "request or response body error";
inline constexpr std::string_view kDecodeErrorText = "error decoding response body";

// The most redirects one request follows; the next one fails the request.
inline constexpr int kMaxRedirects = 10;

// The largest answer body read. Real answers are a few hundred kilobytes at most; a larger body
// is a broken or hostile server, and reading it would only fill memory.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;

enum class HttpMethod { Get, Post, Delete };

// Which answers need their body read. Reading requests need it only from a success; changes only
// from a failure, for the error text. An answer whose body is not needed is cut off after its
// head, so a server that stalls there cannot hold the caller.
enum class BodyNeed { OnSuccess, OnFailure };

struct RestRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url{};
  // Sent as X-API-Key when present and not empty. A key holding a control character makes the
  // request unbuildable, and nothing is sent.
  std::optional<std::string> api_key{};
  // Sent with Content-Type "application/json" when present.
  std::optional<std::string> json_body{};
  BodyNeed body_need = BodyNeed::OnSuccess;
};

struct RestResponse {
  std::uint16_t status = 0;
  // The Content-Type of the answer, empty when it named none.
  std::string content_type;
  // The body when it was needed (empty when it was not), or kBodyErrorText when reading it
  // failed after the head had arrived, the deadline included, or when it was larger than the
  // client's cap.
  Expected<std::string> body{std::string{}};
};

struct RestClientOptions {
  // Covers the whole request: connecting, TLS, every redirect, the answer's head and its body.
  std::chrono::milliseconds timeout{std::chrono::seconds{10}};
  // A file of trusted certificates that replaces the system's trust store; tests use it.
  std::string ca_file;
  // Proxy settings; none means they are read from the process environment when the client is
  // built.
  std::optional<ProxyEnvironment> proxy_environment;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// One HTTP client, made for one command call. Its requests never block a thread: each is driven
// by the caller's executor (on a strand of its own), so any number of them run at once and none
// waits for another, nor for file or keyring work.
class RestClient {
 public:
  explicit RestClient(RestClientOptions options);

  // Sends one request, following up to kMaxRedirects redirects of status 301, 302, 303, 307 or
  // 308; the deadline runs from this call over every hop. The API key is dropped for good at the
  // first redirect that changes scheme, host or port, and a redirect from https to http is
  // refused, so nothing asked for over TLS is fetched in the clear. 301 and 302 turn a POST into
  // a GET and 303 turns anything into a GET, without the body. Errors carry the kind's text,
  // followed by " for url (address)" for a sending or redirect failure and for an address whose
  // scheme is not http or https.
  boost::asio::awaitable<Expected<RestResponse>> send(RestRequest request) const;

 private:
  RestClientOptions options_;
};

// Builds a client with a whole-request deadline (10 s unless the options say otherwise), the
// system's certificate trust, proxies from the environment and the body cap. Fails with
// kBuilderErrorText when the HTTP library cannot be set up.
Expected<RestClient> build_rest_client(RestClientOptions options = {});

// The request with `key` as its X-API-Key value, unaltered.
RestRequest with_api_key_header(RestRequest request, std::string key);

}  // namespace quistral
