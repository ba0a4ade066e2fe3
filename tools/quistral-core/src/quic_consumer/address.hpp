#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/expected.hpp"

namespace quistral::quic_consumer {

// Where one connection attempt goes: the server's address when the text already names one, and
// the name the server's certificate must carry.
struct FeedTarget {
  std::string host;  // host text as written (an IPv6 address without brackets)
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::udp::endpoint> endpoint;  // set when no name lookup is needed
  std::string server_name;
};

// Reads a port the way the feed address has always been read: decimal, an optional leading '+',
// 0 to 65535. The error is the number parser's own text.
Expected<std::uint16_t> parse_port(std::string_view text);

// Splits a "quic://host:port" address. A host that is an IP address literal needs no lookup.
Expected<FeedTarget> parse_quic_url(std::string_view url);

// Fills in the endpoint with the first address the system resolver returns, whichever family.
boost::asio::awaitable<Expected<boost::asio::ip::udp::endpoint>> resolve_target(FeedTarget target);

// "127.0.0.1:4433" or "[::1]:4433".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace quistral::quic_consumer
