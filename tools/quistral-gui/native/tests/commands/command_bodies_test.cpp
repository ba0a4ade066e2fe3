#include "commands/command_bodies.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "commands/dispatcher.hpp"
#include "credentials/api_key_writer.hpp"
#include "credentials/credential_store.hpp"
#include "credentials/timed_store.hpp"
#include "feeds/alert_delivery.hpp"
#include "http_test_server.hpp"
#include "log/log.hpp"
#include "runtime/worker_pool.hpp"
#include "settings/runtime_settings_json.hpp"
#include "settings/settings_file.hpp"

namespace quistral::commands {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FakeWindow final : public WindowControl {
 public:
  Expected<void> set_always_on_top(bool enabled) override {
    calls.push_back(enabled ? "on_top:true" : "on_top:false");
    return {};
  }
  Expected<void> close() override {
    calls.push_back("close");
    if (closed) return Error{"window is closed"};
    closed = true;
    return {};
  }
  void open_devtools() override { calls.push_back("devtools"); }
  std::vector<std::string> calls;
  bool closed = false;
};

// The page's one road as the shell keeps it: events, and the places answers took among them,
// in one list under one lock. An answer fills its place with its text.
class Road final : public EventSink {
 public:
  struct Entry {
    std::string name;  // an event's name, or "answer " and the command
    std::string text;  // the payload, or the answer once given
  };
  void emit(bridge::PageEvent event) override {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::move(event.name), std::move(event.payload)});
  }
  bridge::Responder::Placer placer(std::string command) {
    return [this, command]() -> bridge::Responder::Sink {
      std::lock_guard lock(mutex_);
      entries_.push_back({"answer " + command, ""});
      const std::size_t at = entries_.size() - 1;
      return [this, at](bridge::Responder::Outcome, std::string text) {
        std::lock_guard filling(mutex_);
        entries_[at].text = std::move(text);
      };
    };
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Entry& e : entries()) out.push_back(e.name);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

AlertRow row(std::string symbol) {
  auto read = deserialize_alert_row(
      R"({"timestamp":"2026-02-26T14:30:05Z","symbol":")" + symbol +
      R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
      R"("price":1.5,"move_amount":0.1,"move_percent":2.0,"volume":100,"volume_display":"100",)"
      R"("volume_ratio":1.0,"tier":"A","tier_display":"A","details":"","recommendation":"TAKE",)"
      R"("confidence_score":0.5,"reasoning":[]})");
  EXPECT_TRUE(read) << read.error().message;
  return std::move(read).value();
}

class CommandBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("commands-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    settings_file.emplace(root, keyring);

    auto [alert_tx, alert_rx_] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    auto [pattern_tx, pattern_rx_] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
    auto [news_tx, news_rx_] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
    alert_rx.emplace(std::move(alert_rx_));
    pattern_rx.emplace(std::move(pattern_rx_));
    news_rx.emplace(std::move(news_rx_));
    auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
    state = std::make_shared<AppState>(AppState{
        .alert_cache_path = root / "alert_cache.json",
        .alert_list = std::make_shared<AlertList>(std::deque<AlertRow>{row("NEW"), row("OLD")}),
        .alert_connected = std::make_shared<StateFlag>(false),
        .pattern_connected = std::make_shared<StateFlag>(true),
        .news_connected = std::make_shared<StateFlag>(false),
        .app_shutdown = std::move(shutdown_tx),
        .shared_settings = std::make_shared<SettingsHolder>(),
        .alert_config_tx = std::move(alert_tx),
        .pattern_config_tx = std::move(pattern_tx),
        .news_config_tx = std::move(news_tx),
        .cache_notify = std::make_shared<runtime::Notify>(),
    });
    services.state = state;
    services.window = window;
    services.page = road;
    services.tasks = pool.executor();
    services.blocking = blocking.get_executor();
    services.settings_file = &*settings_file;
    services.api_key_writer = &key_writer;
    services.open_chart_page = [this](std::string_view symbol) -> Expected<void> {
      opened.emplace_back(symbol);
      return {};
    };
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(log_mutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    // Both pools are joined before either is destroyed, as the application does: a worker may
    // still be leaving its post to the blocking pool when the result the test waited for arrives.
    pool.stop();
    blocking.stop();
    pool.join();
    blocking.join();
    log::set_sink_for_testing(nullptr);
    fs::remove_all(root);
  }

  Expected<std::string> call(Result (*body)(const CommandServices&, const CommandArguments&),
                             std::string_view name, std::string_view args = "{}") {
    return *start(body, name, args).get();
  }
  // A body whose answer takes its place on the road: run as the command table runs it, its
  // answer given through the responder.
  Expected<std::string> call(PlacedBody body, std::string_view name, std::string_view args = "{}") {
    std::promise<Expected<std::string>> answer;
    auto future = answer.get_future();
    asio::co_spawn(
        pool.executor(),
        [this, body, name = std::string(name), args = std::string(args),
         answer = std::move(answer)]() mutable -> asio::awaitable<void> {
          const CommandArguments arguments(name, args);
          bridge::Responder responder(
              name, [](bridge::Responder::Outcome, std::string) {}, road->placer(name));
          auto result = co_await body(services, arguments, responder);
          if (result) {
            responder.resolve(*result);
          } else {
            responder.reject(result.error().message);
          }
          answer.set_value(std::move(result));
        },
        asio::detached);
    return future.get();
  }

  // The call as a future, for calls that are expected to wait. Expected has no empty state, so
  // the future carries it in an optional.
  template <typename T>
  std::future<std::optional<Expected<T>>> start(
      asio::awaitable<Expected<T>> (*body)(const CommandServices&, const CommandArguments&),
      std::string_view name, std::string_view args = "{}") {
    return asio::co_spawn(
        pool.executor(),
        [this, body, name = std::string(name),
         args = std::string(args)]() -> asio::awaitable<std::optional<Expected<T>>> {
          const CommandArguments arguments(name, args);
          co_return co_await body(services, arguments);
        },
        asio::use_future);
  }

  std::optional<RuntimeSettings> shared() { return *state->shared_settings->snapshot(); }

  std::string read_settings_json() {
    std::ifstream in(root / "settings.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(log_mutex);
    return lines;
  }

  std::string settings_with(std::string_view members) {
    return std::string(R"({"settings":{"min_tier":"C","max_alerts":1000,"audio_alerts":true)") +
           (members.empty() ? "" : ",") + std::string(members) + "}}";
  }

  runtime::WorkerPool pool{2};
  asio::thread_pool blocking{2};
  fs::path root;
  std::unique_ptr<credentials::MemoryCredentialStore> owned_keyring =
      std::make_unique<credentials::MemoryCredentialStore>();
  credentials::MemoryCredentialStore& keyring = *owned_keyring;
  // A time-out no test reaches: a held keyring stays silent for as long as the test holds it.
  credentials::TimedCredentialStore timed_keyring{std::move(owned_keyring), 1h};
  credentials::ApiKeyWriter key_writer{timed_keyring};
  std::optional<SettingsFile> settings_file;
  std::shared_ptr<AppState> state;
  std::optional<runtime::Receiver<AlertConsumerConfig>> alert_rx;
  std::optional<runtime::Receiver<FeedConsumerConfig>> pattern_rx, news_rx;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::shared_ptr<Road> road = std::make_shared<Road>();
  std::vector<std::string> opened;
  CommandServices services;
  std::mutex log_mutex;
  std::vector<std::string> lines;
};

TEST_F(CommandBodiesTest, AlertListAndConnectionStates) {
  auto alerts = call(get_alerts, "get_alerts");
  ASSERT_TRUE(alerts);
  EXPECT_EQ(alerts->find("NEW"), alerts->find("\"symbol\":\"NEW\"") + 10);
  EXPECT_LT(alerts->find("NEW"), alerts->find("OLD"));

  EXPECT_EQ(*call(get_connection_status, "get_connection_status"),
            R"({"connected":false,"protocol":"WebSocket"})");
  EXPECT_EQ(*call(get_pattern_connection_status, "get_pattern_connection_status"), "true");
  EXPECT_EQ(*call(get_news_connection_status, "get_news_connection_status"), "false");

  struct Case {
    std::string protocol, name;
  } cases[] = {
      {"quic", "QUIC"}, {"QUIC", "WebSocket"}, {"quic ", "WebSocket"}, {"ws", "WebSocket"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    ASSERT_TRUE(call(update_settings, "update_settings",
                     settings_with(R"("protocol":")" + c.protocol + "\"")));
    while (alert_rx->try_receive()) {
    }
    while (pattern_rx->try_receive()) {
    }
    while (news_rx->try_receive()) {
    }
    EXPECT_EQ(*call(get_connection_status, "get_connection_status"),
              R"({"connected":false,"protocol":")" + c.name + "\"}");
  }
}

