#include "quic_consumer/protocol.hpp"

#include <gtest/gtest.h>

#include "quic_consumer/address.hpp"
#include "test_support.hpp"

using namespace std::string_literals;

namespace quistral::quic_consumer {
namespace {

using testing::FakeStream;
using testing::LogCapture;
using testing::run_awaitable;

// Writes n as four bytes, most significant first, which is the length prefix layout
// read_stream_message is fed below; for example be32(7) gives bytes 00 00 00 07.
std::string be32(std::uint32_t n) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out;
}

// An empty error in a case means the URL must parse; otherwise the exact message is required.
TEST(QuicAddress, ParsesAndRefusesFeedAddresses) {
  struct Case {
    std::string url{};
    std::string error{};  // empty: accepted
    std::string host{};
    std::uint16_t port = 0;
    bool literal = false;  // no name lookup needed
    std::string server_name{};
  };
  // The scheme match is case-sensitive, a leading plus on the port is accepted, and the port is
  // split off at the last colon, so a:b stays whole as the host. Port 0 is allowed. Only IP
  // literals come back with a ready endpoint; names are left for resolution.
  const Case cases[] = {
      {.url = "quic://127.0.0.1:4433",
       .host = "127.0.0.1",
       .port = 4433,
       .literal = true,
       .server_name = "127.0.0.1"},
      {.url = "quic://[::1]:4433",
       .host = "::1",
       .port = 4433,
       .literal = true,
       .server_name = "::1"},
      {.url = "quic://alerts.example.test:4433",
       .host = "alerts.example.test",
       .port = 4433,
       .server_name = "alerts.example.test"},
      {.url = "quic://alerts.example.test:+4433",
       .host = "alerts.example.test",
       .port = 4433,
       .server_name = "alerts.example.test"},
      {.url = "quic://127.0.0.1:+4433",
       .host = "127.0.0.1",
       .port = 4433,
       .literal = true,
       .server_name = "127.0.0.1"},
      {.url = "quic://a:b:4433", .host = "a:b", .port = 4433, .server_name = "a:b"},
      {.url = "quic://localhost:0", .host = "localhost", .port = 0, .server_name = "localhost"},
      {.url = "QUIC://127.0.0.1:4433", .error = "QUIC URL must start with quic://"},
      {.url = "127.0.0.1:4433", .error = "QUIC URL must start with quic://"},
      {.url = "quic://alerts.example.test",
       .error = "QUIC URL must include port: alerts.example.test"},
      {.url = "quic://alerts.example.test:",
       .error = "Invalid port '': cannot parse integer from empty string"},
      {.url = "quic://alerts.example.test:70000",
       .error = "Invalid port '70000': number too large to fit in target type"},
      {.url = "quic://alerts.example.test:44a3",
       .error = "Invalid port '44a3': invalid digit found in string"},
      {.url = "quic://alerts.example.test:+",
       .error = "Invalid port '+': invalid digit found in string"},
      {.url = "quic://alerts.example.test:-1",
       .error = "Invalid port '-1': invalid digit found in string"},
  };
  // Refused cases check only the message; accepted cases check every field.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_quic_url(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    // An endpoint is present exactly when the host is an IP literal, and it then carries the
    // parsed port.
    EXPECT_EQ(parsed->endpoint.has_value(), c.literal);
    EXPECT_EQ(parsed->server_name, c.server_name);
    if (c.literal) {
      EXPECT_EQ(parsed->endpoint->port(), c.port);
    }
  }
}

TEST(QuicAddress, EndpointTextBracketsIpv6) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::udp;
  // IPv6 addresses are bracketed so the port's colon stays distinct from the colons inside the
  // address.
  EXPECT_EQ(endpoint_text(udp::endpoint(make_address("127.0.0.1"), 4433)), "127.0.0.1:4433");
  EXPECT_EQ(endpoint_text(udp::endpoint(make_address("::1"), 4433)), "[::1]:4433");
}

// The .invalid domain is reserved and never resolves, so the lookup must fail; only the prefix is
// fixed because the resolver's own text follows it.
TEST(QuicAddress, ResolverFailureNamesTheHost) {
  FeedTarget target;
  target.host = "no-such-host.invalid";
  target.port = 4433;
  target.server_name = "x";
  const auto resolved = run_awaitable(resolve_target(target));
  ASSERT_FALSE(resolved);
  EXPECT_EQ(resolved.error().message.rfind("DNS resolution failed for 'no-such-host.invalid': ", 0),
            0u)
      << resolved.error().message;
}

