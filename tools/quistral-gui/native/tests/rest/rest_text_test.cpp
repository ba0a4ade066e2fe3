// The pure parts of the REST client: address checks, percent-encoding, status texts, body text
// decoding and the choice of proxy.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "rest/body_text.hpp"
#include "rest/http_address.hpp"
#include "rest/percent_encoding.hpp"
#include "rest/proxy_environment.hpp"
#include "rest/status_text.hpp"

namespace quistral {
namespace {

// Both encoders keep only RFC 3986 unreserved bytes (letters, digits, "-", ".", "_", "~") and
// escape every other byte as uppercase %XX, one escape per UTF-8 byte. encode_path_segment also
// escapes each dot, but only when the whole text is dots: "..." becomes %2E%2E%2E, while "..a"
// stays as it is.
TEST(PercentEncoding, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text{};
    std::string query_value{};
    std::string path_segment{};
  };
  const Case cases[] = {
      {.text = "AAPL", .query_value = "AAPL", .path_segment = "AAPL"},
      {.text = "BRK.B", .query_value = "BRK.B", .path_segment = "BRK.B"},
      {.text = "a-b_c~d", .query_value = "a-b_c~d", .path_segment = "a-b_c~d"},
      {.text = "A&B", .query_value = "A%26B", .path_segment = "A%26B"},
      {.text = "a b", .query_value = "a%20b", .path_segment = "a%20b"},
      {.text = "x/y?z#w", .query_value = "x%2Fy%3Fz%23w", .path_segment = "x%2Fy%3Fz%23w"},
      {.text = "a,b=c+d%", .query_value = "a%2Cb%3Dc%2Bd%25", .path_segment = "a%2Cb%3Dc%2Bd%25"},
      {.text = "\xC3\xA9t\xC3\xA9",
       .query_value = "%C3%A9t%C3%A9",
       .path_segment = "%C3%A9t%C3%A9"},
      {.text = "\r\n\x7f", .query_value = "%0D%0A%7F", .path_segment = "%0D%0A%7F"},
      {.text = "", .query_value = "", .path_segment = ""},
      // Dot-only segments would be read as "this folder" or "parent folder".
      {.text = ".", .query_value = ".", .path_segment = "%2E"},
      {.text = "..", .query_value = "..", .path_segment = "%2E%2E"},
      {.text = "...", .query_value = "...", .path_segment = "%2E%2E%2E"},
      {.text = "..a", .query_value = "..a", .path_segment = "..a"},
      {.text = "a..", .query_value = "a..", .path_segment = "a.."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode(c.text), c.query_value);
    EXPECT_EQ(encode_path_segment(c.text), c.path_segment);
  }
}

// Accepted addresses keep url exactly as written, lowercase scheme and host, and use the scheme's
// default port when none is written (80 or 443). IPv6 hosts keep their brackets. Text that is not
// an absolute address with a host, or has a space, a newline or a port above 65535, gives plain
// "builder error". Text that parses with a scheme other than http or https names the url. That
// includes "localhost:8080/api", whose "localhost" is read as a scheme.
TEST(HttpAddress, AcceptsOnlyAbsoluteHttpAndHttpsAddressesWithAHost) {
  struct Case {
    std::string text{};
    std::string error{};  // empty: accepted
    std::string scheme{};
    std::string host{};
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {.text = "http://127.0.0.1:8080/api/x?limit=5",
       .scheme = "http",
       .host = "127.0.0.1",
       .port = 8080},
      {.text = "HTTPS://Example.COM/api", .scheme = "https", .host = "example.com", .port = 443},
      {.text = "http://example.com//api", .scheme = "http", .host = "example.com", .port = 80},
      {.text = "http://[::1]:9/x", .scheme = "http", .host = "[::1]", .port = 9},
      {.text = "", .error = "builder error"},
      {.text = "/api/alerts/recent", .error = "builder error"},
      {.text = "127.0.0.1:8080/api", .error = "builder error"},
      {.text = "http:/api", .error = "builder error"},
      {.text = "http:///api", .error = "builder error"},
      {.text = "http://exa mple.com/api", .error = "builder error"},
      {.text = "http://example.com/a\nb", .error = "builder error"},
      {.text = "http://example.com:99999/", .error = "builder error"},
      {.text = "http://[::0]:./9b", .error = "builder error"},
      {.text = "ftp://127.0.0.1/api/x", .error = "builder error for url (ftp://127.0.0.1/api/x)"},
      {.text = "file:///etc/passwd", .error = "builder error for url (file:///etc/passwd)"},
      {.text = "localhost:8080/api", .error = "builder error for url (localhost:8080/api)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parse_http_address(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(address) << address.error().message;
    // url is the given text unchanged, even with an uppercase scheme and host.
    EXPECT_EQ(address->url, c.text);
    EXPECT_EQ(address->scheme, c.scheme);
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
}

// Locations are resolved against the answering address. A relative path replaces only the last
// segment: "c?y=2" against /api/a/b gives /api/a/c?y=2. Fragments are dropped, and a
// scheme-relative "//host" takes http from the base. Non-http(s) schemes and hostless or
// unparsable targets are refused. same_origin needs equal scheme, host and port.
TEST(HttpAddress, ResolvesRedirectTargetsAndComparesOrigins) {
  const auto from = parse_http_address("http://127.0.0.1:8080/api/a/b?x=1");
  ASSERT_TRUE(from);
  struct Case {
    std::string location{};
    std::string target{};  // empty: refused
    bool same_origin = false;
  };
  const Case cases[] = {
      {.location = "/api/c", .target = "http://127.0.0.1:8080/api/c", .same_origin = true},
      {.location = "c?y=2", .target = "http://127.0.0.1:8080/api/a/c?y=2", .same_origin = true},
      {.location = "http://127.0.0.1:8080/z#frag",
       .target = "http://127.0.0.1:8080/z",
       .same_origin = true},
      {.location = "HTTP://127.0.0.1:8080/z",
       .target = "HTTP://127.0.0.1:8080/z",
       .same_origin = true},
      {.location = "//127.0.0.1:9090/z", .target = "http://127.0.0.1:9090/z"},
      {.location = "http://localhost:8080/z", .target = "http://localhost:8080/z"},
      {.location = "https://127.0.0.1:8080/z", .target = "https://127.0.0.1:8080/z"},
      {.location = "ftp://127.0.0.1/z"},
      {.location = "file:///etc/passwd"},
      {.location = "javascript:alert(1)"},
      {.location = "http://bad host/"},
      {.location = "http:///nohost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    const auto target = resolve_redirect(*from, c.location);
    if (c.target.empty()) {
      EXPECT_FALSE(target);
      continue;
    }
    ASSERT_TRUE(target);
    EXPECT_EQ(target->url, c.target);
    // The uppercase "HTTP" location still counts as same origin, so schemes are compared without
    // regard to case even though the url keeps its spelling.
    EXPECT_EQ(same_origin(*from, *target), c.same_origin);
  }
  // An empty Location names the answering address itself; against an address that the URL
  // parser let through with a path that does not begin with "/", resolving removes the dot
  // segment and the text would read as another port, so the redirect is refused.
  const HttpAddress odd{
      .url = "http://[::0]:./9b!.", .scheme = "http", .host = "[::0]", .port = 80};
  EXPECT_FALSE(resolve_redirect(odd, ""));
  const auto itself = resolve_redirect(*from, "");
  ASSERT_TRUE(itself);
  // An empty Location resolves to the base address itself, query included.
  EXPECT_EQ(itself->url, "http://127.0.0.1:8080/api/a/b?x=1");

  // The scheme's default port equals the same port written out.
  EXPECT_TRUE(same_origin(*parse_http_address("http://h/"), *parse_http_address("http://h:80/x")));
  // Port 80 is written on both, but the schemes differ, so the origins differ.
  EXPECT_FALSE(same_origin(*parse_http_address("http://h/"), *parse_http_address("https://h:80/")));
}

// status_text gives the code, a space and its standard reason phrase. Codes without a known
// phrase, such as 299, get "<unknown status code>" instead.
TEST(StatusText, UsesTheStandardPhraseOrMarksTheCodeUnknown) {
  struct Case {
    std::uint16_t status{};
    std::string text{};
  };
  const Case cases[] = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(status_text(c.status), c.text);
  }
}

// The charset parameter of Content-Type chooses the decoder: quoted or unquoted, any case, among
// other parameters. Without one, UTF-8 is used, and so is an unrecognised label, as
// "x-no-such-charset" and "koi8-r//IGNORE" show. Undecodable input becomes U+FFFD (bytes EF BF
// BD): one per stray byte, one for a truncated sequence, and one per byte of a surrogate or
// overlong form. us-ascii and ISO-8859-1 map bytes above 0x7F to characters instead of rejecting
// them.
TEST(BodyText, DecodesByTheNamedCharsetAndReplacesWhatCannotBeDecoded) {
  struct Case {
    std::string name{};
    std::string body{};
    std::string content_type{};
    std::string text{};
  };
  const Case cases[] = {
      {"plain", R"({"detail":"exists"})", "application/json", R"({"detail":"exists"})"},
      {"utf-8 default", "\xC3\xA9t\xC3\xA9", "", "\xC3\xA9t\xC3\xA9"},
      {"stray byte",
       "a\xFF"
       "b",
       "text/plain",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence",
       "\xE2\x82"
       "x",
       "",
       "\xEF\xBF\xBD"
       "x"},
      {"surrogate", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"latin-1", "\xE9t\xE9", "text/plain; charset=ISO-8859-1", "\xC3\xA9t\xC3\xA9"},
      {"quoted label", "\x80", "text/plain;charset=\"windows-1252\"", "\xE2\x82\xAC"},
      {"ascii label", "caf\xE9", "text/plain; format=x; charset=us-ascii", "caf\xC3\xA9"},
      {"utf-8 label", "\xE9", "text/plain; charset=utf-8", "\xEF\xBF\xBD"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=KOI8-R",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"shift_jis", "\x93\xFA\x96{", "text/plain; charset=shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"stateful iso-2022-jp", "\x1B$BF|K\\\x1B(B", "text/plain; charset=iso-2022-jp",
       "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"shift_jis cut at the end", "\x93\xFA\x93", "text/plain; charset=shift_jis",
       "\xE6\x97\xA5\xEF\xBF\xBD"},
      {"utf-16 lone surrogate skips one code unit",
       std::string("A\0\0\xD8"
                   "B\0",
                   6),
       "text/plain; charset=utf-16le",
       "A\xEF\xBF\xBD"
       "B"},
      {"ucs-4 above U+10FFFF is one replacement, not a six-byte sequence",
       std::string("\x7F\xFF\xFF\xFF\0\0\0A", 8), "text/plain; charset=ucs-4",
       "\xEF\xBF\xBD"
       "A"},
      {"utf-32 surrogate and out-of-range units", std::string("\0\xD8\0\0\0\0\x11\0B\0\0\0", 12),
       "text/plain; charset=utf-32le",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "B"},
      {"unknown label", "\xC3\xA9", "text/plain; charset=x-no-such-charset", "\xC3\xA9"},
      {"converter options are not names", "\xF0", "text/plain; charset=koi8-r//IGNORE",
       "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output is always UTF-8 text, whatever charset the body was in.
    EXPECT_EQ(decode_body_text(c.body, c.content_type), c.text);
  }
}

// For each of the four variables the lower-case name is read first, then the upper-case one. An
// empty value counts as unset, so it falls back to the other spelling, or leaves the field empty
// when both are empty.
TEST(ProxyEnvironment, PrefersLowerCaseAndSkipsEmptyValues) {
  struct Case {
    std::string name{};
    std::map<std::string, std::string> variables{};
    ProxyEnvironment expected{};
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"upper case only",
       {{"HTTP_PROXY", "http://u:1"},
        {"HTTPS_PROXY", "http://u:2"},
        {"ALL_PROXY", "http://u:3"},
        {"NO_PROXY", "u.test"}},
       {.http_proxy = "http://u:1",
        .https_proxy = "http://u:2",
        .all_proxy = "http://u:3",
        .no_proxy = "u.test"}},
      {"lower case wins",
       {{"http_proxy", "http://l:1"},
        {"HTTP_PROXY", "http://u:1"},
        {"no_proxy", "l.test"},
        {"NO_PROXY", "u.test"}},
       {.http_proxy = "http://l:1", .no_proxy = "l.test"}},
      {"empty lower case falls back",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "http://u:2"}, {"all_proxy", ""}},
       {.https_proxy = "http://u:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup mimics getenv, returning nullptr for a name that is not set.
    const auto env = proxy_environment_from([&](const char* name) -> const char* {
      const auto it = c.variables.find(name);
      return it == c.variables.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(env, c.expected);
  }
}

// proxy_for_scheme returns the scheme's own proxy when set, otherwise all_proxy for either scheme,
// and an empty string when neither is set. no_proxy plays no part in this choice.
TEST(ProxyEnvironment, ChoosesTheSchemesProxyThenTheGeneralOne) {
  const ProxyEnvironment both{
      .http_proxy = "http://h:1", .https_proxy = "http://s:2", .all_proxy = "http://a:3"};
  EXPECT_EQ(proxy_for_scheme(both, "http"), "http://h:1");
  EXPECT_EQ(proxy_for_scheme(both, "https"), "http://s:2");
  const ProxyEnvironment general{.all_proxy = "socks5://a:3"};
  EXPECT_EQ(proxy_for_scheme(general, "http"), "socks5://a:3");
  EXPECT_EQ(proxy_for_scheme(general, "https"), "socks5://a:3");
  EXPECT_EQ(proxy_for_scheme(ProxyEnvironment{}, "https"), "");
}

}  // namespace
}  // namespace quistral
