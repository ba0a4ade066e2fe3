// The demo's simulated market: the alert, news and pattern WebSocket feeds and the REST answers
// behind one loopback port (the application's API base address), and the alert feed over QUIC,
// all streaming synthetic messages until SIGINT or SIGTERM. Test tooling only.
//
//   quistral-demo-feed [--port N] [--rest-port N] [--cert FILE --key FILE] [--quic-port N]
//                      [--quic-host ADDR] [--interval-ms N]
//
// --rest-port   the canned REST server that plain HTTP requests are relayed to
// --cert/--key  TLS for the QUIC feed; without them there is no QUIC feed
// --quic-host   default "::" (both address families, so "localhost" reaches it either way),
//               falling back to 127.0.0.1 where IPv6 is off
// --interval-ms a fixed pause after every message of every feed instead of the varied demo pace
//
// Once listening it writes one line to standard output: {"api_port":N,"quic_port":M}
// (quic_port 0 without a QUIC feed). Connections and disconnections go to standard error.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "api_front.hpp"
#include "demo_stream.hpp"
#include "feed_server.hpp"
#include "quic_test_server.hpp"

namespace {

using quistral::demo::Feed;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint16_t port = 0;
  std::uint16_t rest_port = 0;
  std::string cert_file;
  std::string key_file;
  std::uint16_t quic_port = 0;
  std::optional<std::string> quic_host;
  std::optional<std::chrono::milliseconds> interval;
};

int usage() {
  std::cerr << "usage: quistral-demo-feed [--port N] [--rest-port N] [--cert FILE --key FILE]\n"
               "                          [--quic-port N] [--quic-host ADDR] [--interval-ms N]\n";
  return 2;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  const auto port = [](const std::string& v) {
    const unsigned long n = std::stoul(v);
    if (n > 65535) throw std::out_of_range("port");
    return static_cast<std::uint16_t>(n);
  };
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) return std::nullopt;
      const std::string value = argv[++i];
      if (arg == "--port") {
        o.port = port(value);
      } else if (arg == "--rest-port") {
        o.rest_port = port(value);
      } else if (arg == "--cert") {
        o.cert_file = value;
      } else if (arg == "--key") {
        o.key_file = value;
      } else if (arg == "--quic-port") {
        o.quic_port = port(value);
      } else if (arg == "--quic-host") {
        o.quic_host = value;
      } else if (arg == "--interval-ms") {
        o.interval = std::chrono::milliseconds(std::stol(value));
      } else {
        return std::nullopt;
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (o.cert_file.empty() != o.key_file.empty()) return std::nullopt;
  return o;
}

// One numbering for the alert stream across transports, so a client that switches from
// WebSocket to QUIC keeps seeing new alerts rather than the start of the stream again.
std::atomic<std::uint64_t> g_alert_number{0};

std::chrono::milliseconds pause_after(Feed feed, std::uint64_t n, const Options& o) {
  return o.interval ? *o.interval : quistral::demo::feed_pause(feed, n);
}

// Plays the three feeds to every WebSocket client: each message goes to all open sessions of
// its path, so clients that connect later join the running stream.
class Broadcaster {
 public:
  Broadcaster(quistral::testing::FeedServer& server, const Options& options)
      : server_(server), options_(options), thread_([this] { run(); }) {}
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;
  ~Broadcaster() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  struct Stream {
    Feed feed;
    std::uint64_t next = 0;
    Clock::time_point due;
    std::vector<std::shared_ptr<quistral::testing::FeedSession>> sessions;
  };

  void run() {
    const auto start = Clock::now();
    // News and patterns start a little after the alerts, so the panes fill soon after start.
    std::vector<Stream> streams{{Feed::alerts, 0, start, {}},
                                {Feed::news, 0, start + std::chrono::milliseconds(800), {}},
                                {Feed::patterns, 0, start + std::chrono::milliseconds(1500), {}}};
    std::unique_lock lock(mutex_);
    while (!stop_) {
      lock.unlock();
      auto next_wake = Clock::now() + std::chrono::milliseconds(100);
      for (auto& s : streams) {
        admit_and_prune(s);
        const auto now = Clock::now();
        if (now >= s.due) {
          const std::uint64_t n = s.feed == Feed::alerts ? g_alert_number++ : s.next++;
          const std::string text = quistral::demo::feed_message(s.feed, n, quistral::utc_now());
          for (auto& session : s.sessions) session->send_text(text);
          s.due = now + pause_after(s.feed, n, options_);
        }
        next_wake = std::min(next_wake, s.due);
      }
      lock.lock();
      // Woken at least every 100 ms to take in new clients.
      wake_.wait_until(lock, next_wake, [&] { return stop_; });
    }
  }

  void admit_and_prune(Stream& s) {
    const auto path = quistral::demo::feed_path(s.feed);
    while (auto session = server_.next_session(path, std::chrono::milliseconds(0))) {
      std::cerr << "demo-feed: client connected on " << path << std::endl;
      s.sessions.push_back(std::move(session));
    }
    std::erase_if(s.sessions, [&](const auto& session) {
      // What clients send (pong texts) is not needed; taking it keeps it from piling up.
      while (session->next_from_client(std::chrono::milliseconds(0))) {
      }
      if (session->is_open()) return false;
      std::cerr << "demo-feed: client left " << path << std::endl;
      return true;
    });
  }

  quistral::testing::FeedServer& server_;
  const Options& options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

std::unique_ptr<quistral::test::QuicTestServer> start_quic(const Options& o) {
  using namespace quistral::test;
  QuicTestServerOptions q;
  q.cert_file = o.cert_file;
  q.key_file = o.key_file;
  q.port = o.quic_port;
  q.script.emplace_back(std::in_place_type<AwaitAuthLine>);
  q.script.emplace_back(std::in_place_type<SendControl>,
                        SendControl{"{\"status\":\"ok\"}\n", false});
  const Options* options = &o;
  q.script.emplace_back(
      std::in_place_type<SendGenerated>,
      SendGenerated{[](std::size_t) {
                      return quistral::demo::feed_message(Feed::alerts, g_alert_number++,
                                                          quistral::utc_now());
                    },
                    [options](std::size_t n) { return pause_after(Feed::alerts, n, *options); }});
  if (o.quic_host) {
    q.host = *o.quic_host;
    return std::make_unique<QuicTestServer>(std::move(q));
  }
  try {
    q.host = "::";
    return std::make_unique<QuicTestServer>(q);
  } catch (const std::exception&) {
    q.host = "127.0.0.1";
    return std::make_unique<QuicTestServer>(std::move(q));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) return usage();

  // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    quistral::testing::FeedServer feeds;
    quistral::demo::ApiFront front(options->port, feeds.port(), options->rest_port);
    std::unique_ptr<quistral::test::QuicTestServer> quic;
    if (!options->cert_file.empty()) quic = start_quic(*options);
    Broadcaster broadcaster(feeds, *options);

    std::cout << "{\"api_port\":" << front.port() << ",\"quic_port\":" << (quic ? quic->port() : 0)
              << "}" << std::endl;
    int signal = 0;
    sigwait(&signals, &signal);
    std::cerr << "demo-feed: stopping" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "demo-feed: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
