#pragma once

#include <string>
#include <string_view>

// The server's half of the WebSocket opening handshake, for the servers written straight on TCP
// sockets. Never part of the product.
namespace quistral::testing {

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view key);

// The value of header `name` (any case) in an HTTP request; empty when it has none.
std::string header_value(std::string_view request, std::string_view name);

// The 101 answer to `request`, a complete client handshake.
std::string switching_protocols(std::string_view request);

}  // namespace quistral::testing
