// Failure bodies shown to the user, decoded from whatever charset the server names.
#include "rest/body_text.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "json/writer.hpp"
#include "rest/ascii.hpp"

namespace quistral {

namespace {

// The charset parameter of a Content-Type value, lower case and unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  std::size_t start = content_type.find(';');
  while (start != std::string_view::npos) {
    const std::size_t end = content_type.find(';', start + 1);
    const std::string_view param = ascii::trim(content_type.substr(start + 1, end - start - 1));
    const auto equals = param.find('=');
    if (equals != std::string_view::npos &&
        ascii::lower(ascii::trim(param.substr(0, equals))) == "charset") {
      std::string_view value = ascii::trim(param.substr(equals + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return ascii::lower(value);
    }
    start = end;
  }
  return {};
}

bool means_windows_1252(std::string_view charset) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "windows-1252", "cp1252", "x-cp1252",   "iso-8859-1",  "iso8859-1",      "iso_8859-1",
      "iso88591",     "latin1", "l1",         "us-ascii",    "ascii",          "ansi_x3.4-1968",
      "cp819",        "ibm819", "iso-ir-100", "csisolatin1", "iso_8859-1:1987"};
  return std::find(kLabels.begin(), kLabels.end(), charset) != kLabels.end();
}

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_windows_1252(std::string_view body) {
  // 0x80 to 0x9F; the five bytes the code page leaves open map to the same C1 code point.
  static constexpr std::array<char32_t, 32> kHigh = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(body.size());
  for (char ch : body) {
    const auto b = static_cast<unsigned char>(ch);
    json::append_utf8(out, b >= 0x80 && b <= 0x9F ? kHigh[b - 0x80] : char32_t{b});
  }
  return out;
}

// Each maximal ill-formed part becomes one U+FFFD, as the web's decoders do.
std::string decode_utf8_lossy(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* end = p + body.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++p;
      continue;
    }
    int needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      json::append_utf8(out, kReplacement);
      ++p;
      continue;
    }
    const auto* q = p + 1;
    bool complete = true;
    for (int i = 0; i < needed; ++i, ++q) {
      const unsigned char lo = i == 0 ? low : 0x80;
      const unsigned char hi = i == 0 ? high : 0xBF;
      if (q == end || *q < lo || *q > hi) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(q - p));
    } else {
      json::append_utf8(out, kReplacement);
    }
    p = q;
  }
  return out;
}

bool means_utf8(std::string_view charset) {
  return charset.empty() || charset == "utf-8" || charset == "utf8" ||
         charset == "unicode-1-1-utf-8";
}

// Only plain names reach the converter: a "/" would ask it for transliteration or other
// behaviour, and nothing a server sends should pick more than the source charset.
bool is_plain_charset_name(std::string_view charset) {
  return charset.size() <= 40 && std::all_of(charset.begin(), charset.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == ':';
         });
}

struct IconvCloser {
  void operator()(iconv_t cd) const noexcept { iconv_close(cd); }
};
using Converter = std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser>;

// The bytes of one code unit: a byte that cannot be decoded is skipped with the rest of its unit,
// so that the text after it stays aligned.
std::size_t code_unit_size(std::string_view charset) {
  if (charset.starts_with("utf-32") || charset.starts_with("ucs-4")) return 4;
  if (charset.starts_with("utf-16") || charset.starts_with("ucs-2")) return 2;
  return 1;
}

// A Unicode scalar value: a code point that is neither a surrogate nor above U+10FFFF.
bool is_scalar_value(std::uint32_t c) noexcept {
  return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// None when the system's converter does not know the charset. The converter writes UTF-32 and
// every code point is checked before it is written as UTF-8: glibc's own UTF-8 output would carry
// a UCS-4 value above U+10FFFF as a five- or six-byte sequence that is no UTF-8 at all.
std::optional<std::string> decode_with_converter(std::string_view body, std::string_view charset) {
  const std::size_t unit = code_unit_size(charset);
  const std::string name(charset);
  iconv_t raw = iconv_open("UTF-32LE", name.c_str());
  if (raw == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  Converter converter(raw);

  std::string out;
  out.reserve(body.size());
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  std::array<char, 4096> chunk{};
  const auto convert = [&](char** from, std::size_t* from_left) {
    char* next = chunk.data();
    std::size_t room = chunk.size();
    const std::size_t done = iconv(raw, from, from_left, &next, &room);
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
    const auto written = static_cast<std::size_t>(next - chunk.data());
    for (std::size_t i = 0; i + 4 <= written; i += 4) {
      const std::uint32_t c = std::uint32_t{bytes[i]} | (std::uint32_t{bytes[i + 1]} << 8) |
                              (std::uint32_t{bytes[i + 2]} << 16) |
                              (std::uint32_t{bytes[i + 3]} << 24);
      json::append_utf8(out, is_scalar_value(c) ? static_cast<char32_t>(c) : kReplacement);
    }
    return done != static_cast<std::size_t>(-1) ? 0 : errno;
  };
  while (in_left > 0) {
    const int error = convert(&in, &in_left);
    if (error == 0 || error == E2BIG) continue;
    json::append_utf8(out, kReplacement);
    // EILSEQ: skip the unit that cannot start a character; EINVAL: the text ends mid-character.
    if (error != EILSEQ) break;
    const std::size_t skipped = std::min(unit, in_left);
    in += skipped;
    in_left -= skipped;
  }
  // Stateful charsets end in their initial state.
  (void)convert(nullptr, nullptr);
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  const std::string charset = charset_of(content_type);
  if (means_windows_1252(charset)) return decode_windows_1252(body);
  if (!means_utf8(charset) && is_plain_charset_name(charset)) {
    if (auto text = decode_with_converter(body, charset)) return std::move(*text);
  }
  return decode_utf8_lossy(body);
}

}  // namespace quistral
