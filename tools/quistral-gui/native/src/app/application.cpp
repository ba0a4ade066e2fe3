#include "app/application.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "app/alert_cache_file.hpp"
#include "commands/command_bodies.hpp"
#include "feeds/alert_cache_writer.hpp"
#include "feeds/alert_supervisor.hpp"
#include "feeds/feed_consumers.hpp"
#include "log/log.hpp"
#include "platform/config_dir.hpp"
#include "platform/credential_store.hpp"
#include "platform/uri_launcher.hpp"
#include "runtime/worker_pool.hpp"
#include "settings/app_version.hpp"
#include "settings/service_addresses.hpp"
#include "settings/settings_file.hpp"
#include "util/text.hpp"

namespace quistral::app {
namespace asio = boost::asio;

namespace {

constexpr auto kFinalFlushWait = std::chrono::seconds(2);

class WindowEvents final : public EventSink {
 public:
  explicit WindowEvents(platform::Window window) : window_(std::move(window)) {}
  void emit(std::string_view event, std::string payload_json) override {
    window_.emit(std::string(event), std::move(payload_json));
  }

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

}  // namespace

struct Application::Impl {
  runtime::WorkerPool pool;
  asio::thread_pool blocking{4};
  std::unique_ptr<platform::CredentialStore> credentials = platform::make_secret_service_store();
  std::optional<std::filesystem::path> config_dir = platform::config_dir();
  SettingsFile settings_file{config_dir, *credentials};
  std::shared_ptr<AppState> state;

  std::mutex flush_mutex;
  std::condition_variable flush_done;
  bool flushed = false;
};

Application::Application() : impl_(std::make_unique<Impl>()) {}

Application::~Application() = default;

void Application::setup(const platform::Window& main_window, commands::Dispatcher& dispatcher) {
  Impl& impl = *impl_;

  std::optional<RuntimeSettings> loaded = impl.settings_file.load_settings();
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

  const std::filesystem::path cache_path = alert_cache_path(impl.config_dir);
  std::deque<AlertRow> rows;
  for (auto& row : load_alert_cache(cache_path)) rows.push_back(std::move(row));

  impl.state = std::make_shared<AppState>(AppState{
      .alert_cache_path = cache_path,
      .alert_list = std::make_shared<AlertList>(std::move(rows)),
      .alert_connected = std::make_shared<runtime::AsyncMutex<bool>>(false),
      .pattern_connected = std::make_shared<runtime::AsyncMutex<bool>>(false),
      .news_connected = std::make_shared<runtime::AsyncMutex<bool>>(false),
      .app_shutdown = std::move(shutdown_tx),
      .shared_settings = std::make_shared<runtime::AsyncRwLock<RuntimeSettings>>(settings),
      .alert_config_tx = std::move(alert_tx),
      .pattern_config_tx = std::move(pattern_tx),
      .news_config_tx = std::move(news_tx),
      .cache_notify = std::make_shared<runtime::Notify>(),
  });
  const AppState& state = *impl.state;

  auto services = std::make_shared<CommandServices>();
  services->state = impl.state;
  services->window = std::make_shared<WindowCommands>(main_window);
  services->tasks = impl.pool.executor();
  services->blocking = impl.blocking.get_executor();
  services->settings_file = &impl.settings_file;
  services->credentials = impl.credentials.get();
  services->open_chart_page = [](std::string_view symbol) {
    return open_chart_page(symbol);
  };
  commands::register_command_bodies(dispatcher, std::move(services));

  (void)main_window.set_title("sorrendal Monitor v" + std::string(APP_VERSION));

  auto sink = std::make_shared<WindowEvents>(main_window);
  CacheWriterOptions writer_options;
  writer_options.on_finished = [&impl] {
    std::lock_guard lock(impl.flush_mutex);
    impl.flushed = true;
    impl.flush_done.notify_all();
  };
  runtime::spawn(impl.pool.make_strand(), "alert_cache_writer",
                 run_alert_cache_writer(cache_path, shutdown_rx, state.cache_notify,
                                        state.alert_list, impl.blocking.get_executor(),
                                        std::move(writer_options)));

  SupervisorOptions supervisor_options;
  supervisor_options.client_executor = impl.pool.executor();
  runtime::spawn(impl.pool.make_strand(), "alert_supervisor",
                 run_alert_supervisor(alert_config_for(settings), sink, shutdown_rx,
                                      std::move(alert_rx), state.alert_list,
                                      state.shared_settings, state.cache_notify,
                                      state.alert_connected, std::move(supervisor_options)));

  const std::string base(api_base_url(settings));
  FeedConsumerConfig patterns = pattern_config_for(base, settings.api_key);
  log::info(log::kGui, "Starting pattern WebSocket consumer: {}", escape_control(patterns.ws_url));
  runtime::spawn(impl.pool.make_strand(), "pattern_consumer",
                 run_pattern_consumer(std::move(patterns.ws_url), std::move(patterns.api_key),
                                      sink, shutdown_rx, state.pattern_connected,
                                      std::move(pattern_rx)));

  FeedConsumerConfig news = news_config_for(base, settings.api_key);
  log::info(log::kGui, "Starting news WebSocket consumer: {}", escape_control(news.ws_url));
  runtime::spawn(impl.pool.make_strand(), "news_consumer",
                 run_news_consumer(std::move(news.ws_url), std::move(news.api_key), sink,
                                   shutdown_rx, state.news_connected, std::move(news_rx)));
}

void Application::shutdown() {
  Impl& impl = *impl_;
  if (!impl.state) return;
  impl.state->app_shutdown.send(true);
  std::unique_lock lock(impl.flush_mutex);
  impl.flush_done.wait_for(lock, kFinalFlushWait, [&impl] { return impl.flushed; });
}

}  // namespace quistral::app
