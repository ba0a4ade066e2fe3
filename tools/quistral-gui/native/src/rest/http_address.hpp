#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quistral {

// An absolute http or https address with a host, checked before anything is sent: the HTTP
// library must never guess a scheme or reach another protocol.
struct HttpAddress {
  std::string url;
  std::string scheme;      // "http" or "https"
  std::string host;        // lower case; an IPv6 literal keeps its brackets
  std::uint16_t port = 0;  // the port named in the address, else the scheme's default
};

// Fails with "builder error" when the text is not an absolute address with a host, and with
// "builder error for url (text)" when its scheme is neither http nor https.
Expected<HttpAddress> parse_http_address(std::string_view text);

// Where a redirect's Location points, resolved against the address that answered; none when it
// cannot be read, leaves http and https, or resolves to a text that does not read back as an
// address (the next hop is sent to that text).
std::optional<HttpAddress> resolve_redirect(const HttpAddress& from, std::string_view location);

// Scheme, host and port are all the same.
bool same_origin(const HttpAddress& a, const HttpAddress& b) noexcept;

}  // namespace quistral
