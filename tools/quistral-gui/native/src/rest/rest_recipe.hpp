#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rest/rest_client.hpp"
#include "util/expected.hpp"

namespace quistral {

// The steps every REST command shares: build a client, send one request with the key when it is
// set and not empty, check the status, and turn each failure into the text the page receives.

// A GET. Gives the body of an answer with a status from 200 to 299, or one of:
// the client's own text (client not built), "HTTP request failed: {}",
// "API returned status {}" (the body is not read), "Failed to parse response: {}".
Expected<std::string> rest_get(const RestClientOptions& options, std::string url,
                               std::optional<std::string> api_key);

// A POST or DELETE with a compact JSON body. Succeeds on a status from 200 to 299 without reading
// the answer's body; otherwise fails with the client's own text, "HTTP request failed: {}" or
// "API returned status {}: {}" carrying the body as text ("" when it could not be read).
Expected<void> rest_change(const RestClientOptions& options, HttpMethod method, std::string url,
                           std::optional<std::string> api_key, std::string json_body);

// "Failed to parse response: error decoding response body", for a GET body that is not the JSON
// the command expects.
Error response_decoding_error();

// An answer's body as text, decoded by the charset its Content-Type names (UTF-8 when none):
// UTF-8, or windows-1252 for that label and the labels that mean it (iso-8859-1, latin1,
// us-ascii, ...); any other charset is read as UTF-8. Bytes that cannot be decoded become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

}  // namespace quistral