TEST(QuicAuthLine, IsTheTemplateWithTheKeyAsJsonStringBody) {
  struct Case {
    std::optional<std::string> key{};
    std::string line{};
  };
  const Case cases[] = {
      {std::nullopt, "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      {"", "{\"action\":\"auth\",\"api_key\":\"\"}\n"},
      {"k3y-ABC_123", "{\"action\":\"auth\",\"api_key\":\"k3y-ABC_123\"}\n"},
      {"a\"b", "{\"action\":\"auth\",\"api_key\":\"a\\\"b\"}\n"},
      {"a\\b", "{\"action\":\"auth\",\"api_key\":\"a\\\\b\"}\n"},
      {"a\nb\tc\x01", "{\"action\":\"auth\",\"api_key\":\"a\\nb\\tc\\u0001\"}\n"},
      {"\x1f\x7f", "{\"action\":\"auth\",\"api_key\":\"\\u001f\x7f\"}\n"},
      {"cl\xc3\xa9", "{\"action\":\"auth\",\"api_key\":\"cl\xc3\xa9\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.value_or("<none>"));
    EXPECT_EQ(make_auth_line(c.key), c.line);
  }
  // With an empty key the line is 31 bytes including the line feed, so a printable key adds
  // exactly its own length: 13 bytes for printable-key gives 44.
  EXPECT_EQ(make_auth_line(std::nullopt).size(), 31u);
  EXPECT_EQ(make_auth_line(std::string("printable-key")).size(), 31u + 13u);
}

// Acceptance turns on the quoted lowercase ok appearing, not on the status field: {"ok":false}
// passes, while a capitalized OK or an unquoted ok fails.
TEST(QuicAuthReply, AcceptsExactlyTheQuotedOk) {
  EXPECT_TRUE(reply_accepted(R"({"status":"ok"})"));
  EXPECT_TRUE(reply_accepted(R"({"ok":false})"));
  EXPECT_FALSE(reply_accepted(R"({"status":"OK"})"));
  EXPECT_FALSE(reply_accepted(R"({"status":ok})"));
  EXPECT_FALSE(reply_accepted(""));
}

// Reading stops at the first line feed, which is consumed but not returned; a carriage return
// before it is kept in the reply.
TEST(QuicReadLine, ReadsTheReplyUpToTheFirstLineFeed) {
  struct Case {
    std::string name{};
    std::string bytes{};
    std::string reply{};  // when accepted
    std::string error{};  // when refused
    std::size_t consumed = 0;
  };
  // 4096 bytes is the longest reply accepted. With one byte more, the read fails after taking 4097
  // bytes, before the line feed is reached.
  const std::string kb4(4096, 'x');
  const Case cases[] = {
      {.name = "simple",
       .bytes = "{\"status\":\"ok\"}\nrest",
       .reply = "{\"status\":\"ok\"}",
       .consumed = 16},
      {.name = "4096 bytes", .bytes = kb4 + "\n", .reply = kb4, .consumed = 4097},
      {.name = "4097 bytes", .bytes = kb4 + "x\n", .error = "Response too large", .consumed = 4097},
      {.name = "cr lf", .bytes = "ok\r\n", .reply = "ok\r", .consumed = 4},
      {.name = "ends early",
       .bytes = "{\"status\":\"ok\"}",
       .error = "read_line failed: stream finished early",
       .consumed = 15},
      {.name = "invalid utf-8",
       .bytes = "ab\xff\n",
       .error = "invalid utf-8 sequence from index 2",
       .consumed = 4},
      {.name = "cut utf-8",
       .bytes = "ab\xc3\n",
       .error = "incomplete utf-8 byte sequence from index 2",
       .consumed = 4},
      {.name = "empty", .bytes = "\n", .reply = "", .consumed = 1},
  };
  // consumed is checked on failures too: an early end leaves the stream drained, and a UTF-8 error
  // is reported only after the whole line, line feed included, has been read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStream stream(c.bytes);
    const auto reply = run_awaitable(read_line(stream));
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(*reply, c.reply);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.error);
    }
    EXPECT_EQ(stream.consumed(), c.consumed);
  }
}

// The index is that of the first byte of the bad sequence. Overlong forms, surrogates and code
// points above U+10FFFF are refused as invalid, while a sequence cut off at the end is reported as
// incomplete.
TEST(QuicUtf8, NamesTheFirstBadByte) {
  EXPECT_EQ(utf8_error("plain"), std::nullopt);
  EXPECT_EQ(utf8_error("\xe2\x82\xac \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(utf8_error("a\xc0\x80"), "invalid utf-8 sequence from index 1");         // overlong
  EXPECT_EQ(utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence from index 0");      // surrogate
  EXPECT_EQ(utf8_error("\xf4\x90\x80\x80"), "invalid utf-8 sequence from index 0");  // > U+10FFFF
  EXPECT_EQ(utf8_error("ab\xe2\x82"), "incomplete utf-8 byte sequence from index 2");
}

// Each message is a 4-byte big-endian length followed by that many bytes. Lengths up to 1,000,000
// are read; a larger length is logged and refused after only the prefix is consumed. A short
// prefix or payload gives nullopt, and with two messages queued only the first is taken, leaving
// five bytes consumed.
TEST(QuicMessageStream, ReadsOneFramedMessage) {
  struct Case {
    std::string name{};
    std::string bytes{};
    std::optional<std::string> text{};
    std::vector<std::string> logged{};
    std::size_t consumed = 0;
  };
  // Exactly the size limit, to show the bound is inclusive.
  const std::string big(1'000'000, 'a');
  const Case cases[] = {
      {.name = "normal", .bytes = be32(7) + "{\"a\":1}", .text = "{\"a\":1}", .consumed = 11},
      {.name = "three bytes", .bytes = "\0\0\0"s, .consumed = 3},
      {.name = "too large",
       .bytes = be32(1'000'001) + "xxxx",
       .logged = {"QUIC alert: payload too large: 1000001 bytes"},
       .consumed = 4},
      {.name = "largest", .bytes = be32(1'000'000) + big, .text = big, .consumed = 1'000'004},
      {.name = "short payload", .bytes = be32(10) + "abc", .consumed = 7},
      {.name = "empty payload", .bytes = be32(0), .text = "", .consumed = 4},
      {.name = "two messages", .bytes = be32(1) + "a" + be32(1) + "b", .text = "a", .consumed = 5},
      // Not valid UTF-8: dropped with a DEBUG line, which the application's level does not write.
      {.name = "invalid utf-8", .bytes = be32(2) + "\xc3\x28", .consumed = 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FakeStream stream(c.bytes);
    const auto text = run_awaitable(read_stream_message(stream));
    EXPECT_EQ(text, c.text);
    // Only the too-large case expects a logged message.
    EXPECT_EQ(log.messages(), c.logged);
    EXPECT_EQ(stream.consumed(), c.consumed);
  }
}

}  // namespace
}  // namespace quistral::quic_consumer
