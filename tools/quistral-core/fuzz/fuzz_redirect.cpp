// Resolves an arbitrary Location (the input after its first line) against an arbitrary address
// that answered (the first line). A redirect that is followed must lead to an address that reads
// back as itself: the next hop is sent to exactly that text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rest/http_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t line_end = input.find('\n');
  if (line_end == std::string_view::npos) return 0;
  const auto from = quistral::parse_http_address(input.substr(0, line_end));
  if (!from) return 0;
  const auto next = quistral::resolve_redirect(*from, input.substr(line_end + 1));
  if (!next) return 0;
  const auto again = quistral::parse_http_address(next->url);
  if (!again || again->url != next->url || again->scheme != next->scheme ||
      again->host != next->host || again->port != next->port) {
    std::abort();
  }
  return 0;
}
