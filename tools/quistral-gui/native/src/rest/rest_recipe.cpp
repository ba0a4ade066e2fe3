/*
 * Turns one REST command into a single request and its outcome into the text a page receives.
 * rest_get and rest_change each build a RestRequest and pass it to send_with_key, which builds the
 * client, attaches the key and prefixes transport failures. Each then judges the status, and a
 * change that failed has its answer body turned into text by decode_body_text, which chooses
 * windows-1252 or lossy UTF-8 from the Content-Type's charset parameter.
 */
#include "rest/rest_recipe.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "json/writer.hpp"
#include "rest/ascii.hpp"
#include "rest/status_text.hpp"

namespace quistral {

namespace {

constexpr std::string_view kRequestFailedPrefix = "HTTP request failed: ";
constexpr std::string_view kParseFailedPrefix = "Failed to parse response: ";

// Only 2xx succeeds; any other status, a 3xx the client did not follow included, is a failure.
bool is_success(std::uint16_t status) noexcept {
  return status >= 200 && status <= 299;
}

// The charset parameter of a Content-Type value, lower case and unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
  // For "text/html; Charset=\"ISO-8859-1\"" the first ';' is at 9 and there is no other, so end is
  // npos and substr takes the rest; the name lowers to charset and the unquoted value comes back
  // as iso-8859-1.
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
    // A parameter without '=' or with another name is skipped, and the loop ends once end is npos.
    start = end;
  }
  return {};
}

// Exact match only, so a label with extra text such as "latin-1" is read as UTF-8.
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
    // Every byte gives one code point, looked up in kHigh for 0x80 to 0x9F and taken as its own
    // value otherwise, so this path never emits U+FFFD.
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
    // low and high bound only the first continuation byte, narrowed for E0, ED, F0 and F4 to
    // reject overlong forms, surrogates and values above U+10FFFF.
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
      // A continuation byte, C0, C1 or F5 to FF cannot start a sequence and is replaced on its
      // own.
      json::append_utf8(out, kReplacement);
      ++p;
      continue;
    }
    const auto* q = p + 1;
    bool complete = true;
    // q stops at the first missing or out-of-range byte: E2 82 at the end of the body becomes one
    // U+FFFD, while for E0 80 only E0 is replaced and 80 is then read as a lead and replaced
    // alone.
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
    // p jumps to q either way, so a byte that broke a sequence is examined again as a lead rather
    // than swallowed.
    p = q;
  }
  return out;
}

}  // namespace

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (means_windows_1252(charset_of(content_type))) return decode_windows_1252(body);
  return decode_utf8_lossy(body);
}

Error response_decoding_error() {
  return Error{fmt::format("{}{}", kParseFailedPrefix, kDecodeErrorText)};
}

namespace {

// Builds the client, adds the key when it is set and not empty, and sends. Failures come back
// as the page's text: the client's own text when it cannot be built, else with the prefix.
Expected<RestResponse> send_with_key(const RestClientOptions& options, RestRequest request,
                                     const std::optional<std::string>& api_key) {
  auto client = build_rest_client(options);
  // A build failure is passed on as the client's own text, without the request-failed prefix.
  if (!client) return std::move(client).error();
  if (api_key && !api_key->empty()) request = with_api_key_header(std::move(request), *api_key);
  auto response = client->send(request);
  if (!response) return Error{fmt::format("{}{}", kRequestFailedPrefix, response.error().message)};
  return response;
}

}  // namespace

Expected<std::string> rest_get(const RestClientOptions& options, std::string url,
                               std::optional<std::string> api_key) {
  auto response = send_with_key(
      options, {.method = HttpMethod::Get, .url = std::move(url), .body_need = BodyNeed::OnSuccess},
      api_key);
  if (!response) return std::move(response).error();
  // The status is checked before the body, so a failed status reports only itself.
  if (!is_success(response->status)) {
    return Error{fmt::format("API returned status {}", status_text(response->status))};
  }
  // A body that failed after the head, for example over the cap, becomes "Failed to parse
  // response: request or response body error".
  if (!response->body) {
    return Error{fmt::format("{}{}", kParseFailedPrefix, response->body.error().message)};
  }
  return std::move(*response->body);
}

Expected<void> rest_change(const RestClientOptions& options, HttpMethod method, std::string url,
                           std::optional<std::string> api_key, std::string json_body) {
  // OnFailure reads the body only of a failure, for the error text.
  auto response = send_with_key(options,
                                {.method = method,
                                 .url = std::move(url),
                                 .json_body = std::move(json_body),
                                 .body_need = BodyNeed::OnFailure},
                                api_key);
  if (!response) return response.error();
  if (is_success(response->status)) return {};
  // An unreadable failure body gives empty text, so the message ends in ": ".
  const std::string text =
      response->body ? decode_body_text(*response->body, response->content_type) : std::string{};
  return Error{fmt::format("API returned status {}: {}", status_text(response->status), text)};
}

}  // namespace quistral
