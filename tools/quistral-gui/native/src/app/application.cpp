#include "app/application.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/alert_cache_file.hpp"
#include "commands/command_bodies.hpp"
#include "credentials/api_key_writer.hpp"
#include "credentials/key_reader.hpp"
#include "credentials/timed_store.hpp"
#include "feeds/alert_cache_writer.hpp"
#include "feeds/alert_supervisor.hpp"
#include "feeds/feed_consumers.hpp"
#include "log/log.hpp"
#include "platform/config_dir.hpp"
#include "platform/secret_service_store.hpp"
#include "platform/uri_launcher.hpp"
#include "runtime/select.hpp"
#include "runtime/worker_pool.hpp"
#include "settings/app_version.hpp"
#include "settings/durable_file.hpp"
#include "settings/service_addresses.hpp"
#include "settings/settings_file.hpp"
#include "util/text.hpp"

namespace quistral::app {
namespace asio = boost::asio;

namespace {

constexpr auto kFinalFlushWait = std::chrono::seconds(2);
// How long the feeds wait for the stored API key before they start without it. A keyring answers
// in milliseconds; one behind an unlock prompt must not hold the feeds up.
constexpr auto kFeedKeyGrace = std::chrono::seconds(1);

class WindowEvents final : public EventSink {
 public:
  explicit WindowEvents(platform::Window window) : window_(std::move(window)) {}
  void emit(bridge::PageEvent event) override { window_.emit(std::move(event)); }

 private:
  platform::Window window_;
};

class WindowCommands final : public WindowControl {
 public:
  explicit WindowCommands(platform::Window window) : window_(std::move(window)) {}
  Expected<void> set_always_on_top(bool enabled) override {
    return window_.set_always_on_top(enabled);
  }
  Expected<void> close() override { return window_.close(); }
  void open_devtools() override { (void)window_.open_devtools(); }

 private:
  platform::Window window_;
};

// What the feeds are started with once the API key is settled.
struct FeedStart {
  RuntimeSettings settings;
  std::shared_ptr<EventSink> sink;
  runtime::SignalReceiver shutdown;
  runtime::Receiver<AlertConsumerConfig> alerts;
  runtime::Receiver<FeedConsumerConfig> patterns;
  runtime::Receiver<FeedConsumerConfig> news;
};

// The stored key (or none), handed from the task reading it to the task that starts the feeds.
struct KeyAnswer {
  std::mutex mutex;
  std::optional<std::optional<std::string>> key;  // set once the read has ended
  runtime::Notify arrived;

  std::optional<std::optional<std::string>> take() {
    std::lock_guard lock(mutex);
    return key;
  }
};

}  // namespace

// Members that the pools' work reaches come first; the pools come last, so they are stopped and
// joined (in ~Impl) before any of the rest is destroyed.
struct Application::Impl {
  credentials::TimedCredentialStore credentials{platform::make_secret_service_store(),
                                                credentials::kKeyringTimeout};
  credentials::ApiKeyWriter key_writer{credentials};
  std::optional<std::filesystem::path> config_dir = platform::config_dir();
  SettingsFile settings_file{config_dir, credentials};
  std::shared_ptr<AppState> state;
  std::shared_ptr<const CommandServices> services;

  std::mutex flush_mutex;
  std::condition_variable flush_done;
  bool flushed = false;

  runtime::WorkerPool pool;
  asio::thread_pool blocking{4};

  ~Impl() {
    // Callers waiting on the keyring give up at once, so the blocking pool can be joined.
    credentials.abandon_calls();
    pool.stop();
    blocking.stop();
    pool.join();
    blocking.join();
    // The worker pool ends its own waits when it is destroyed; the blocking pool's are ended
    // here, before either context goes.
    runtime::end_waits(blocking);
  }

