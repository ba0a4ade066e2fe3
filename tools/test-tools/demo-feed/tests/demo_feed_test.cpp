/*
 * Checks that the synthetic streams parse with the application's own readers and cover every alert
 * kind, tier and recommendation, and that pauses stay within range and vary. It then spawns the
 * built program at QUISTRAL_DEMO_FEED with its standard output on a pipe, reads the ports line,
 * and connects a WebSocket client to the alert path on the API port until one alert row arrives.
 * Last, it checks that SIGTERM ends the process with exit status 0.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "demo_stream.hpp"
#include "messages/news_message.hpp"
#include "messages/pattern_message.hpp"
#include "records/server_message.hpp"
#include "ws_consumer/ws_connection.hpp"

// Passed to posix_spawn so the child runs with this process's environment.
extern char** environ;

namespace quistral::demo {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// `feed_message` depends only on n and this time, so a fixed instant makes every generated message
// the same on each run.
UtcDateTime fixed_now() {
  return UtcDateTime{Instant{1'717'000'000, 250'000'000}};
}

TEST(DemoStreamTest, AlertStreamReadsAndCoversEveryKindTierAndRecommendation) {
  std::set<AlertType> kinds;
  std::set<AlertTier> tiers;
  std::set<Recommendation> recommendations;
  int contexts = 0;
  int pings = 0;
  bool headline = false;
  bool breaks = false;
  bool signals = false;
  // 600 messages so that the occasional NewsContext and Ping, and each kind, tier and
  // recommendation, all turn up. Making them rarer in the stream may need a larger count here.
  for (std::uint64_t n = 0; n < 600; ++n) {
    const std::string text = feed_message(Feed::alerts, n, fixed_now());
    SCOPED_TRACE(text);
    auto message = parse_server_message(text);
    ASSERT_TRUE(message) << message.error().message;
    if (auto* row = std::get_if<AlertRow>(&*message)) {
      kinds.insert(row->alert_type);
      tiers.insert(row->tier);
      recommendations.insert(row->recommendation);
      // The code and display fields must agree with the enum values they come from.
      EXPECT_EQ(row->alert_type_code, alert_type_code(row->alert_type));
      EXPECT_EQ(row->alert_type_display, alert_type_display(row->alert_type));
      EXPECT_EQ(row->tier_display, alert_tier_name(row->tier));
      EXPECT_GT(row->price, 0.0);
      headline = headline || row->news_headline.has_value();
      breaks = breaks || row->break_count.has_value();
      signals = signals || !row->reversal_signals.empty();
    } else if (std::holds_alternative<NewsContext>(*message)) {
      ++contexts;
    } else if (std::holds_alternative<FeedPing>(*message)) {
      ++pings;
    } else {
      ADD_FAILURE() << "unexpected variant";
    }
  }
  // Seven alert kinds and three tiers and recommendations, the full sets the stream promises.
  EXPECT_EQ(kinds.size(), 7u);
  EXPECT_EQ(tiers.size(), 3u);
  EXPECT_EQ(recommendations.size(), 3u);
  EXPECT_GT(contexts, 0);
  EXPECT_GT(pings, 0);
  EXPECT_TRUE(headline && breaks && signals);
}

TEST(DemoStreamTest, NewsAndPatternStreamsReadAndPacesStayInRange) {
  for (std::uint64_t n = 0; n < 200; ++n) {
    const std::string news = feed_message(Feed::news, n, fixed_now());
    auto article = parse_news_server_message(news);
    ASSERT_TRUE(article) << article.error().message << "\n" << news;
    EXPECT_TRUE(std::holds_alternative<NewsArticleMessage>(*article)) << news;

    const std::string pattern_text = feed_message(Feed::patterns, n, fixed_now());
    auto pattern = parse_pattern_server_message(pattern_text);
    ASSERT_TRUE(pattern) << pattern.error().message << "\n" << pattern_text;
    EXPECT_TRUE(std::holds_alternative<PatternAlertMessage>(*pattern)) << pattern_text;
  }
  struct Case {
    Feed feed;
    std::chrono::milliseconds low;
    std::chrono::milliseconds high;
  };
  // Bounds are inclusive and match the ranges `feed_pause` gives for each feed.
  for (const Case& c : {Case{Feed::alerts, 500ms, 2000ms}, Case{Feed::news, 3000ms, 8000ms},
                        Case{Feed::patterns, 4000ms, 10000ms}}) {
    SCOPED_TRACE(feed_path(c.feed));
    std::set<std::chrono::milliseconds::rep> seen;
    for (std::uint64_t n = 0; n < 200; ++n) {
      const auto pause = feed_pause(c.feed, n);
      EXPECT_GE(pause, c.low);
      EXPECT_LE(pause, c.high);
      seen.insert(pause.count());
    }
    // More than 20 distinct values in 200 pauses.
    EXPECT_GT(seen.size(), 20u) << "the pace should vary";
  }
}

// The program under test, with its standard output on a pipe; killed if the test leaves early.
class DemoFeedProcess {
 public:
  DemoFeedProcess() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes to the pipe's write end and does not keep the read end open. The parent
    // closes its copy of the write end, so a read returns 0 once the child exits.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program = QUISTRAL_DEMO_FEED;
    std::string flag = "--interval-ms";
    // A 50 ms pace so the first alert arrives quickly instead of after up to 2 s.
    std::string value = "50";
    char* argv[] = {program.data(), flag.data(), value.data(), nullptr};
    const int rv = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
    if (rv != 0) throw std::runtime_error("posix_spawn failed");
  }
  DemoFeedProcess(const DemoFeedProcess&) = delete;
  DemoFeedProcess& operator=(const DemoFeedProcess&) = delete;
  ~DemoFeedProcess() {
    // `terminate` sets pid_ to 0 after reaping, so a process that has already ended is neither
    // killed nor waited for again.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  // The first line of standard output, or empty when none comes in time.
  std::string first_line(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd p{out_, POLLIN, 0};
      // A poll timeout or error loops back to check the deadline.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = read(out_, buffer, sizeof buffer);
      // End of file or a read error means no line.
      if (n <= 0) return {};
      line.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes after the first newline are dropped.
    return line.substr(0, line.find('\n'));
  }

  // Sends SIGTERM and returns the exit status, or -1 when the process does not end in time.
  int terminate(std::chrono::milliseconds timeout) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        // A signal death is reported as 128 plus the signal number. A clean sigwait shutdown in
        // main returns 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
};

TEST(DemoFeedProgramTest, ServesAnAlertThroughTheApiPortAndStopsCleanly) {
  DemoFeedProcess program;
  const std::string line = program.first_line(60s);
  ASSERT_FALSE(line.empty()) << "no ports line";
  const auto key = line.find("\"api_port\":");
  ASSERT_NE(key, std::string::npos) << line;
  // 11 is the length of "\"api_port\":", so the number starts right after the key.
  const int port = std::stoi(line.substr(key + 11));
  ASSERT_GT(port, 0) << line;

  asio::io_context io;
  std::optional<AlertRow> received;
  std::string failure;
  auto client = [&]() -> asio::awaitable<void> {
    auto conn = co_await ws::WsConnection::connect(
        "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/alerts", {});
    if (!conn) {
      failure = conn.error().message;
      co_return;
    }
    // Loops until an alert row arrives, skipping NewsContext and Ping messages. A non-text item
    // means the connection ended.
    while (!received) {
      auto item = (*conn)->try_next();
      if (!item) {
        co_await (*conn)->async_ready(asio::use_awaitable);
        continue;
      }
      if (item->kind != ws::WsItem::Kind::Text) {
        failure = "connection ended: " + item->data;
        co_return;
      }
      auto message = parse_server_message(item->data);
      if (!message) {
        failure = message.error().message + " in " + item->data;
        co_return;
      }
      if (auto* row = std::get_if<AlertRow>(&*message)) received = *row;
    }
    (*conn)->close();
  };
  asio::co_spawn(io, client(), asio::detached);
  // Bounds the whole client. If no alert comes in 60 s, `received` stays empty and the next
  // assertion fails.
  io.run_for(60s);
  ASSERT_TRUE(failure.empty()) << failure;
  ASSERT_TRUE(received) << "no alert within the time limit";
  EXPECT_FALSE(received->symbol.empty());

  EXPECT_EQ(program.terminate(30s), 0);
}

}  // namespace
}  // namespace quistral::demo
