#include "feeds/alert_cache_writer.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

// The newest rows, deep copies, and the generation of the list they were copied from.
struct RowsCopy {
  std::vector<AlertRow> rows;
  std::uint64_t generation = 0;
};

RowsCopy copy_newest(AlertList& list) {
  RowsCopy copy;
  auto rows = list.rows.lock();
  copy.generation = list.generation.load();
  const std::size_t n = std::min(rows->size(), kCachedAlerts);
  copy.rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) copy.rows.push_back(clone_alert_row((*rows)[i]));
  return copy;
}

// Writes the copy over the file, unless the list was cleared after it was taken.
asio::awaitable<void> write_copy(fs::path cache_path, SharedAlertList alert_list, RowsCopy copy,
                                 asio::any_io_executor blocking) {
  std::string text = serialize_alert_rows(copy.rows);
  // The blocking work owns what it uses: it must not reach into this frame. A named value, as
  // g++ 12 destroys a capturing lambda temporary inside co_await twice.
  auto write = [cache_path, alert_list, text = std::move(text),
                generation = copy.generation]() -> Expected<void> {
    if (cache_path.has_parent_path()) {
      if (auto made = create_private_folders(cache_path.parent_path()); !made) return made;
    }
    auto replacement = FileReplacement::prepare(cache_path, text, new_file_mode());
    if (!replacement) return std::move(replacement).error();
    // Cleared since the copy: these rows must not come back (the writer follows the clear next).
    if (alert_list->generation.load() != generation) return {};
    return replacement->commit();
  };
  auto result = co_await runtime::run_blocking(blocking, std::move(write));
  if (!result) log::warn(log::kGui, "Failed to write alert cache: {}", result.error().message);
}

// Brings the file in line with a clear of the list: removed when the list is still empty, written
// with the rows that arrived since otherwise. Returns the generation it followed.
asio::awaitable<std::uint64_t> follow_clear(fs::path cache_path, SharedAlertList alert_list,
                                            asio::any_io_executor blocking) {
  RowsCopy copy = copy_newest(*alert_list);
  const std::uint64_t generation = copy.generation;
  if (!copy.rows.empty()) {
    co_await write_copy(std::move(cache_path), std::move(alert_list), std::move(copy), blocking);
    co_return generation;
  }
  // Every failure is ignored: the list is empty in memory either way. Only this writer ever writes
  // the file, so what goes here was written before the clear.
  auto remove = [cache_path]() {
    std::error_code ignored;
    return fs::remove(cache_path, ignored);
  };
  (void)co_await runtime::run_blocking(blocking, std::move(remove));
  co_return generation;
}

}  // namespace

asio::awaitable<void> save_alert_cache(fs::path cache_path, SharedAlertList alert_list,
                                       asio::any_io_executor blocking) {
  RowsCopy copy = copy_newest(*alert_list);
  co_await write_copy(std::move(cache_path), std::move(alert_list), std::move(copy),
                      std::move(blocking));
}

asio::awaitable<void> run_alert_cache_writer(fs::path cache_path,
                                             runtime::SignalReceiver app_shutdown,
                                             SharedNotify cache_notify, SharedAlertList alert_list,
                                             asio::any_io_executor blocking,
                                             CacheWriterOptions options) {
  asio::steady_timer delay(co_await asio::this_coro::executor);
  std::uint64_t followed = alert_list->generation.load();
  bool save_due = false;  // a wake-up's wait is running
  for (;;) {
    // The shutdown signal first: when several things are ready, it wins.
    if (app_shutdown.has_changed()) {
      if (app_shutdown.value()) break;
      continue;
    }
    if (alert_list->generation.load() != followed) {
      followed = co_await follow_clear(cache_path, alert_list, blocking);
      continue;
    }
    // A closed shutdown signal never ends these waits, so it cannot make the loop spin.
    if (!save_due) {
      const auto woken = co_await runtime::wait_any(cache_notify->async_wait(asio::deferred),
                                                    app_shutdown.async_update(asio::deferred),
                                                    alert_list->cleared.async_wait(asio::deferred));
      if (woken == 0) {
        // A burst costs one write; later wake-ups are left stored for the next pass.
        save_due = true;
        delay.expires_after(options.delay);
      }
    } else if (delay.expiry() > std::chrono::steady_clock::now()) {
      // A shutdown cuts the wait short, so the final flush does not keep the application waiting.
      co_await runtime::wait_any(delay.async_wait(asio::deferred),
                                 app_shutdown.async_update(asio::deferred),
                                 alert_list->cleared.async_wait(asio::deferred));
    } else {
      save_due = false;
      co_await save_alert_cache(cache_path, alert_list, blocking);
      if (options.on_saved) options.on_saved();
    }
  }
  co_await save_alert_cache(cache_path, alert_list, blocking);
  if (options.on_saved) options.on_saved();
  log::info(log::kGui, "Alert cache writer: final flush on shutdown");
  if (options.on_finished) options.on_finished();
}

}  // namespace quistral
