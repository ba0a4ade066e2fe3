/*
 * Offers the GET and change recipes as boost::asio coroutines, so a request suspends on the
 * client's send instead of waiting in place. Each public call takes its arguments by value, so
 * they live in the coroutine frame across suspensions, builds a named RestRequest and co_awaits
 * send_with_key, which builds the client, attaches the key and prefixes transport failures. The
 * status is then judged, and a failed change's body is decoded as text.
 */
#include "rest/rest_request.hpp"

#include <utility>

#include <fmt/format.h>

#include "rest/body_text.hpp"
#include "rest/status_text.hpp"

namespace quistral {

namespace {

constexpr std::string_view kRequestFailedPrefix = "HTTP request failed: ";
constexpr std::string_view kParseFailedPrefix = "Failed to parse response: ";

// Only 200 to 299 succeeds; any other status is a failure.
bool is_success(std::uint16_t status) noexcept {
  return status >= 200 && status <= 299;
}

}  // namespace

Error response_decoding_error() {
  return Error{fmt::format("{}{}", kParseFailedPrefix, kDecodeErrorText)};
}

namespace {

// Builds the client, adds the key when it is set and not empty, and sends. Failures come back
// as the page's text: the client's own text when it cannot be built, else with the prefix.
boost::asio::awaitable<Expected<RestResponse>> send_with_key(RestClientOptions options,
                                                             RestRequest request,
                                                             std::optional<std::string> api_key) {
  // A build failure is passed on unprefixed, as the client's own text.
  auto client = build_rest_client(std::move(options));
  if (!client) co_return std::move(client).error();
  // An empty key counts as absent, so no empty X-API-Key header goes out.
  if (api_key && !api_key->empty()) request = with_api_key_header(std::move(request), *api_key);
  auto response = co_await client->send(std::move(request));
  if (!response) {
    co_return Error{fmt::format("{}{}", kRequestFailedPrefix, response.error().message)};
  }
  co_return response;
}

}  // namespace

boost::asio::awaitable<Expected<std::string>> rest_get(RestClientOptions options, std::string url,
                                                       std::optional<std::string> api_key) {
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
  RestRequest request{
      .method = HttpMethod::Get, .url = std::move(url), .body_need = BodyNeed::OnSuccess};
  auto response =
      co_await send_with_key(std::move(options), std::move(request), std::move(api_key));
  if (!response) co_return std::move(response).error();
  // Status comes before body: a non-2xx answer reports only its status.
  if (!is_success(response->status)) {
    co_return Error{fmt::format("API returned status {}", status_text(response->status))};
  }
  // A body read that failed after the head, the cap or the deadline, gets the parse-failed prefix
  // before the client's text.
  if (!response->body) {
    co_return Error{fmt::format("{}{}", kParseFailedPrefix, response->body.error().message)};
  }
  co_return std::move(*response->body);
}

boost::asio::awaitable<Expected<void>> rest_change(RestClientOptions options, HttpMethod method,
                                                   std::string url,
                                                   std::optional<std::string> api_key,
                                                   std::string json_body) {
  RestRequest request{.method = method,
                      .url = std::move(url),
                      .json_body = std::move(json_body),
                      .body_need = BodyNeed::OnFailure};
  auto response =
      co_await send_with_key(std::move(options), std::move(request), std::move(api_key));
  if (!response) co_return response.error();
  if (is_success(response->status)) co_return Expected<void>{};
  // An unreadable failure body yields empty text, leaving the message ending in ": ".
  const std::string text =
      response->body ? decode_body_text(*response->body, response->content_type) : std::string{};
  co_return Error{fmt::format("API returned status {}: {}", status_text(response->status), text)};
}

}  // namespace quistral
