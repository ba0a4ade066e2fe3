/*
 * Derives the service addresses from the settings: the REST base, the WebSocket address built from
 * that base, and an address carrying the API key as a percent-encoded query value. The
 * compile-time check fixes the length of the built-in base.
 */
#include "settings/service_addresses.hpp"

static_assert(quistral::kDefaultApiBase.size() == 30);

namespace quistral {
namespace {

// Searches left to right and resumes after each replaced piece, so inserted text is never scanned
// again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// The RFC 3986 unreserved characters, which go into a query value as they are.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string_view api_base_url(const RuntimeSettings& settings) noexcept {
  if (settings.api_url) return *settings.api_url;
  return kDefaultApiBase;
}

std::string ws_url_from_api_base(std::string_view base, std::string_view path) {
  std::string url = replace_all(replace_all(base, "http://", "ws://"), "https://", "wss://");
  while (!url.empty() && url.back() == '/') url.pop_back();
  url.append(path);
  return url;
}

std::string append_api_key_query(std::string_view url, const std::optional<std::string>& api_key) {
  std::string out(url);
  if (!api_key || api_key->empty()) return out;
  out += url.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
  // Every other byte becomes "%" and two uppercase hex digits: a blank becomes "%20", and each
  // byte of a multi-byte UTF-8 character is encoded on its own.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : *api_key) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool is_quic_protocol(std::string_view protocol) noexcept {
  return protocol == "quic";
}

}  // namespace quistral
