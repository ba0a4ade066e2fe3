/*
 * Builds the server's 101 answer to a WebSocket opening request from the raw request text:
 * header_value finds the client's Sec-WebSocket-Key, accept_key derives the accept value from it,
 * and switching_protocols puts that into the response head.
 */
#include "raw_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>

#include <fmt/format.h>

namespace quistral::testing {

std::string accept_key(std::string_view key) {
  // The key is joined with the fixed GUID the WebSocket handshake specifies, hashed with SHA-1,
  // and the 20-byte digest base64-encoded into 4 * 7 = 28 characters plus the terminator
  // EVP_EncodeBlock writes.
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n));
}

std::string header_value(std::string_view request, std::string_view name) {
  std::size_t at = 0;
  // Scanning starts after the first CRLF, so the request line is never taken as a header; the
  // colon must sit exactly at the name's length, so a longer name with the same prefix does not
  // match.
  while ((at = request.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const auto line = request.substr(at, request.find("\r\n", at) - at);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i) {
      same = same && std::tolower(static_cast<unsigned char>(line[i])) ==
                         std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return {};
}

std::string switching_protocols(std::string_view request) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      accept_key(header_value(request, "Sec-WebSocket-Key")));
}

}  // namespace quistral::testing
