/*
 * Implements the feed's wire rules on top of any StreamReader. It builds the auth line by hand,
 * reads the server's reply byte by byte up to LF, and reads each one-way stream as a four-byte
 * big-endian length and then the payload. Both readers bound their input and reject text that
 * utf8_error finds malformed.
 */
#include "quic_consumer/protocol.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/text.hpp"

namespace quistral::quic_consumer {

std::string make_auth_line(const std::optional<std::string>& api_key) {
  std::string line = R"({"action":"auth","api_key":")";
  if (api_key) {
    for (const char c : *api_key) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          line += "\\\"";
          break;
        case '\\':
          line += "\\\\";
          break;
        case '\b':
          line += "\\b";
          break;
        case '\f':
          line += "\\f";
          break;
        case '\n':
          line += "\\n";
          break;
        case '\r':
          line += "\\r";
          break;
        case '\t':
          line += "\\t";
          break;
        default:
          if (byte < 0x20) {
            line += fmt::format("\\u{:04x}", byte);
          } else {
            line += c;
          }
      }
    }
  }
  line += "\"}\n";
  return line;
}

bool reply_accepted(std::string_view reply) {
  return reply.find("\"ok\"") != std::string_view::npos;
}

std::optional<std::string> utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // cont(k) is false past the end, so a truncated sequence fails the check instead of reading out
  // of range.
  auto cont = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    const unsigned char b = at(i);
    std::size_t len = 0;
    bool ok = false;
    if (b < 0x80) {
      len = 1;
      ok = true;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      ok = cont(i + 1);
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // The second byte is narrowed for 0xE0, which excludes overlong three-byte forms, and for
      // 0xED, which excludes surrogates U+D800-DFFF.
      const bool second = i + 1 < n && ((b == 0xE0)   ? (at(i + 1) >= 0xA0 && at(i + 1) <= 0xBF)
                                        : (b == 0xED) ? (at(i + 1) >= 0x80 && at(i + 1) <= 0x9F)
                                                      : cont(i + 1));
      ok = second && cont(i + 2);
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      // 0xF0 needs 0x90 or more to exclude overlong forms, and 0xF4 stops at 0x8F, so nothing goes
      // past U+10FFFF.
      const bool second = i + 1 < n && ((b == 0xF0)   ? (at(i + 1) >= 0x90 && at(i + 1) <= 0xBF)
                                        : (b == 0xF4) ? (at(i + 1) >= 0x80 && at(i + 1) <= 0x8F)
                                                      : cont(i + 1));
      ok = second && cont(i + 2) && cont(i + 3);
    }
    if (!ok) {
      // A known length running past the end counts as truncation: 0xE2 0x82 ending the input fails
      // cont(i + 2) with i + 3 > n, so it is incomplete rather than invalid.
      if (len > 0 && i + len > n) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      return fmt::format("invalid utf-8 sequence from index {}", i);
    }
    i += len;
  }
  return std::nullopt;
}

boost::asio::awaitable<Expected<std::string>> read_line(StreamReader& stream) {
  std::string buffer;
  buffer.reserve(256);
  for (;;) {
    auto byte = co_await stream.read_exact(1);
    if (!byte) co_return Error{fmt::format("read_line failed: {}", byte.error().message)};
    // The LF ends the line and is not kept.
    if ((*byte)[0] == '\n') break;
    buffer += (*byte)[0];
    // Checked after each byte, so a line of exactly kMaxReplyBytes bytes fits and one more byte
    // fails.
    if (buffer.size() > kMaxReplyBytes) co_return Error{"Response too large"};
  }
  if (auto bad = utf8_error(buffer)) co_return Error{std::move(*bad)};
  co_return buffer;
}

boost::asio::awaitable<std::optional<std::string>> read_stream_message(StreamReader& stream) {
  // A stream shorter than four bytes yields nothing, without a log line.
  auto prefix = co_await stream.read_exact(4);
  if (!prefix) co_return std::nullopt;
  const auto& p = *prefix;
  // Big-endian: the bytes 00 00 01 00 give a length of 256.
  const std::uint32_t length = (std::uint32_t{static_cast<unsigned char>(p[0])} << 24) |
                               (std::uint32_t{static_cast<unsigned char>(p[1])} << 16) |
                               (std::uint32_t{static_cast<unsigned char>(p[2])} << 8) |
                               std::uint32_t{static_cast<unsigned char>(p[3])};
  if (length > kMaxMessageBytes) {
    log::warn(log::kQuicConsumer, "QUIC alert: payload too large: {} bytes", length);
    co_return std::nullopt;
  }
  auto payload = co_await stream.read_exact(length);
  if (!payload) co_return std::nullopt;
  if (auto bad = utf8_error(*payload)) {
    log::debug(log::kQuicConsumer, "QUIC alert: invalid UTF-8: {}", *bad);
    co_return std::nullopt;
  }
  co_return std::move(*payload);
}

}  // namespace quistral::quic_consumer
