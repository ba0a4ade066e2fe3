#pragma once

// The alert feed's own framing on top of the QUIC streams: the authentication exchange on the
// control stream, one length-prefixed message per server-opened one-way stream, and the pong line.
// Nothing here knows about QUIC, so every rule can be exercised with an in-memory stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "util/expected.hpp"

namespace quistral::quic_consumer {

inline constexpr std::size_t kMaxReplyBytes = 4096;
inline constexpr std::uint32_t kMaxMessageBytes = 1'000'000;
inline constexpr std::string_view kPongLine = "{\"action\":\"pong\"}\n";

// One receiving stream half. `read_exact` yields exactly `n` bytes, or fails with the transport's
// text when the stream ends early, is reset or the connection is lost.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  virtual boost::asio::awaitable<Expected<std::string>> read_exact(std::size_t n) = 0;
};

// `{"action":"auth","api_key":"KEY"}` and LF, the key written as the body of a JSON string.
std::string make_auth_line(const std::optional<std::string>& api_key);

// The server's reply is accepted when it holds the four characters "ok" (with the quotes)
// anywhere; nothing else about it is examined, and the server relies on exactly that.
bool reply_accepted(std::string_view reply);

// Empty when `bytes` is well-formed UTF-8, otherwise the decoder's text naming the first bad byte.
std::optional<std::string> utf8_error(std::string_view bytes);

// Reads the reply up to its first LF, one byte at a time. Errors: "read_line failed: {}",
// "Response too large", or the UTF-8 decoder's text.
boost::asio::awaitable<Expected<std::string>> read_line(StreamReader& stream);

// Reads one framed message (4-byte big-endian length, then that many bytes of UTF-8). Nothing when
// the stream is too short, announces more than 1,000,000 bytes, or is not UTF-8; the last two are
// logged. Bytes after the payload are left unread.
boost::asio::awaitable<std::optional<std::string>> read_stream_message(StreamReader& stream);

}  // namespace quistral::quic_consumer
