#include "quic_consumer/address.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quistral::quic_consumer {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view kPrefix = "quic://";

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The strict "address:port" forms: IPv4 dotted quad, or an IPv6 address in brackets, each with a
// plain decimal port. Anything else goes through the host/port split.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view address;
  std::string_view port;
  bool v6 = false;
  // For "[::1]:4433", close is 4, so address is "::1" and port is "4433".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.find(':');
    // A second colon rejects the text here, so an unbracketed IPv6 address such as "::1:4433" goes
    // to the host/port split instead.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The strict form takes digits only, so "+443" falls through to the split. Five digits can still
  // overflow, and parse_port rejects "70000".
  if (!all_digits(port) || port.size() > 5) return std::nullopt;
  const auto number = parse_port(port);
  if (!number) return std::nullopt;
  boost::system::error_code ec;
  if (v6) {
    const auto ip = asio::ip::make_address_v6(std::string(address), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(ip, *number);
  }
  const auto ip = asio::ip::make_address_v4(std::string(address), ec);
  if (ec) return std::nullopt;
  return udp::endpoint(ip, *number);
}

}  // namespace

// A leading '+' is dropped first, so "+" alone reports an invalid digit while "" reports an empty
// string. After overflow the loop stops adding but still checks every character, so "99999x"
// reports an invalid digit rather than too large a number. "65536" reaches 65536 > 65535 and fails
// as too large.
Expected<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (text.empty()) return Error{"cannot parse integer from empty string"};
  if (digits.empty()) return Error{"invalid digit found in string"};
  std::uint32_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error{"invalid digit found in string"};
    if (!overflow) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      overflow = value > 65535;
    }
  }
  if (overflow) return Error{"number too large to fit in target type"};
  return static_cast<std::uint16_t>(value);
}

Expected<FeedTarget> parse_quic_url(std::string_view url) {
  if (url.substr(0, kPrefix.size()) != kPrefix) {
    return Error{"QUIC URL must start with quic://"};
  }
  const std::string_view rest = url.substr(kPrefix.size());

  if (auto endpoint = parse_socket_address(rest)) {
    FeedTarget target;
    // The host is the address's own text, which drops the brackets from an IPv6 literal.
    target.host = endpoint->address().to_string();
    target.port = endpoint->port();
    target.server_name = target.host;
    target.endpoint = *endpoint;
    return target;
  }

  // The last colon splits host from port, so "::1:4433" gives host "::1" and port 4433.
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return Error{fmt::format("QUIC URL must include port: {}", rest)};
  }
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port_text = rest.substr(colon + 1);
  const auto port = parse_port(port_text);
  if (!port) {
    return Error{fmt::format("Invalid port '{}': {}", port_text, port.error().message)};
  }

  FeedTarget target;
  target.host = std::string(host);
  target.port = *port;
  target.server_name = target.host;
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(target.host, ec);
  // Only an IP literal gets an endpoint here; a name leaves it empty for resolve_target to look
  // up.
  if (!ec) target.endpoint = udp::endpoint(literal, *port);
  return target;
}

asio::awaitable<Expected<udp::endpoint>> resolve_target(FeedTarget target) {
  // An endpoint from parsing is returned as is, with no name lookup.
  if (target.endpoint) co_return *target.endpoint;
  udp::resolver resolver(co_await asio::this_coro::executor);
  // numeric_service asks the resolver to treat the port as a number rather than a service name,
  // and as_tuple hands back the error code instead of throwing it.
  auto [ec, results] = co_await resolver.async_resolve(target.host, std::to_string(target.port),
                                                       udp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) {
    co_return Error{fmt::format("DNS resolution failed for '{}': {}", target.host, ec.message())};
  }
  if (results.empty()) {
    co_return Error{fmt::format("No addresses found for '{}'", target.host)};
  }
  co_return results.begin()->endpoint();
}

std::string endpoint_text(const udp::endpoint& endpoint) {
  // IPv6 gets brackets so the colon before the port cannot be read as part of the address.
  if (endpoint.address().is_v6()) {
    return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  }
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace quistral::quic_consumer