// Each answer that reads or changes state the page's events also change takes its place among
// those events where it read or changed it; `get_alerts` after the cap the list cuts by.
TEST_F(CommandBodiesTest, StateAnswersTakeTheirPlaceAmongTheEvents) {
  struct Case {
    std::string title;
    PlacedBody body;
    std::string name;
    std::vector<std::string> road;
    std::string answer;
  };
  const Case cases[] = {
      {"the list", &get_alerts, "get_alerts", {"@alert-cap", "answer get_alerts"}, ""},
      {"a clear", &clear_alerts, "clear_alerts", {"answer clear_alerts"}, "null"},
      {"the alert feed",
       &get_connection_status,
       "get_connection_status",
       {"answer get_connection_status"},
       R"({"connected":false,"protocol":"WebSocket"})"},
      {"the pattern feed",
       &get_pattern_connection_status,
       "get_pattern_connection_status",
       {"answer get_pattern_connection_status"},
       "true"},
      {"the news feed",
       &get_news_connection_status,
       "get_news_connection_status",
       {"answer get_news_connection_status"},
       "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::size_t before = road->entries().size();
    ASSERT_TRUE(call(c.body, c.name));
    const auto entries = road->entries();
    std::vector<std::string> names;
    for (std::size_t i = before; i < entries.size(); ++i) names.push_back(entries[i].name);
    EXPECT_EQ(names, c.road);
    if (!c.answer.empty()) {
      EXPECT_EQ(entries.back().text, c.answer);
    }
  }
  EXPECT_EQ(road->entries().front().text, "1000") << "the cap the list cuts by";
}

// Alerts delivered on one thread while `get_alerts` and `clear_alerts` run on others: replaying
// the road from the start, each answer of `get_alerts` holds exactly the list the events before
// it leave (cut by the cap), whatever the threads did.
TEST_F(CommandBodiesTest, AnswersAndAlertsFollowOneOrder) {
  state->alert_list->clear();
  state->alert_list->set_cap(50, [] {});
  DeliveryTargets targets{road, state->shared_settings, state->alert_list, state->cache_notify};
  constexpr int kAlerts = 2000;
  std::thread feed([&] {
    for (int i = 0; i < kAlerts; ++i) {
      AlertRow alert = row("S" + std::to_string(i));
      deliver_alerts(targets, std::span(&alert, 1));
    }
  });
  int reads = 0;
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(call(get_alerts, "get_alerts"));
    ++reads;
    if (i % 7 == 3) {
      ASSERT_TRUE(call(clear_alerts, "clear_alerts"));
    }
  }
  feed.join();
  std::deque<std::string> model;
  int checked = 0;
  for (const Road::Entry& e : road->entries()) {
    if (e.name == "new-alert") {
      model.push_front(std::string(boost::json::parse(e.text).at("symbol").as_string()));
      if (model.size() > 50) model.pop_back();
    } else if (e.name == "answer clear_alerts") {
      model.clear();
    } else if (e.name == "answer get_alerts") {
      std::deque<std::string> answered;
      const boost::json::value rows = boost::json::parse(e.text);
      for (const auto& r : rows.as_array()) {
        answered.emplace_back(r.at("symbol").as_string());
      }
      ASSERT_EQ(answered, model) << "answer " << checked;
      ++checked;
    }
  }
  EXPECT_EQ(checked, reads);
}

