/*
 * Percent-encodes text byte by byte, keeping only the unreserved characters. encode_path_segment
 * uses the same escaping, and escapes every byte of an all-dot segment.
 */
#include "rest/percent_encoding.hpp"

#include <algorithm>

namespace quistral {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  out += '%';
  // High nibble first, then low: a space (0x20) becomes "%20" and byte 0xC3 becomes "%C3".
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 0x0F];
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view text) {
  // Only a non-empty all-dot text takes the full escape: ".." becomes "%2E%2E", "a.b" keeps its
  // dot, and "" stays empty.
  const bool only_dots =
      !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
  if (!only_dots) return percent_encode(text);
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) append_escaped(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace quistral
