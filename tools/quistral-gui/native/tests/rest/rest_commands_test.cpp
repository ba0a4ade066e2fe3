// The six REST command bodies against the loopback server: the address each one builds, the
// body it sends, the answer it reads and converts, its log lines and its argument reading.
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "commands/rest_commands.hpp"
#include "http_test_server.hpp"
#include "json/datetime.hpp"
#include "log/log.hpp"
#include "run_to_end.hpp"

namespace quistral {
namespace {

using test::HttpRoute;
using test::HttpTestServer;

// A complete history row and the alert row it becomes in a zone five hours behind UTC.
constexpr std::string_view kHistoryRow =
    R"({"alert_id":"a-1","symbol":"ABCD","alert_type":"squeeze",)"
    R"("timestamp":"2026-02-26T14:30:05Z","price":3.25,"volume":1234567,"volume_ratio":4.5,)"
    R"("percent_move":12.5,"float_shares":8500000,"market_cap":2500000000,)"
    R"("sector":"Technology","industry":"Software","country":"US","quality_tier":"a",)"
    R"("recommendation":"TAKE","confidence":0.75,"company_name":"Abcd Inc"})";
constexpr std::string_view kHistoryAlert =
    R"({"timestamp":"2026-02-26T09:30:05-05:00","bar_timestamp":null,"symbol":"ABCD",)"
    R"("alert_type":"squeeze","alert_type_code":"S","alert_type_display":"Squeeze",)"
    R"("price":3.25,"move_amount":0.0,"move_percent":12.5,"volume":1234567,)"
    R"("volume_display":"1.2M","volume_ratio":4.5,"tier":"A","tier_display":"A","details":"",)"
    R"("country":"US","float_display":"8.5M","float_shares":8500000,"short_percent":null,)"
    R"("reverse_split_date":null,"market_cap_display":"$2.5B","company_name":"Abcd Inc",)"
    R"("sector":"Technology","industry":"Software","data_source":"historical",)"
    R"("recommendation":"TAKE","confidence_score":0.75,"historical_win_rate":null,)"
    R"("sample_size":null,"reasoning":[],"has_breaking_news":false})";

constexpr std::string_view kArticle =
    R"({"article_id":"n-1","source":"wire","symbols":["AAPL","MSFT"],"headline":"H",)"
    R"("summary":"S","content":"<p>C</p>","url":"https://x.test/1","author":"A",)"
    R"("timestamp":"2026-02-26T14:30:05Z","has_content":true})";

// Each test gets its own loopback server, a RestCallSettings aimed at it and a captured log; the
// zone and log sink are process-wide hooks, so SetUp installs them and TearDown clears them.
class RestCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The offset is fixed at -5 * 3600 = -18000 seconds for whatever instant is passed. So
    // 14:30:05Z always converts to 09:30:05-05:00, as kHistoryAlert expects, whatever zone the
    // machine runs in.
    set_zone_for_testing([](std::int64_t) { return -5 * 3600; });
    // The sink appends under log_mutex_, which take_log also takes, so reading the log never races
    // with a line being written.
    log::set_sink_for_testing([this](std::string_view line) {
      const std::lock_guard lock(log_mutex_);
      // Keep "LEVEL target: message", without the time and the level's padding.
      const auto level = line.find_first_not_of(' ', line.find(' '));
      log_.emplace_back(line.substr(level));
    });
    // The path given is empty, so api_base is the bare server root. Each command appends its own
    // "/api/..." path, giving for example api_base + "/api/alerts/recent?limit=50".
    call_.api_base = server_.url("http", "");
    call_.api_key = "key-1";
    call_.client.ca_file = QUISTRAL_TEST_CERTS_DIR "/ca.pem";
    // An empty ProxyEnvironment yields an empty proxy for every scheme (see proxy_for_scheme), so
    // requests go directly to the loopback server.
    call_.client.proxy_environment = ProxyEnvironment{};
  }
  // Empty functions uninstall both hooks. Later tests then do not write into this fixture's
  // destroyed log_ or keep the fake -5 hour zone.
  void TearDown() override {
    log::set_sink_for_testing({});
    set_zone_for_testing({});
  }

