// Standalone loopback feed server for the demo: serves a steady synthetic stream on
// /api/ws/alerts, /api/ws/news and /api/ws/patterns until interrupted.
//
//   quistral-feed-server [--port N] [--rate ALERTS_PER_SECOND] [--tls CERT KEY] [--nagle]
//
// Prints "listening on ws://127.0.0.1:PORT" (or wss://) once it accepts connections.
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "feed_server.hpp"
#include "synthetic_feed.hpp"

namespace {

using quistral::testing::FeedServer;
using quistral::testing::FeedServerOptions;
using quistral::testing::FeedSession;
using quistral::testing::synthetic_alert;
using quistral::testing::synthetic_article;
using quistral::testing::synthetic_pattern;

// Set by the signal handler and read by the send loop once per tick, so a stop takes effect within
// one tick; sig_atomic_t keeps the handler's write well defined.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: quistral-feed-server [--port N] [--rate ALERTS_PER_SECOND] "
               "[--tls CERT KEY] [--nagle]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FeedServerOptions options;
  double rate = 2.0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
    } else if (arg == "--rate" && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else if (arg == "--tls" && i + 2 < argc) {
      options.cert_file = argv[++i];
      options.key_file = argv[++i];
    } else if (arg == "--nagle") {
      options.nagle = true;
    } else {
      return usage();
    }
  }
  // The tick length is 1 / rate seconds, so zero and negative rates are refused before it is
  // computed.
  if (rate <= 0) return usage();

  std::mutex mutex;
  std::vector<std::shared_ptr<FeedSession>> sessions;
  // Runs on the server's thread for each new session: the status envelope is queued first, then
  // the session joins the list the loop below walks, under the mutex both share.
  FeedServer server(options, [&](std::shared_ptr<FeedSession> session) {
    session->send_text(R"({"type":"Status","data":{"connected":true}})");
    std::lock_guard lock(mutex);
    sessions.push_back(std::move(session));
  });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("listening on %s\n", server.url("").c_str());
  // Flushed at once so a parent reading through a pipe, where stdout is fully buffered, sees the
  // line before the first tick.
  std::fflush(stdout);

  const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / rate));
  auto next = std::chrono::steady_clock::now();
  for (unsigned n = 0; !stop_requested; ++n) {
    // Advancing from the previous deadline rather than from now keeps the schedule from drifting
    // by the time each tick spends sending.
    next += tick;
    std::this_thread::sleep_until(next);
    std::lock_guard lock(mutex);
    std::erase_if(sessions, [](const auto& s) { return !s->is_open(); });
    for (const auto& s : sessions) {
      // The query is cut off so a target with parameters still matches its path. At the default 2
      // per second, news goes every 10th tick (5 s), patterns every 15th (7.5 s), and a Ping every
      // 60th alert tick (30 s).
      const std::string path = s->target().substr(0, s->target().find('?'));
      if (path == "/api/ws/alerts") {
        s->send_text(synthetic_alert(n));
        if (n % 60 == 59) s->send_text(R"({"type":"Ping"})");
      } else if (path == "/api/ws/news" && n % 10 == 0) {
        s->send_text(synthetic_article(n / 10));
      } else if (path == "/api/ws/patterns" && n % 15 == 0) {
        s->send_text(synthetic_pattern(n / 15));
      }
    }
  }
  return 0;
}