  void start_feeds(FeedStart start);
  asio::awaitable<void> settle_key_then_start_feeds(FeedStart start);
  std::optional<RuntimeSettings> adopt_stored_key(std::string key);
  asio::awaitable<void> apply_late_key(std::string key);
  asio::awaitable<void> reconnect_with(RuntimeSettings current);
};

void Application::Impl::start_feeds(FeedStart start) {
  const AppState& s = *state;
  const RuntimeSettings& settings = start.settings;
  // The alert client runs on the supervisor's strand and hands it every event directly.
  runtime::spawn(pool.make_strand(), "alert_supervisor",
                 run_alert_supervisor(alert_config_for(settings), start.sink, start.shutdown,
                                      std::move(start.alerts), s.alert_list, s.shared_settings,
                                      s.cache_notify, s.alert_connected));

  const std::string base(api_base_url(settings));
  FeedConsumerConfig patterns = pattern_config_for(base, settings.api_key);
  log::info(log::kGui, "Starting pattern WebSocket consumer: {}", escape_control(patterns.ws_url));
  runtime::spawn(
      pool.make_strand(), "pattern_consumer",
      run_pattern_consumer(std::move(patterns.ws_url), std::move(patterns.api_key), start.sink,
                           start.shutdown, s.pattern_connected, std::move(start.patterns)));

  FeedConsumerConfig news = news_config_for(base, settings.api_key);
  log::info(log::kGui, "Starting news WebSocket consumer: {}", escape_control(news.ws_url));
  runtime::spawn(pool.make_strand(), "news_consumer",
                 run_news_consumer(std::move(news.ws_url), std::move(news.api_key), start.sink,
                                   start.shutdown, s.news_connected, std::move(start.news)));
}

asio::awaitable<void> Application::Impl::settle_key_then_start_feeds(FeedStart start) {
  auto answer = std::make_shared<KeyAnswer>();
  // The reading goes on after the feeds have started: a keyring that answers late, or only after
  // it has been unlocked, still gives this run its key.
  runtime::spawn(
      pool.make_strand(), "api_key_reader",
      credentials::read_stored_api_key(
          credentials, credentials::KeyRetry{}, [this] { return !key_writer.page_chose_key(); },
          [answer](std::optional<std::string> key) {
            {
              std::lock_guard lock(answer->mutex);
              answer->key = std::move(key);
            }
            answer->arrived.notify_one();
          }));
  asio::steady_timer grace(co_await asio::this_coro::executor, kFeedKeyGrace);
  co_await runtime::wait_any(answer->arrived.async_wait(asio::deferred),
                             grace.async_wait(asio::deferred));
  if (auto key = answer->take()) {
    if (*key) {
      auto turn = co_await services->settings_turn->take();
      if (adopt_stored_key(**key)) start.settings.api_key = std::move(*key);
    }
    start_feeds(std::move(start));
    co_return;
  }
  start_feeds(std::move(start));
  // Answered only with a key or with none: a store that never answers leaves this waiting.
  co_await answer->arrived.async_wait(asio::use_awaitable);
  if (auto key = answer->take(); key && *key) co_await apply_late_key(std::move(**key));
}

// Puts the stored key into the shared settings, unless the page has chosen a key of its own
// meanwhile; the caller holds the settings turn, so no update_settings call runs between
// that test and the change. The settings as they then are, or none when the key was not taken.
std::optional<RuntimeSettings> Application::Impl::adopt_stored_key(std::string key) {
  if (key_writer.page_chose_key()) return std::nullopt;
  std::optional<RuntimeSettings> current;
  state->shared_settings->update([&](RuntimeSettings& s) {
    if (s.api_key) return false;
    s.api_key = std::move(key);
    current = s;
    return true;
  });
  return current;
}

// The stored key arrived after the feeds had started without it: they connect again with it and
// REST calls carry it. The turn is held through the sends, as update_settings holds it, so the
// feeds never end with an older configuration than the shared settings.
asio::awaitable<void> Application::Impl::apply_late_key(std::string key) {
  auto turn = co_await services->settings_turn->take();
  if (auto current = adopt_stored_key(std::move(key))) {
    co_await reconnect_with(std::move(*current));
  }
}

asio::awaitable<void> Application::Impl::reconnect_with(RuntimeSettings current) {
  log::info(log::kGui, "API key read from the keyring, connecting the feeds again with it");
  (void)co_await state->alert_config_tx.send(alert_config_for(current));
  const std::string base(api_base_url(current));
  (void)co_await state->pattern_config_tx.send(pattern_config_for(base, current.api_key));
  (void)co_await state->news_config_tx.send(news_config_for(base, current.api_key));
}

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application::~Application() = default;

void Application::setup(const platform::Window& main_window, commands::Dispatcher& dispatcher) {
  Impl& impl = *impl_;
  const std::filesystem::path cache_path = alert_cache_path(impl.config_dir);
  impl.settings_file.remove_stale_temporaries();
  remove_stale_replacements(cache_path);

  std::optional<RuntimeSettings> loaded;
  try {
    loaded = impl.settings_file.read_settings_file();
  } catch (const std::exception& e) {
    // A fault here must cost the settings, never the start.
    log::error(log::kGui, "Reading the settings file failed: {}", escape_control(e.what()));
  }
  RuntimeSettings settings;
  if (loaded) {
    settings = std::move(*loaded);
    const auto path = impl.settings_file.settings_path();
    log::info(log::kGui, "Loaded saved settings from {}",
              path ? "Some(" + platform::quoted_path(*path) + ")" : std::string("None"));
  } else {
    log::info(log::kGui,
              "No saved settings found, using built-in defaults. Configure WebSocket URL in "
              "Settings.");
  }

  auto [shutdown_tx, shutdown_rx] = runtime::make_watch(false);
  auto [alert_tx, alert_rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
  auto [pattern_tx, pattern_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);
  auto [news_tx, news_rx] = runtime::make_bounded_channel<FeedConsumerConfig>(1);

  std::deque<AlertRow> rows;
  try {
    for (auto& row : load_alert_cache(cache_path)) rows.push_back(std::move(row));
  } catch (const std::exception& e) {
    log::error(log::kGui, "Reading the alert cache failed: {}", escape_control(e.what()));
  }

  impl.state = std::make_shared<AppState>(AppState{
      .alert_cache_path = cache_path,
      .alert_list = std::make_shared<AlertList>(std::move(rows), settings.max_alerts),
      .alert_connected = std::make_shared<StateFlag>(false),
      .pattern_connected = std::make_shared<StateFlag>(false),
      .news_connected = std::make_shared<StateFlag>(false),
      .app_shutdown = std::move(shutdown_tx),
      .shared_settings = std::make_shared<SettingsHolder>(settings),
      .alert_config_tx = std::move(alert_tx),
      .pattern_config_tx = std::move(pattern_tx),
      .news_config_tx = std::move(news_tx),
      .cache_notify = std::make_shared<runtime::Notify>(),
  });
  const AppState& state = *impl.state;

  auto services = std::make_shared<CommandServices>();
  impl.services = services;
  services->state = impl.state;
  services->window = std::make_shared<WindowCommands>(main_window);
  auto page_events = std::make_shared<WindowEvents>(main_window);
  services->page = page_events;
  services->tasks = impl.pool.executor();
  services->blocking = impl.blocking.get_executor();
  services->settings_file = &impl.settings_file;
  services->api_key_writer = &impl.key_writer;
  services->open_chart_page = [](std::string_view symbol) { return open_chart_page(symbol); };
  commands::register_command_bodies(dispatcher, std::move(services));

  (void)main_window.set_title("sorrendal Monitor v" + std::string(APP_VERSION));

  CacheWriterOptions writer_options;
  writer_options.on_finished = [&impl] {
    std::lock_guard lock(impl.flush_mutex);
    impl.flushed = true;
    impl.flush_done.notify_all();
  };
  runtime::spawn(
      impl.pool.make_strand(), "alert_cache_writer",
      run_alert_cache_writer(cache_path, shutdown_rx, state.cache_notify, state.alert_list,
                             impl.blocking.get_executor(), std::move(writer_options)));

  FeedStart start{
      .settings = std::move(settings),
      .sink = std::move(page_events),
      .shutdown = shutdown_rx,
      .alerts = std::move(alert_rx),
      .patterns = std::move(pattern_rx),
      .news = std::move(news_rx),
  };
  // With the built-in defaults the keyring is not asked, and a key left in an old file is
  // already known: neither waits.
  if (!loaded || start.settings.api_key) {
    if (loaded) {
      asio::post(impl.blocking, [&impl] { (void)impl.settings_file.load_api_key(); });
    }
    impl.start_feeds(std::move(start));
    return;
  }
  runtime::spawn(impl.pool.make_strand(), "api_key",
                 impl.settle_key_then_start_feeds(std::move(start)));
}

void Application::shutdown() {
  Impl& impl = *impl_;
  if (!impl.state) return;
  const auto deadline = std::chrono::steady_clock::now() + kFinalFlushWait;
  impl.state->app_shutdown.send(true);
  {
    std::unique_lock lock(impl.flush_mutex);
    impl.flush_done.wait_until(lock, deadline, [&impl] { return impl.flushed; });
  }
  // A key the page saved a moment ago may still be on its way into the keyring.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  (void)impl.key_writer.wait_until_written(std::max(left, std::chrono::milliseconds::zero()));
}

}  // namespace quistral::app