  // Returns the lines gathered so far and empties the store. Tests call it before a command to
  // drop earlier lines, so each comparison sees only that command's lines.
  std::vector<std::string> take_log() {
    const std::lock_guard lock(log_mutex_);
    return std::exchange(log_, {});
  }
  // Fails the test unless exactly one request arrived. With none it returns an empty string
  // instead of indexing an empty vector, so the following comparison fails cleanly.
  std::string only_target() {
    const auto requests = server_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? std::string{} : requests[0].target;
  }
  // Builds an expected log line in the trimmed form the sink keeps, always at INFO with target
  // quistral_gui.
  std::string info(std::string_view message) const {
    return "INFO quistral_gui: " + std::string(message);
  }

  // Tests call server_.reset() at the start of each case and then route again. This way requests()
  // and the routes reflect only the current case.
  HttpTestServer server_;
  RestCallSettings call_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// A given limit is written into the query verbatim, including 0, negatives and both int64
// extremes. std::nullopt falls back to the default_limit argument. fetch_news_for_symbols takes no
// default and uses 50, so its default_limit column is never read.
TEST_F(RestCommandsTest, LimitsGoOutUnchangedAndDefaultPerCommand) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  server_.route({.path = "/api/alerts/recent", .body = "[]"});
  server_.route({.path = "/api/news/recent", .body = "[]"});
  server_.route({.path = "/api/news", .body = "[]"});
  enum class Command { Alerts, News, NewsForSymbols };
  struct Case {
    Command command;
    std::int64_t default_limit;
    std::optional<std::int64_t> limit;
    std::string target;
  };
  const Case cases[] = {
      {Command::Alerts, 50, std::nullopt, "/api/alerts/recent?limit=50"},
      {Command::Alerts, 50, 0, "/api/alerts/recent?limit=0"},
      {Command::Alerts, 50, -5, "/api/alerts/recent?limit=-5"},
      {Command::Alerts, 50, kMin, "/api/alerts/recent?limit=-9223372036854775808"},
      {Command::News, 20, std::nullopt, "/api/news/recent?limit=20"},
      {Command::News, 35, std::nullopt, "/api/news/recent?limit=35"},
      {Command::News, 20, 10, "/api/news/recent?limit=10"},
      {Command::News, 20, -1, "/api/news/recent?limit=-1"},
      {Command::News, 20, kMax, "/api/news/recent?limit=9223372036854775807"},
      {Command::NewsForSymbols, 0, std::nullopt, "/api/news?symbols=AAPL&limit=50"},
      {Command::NewsForSymbols, 0, 0, "/api/news?symbols=AAPL&limit=0"},
      {Command::NewsForSymbols, 0, -5, "/api/news?symbols=AAPL&limit=-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server_.reset();
    // The route path is the target cut at '?', e.g. "/api/news?symbols=AAPL&limit=0" becomes
    // "/api/news". The query part is checked through only_target instead.
    server_.route({.path = c.target.substr(0, c.target.find('?')), .body = "[]"});
    // Expected must hold something before the switch; every Command value overwrites this Error.
    Expected<std::string> result = Error{};
    switch (c.command) {
      case Command::Alerts:
        result = test::run_to_end(fetch_recent_alerts(call_, c.default_limit, c.limit));
        break;
      case Command::News:
        result = test::run_to_end(fetch_recent_news(call_, c.default_limit, c.limit));
        break;
      case Command::NewsForSymbols:
        // The limit is passed but c.default_limit is not; the nullopt case shows this command's
        // own 50.
        result = test::run_to_end(fetch_news_for_symbols(call_, {"AAPL"}, c.limit));
        break;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "[]");
    EXPECT_EQ(only_target(), c.target);
  }
}

// Each symbol is percent-encoded on its own and the results are joined with literal commas. A
// comma inside a symbol thus becomes %2C while the separators stay plain, and an empty list gives
// "symbols=". The log shows the raw joined text, with a newline written as the two characters \n.
TEST_F(RestCommandsTest, PageTextIsEncodedIntoTheAddress) {
  server_.route({.path = "/api/news", .prefix = true, .body = "[]"});
  struct Case {
    std::vector<std::string> symbols;
    std::string target;
    std::string shown;
  };
  const Case cases[] = {
      {{}, "/api/news?symbols=&limit=50", ""},
      {{"AAPL", "MSFT"}, "/api/news?symbols=AAPL,MSFT&limit=50", "AAPL,MSFT"},
      {{"BRK.B", "A&B"}, "/api/news?symbols=BRK.B,A%26B&limit=50", "BRK.B,A&B"},
      {{"a,b", "c d", "#?=/"},
       "/api/news?symbols=a%2Cb,c%20d,%23%3F%3D%2F&limit=50",
       "a,b,c d,#?=/"},
      {{"\xC3\xA9", "x\ny"}, "/api/news?symbols=%C3%A9,x%0Ay&limit=50", "\xC3\xA9,x\\ny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    server_.reset();
    server_.route({.path = "/api/news", .body = "[]"});
    take_log();
    // No limit is given, so every expected target ends in limit=50.
    const auto result = test::run_to_end(fetch_news_for_symbols(call_, c.symbols, std::nullopt));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(only_target(), c.target);
    const std::string url = call_.api_base + c.target;
    EXPECT_EQ(take_log(), (std::vector<std::string>{
                              info("Fetching news for symbols: " + c.shown + " from: " + url),
                              info("Fetched 0 news articles for " + c.shown)}));
  }
}

// The id is always encoded as a single path segment: "/", "?", "#" and spaces are escaped, and
// dot-only ids become %2E runs. Nothing can climb out of /api/news/. "../alerts/recent" keeps its
// leading dots because that segment is not made only of dots, but its slashes are escaped. An
// empty id still hits the prefix route at "/api/news/".
TEST_F(RestCommandsTest, ArticleIdsStayOnePathSegment) {
  server_.route({.path = "/api/news/", .prefix = true, .body = std::string(kArticle)});
  struct Case {
    std::string id;
    std::string target;
  };
  const Case cases[] = {
      {"n-1", "/api/news/n-1"},
      {"a/b", "/api/news/a%2Fb"},
      {"a?b=c#d", "/api/news/a%3Fb%3Dc%23d"},
      {"a b", "/api/news/a%20b"},
      {"\xC3\xA9t\xC3\xA9", "/api/news/%C3%A9t%C3%A9"},
      {"", "/api/news/"},
      {".", "/api/news/%2E"},
      {"..", "/api/news/%2E%2E"},
      {"../alerts/recent", "/api/news/..%2Falerts%2Frecent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server_.reset();
    server_.route({.path = "/api/news/", .prefix = true, .body = std::string(kArticle)});
    take_log();
    const auto result = test::run_to_end(fetch_article_content(call_, c.id));
    ASSERT_TRUE(result) << result.error().message;
    // The article body comes back byte for byte as the server sent kArticle.
    EXPECT_EQ(*result, kArticle);
    EXPECT_EQ(only_target(), c.target);
    EXPECT_EQ(take_log(), std::vector<std::string>{
                              info("Fetching article content from: " + call_.api_base + c.target)});
  }
}

// api_base is not trimmed, so a trailing slash plus "/api/..." reaches the server as
// "//api/alerts/recent". The route is registered for exactly that doubled path.
TEST_F(RestCommandsTest, ABaseEndingInASlashDoublesTheSlash) {
  server_.route({.path = "//api/alerts/recent", .body = "[]"});
  call_.api_base += "/";
  const auto result = test::run_to_end(fetch_recent_alerts(call_, 50, std::nullopt));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(only_target(), "//api/alerts/recent?limit=50");
}

// Two identical rows give two identical alerts in the same order. The log line carries the row
// count, and the API key is sent in the X-API-Key header.
TEST_F(RestCommandsTest, RecentAlertsAreConvertedInOrder) {
  server_.route({.path = "/api/alerts/recent",
                 .body = "[" + std::string(kHistoryRow) + "," + std::string(kHistoryRow) + "]"});
  const auto result = test::run_to_end(fetch_recent_alerts(call_, 50, std::nullopt));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result, "[" + std::string(kHistoryAlert) + "," + std::string(kHistoryAlert) + "]");
  const auto url = call_.api_base + "/api/alerts/recent?limit=50";
  EXPECT_EQ(take_log(), (std::vector<std::string>{info("Fetching recent alerts from: " + url),
                                                  info("Fetched 2 recent alerts")}));
  EXPECT_EQ(server_.requests().at(0).header("X-API-Key"), "key-1");
}

// A row is read from either an object or a positional array: article_id, source, symbols,
// headline, summary, url, author, timestamp, then a ninth value that has no output key. An empty
// summary becomes null, while a blank url "  " is kept. created_at and _has_content from the input
// are dropped, created_at is always null, and absent keys come out as null.
TEST_F(RestCommandsTest, NewsRowsBecomeNewsMessages) {
  const std::string rows =
      R"([{"article_id":"1","source":"s","symbols":["A","B"],"headline":"h","summary":"",)"
      R"("url":"  ","timestamp":"t1","_has_content":true,"created_at":"x"},)"
      R"(["2","s2",[],"h2","sum","u","au","t2",false],)"
      R"({"article_id":"3","source":"s3","symbols":["C"],"headline":"h3","timestamp":"t3"}])";
  server_.route({.path = "/api/news/recent", .body = rows});
  const auto result = test::run_to_end(fetch_recent_news(call_, 20, std::nullopt));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(*result,
            R"([{"article_id":"1","source":"s","symbols":["A","B"],"headline":"h",)"
            R"("summary":null,"url":"  ","author":null,"timestamp":"t1","created_at":null},)"
            R"({"article_id":"2","source":"s2","symbols":[],"headline":"h2","summary":"sum",)"
            R"("url":"u","author":"au","timestamp":"t2","created_at":null},)"
            R"({"article_id":"3","source":"s3","symbols":["C"],"headline":"h3","summary":null,)"
            R"("url":null,"author":null,"timestamp":"t3","created_at":null}])");
  const auto url = call_.api_base + "/api/news/recent?limit=20";
  EXPECT_EQ(take_log(), (std::vector<std::string>{info("Fetching recent news from: " + url),
                                                  info("Fetched 3 recent news articles")}));
}

// Any unreadable part fails the whole call with one shared message, and no "Fetched" line is
// logged. A single bad row fails the whole list. An explicit null summary fails even though an
// absent summary is accepted elsewhere. An article arriving as a list, or with a null author, is
// refused.
TEST_F(RestCommandsTest, UnreadableAnswersFailWholeAndLogNothingMore) {
  const std::string good_news =
      R"({"article_id":"1","source":"s","symbols":[],"headline":"h","timestamp":"t"})";
  struct Case {
    std::string name;
    std::string path;
    int status = 200;
    std::string body;
  };
  const Case cases[] = {
      {"malformed json", "/api/alerts/recent", 200, "[{"},
      {"object instead of array", "/api/alerts/recent", 200, std::string(kHistoryRow)},
      {"one bad alert row", "/api/alerts/recent", 200,
       "[" + std::string(kHistoryRow) + R"(,{"alert_id":"b"}])"},
      {"trailing text", "/api/alerts/recent", 200, "[] x"},
      {"204 without a body", "/api/alerts/recent", 204, ""},
      {"null summary among good rows", "/api/news/recent", 200,
       "[" + good_news +
           R"(,{"article_id":"2","source":"s","symbols":[],"headline":"h",)"
           R"("summary":null,"timestamp":"t"},)" +
           good_news + "]"},
      {"missing headline", "/api/news/recent", 200,
       R"([{"article_id":"2","source":"s","symbols":[],"timestamp":"t"}])"},
      {"text that is not utf-8", "/api/news/recent", 200,
       R"([{"article_id":"2","source":"s)"
       "\xFF"
       R"(","symbols":[],"headline":"h","timestamp":"t"}])"},
      {"article list", "/api/news/x", 200, "[" + std::string(kArticle) + "]"},
      {"article with null author", "/api/news/x", 200,
       R"({"article_id":"n","source":"s","symbols":[],"headline":"h","summary":"","content":"",)"
       R"("url":"","author":null,"timestamp":"t","has_content":false})"},
      {"article missing a key", "/api/news/x", 200,
       R"({"article_id":"n","source":"s","symbols":[],"headline":"h"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    server_.route({.path = c.path, .status = c.status, .body = c.body});
    take_log();
    Expected<std::string> result = Error{};
    if (c.path == "/api/alerts/recent") {
      result = test::run_to_end(fetch_recent_alerts(call_, 50, std::nullopt));
    } else if (c.path == "/api/news/recent") {
      result = test::run_to_end(fetch_recent_news(call_, 20, std::nullopt));
    } else {
      // Every path other than the two listed lists is an article address, reached with id "x" as
      // /api/news/x.
      result = test::run_to_end(fetch_article_content(call_, "x"));
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to parse response: error decoding response body");
    EXPECT_EQ(take_log().size(), 1u);  // only the "Fetching" line
  }
}

// Article keys outside the ten known ones are dropped, including _has_content. The array form is
// mapped by position onto article_id through has_content.
TEST_F(RestCommandsTest, ArticlesPassThroughAsRead) {
  struct Case {
    std::string name;
    std::string body;
    std::string result;
  };
  const Case cases[] = {
      {"extra keys dropped",
       R"({"extra":1,"article_id":"n","source":"s","symbols":["A"],"headline":"h","summary":"",)"
       R"("content":"","url":"","author":"","timestamp":"t","has_content":false,"_has_content":1})",
       R"({"article_id":"n","source":"s","symbols":["A"],"headline":"h","summary":"",)"
       R"("content":"","url":"","author":"","timestamp":"t","has_content":false})"},
      {"array form", R"(["n","s",["A"],"h","su","c","u","a","t",true])",
       R"({"article_id":"n","source":"s","symbols":["A"],"headline":"h","summary":"su",)"
       R"("content":"c","url":"u","author":"a","timestamp":"t","has_content":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    server_.route({.path = "/api/news/n", .body = c.body});
    const auto result = test::run_to_end(fetch_article_content(call_, "n"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.result);
  }
}

// An add is a POST and a remove is a DELETE, both to the same path with body {"symbols":[symbol]}
// JSON-escaped. The result is a JSON string literal, so A"B\C comes back as "Added A\"B\\C ...".
// The log shows quotes and backslashes raw but a newline as \n.
TEST_F(RestCommandsTest, WatchlistChangesSendOneSymbolAndConfirm) {
  const std::string path = "/api/watchlist/symbols/patterns";
  struct Case {
    bool add;
    std::string symbol;
    std::string body;
    std::string result;
    std::string shown;
  };
  const Case cases[] = {
      {true, "AAPL", R"({"symbols":["AAPL"]})", R"("Added AAPL to pattern watchlist")", "AAPL"},
      {false, "AAPL", R"({"symbols":["AAPL"]})", R"("Removed AAPL from pattern watchlist")",
       "AAPL"},
      {true, "", R"({"symbols":[""]})", R"("Added  to pattern watchlist")", ""},
      {true, R"(A"B\C)", R"({"symbols":["A\"B\\C"]})", R"("Added A\"B\\C to pattern watchlist")",
       R"(A"B\C)"},
      {false, "x\ny", R"({"symbols":["x\ny"]})", R"("Removed x\ny from pattern watchlist")",
       R"(x\ny)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    server_.reset();
    // An add is answered 201 with an unrelated body, and a remove 204 with none. The confirmation
    // text depends only on the symbol and the operation, not on the body.
    server_.route({.path = path, .status = c.add ? 201 : 204, .body = c.add ? "{\"x\":1}" : ""});
    take_log();
    const auto result = c.add ? test::run_to_end(add_to_pattern_watchlist(call_, c.symbol))
                              : test::run_to_end(remove_from_pattern_watchlist(call_, c.symbol));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, c.result);
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.add ? "POST" : "DELETE");
    EXPECT_EQ(requests[0].target, path);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-API-Key"), "key-1");
    const std::string url = call_.api_base + path;
    EXPECT_EQ(take_log(),
              c.add
                  ? (std::vector<std::string>{
                        info("Adding symbol " + c.shown + " to pattern watchlist via: " + url),
                        info("Successfully added " + c.shown + " to pattern watchlist")})
                  : (std::vector<std::string>{
                        info("Removing symbol " + c.shown + " from pattern watchlist via: " + url),
                        info("Successfully removed " + c.shown + " from pattern watchlist")}));
  }
}

// A non-success status becomes "API returned status <code> <phrase>", followed by ": <body>" only
// when the body is non-empty. Only the "Adding ..." address line is logged.
TEST_F(RestCommandsTest, FailedCallsReturnTheSharedFailureTextsAndLogOnlyTheAddress) {
  const std::string path = "/api/watchlist/symbols/patterns";
  server_.route({.path = path, .status = 409, .body = R"({"detail":"exists"})"});
  take_log();
  const auto added = test::run_to_end(add_to_pattern_watchlist(call_, "AAPL"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, R"(API returned status 409 Conflict: {"detail":"exists"})");
  EXPECT_EQ(take_log().size(), 1u);

  // No reset is done here, so the 409 route and its recorded request stay. The 404 has no body, so
  // its message has no colon suffix.
  server_.route({.path = "/api/news/recent", .status = 404});
  const auto news = test::run_to_end(fetch_recent_news(call_, 20, std::nullopt));
  ASSERT_FALSE(news);
  EXPECT_EQ(news.error().message, "API returned status 404 Not Found");

  // A newline in the key fails while the request is being built, so nothing reaches the server;
  // the count at the end proves it.
  call_.api_key = "bad\nkey";
  const auto alerts = test::run_to_end(fetch_recent_alerts(call_, 50, std::nullopt));
  ASSERT_FALSE(alerts);
  EXPECT_EQ(alerts.error().message, "HTTP request failed: builder error");

  call_.api_key.reset();
  // An empty base leaves a relative address such as "/api/alerts/recent?limit=1". Every command
  // reports it with the plain builder error that parse_http_address gives for a relative address.
  call_.api_base = "";
  for (const auto& failed : {test::run_to_end(fetch_recent_alerts(call_, 50, 1)),
                             test::run_to_end(fetch_recent_news(call_, 20, 1)),
                             test::run_to_end(fetch_news_for_symbols(call_, {"A"}, 1)),
                             test::run_to_end(fetch_article_content(call_, "a")),
                             test::run_to_end(add_to_pattern_watchlist(call_, "A")),
                             test::run_to_end(remove_from_pattern_watchlist(call_, "A"))}) {
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "HTTP request failed: builder error");
  }
  // An ftp address parses but has the wrong scheme, so its message names the full address,
  // including the appended path and query.
  call_.api_base = "ftp://127.0.0.1:1";
  const auto ftp = test::run_to_end(fetch_recent_news(call_, 20, std::nullopt));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(
      ftp.error().message,
      "HTTP request failed: builder error for url (ftp://127.0.0.1:1/api/news/recent?limit=20)");
  // Only the 409 and 404 calls reached the server; every builder failure stopped before sending.
  EXPECT_EQ(server_.requests().size(), 2u);
}

// The demo runs the application against the server's canned answers; every command must accept
// them.
TEST(CannedServer, AnswersEveryRestCommand) {
  // The canned server answers without certificates and with demo data instead of per-test routes.
  HttpTestServer server({.with_certificates = false, .canned = true});
  RestCallSettings call;
  call.api_base = server.url("http", "");
  call.client.proxy_environment = ProxyEnvironment{};
  // Counts the elements of the returned JSON array. A failed call records a test failure and
  // counts as 0.
  const auto count = [](const Expected<std::string>& result) {
    EXPECT_TRUE(result) << result.error().message;
    return result ? boost::json::parse(*result).as_array().size() : 0u;
  };
  // The canned lists are exactly as long as the default limits requested, 50 alerts and 20
  // articles.
  EXPECT_EQ(count(test::run_to_end(fetch_recent_alerts(call, 50, std::nullopt))), 50u);
  EXPECT_EQ(count(test::run_to_end(fetch_recent_news(call, 20, std::nullopt))), 20u);
  EXPECT_GT(count(test::run_to_end(fetch_news_for_symbols(call, {"AAPL", "BRK.B"}, std::nullopt))),
            0u);
  const auto article = test::run_to_end(fetch_article_content(call, "demo-news-1"));
  ASSERT_TRUE(article) << article.error().message;
  EXPECT_EQ(boost::json::parse(*article).at("article_id"), "demo-news-1");
  // An id that the canned data does not know gets 404 Not Found, with no body text in the message.
  EXPECT_EQ(test::run_to_end(fetch_article_content(call, "no-such-article")).error().message,
            "API returned status 404 Not Found");
  EXPECT_EQ(*test::run_to_end(add_to_pattern_watchlist(call, "TSLA")),
            R"("Added TSLA to pattern watchlist")");
  EXPECT_EQ(*test::run_to_end(remove_from_pattern_watchlist(call, "TSLA")),
            R"("Removed TSLA from pattern watchlist")");
}

}  // namespace
}  // namespace quistral
