#include "rest/http_address.hpp"

#include <charconv>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "rest/ascii.hpp"
#include "rest/rest_client.hpp"

namespace quistral {

namespace {

// Fills the address from a parsed URL; none when it is not http or https or has no host.
std::optional<HttpAddress> from_view(const boost::urls::url_view_base& view) {
  HttpAddress address;
  address.scheme = ascii::lower(view.scheme());
  if (address.scheme != "http" && address.scheme != "https") return std::nullopt;
  if (!view.has_authority() || view.encoded_host().empty()) return std::nullopt;
  // After an authority the path is empty or begins with "/"; the parser lets "http://h:./x"
  // through, and resolving against such an address gives one that reads differently.
  if (const auto path = view.encoded_path(); !path.empty() && !path.starts_with('/')) {
    return std::nullopt;
  }
  address.url = std::string(view.buffer());
  address.host = ascii::lower(view.encoded_host());
  if (view.has_port() && !view.port().empty()) {
    // Read the digits here: the parser keeps only the low 16 bits of a port that is too large.
    const std::string_view digits = view.port();
    unsigned long port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc{} || end != digits.data() + digits.size() || port == 0 || port > 65535) {
      return std::nullopt;
    }
    address.port = static_cast<std::uint16_t>(port);
  } else {
    address.port = address.scheme == "https" ? 443 : 80;
  }
  return address;
}

}  // namespace

Expected<HttpAddress> parse_http_address(std::string_view text) {
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Error{std::string(kBuilderErrorText)};
  const std::string scheme = ascii::lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") {
    return Error{fmt::format("{} for url ({})", kBuilderErrorText, text)};
  }
  auto address = from_view(*parsed);
  if (!address) return Error{std::string(kBuilderErrorText)};
  return std::move(*address);
}

std::optional<HttpAddress> resolve_redirect(const HttpAddress& from, std::string_view location) {
  const auto base = boost::urls::parse_uri(from.url);
  const auto reference = boost::urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *reference, target)) return std::nullopt;
  target.remove_fragment();
  // The next hop is sent to this text, so it must read back as the very address it names.
  auto next = parse_http_address(target.buffer());
  if (!next) return std::nullopt;
  return std::move(*next);
}

bool same_origin(const HttpAddress& a, const HttpAddress& b) noexcept {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

}  // namespace quistral
