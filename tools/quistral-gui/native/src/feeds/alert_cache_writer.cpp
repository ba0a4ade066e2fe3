#include "feeds/alert_cache_writer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/select.hpp"
#include "settings/durable_file.hpp"

namespace quistral {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Keeps the usual permissions of a file the user created.
mode_t new_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0644 & ~mask;
}

}  // namespace

asio::awaitable<void> save_alert_cache(fs::path cache_path, SharedAlertList alert_list,
                                       asio::any_io_executor blocking) {
  std::vector<AlertRow> copy;
  std::uint64_t generation = 0;
  {
    auto rows = alert_list->rows.lock();
    generation = alert_list->generation.load();
    const std::size_t n = std::min(rows->size(), kCachedAlerts);
    copy.reserve(n);
    for (std::size_t i = 0; i < n; ++i) copy.push_back(clone_alert_row((*rows)[i]));
  }
  std::string text = serialize_alert_rows(copy);
  // The blocking work owns what it uses: it must not reach into this frame. A named value, as
  // g++ 12 destroys a capturing lambda temporary inside co_await twice.
  auto write = [cache_path, alert_list, text = std::move(text), generation]() -> Expected<void> {
    if (cache_path.has_parent_path()) {
      if (auto made = create_private_folders(cache_path.parent_path()); !made) return made;
    }
    auto replacement = FileReplacement::prepare(cache_path, text, new_file_mode());
    if (!replacement) return std::move(replacement).error();
    std::lock_guard file(alert_list->file_mutex);
    // The list was cleared after the copy: these rows must not come back.
    if (alert_list->generation.load() != generation) return {};
    return replacement->commit();
  };
  auto result = co_await runtime::run_blocking(blocking, std::move(write));
  if (!result) log::warn(log::kGui, "Failed to write alert cache: {}", result.error().message);
}

asio::awaitable<Expected<void>> clear_alerts_and_cache(fs::path cache_path,
                                                       SharedAlertList alert_list,
                                                       asio::any_io_executor blocking) {
  {
    auto rows = alert_list->rows.lock();
    rows->clear();
    alert_list->generation.fetch_add(1);
  }
  // A named value: g++ 12 destroys a capturing lambda temporary inside co_await twice.
  auto remove = [cache_path, alert_list]() -> Expected<void> {
    std::error_code ec;
    std::lock_guard file(alert_list->file_mutex);
    fs::remove(cache_path, ec);
    if (ec) return Error{ec.message()};
    return {};
  };
  co_return co_await runtime::run_blocking(blocking, std::move(remove));
}

asio::awaitable<void> run_alert_cache_writer(fs::path cache_path,
                                             runtime::SignalReceiver app_shutdown,
                                             SharedNotify cache_notify, SharedAlertList alert_list,
                                             asio::any_io_executor blocking,
                                             CacheWriterOptions options) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  bool shutting_down = false;
  while (!shutting_down) {
    // The shutdown signal first: when both are ready, it wins.
    if (app_shutdown.has_changed()) {
      shutting_down = app_shutdown.value();
      continue;
    }
    if (app_shutdown.closed()) {
      // Nobody can raise the signal any more: wake-ups are all that is left.
      co_await cache_notify->async_wait(asio::use_awaitable);
    } else {
      const auto first = co_await runtime::wait_any(app_shutdown.async_changed(asio::deferred),
                                                    cache_notify->async_wait(asio::deferred));
      if (first == 0) continue;  // look at the signal's value on the next pass
    }
    // A wake-up: wait so that a burst costs one write. A shutdown during the wait cuts it short,
    // so the final flush does not keep the closing application waiting.
    delay.expires_after(options.delay);
    if (app_shutdown.closed()) {
      co_await delay.async_wait(asio::use_awaitable);
    } else {
      co_await runtime::wait_any(delay.async_wait(asio::deferred),
                                 app_shutdown.async_changed(asio::deferred));
      if (app_shutdown.has_changed() && app_shutdown.value()) break;
    }
    co_await save_alert_cache(cache_path, alert_list, blocking);
    if (options.on_saved) options.on_saved();
  }
  co_await save_alert_cache(cache_path, alert_list, blocking);
  if (options.on_saved) options.on_saved();
  log::info(log::kGui, "Alert cache writer: final flush on shutdown");
  if (options.on_finished) options.on_finished();
}

}  // namespace quistral