// A change of the feed's flag and its event, and a status answer, follow one order too.
TEST_F(CommandBodiesTest, StatusAnswersAndChangesFollowOneOrder) {
  std::thread feed([&] {
    for (int i = 0; i < 2000; ++i) {
      state->news_connected->store(i % 3 != 0, [&](bool on) {
        road->emit({"news-connection-status", on ? "true" : "false"});
      });
    }
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(call(get_news_connection_status, "status"));
  feed.join();
  std::string shown = "false";
  int checked = 0;
  for (const Road::Entry& e : road->entries()) {
    if (e.name == "news-connection-status") shown = e.text;
    if (e.name == "answer status") {
      ASSERT_EQ(e.text, shown) << checked;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 100);
}

// A Save that changes `max_alerts` changes the cap the list cuts by, and says so on the road at
// that point of the alert sequence; one that keeps it says nothing.
TEST_F(CommandBodiesTest, AChangedCapIsAPointOfTheAlertSequence) {
  struct Case {
    std::uint64_t max_alerts;
    std::vector<std::string> road;
  };
  const Case cases[] = {
      {1000, {}},
      {5000, {"@alert-cap 5000"}},
      {5000, {}},
      {200, {"@alert-cap 200"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_alerts);
    const std::size_t before = road->entries().size();
    ASSERT_TRUE(call(update_settings, "update_settings",
                     R"({"settings":{"min_tier":"C","audio_alerts":true,"max_alerts":)" +
                         std::to_string(c.max_alerts) + "}}"));
    const auto entries = road->entries();
    std::vector<std::string> got;
    for (std::size_t i = before; i < entries.size(); ++i) {
      got.push_back(entries[i].name + " " + entries[i].text);
    }
    EXPECT_EQ(got, c.road);
  }
}

// The clear empties the list and leaves the file to the cache writer, which it wakes.
TEST_F(CommandBodiesTest, ClearEmptiesTheListAndHandsTheFileToTheWriter) {
  std::ofstream(state->alert_cache_path) << "[]";
  EXPECT_FALSE(state->alert_list->cleared.has_stored_wakeup());
  EXPECT_EQ(*call(clear_alerts, "clear_alerts"), "null");
  EXPECT_EQ(*call(get_alerts, "get_alerts"), "[]");
  EXPECT_EQ(state->alert_list->generation.load(), 1u);
  EXPECT_TRUE(state->alert_list->cleared.has_stored_wakeup());
  EXPECT_TRUE(fs::exists(state->alert_cache_path)) << "the writer alone removes the file";
  EXPECT_EQ(*call(clear_alerts, "clear_alerts"), "null");
  EXPECT_EQ(state->alert_list->generation.load(), 2u);
}

// The stalled requests end only when the server goes away, long after the clear: nothing here
// races a deadline.
TEST_F(CommandBodiesTest, ClearAnswersWhileStalledRequestsHoldEveryThread) {
  std::optional<test::HttpTestServer> server;
  server.emplace(test::HttpTestServer::Options{.with_certificates = false});
  server->route({.path = "/api/news/recent", .body = "[]", .delay_ms = 120'000});
  services.rest.timeout = 60s;
  services.rest.proxy_environment = ProxyEnvironment{};
  const std::string base = server->url("http", "");
  state->shared_settings->update([&](RuntimeSettings& s) {
    s.api_url = base;
    return true;
  });

  // More stalled calls than the blocking pool has threads.
  std::vector<std::future<std::optional<Expected<std::string>>>> stalled;
  for (int i = 0; i < 4; ++i) stalled.push_back(start(fetch_recent_news, "fetch_recent_news"));
  while (server->requests().size() < stalled.size()) std::this_thread::sleep_for(10ms);

  EXPECT_EQ(*call(clear_alerts, "clear_alerts"), "null");
  EXPECT_EQ(*call(get_alerts, "get_alerts"), "[]");
  for (auto& call : stalled) {
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "the list was cleared first";
  }
  // The server goes away without answering: each stalled call ends with the sending error.
  server.reset();
  for (auto& call : stalled) {
    const auto result = *call.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "HTTP request failed: error sending request for url (" +
                                          base + "/api/news/recent?limit=20)");
  }
}

// `get_version` is the one command answered at once: the answer is there, given on the calling
// thread, by the time `dispatch` returns, whatever the arguments.
TEST_F(CommandBodiesTest, GetVersionIsAnsweredAtOnceWhateverTheArguments) {
  Dispatcher dispatcher;
  register_command_bodies(dispatcher, std::make_shared<const CommandServices>(services));
  for (std::string args : {"{}", "null", R"({"x":[1,2]})", "not json"}) {
    SCOPED_TRACE(args);
    std::optional<std::string> answer;
    std::thread::id answered_on;
    EXPECT_TRUE(dispatcher.dispatch(
        "get_version", args,
        bridge::Responder("get_version", [&](bridge::Responder::Outcome outcome, std::string text) {
          EXPECT_EQ(outcome, bridge::Responder::Outcome::Result);
          answer = std::move(text);
          answered_on = std::this_thread::get_id();
        })));
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "\"0.9.9 (56efa0b3)\"");
    EXPECT_EQ(answered_on, std::this_thread::get_id());
  }
}

TEST_F(CommandBodiesTest, TheCommandTableIsCompleteAndAnswersThroughTheDispatcher) {
  const std::vector<std::string> expected = {"get_alerts",
                                             "get_connection_status",
                                             "get_pattern_connection_status",
                                             "get_news_connection_status",
                                             "clear_alerts",
                                             "set_always_on_top",
                                             "close_window",
                                             "open_devtools",
                                             "get_settings",
                                             "update_settings",
                                             "reconnect",
                                             "open_tradingview",
                                             "fetch_article_content",
                                             "fetch_news_for_symbols",
                                             "fetch_recent_news",
                                             "fetch_recent_alerts",
                                             "add_to_pattern_watchlist",
                                             "remove_from_pattern_watchlist",
                                             "get_version"};
  auto shared = std::make_shared<const CommandServices>(services);
  const std::vector<Command> table = command_table(shared);
  std::vector<std::string> names;
  for (const Command& command : table) {
    names.push_back(command.name);
    EXPECT_TRUE(command.body) << command.name;
  }
  EXPECT_EQ(names, expected);

  Dispatcher dispatcher;
  register_command_bodies(dispatcher, shared);
  std::promise<std::string> answer;
  EXPECT_TRUE(dispatcher.dispatch(
      "get_pattern_connection_status", "{}",
      bridge::Responder("get_pattern_connection_status",
                        [&answer](bridge::Responder::Outcome, std::string text) {
                          answer.set_value(std::move(text));
                        })));
  EXPECT_EQ(answer.get_future().get(), "true");
}

TEST_F(CommandBodiesTest, WindowCommandsCheckArgumentsFirst) {
  EXPECT_EQ(*call(set_always_on_top, "set_always_on_top", R"({"enabled":true})"), "null");
  EXPECT_FALSE(call(set_always_on_top, "set_always_on_top", R"({"enabled":"true"})"));
  EXPECT_FALSE(call(set_always_on_top, "set_always_on_top", "{}"));
  EXPECT_EQ(*call(open_devtools, "open_devtools"), "null");
  EXPECT_EQ(*call(close_window, "close_window"), "null");
  EXPECT_EQ(call(close_window, "close_window").error().message, "window is closed");
  EXPECT_EQ(window->calls, (std::vector<std::string>{"on_top:true", "devtools", "close", "close"}));
  const auto log = logged();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("INFO quistral_gui: open_devtools command called"), std::string::npos);
  EXPECT_NE(log[1].find("INFO quistral_gui: devtools opened"), std::string::npos);
}

TEST_F(CommandBodiesTest, GetSettingsLogsAndNeverAnswersTheKey) {
  ASSERT_TRUE(call(update_settings, "update_settings",
                   settings_with(R"("api_key":"sekret","api_url":"http://h.test/a\"b")")));
  const auto answer = call(get_settings, "get_settings");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->find("sekret"), std::string::npos);
  EXPECT_EQ(answer->find("api_key"), std::string::npos);
  EXPECT_TRUE(answer->starts_with(R"({"min_tier":"C")"));
  bool found = false;
  for (const auto& line : logged()) {
    EXPECT_EQ(line.find("sekret"), std::string::npos) << line;
    found |= line.ends_with(
        R"(get_settings called - api_url: Some("http://h.test/a\"b"), protocol: ws)");
  }
  EXPECT_TRUE(found);
}

TEST_F(CommandBodiesTest, UpdateSettingsSequences) {
  // A filter change only: stored and saved, no control message.
  ASSERT_EQ(*call(update_settings, "update_settings", settings_with(R"("show_squeeze":false)")),
            "null");
  EXPECT_FALSE(alert_rx->try_receive());
  EXPECT_FALSE(shared()->show_squeeze);
  EXPECT_TRUE(fs::exists(root / "settings.json"));

  // A new address: the three messages, each without the key, in order.
  ASSERT_TRUE(call(update_settings, "update_settings",
                   settings_with(R"("api_url":"http://127.0.0.1:9/","api_key":"k1")")));
  auto alert = alert_rx->try_receive();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->ws_url, "ws://127.0.0.1:9/api/ws/alerts");
  EXPECT_EQ(alert->api_key, std::optional<std::string>("k1"));
  EXPECT_EQ(pattern_rx->try_receive()->ws_url, "ws://127.0.0.1:9/api/ws/patterns");
  EXPECT_EQ(news_rx->try_receive()->ws_url, "ws://127.0.0.1:9/api/ws/news");
  ASSERT_TRUE(key_writer.wait_until_written(30s));
  EXPECT_EQ(keyring.raw(credentials::kCredentialService, credentials::kCredentialUser), "k1");
  bool reconnect_logged = false;
  for (const auto& line : logged()) {
    EXPECT_EQ(line.find("k1"), std::string::npos) << line;
    reconnect_logged |= line.ends_with(
        "Connection settings changed, triggering reconnection (ws: "
        "ws://127.0.0.1:9/api/ws/alerts)");
  }
  EXPECT_TRUE(reconnect_logged);

  // Steps in order. No key (a filter or pane save) or null (a key field left untouched) keeps the
  // stored key and the connections; an empty key (a field the user cleared) takes it out of
  // memory and the keyring, and the feeds connect again without one; once gone, nothing changes.
  struct KeyStep {
    std::string key;
    std::optional<std::string> kept;
    bool reconnects = false;
  };
  const std::vector<KeyStep> key_steps{
      {.key = "", .kept = "k1"},
      {.key = R"("api_key":null,)", .kept = "k1"},
      {.key = R"("api_key":"",)", .kept = std::nullopt, .reconnects = true},
      {.key = R"("api_key":"",)", .kept = std::nullopt},
      {.key = R"("api_key":null,)", .kept = std::nullopt},
  };
  for (const auto& step : key_steps) {
    SCOPED_TRACE(step.key);
    ASSERT_TRUE(call(update_settings, "update_settings",
                     settings_with(step.key + R"("api_url":"http://127.0.0.1:9/")")));
    EXPECT_EQ(shared()->api_key, step.kept);
    ASSERT_TRUE(key_writer.wait_until_written(30s));
    EXPECT_EQ(keyring.raw(credentials::kCredentialService, credentials::kCredentialUser),
              step.kept);
    auto sent = alert_rx->try_receive();
    ASSERT_EQ(sent.has_value(), step.reconnects);
    if (!step.reconnects) continue;
    EXPECT_EQ(sent->api_key, std::nullopt);
    EXPECT_EQ(pattern_rx->try_receive()->api_key, std::nullopt);
    EXPECT_EQ(news_rx->try_receive()->api_key, std::nullopt);
  }

  // QUIC: the log names the QUIC address, the message still carries the WebSocket address.
  ASSERT_TRUE(call(update_settings, "update_settings",
                   settings_with(R"("api_url":"http://127.0.0.1:9/","protocol":"quic",)"
                                 R"("quic_url":"quic://127.0.0.1:4433")")));
  alert = alert_rx->try_receive();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->quic_url, "quic://127.0.0.1:4433");
  EXPECT_EQ(alert->ws_url, "ws://127.0.0.1:9/api/ws/alerts");
  EXPECT_TRUE(logged().back().ends_with(
      "Connection settings changed, triggering reconnection (quic: quic://127.0.0.1:4433)"));
}

// A keyring that does not answer holds up neither the keyed save's answer nor the saves after
// it; its writes wait in order, and the last save's key is the one stored once it answers.
TEST_F(CommandBodiesTest, KeyedSavesNeverWaitForTheKeyring) {
  keyring.hold_operations(true);
  const std::string saves[] = {settings_with(R"("api_key":"first")"),
                               settings_with(R"("api_key":"second")"),
                               settings_with(R"("show_squeeze":false)")};
  for (const auto& save : saves) {
    SCOPED_TRACE(save);
    auto answer = start(update_settings, "update_settings", save);
    // Far longer than any save takes; a save that waited for the keyring would never end here.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(**answer.get(), "null");
    // A new key is a connection change: the feeds take their messages.
    while (alert_rx->try_receive() || pattern_rx->try_receive() || news_rx->try_receive()) {
    }
  }
  auto saved = read_runtime_settings(read_settings_json());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_FALSE(saved->show_squeeze);
  EXPECT_EQ(shared()->api_key, std::optional<std::string>("second"));
  EXPECT_FALSE(key_writer.wait_until_written(0s));
  EXPECT_EQ(keyring.raw(credentials::kCredentialService, credentials::kCredentialUser),
            std::nullopt);

  keyring.hold_operations(false);
  ASSERT_TRUE(key_writer.wait_until_written(30s));
  EXPECT_EQ(keyring.raw(credentials::kCredentialService, credentials::kCredentialUser), "second");
  EXPECT_EQ(keyring.operations_started(), 2) << "one write per keyed save";
}

TEST_F(CommandBodiesTest, UpdateSettingsRejectsBadRecordsAndReportsFailedSaves) {
  const auto before = shared();
  for (const std::string bad :
       {"{}", R"({"settings":{"min_tier":"A"}})",
        R"({"settings":{"min_tier":"A","max_alerts":null,"audio_alerts":true}})"}) {
    SCOPED_TRACE(bad);
    auto rejected = call(update_settings, "update_settings", bad);
    ASSERT_FALSE(rejected);
    EXPECT_TRUE(rejected.error().message.starts_with(
        "invalid argument `settings` for command `update_settings`: "));
  }
  EXPECT_EQ(shared(), before);
  EXPECT_FALSE(fs::exists(root / "settings.json"));

  SettingsFile nowhere(std::nullopt, keyring);
  services.settings_file = &nowhere;
  auto failed = call(update_settings, "update_settings", settings_with(R"("api_url":"http://x")"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Could not determine config directory");
  EXPECT_FALSE(alert_rx->try_receive());
  EXPECT_EQ(shared()->api_url, std::optional<std::string>("http://x"));
  // The same record again finds nothing changed, so it sends nothing either.
  services.settings_file = &*settings_file;
  ASSERT_TRUE(call(update_settings, "update_settings", settings_with(R"("api_url":"http://x")")));
  EXPECT_FALSE(alert_rx->try_receive());
}

TEST_F(CommandBodiesTest, ReconnectSendsTheThreeMessagesInOrder) {
  ASSERT_EQ(*call(reconnect, "reconnect"), "null");
  auto alert = alert_rx->try_receive();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->ws_url, "wss://alerts.sorrendal.trade/api/ws/alerts");
  EXPECT_EQ(alert->api_key, std::nullopt);
  EXPECT_EQ(pattern_rx->try_receive()->ws_url, "wss://alerts.sorrendal.trade/api/ws/patterns");
  EXPECT_EQ(news_rx->try_receive()->ws_url, "wss://alerts.sorrendal.trade/api/ws/news");
  EXPECT_TRUE(logged().back().ends_with("Manual reconnect requested (all consumers)"));

  // A second reconnect waits until the supervisor took the first message.
  ASSERT_EQ(*call(reconnect, "reconnect"), "null");
  auto third = start(reconnect, "reconnect");
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(alert_rx->try_receive());
  ASSERT_TRUE(pattern_rx->try_receive());
  ASSERT_TRUE(news_rx->try_receive());
  EXPECT_EQ(third.wait_for(10s), std::future_status::ready);

  // The supervisor gone: "channel closed", and the other two hear nothing.
  while (pattern_rx->try_receive()) {
  }
  while (news_rx->try_receive()) {
  }
  alert_rx.reset();
  EXPECT_EQ(call(reconnect, "reconnect").error().message, "channel closed");
  EXPECT_FALSE(pattern_rx->try_receive());
}

// A reconnect asked for while a settings change holds the turn waits for it, then tells all three
// feeds the one record the change left: never an older address, never an address of one record
// with the key of another.
TEST_F(CommandBodiesTest, ReconnectTakesItsRecordInsideTheSettingsTurn) {
  std::optional<runtime::Turn::Held> change =
      asio::co_spawn(
          pool.executor(),
          [this]() -> asio::awaitable<std::optional<runtime::Turn::Held>> {
            co_return co_await services.settings_turn->take();
          },
          asio::use_future)
          .get();
  auto reconnecting = start(reconnect, "reconnect");
  // Nothing can be sent while the change is under way (the wait only gives a fault its chance).
  EXPECT_EQ(reconnecting.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(alert_rx->size(), 0u);
  RuntimeSettings changed;
  changed.api_url = "http://changed.test";
  changed.api_key = "changed-key";
  state->shared_settings->replace(std::move(changed));
  change.reset();
  ASSERT_EQ(reconnecting.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(**reconnecting.get(), "null");
  auto alert = alert_rx->try_receive();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->ws_url, "ws://changed.test/api/ws/alerts");
  EXPECT_EQ(alert->api_key, std::optional<std::string>("changed-key"));
  auto patterns = pattern_rx->try_receive();
  auto news = news_rx->try_receive();
  ASSERT_TRUE(patterns && news);
  EXPECT_EQ(patterns->ws_url, "ws://changed.test/api/ws/patterns");
  EXPECT_EQ(patterns->api_key, std::optional<std::string>("changed-key"));
  EXPECT_EQ(news->ws_url, "ws://changed.test/api/ws/news");
  EXPECT_EQ(news->api_key, std::optional<std::string>("changed-key"));
}

TEST_F(CommandBodiesTest, ChartPageTakesTheSymbol) {
  EXPECT_EQ(*call(open_tradingview, "open_tradingview", R"({"symbol":"BRK.B","x":1})"), "null");
  EXPECT_FALSE(call(open_tradingview, "open_tradingview", R"({"symbol":null})"));
  EXPECT_EQ(opened, (std::vector<std::string>{"BRK.B"}));
}

}  // namespace
}  // namespace quistral::commands
