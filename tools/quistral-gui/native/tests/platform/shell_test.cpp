// The shell with a real WebKitGTK view on a display (run through with-xvfb.sh): the bridge as a
// page sees it, events from many threads, the content policy, navigation and new-window
// handling, and the window operations of the handle.
#include "platform/shell.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "platform/event_delivery.hpp"
#include "settings/page_limits.hpp"

namespace quistral::platform {
const AssetTable& bridge_page_assets();

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using bridge::Responder;

// Generous, for a loaded two-core machine; a run that passes takes a few seconds.
constexpr auto kScenarioDeadline = 180s;
constexpr auto kPollDeadline = 60s;

fs::path g_browser_log;

AppContext fixture_context() {
  AppContext context;
  context.product_name = "shell test";
  context.package_version = "0.0.0";
  context.identifier = "test.quistral.shell";
  context.package_name = "quistral-shell-test";
  context.window = {"main", "shell test", 800, 600, 400, 300, "index.html"};
  context.content_security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;";
  context.assets = &bridge_page_assets();
  context.page_limits_json = page_limits_json();
  return context;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keeps the log lines written meanwhile (and still shows them on standard error).
class LogLines {
 public:
  LogLines() {
    log::set_sink_for_testing([this](std::string_view line) {
      std::cerr << line << '\n';
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::set_sink_for_testing({}); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const std::string& line : lines_) n += line.find(needle) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Closes the window when a scenario overruns, so a fault fails the test instead of hanging it.
class Watchdog {
 public:
  void arm(Window window) {
    thread_ = std::thread([this, window] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, kScenarioDeadline, [this] { return done_; })) {
        fired_ = true;
        (void)window.close();
      }
    });
  }
  // Returns whether it had to close the window.
  bool stop() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

// Polls until `probe` holds or the deadline passes: for effects outside this process (the
// X server, a launched program), which offer nothing to wait on.
template <typename Probe>
bool poll_until(std::chrono::steady_clock::duration limit, Probe probe) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return probe();
}

template <typename Probe>
bool eventually(Probe probe) {
  return poll_until(kPollDeadline, probe);
}

bool x_window_named(const std::string& title) {
  const std::string command =
      "xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// A real mouse click through the X server, so the page sees a user gesture.
bool click_window(const std::string& title, int x, int y) {
  const std::string command = "xdotool search --onlyvisible --name '^" + title +
                              "$' mousemove --window %1 " + std::to_string(x) + " " +
                              std::to_string(y) + " click 1 >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// The burst the page asks for while it is busy: "burst" events that may be left out behind
// kBurstKeep later ones, a "chime" every 100th that only the newest of need arrive, and a
// "marker" every 1000th that must always arrive, in its place.
constexpr int kBurst = 20'000;
constexpr int kBurstKeep = 500;

// With `paced`, the emitters pause every 400 events, so a main loop that is free to deliver
// meanwhile would send dozens of batches.
void emit_burst(const Window& w, bool paced) {
  // Four threads emit under one lock, so the emission order is the counter's order.
  std::mutex order;
  int n = 0;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 4; ++t) {
    emitters.emplace_back([&] {
      for (bool pause = false;; pause = false) {
        {
          std::lock_guard lock(order);
          if (n == kBurst) return;
          ++n;
          const std::string number = std::to_string(n);
          w.emit({"burst", "{\"n\":" + number + "}", kBurstKeep});
          if (n % 100 == 0) w.emit({"chime", "{\"n\":" + number + "}", 1});
          if (n % 1000 == 0) w.emit({"marker", "{\"after\":" + number + "}"});
          pause = paced && n % 400 == 0;
        }
        if (pause) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (std::thread& e : emitters) e.join();
  w.emit({"burst-done", "null"});
}

// What the page's handlers see of a burst that is queued whole before the next batch goes: the
// counts left out first, then, in emission order, the last kBurstKeep "burst" events, the newest
// "chime" and every "marker".
json::value expected_whole_burst() {
  json::array log;
  for (int n = 1; n <= kBurst; ++n) {
    if (n > kBurst - kBurstKeep) log.push_back(json::array{1, "burst", {{"n", n}}});
    if (n == kBurst) log.push_back(json::array{1, "chime", {{"n", n}}});
    if (n % 1000 == 0) log.push_back(json::array{1, "marker", {{"after", n}}});
  }
  return log;
}

// Checks a burst log however the burst was cut into batches: each count left out comes before
// the events of its batch and accounts exactly for the gap before the next event of its name;
// the newest kBurstKeep "burst" events and the newest "chime" arrive; every "marker" arrives,
// after the events emitted before it and before those emitted after it.
void check_burst_log(const json::array& log) {
  struct Lane {
    std::int64_t step;
    std::int64_t last = 0;
    std::int64_t pending = 0;
  };
  std::map<std::string, Lane> lanes{{"burst", {.step = 1}}, {"chime", {.step = 100}}};
  std::int64_t batch = 0, last_marker = 0, newest_received = 0;
  bool events_seen = false;
  for (const json::value& value : log) {
    const json::array& entry = value.as_array();
    SCOPED_TRACE(json::serialize(entry));
    if (entry.at(0).to_number<std::int64_t>() != batch) {
      batch = entry.at(0).to_number<std::int64_t>();
      events_seen = false;
    }
    const std::string name(entry.at(1).as_string());
    if (entry.size() == 5) {
      EXPECT_FALSE(events_seen) << "a count after events of its batch";
      EXPECT_TRUE(entry.at(4).is_null());
      lanes.at(name).pending += entry.at(3).to_number<std::int64_t>();
      continue;
    }
    events_seen = true;
    if (name == "marker") {
      const std::int64_t after = entry.at(2).at("after").to_number<std::int64_t>();
      EXPECT_EQ(after, last_marker + 1000);
      EXPECT_LE(lanes.at("burst").last, after) << "a marker after later events";
      last_marker = after;
      continue;
    }
    Lane& lane = lanes.at(name);
    const std::int64_t n = entry.at(2).at("n").to_number<std::int64_t>();
    EXPECT_EQ(n, lane.last + lane.step * (1 + lane.pending)) << "a gap the counts do not explain";
    if (name == "burst") {
      EXPECT_GT(n, last_marker) << "an event after a marker emitted after it";
      if (n > kBurst - kBurstKeep) ++newest_received;
    }
    lane.last = n;
    lane.pending = 0;
  }
  EXPECT_EQ(lanes.at("burst").last, kBurst);
  EXPECT_EQ(lanes.at("chime").last, kBurst);
  EXPECT_EQ(newest_received, kBurstKeep);
  EXPECT_EQ(last_marker, kBurst);
}

constexpr int kSlowTicks = 40;

// Payload sizes in bytes: a batch's worth, a quarter of the feed's message limit, above that
// limit, and the most an event may carry.
constexpr std::size_t kLargePayloads[] = {std::size_t{1} << 20, std::size_t{4} << 20,
                                          std::size_t{17} << 20, EventDelivery::kMaxPayloadBytes};

// A JSON string of `size` bytes, quotes included: "a", then x's, then "z".
std::string large_payload(std::size_t size) {
  std::string text(size, 'x');
  text.front() = '"';
  text[1] = 'a';
  text[size - 2] = 'z';
  text.back() = '"';
  return text;
}

// An answer above the most an event may carry.
constexpr std::size_t kLargeAnswer = EventDelivery::kMaxPayloadBytes + (std::size_t{3} << 20);

constexpr std::string_view kOddPayload =
    R"({"text":"line\nbreak \"q\" </script> \u2028 caf\u00e9 \\","list":[1,2.5,null,false]})";

TEST(Shell, BridgeScenario) {
  const LogLines warnings;
  const std::thread::id main_thread = std::this_thread::get_id();
  std::optional<Window> window;
  Watchdog watchdog;
  std::vector<std::thread> workers;
  int setup_calls = 0;
  bool command_before_setup = false;
  bool hook_off_main_thread = false;
  std::optional<std::string> report;
  std::optional<std::string> second_page;
  std::vector<std::string> echo_args;
  std::atomic<bool> links_clicked = false;

  auto setup = [&](const Window& w) {
    ++setup_calls;
    if (std::this_thread::get_id() != main_thread) hook_off_main_thread = true;
    window = w;
    watchdog.arm(w);
  };
  auto commands = [&](std::string name, std::string args, Responder r) -> bool {
    if (setup_calls == 0) command_before_setup = true;
    if (std::this_thread::get_id() != main_thread) hook_off_main_thread = true;
    if (name == "echo") {
      echo_args.push_back(args);
      r.resolve(args);
    } else if (name == "fail") {
      r.reject("boom \"quoted\" \\ text");
    } else if (name == "fail_nul") {
      r.reject(std::string("before\0after", 12));
    } else if (name == "drop") {
      // Taken, then dropped unanswered.
    } else if (name == "worker") {
      workers.emplace_back([r = std::move(r)]() mutable { r.resolve(R"({"from":"worker"})"); });
    } else if (name == "start_ticks") {
      workers.emplace_back([w = *window, r = std::move(r)]() mutable {
        // Four threads emit under one lock, so the emission order is the counter's order.
        std::mutex order;
        int n = 0;
        std::vector<std::thread> emitters;
        for (int t = 0; t < 4; ++t) {
          emitters.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
              std::lock_guard lock(order);
              ++n;
              w.emit({"tick", "{\"n\":" + std::to_string(n) + "}"});
            }
          });
        }
        for (std::thread& e : emitters) e.join();
        w.emit({"ticks-done", "null"});
        r.resolve("null");
      });
    } else if (name == "tick_once") {
      window->emit({"tick", R"({"n":-1})"});
      window->emit({"tick-check-done", "null"});
      r.resolve("null");
    } else if (name == "start_hold") {
      window->emit({"hold", args});
      r.resolve("null");
    } else if (name == "burst") {
      // On the main thread, which delivers nothing meanwhile: the whole burst is queued before
      // the next batch is taken, whenever the page finishes with the last one.
      emit_burst(*window, false);
      r.resolve("null");
    } else if (name == "burst_live") {
      // From other threads while the main loop runs: only the batch with the busy page holds
      // the burst back.
      workers.emplace_back([w = *window, r = std::move(r)]() mutable {
        emit_burst(w, true);
        r.resolve("null");
      });
    } else if (name == "slow_ticks") {
      // Spread over most of the three seconds the page is busy with the batch that asked.
      workers.emplace_back([w = *window, r = std::move(r)]() mutable {
        for (int n = 1; n <= kSlowTicks; ++n) {
          w.emit({"slow-tick", "{\"n\":" + std::to_string(n) + "}"});
          std::this_thread::sleep_for(60ms);
        }
        w.emit({"slow-done", "null"});
        r.resolve("null");
      });
    } else if (name == "emit_large") {
      for (const std::size_t size : kLargePayloads) window->emit({"large", large_payload(size)});
      window->emit({"large", large_payload(EventDelivery::kMaxPayloadBytes + 1)});
      window->emit({"large-done", "null"});
      r.resolve("null");
    } else if (name == "large_answer") {
      r.take_place();
      r.resolve(large_payload(kLargeAnswer));
    } else if (name == "emit_payload") {
      window->emit({"payload", std::string(kOddPayload)});
      r.resolve("null");
    } else if (name == "placed") {
      // The answer's place between two events, the answer given later from another thread,
      // after a third event.
      window->emit({"placed", R"({"n":1})"});
      r.take_place();
      window->emit({"placed", R"({"n":2})"});
      workers.emplace_back([w = *window, r = std::move(r)]() mutable {
        w.emit({"placed", R"({"n":3})"});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        r.resolve(R"("answer")");
      });
    } else if (name == "click_links") {
      workers.emplace_back([&links_clicked, r = std::move(r)]() mutable {
        // The ftp link first: by the time the https address has arrived, the ftp request has
        // been decided too. A click lost on a busy machine is repeated.
        const auto launched = [] { return !read_file(g_browser_log).empty(); };
        links_clicked = click_window("shell test", 400, 150) && eventually([&] {
                          return launched() ||
                                 (click_window("shell test", 400, 450) && poll_until(5s, launched));
                        });
        r.resolve("null");
      });
    } else if (name == "report") {
      report = args;
      r.resolve("null");
    } else if (name == "navigate_soon") {
      window->emit({"navigate", "null"});
      r.resolve("null");
    } else if (name == "second_ready") {
      window->emit({"welcome", R"({"n":1})"});
      r.resolve("null");
    } else if (name == "second_page") {
      second_page = args;
      r.resolve("null");
      // Events still queued when the window goes are dropped with it.
      for (int n = 0; n < 100; ++n) window->emit({"late", "null", static_cast<std::size_t>(n % 2)});
      (void)window->close();
    } else {
      return false;
    }
    return true;
  };

  auto shell = Shell::create(fixture_context(), setup, commands);
  ASSERT_TRUE(shell) << shell.error().message;
  (*shell)->run();
  const bool overran = watchdog.stop();
  for (std::thread& t : workers) t.join();

  EXPECT_FALSE(overran) << "the scenario did not finish in time";
  EXPECT_EQ(setup_calls, 1);
  EXPECT_FALSE(command_before_setup);
  EXPECT_FALSE(hook_off_main_thread);
  ASSERT_TRUE(report);
  const json::value r = json::parse(*report);

  EXPECT_EQ(r.at("inlineRan"), json::value("object")) << "hashed inline script, bridge first";
  EXPECT_EQ(r.at("bridgeFrozen"), json::value(true));
  EXPECT_EQ(r.at("echo"), json::parse(R"({"result":{"a":1,"b":"x","nested":[true,null]}})"));
  EXPECT_EQ(r.at("noArgs"), json::parse(R"({"result":{}})"));
  EXPECT_EQ(r.at("fail"), json::parse(R"({"rejected":"boom \"quoted\" \\ text"})"));
  EXPECT_EQ(r.at("unknown"), json::parse(R"({"rejected":"unknown command: no_such_command"})"));
  EXPECT_EQ(r.at("nulError"), json::parse(R"({"rejected":"before\u0000after"})"));
  EXPECT_EQ(r.at("nulName"), json::parse(R"({"rejected":"unknown command: echo\u0000x"})"));
  EXPECT_EQ(r.at("forged"), json::parse(R"({"error":"command refused"})"));
  for (const std::string& args : echo_args) {
    EXPECT_EQ(args.find("from"), std::string::npos) << "a refused message reached the hook";
  }
  EXPECT_EQ(r.at("dropped"), json::parse(R"({"rejected":"command drop ended without an answer"})"));
  EXPECT_EQ(r.at("worker"), json::parse(R"({"result":{"from":"worker"}})"));
  EXPECT_EQ(r.at("concurrent"),
            json::parse(R"([{"result":{"n":1}},{"result":{"n":2}},{"result":{"n":3}},)"
                        R"({"result":{"n":4}},{"result":{"n":5}}])"));

  json::array expected_ticks;
  for (int n = 1; n <= 200; ++n) expected_ticks.push_back(n);
  EXPECT_EQ(r.at("ticks"), json::value(expected_ticks)) << "events arrive in emission order";
  EXPECT_EQ(r.at("ticksAfterUnlisten"), json::value(200)) << "a removed handler gets nothing";
  EXPECT_EQ(r.at("placed"), json::parse(R"([1,"answer",2,3])"));
  EXPECT_EQ(r.at("payload"), json::parse(kOddPayload));

  json::array expected_slow;
  for (int n = 1; n <= kSlowTicks; ++n) expected_slow.push_back(n);
  EXPECT_EQ(r.at("slowTicks"), json::value(expected_slow))
      << "events emitted while the page was busy for seconds went missing";
  json::array expected_large;
  for (const std::size_t size : kLargePayloads) expected_large.push_back({size - 2, "a", "z"});
  EXPECT_EQ(r.at("large"), json::value(expected_large));
  EXPECT_EQ(r.at("largeAnswer"), json::value({kLargeAnswer - 2, "a", "z"}));
  EXPECT_EQ(r.at("limits"), json::parse(page_limits_json())) << "the page reads the native limits";
  EXPECT_EQ(r.at("limits").at("newsArticles"), json::value(kPageNewsArticles));
  EXPECT_EQ(r.at("limitsFrozen"), json::value(true));
  EXPECT_EQ(warnings.count("WARN quistral_gui: Page event large of 33554433 bytes not sent"), 1u)
      << "the payload above the limit was not refused with a WARN line naming its size";

  {
    SCOPED_TRACE("burst queued whole");
    const json::object& burst = r.at("burst").as_object();
    EXPECT_EQ(burst.at("batches"), json::value(1)) << "the burst arrived in more than one batch";
    json::array log = burst.at("log").as_array();
    check_burst_log(log);
    // Counts first (their order among names is free), then the events.
    std::map<std::string, std::int64_t> skipped;
    while (!log.empty() && log.front().as_array().size() == 5) {
      const json::array& entry = log.front().as_array();
      skipped[std::string(entry.at(1).as_string())] = entry.at(3).to_number<std::int64_t>();
      log.erase(log.begin());
    }
    EXPECT_EQ(skipped, (std::map<std::string, std::int64_t>{{"burst", kBurst - kBurstKeep},
                                                            {"chime", kBurst / 100 - 1}}));
    EXPECT_EQ(json::value(log), expected_whole_burst());
  }
  {
    SCOPED_TRACE("burst from other threads");
    const json::object& burst = r.at("burst_live").as_object();
    check_burst_log(burst.at("log").as_array());
    // The page stays busy with the batch that carried "hold" for longer than the burst lasts,
    // so the burst waits for the next batch (two or three when a loaded machine is slow to
    // emit it); a delivery per wake-up of the main loop would make dozens.
    EXPECT_LE(burst.at("batches").to_number<int>(), 3);
  }

  EXPECT_EQ(r.at("eval"), json::value("blocked")) << "the policy header is in force";
  EXPECT_EQ(r.at("injectedRan"), json::value(false)) << "an unhashed inline script is refused";

  ASSERT_TRUE(second_page) << "the refused navigation ended the page, or same-scheme "
                              "navigation failed";
  EXPECT_EQ(json::parse(*second_page), json::parse(R"({"bridge":"object","welcome":{"n":1}})"))
      << "events stopped after a page went with a batch";

  ASSERT_TRUE(links_clicked) << "the https link never reached the browser";
  std::istringstream launched(read_file(g_browser_log));
  for (std::string line; std::getline(launched, line);) {
    EXPECT_EQ(line, "https://example.org/chart?symbol=A%26B&x=1")
        << "only the https address goes to the browser";
  }
}

TEST(Shell, WindowOperationsFromAnyThreadAndAfterClose) {
  std::optional<Window> window;
  Watchdog watchdog;
  std::thread worker;
  struct Seen {
    bool title_ok = false, on_top_ok = false, devtools_ok = false, close_ok = false;
    bool title_shown = false;
    std::string bad_title_error;
  } seen;

  auto setup = [&](const Window& w) {
    window = w;
    watchdog.arm(w);
    worker = std::thread([&seen, w] {
      seen.title_ok = static_cast<bool>(w.set_title("retitled from a worker"));
      seen.title_shown = eventually([] { return x_window_named("retitled from a worker"); });
      const Expected<void> bad = w.set_title("\xff");
      seen.bad_title_error = bad ? "" : bad.error().message;
      seen.on_top_ok = static_cast<bool>(w.set_always_on_top(true));
      seen.devtools_ok = static_cast<bool>(w.open_devtools());
      seen.close_ok = static_cast<bool>(w.close());
    });
  };
  auto shell = Shell::create(fixture_context(), setup,
                             [](std::string, std::string, Responder) { return false; });
  ASSERT_TRUE(shell) << shell.error().message;
  (*shell)->run();
  worker.join();
  EXPECT_FALSE(watchdog.stop());

  EXPECT_TRUE(seen.title_ok);
  EXPECT_TRUE(seen.title_shown) << "the X window carries the new title";
  EXPECT_EQ(seen.bad_title_error, "window title is not valid UTF-8");
  EXPECT_TRUE(seen.on_top_ok);
  EXPECT_TRUE(seen.devtools_ok);
  EXPECT_TRUE(seen.close_ok);

  std::thread after([&] {
    for (const Expected<void>& result : {window->set_title("x"), window->set_always_on_top(false),
                                         window->close(), window->open_devtools()}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "window is closed");
    }
    window->emit({"late", "null"});
    window->emit({"late", "null", 1});
  });
  after.join();
}

// Any warning or error that GLib, GTK or WebKit logs in this process fails the test that is
// running: such a line is a fault of ours until shown otherwise (a signal disconnected from a
// freed widget shows only as one, since the read happens inside GLib where no sanitizer looks).
GLogWriterOutput fail_on_toolkit_warning(GLogLevelFlags level, const GLogField* fields, gsize count,
                                         gpointer) noexcept {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    std::string domain = "(no domain)";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
      if (fields[i].value == nullptr) continue;
      const auto* text = static_cast<const char*>(fields[i].value);
      const std::string value = fields[i].length < 0
                                    ? std::string(text)
                                    : std::string(text, static_cast<std::size_t>(fields[i].length));
      const std::string_view key = fields[i].key;
      if (key == "GLIB_DOMAIN") domain = value;
      if (key == "MESSAGE") message = value;
    }
    ADD_FAILURE() << "the toolkit logged a warning or error: " << domain << ": " << message;
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

}  // namespace
}  // namespace quistral::platform

// Gives the tests a private environment: temporary folders for everything GTK and WebKit write,
// and a stand-in web browser registered as the desktop's handler for http and https.
int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("quistral-shell-test-" + std::to_string(getpid()));
  const fs::path data = home / "data";
  const fs::path config = home / "config";
  const fs::path runtime = home / "runtime";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  quistral::platform::g_browser_log = home / "browser.log";
  std::ofstream(quistral::platform::g_browser_log).close();

  std::ofstream(data / "applications" / "quistral-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\n"
      << "Exec=" << QUISTRAL_RECORD_URI << " %u\n"
      << "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\n"
      << "x-scheme-handler/http=quistral-test-browser.desktop\n"
      << "x-scheme-handler/https=quistral-test-browser.desktop\n";

  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("QUISTRAL_TEST_BROWSER_LOG", quistral::platform::g_browser_log.c_str(), 1);
  // A session bus that cannot be reached: without one GLib would start a bus of its own for the
  // display, and WebKit an accessibility bus on it, both of which would outlive the test.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);

  ::testing::InitGoogleTest(&argc, argv);
  g_log_set_writer_func(quistral::platform::fail_on_toolkit_warning, nullptr, nullptr);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  fs::remove_all(home, ignored);
  return status;
}
