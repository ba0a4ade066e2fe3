/*
 * Checks how a stored base address becomes a feed address. The base comes from the settings or a
 * default, its http scheme is swapped for the socket one and a path is appended. The API key is
 * then added as one percent-encoded query value, and a separate test fixes which protocol text
 * selects QUIC.
 */
#include <gtest/gtest.h>

#include "settings/service_addresses.hpp"

namespace quistral {
namespace {

// Only nullopt falls back to kDefaultApiBase; stored empty text is returned unchanged.
TEST(ApiBaseUrlTest, StoredTextWinsEvenWhenEmpty) {
  struct Case {
    std::optional<std::string> api_url;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, kDefaultApiBase},
      {"http://h:8080/", "http://h:8080/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api_url.value_or("<none>"));
    RuntimeSettings s;
    s.api_url = c.api_url;
    EXPECT_EQ(api_base_url(s), c.expected);
  }
}

TEST(WsUrlFromApiBaseTest, SwapsSchemesTrimsSlashesAndAppendsThePath) {
  struct Case {
    std::string_view base;
    std::string_view path;
    std::string_view expected;
  };
  const Case cases[] = {
      {"https://feed.example", "/api/ws/alerts", "wss://feed.example/api/ws/alerts"},
      {"http://feed.example:8080///", "/api/ws/news", "ws://feed.example:8080/api/ws/news"},
      {"https://feed.example/base/", "/api/ws/patterns", "wss://feed.example/base/api/ws/patterns"},
      {"", "/api/ws/alerts", "/api/ws/alerts"},
      {"/", "/api/ws/alerts", "/api/ws/alerts"},
      {"https://h/?next=http://x", "/p", "wss://h/?next=ws://x/p"},
      {"HTTPS://h", "/p", "HTTPS://h/p"},
      {"wss://h", "/p", "wss://h/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(ws_url_from_api_base(c.base, c.path), c.expected);
  }
}

// A missing or empty key leaves the URL as it is. Otherwise the key follows "?" or, when a query
// already exists, "&". Letters, digits and - . _ ~ stay as they are, and every other byte is
// written as %XX in upper-case hex, including / and each byte of a multi-byte UTF-8 character.
TEST(AppendApiKeyQueryTest, AddsTheKeyAsOneEncodedValue) {
  struct Case {
    std::string_view url;
    std::optional<std::string> key;
    std::string_view expected;
  };
  const Case cases[] = {
      {"wss://h/a", std::nullopt, "wss://h/a"},
      {"wss://h/a", "", "wss://h/a"},
      {"wss://h/a", "Key-1._~", "wss://h/a?api_key=Key-1._~"},
      {"wss://h/a?x=1", "k", "wss://h/a?x=1&api_key=k"},
      {"wss://h/a", "a&b#c+d=e f", "wss://h/a?api_key=a%26b%23c%2Bd%3De%20f"},
      {"wss://h/a", "\xC3\xA9/", "wss://h/a?api_key=%C3%A9%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("<none>"));
    EXPECT_EQ(append_api_key_query(c.url, c.key), c.expected);
  }
}

TEST(IsQuicProtocolTest, OnlyTheExactLowerCaseText) {
  EXPECT_TRUE(is_quic_protocol("quic"));
  using namespace std::string_view_literals;
  // The "quic\0"sv literal keeps its trailing NUL (five bytes), so a match that stopped at the NUL
  // would fail here.
  for (std::string_view other : {"QUIC"sv, "quic "sv, " quic"sv, "ws"sv, ""sv, "quic\0"sv}) {
    EXPECT_FALSE(is_quic_protocol(other)) << other;
  }
}

}  // namespace
}  // namespace quistral
