#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rest/rest_client.hpp"
#include "util/expected.hpp"

namespace quistral {

// The steps every REST command shares: build a client, send one request with the key when it is
// set and not empty, check the status, and turn each failure into the text the page receives.
// Both run on the caller's executor without blocking it.

// A GET. Gives the body of an answer with a status from 200 to 299, or one of:
// the client's own text (client not built), "HTTP request failed: {}",
// "API returned status {}" (the body is not read), "Failed to parse response: {}".
boost::asio::awaitable<Expected<std::string>> rest_get(RestClientOptions options, std::string url,
                                                       std::optional<std::string> api_key);

// A POST or DELETE with a compact JSON body. Succeeds on a status from 200 to 299 without reading
// the answer's body; otherwise fails with the client's own text, "HTTP request failed: {}" or
// "API returned status {}: {}" carrying the body as text ("" when it could not be read).
boost::asio::awaitable<Expected<void>> rest_change(RestClientOptions options, HttpMethod method,
                                                   std::string url,
                                                   std::optional<std::string> api_key,
                                                   std::string json_body);

// "Failed to parse response: error decoding response body", for a GET body that is not the JSON
// the command expects.
Error response_decoding_error();

}  // namespace quistral
