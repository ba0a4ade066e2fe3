#include "feeds/alert_cache_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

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

namespace quistral {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Writes `text` to a fresh temporary file beside `path`; returns its name or the error text.
Expected<fs::path> write_temporary(const fs::path& path, const std::string& text) {
  std::error_code ec;
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  fs::create_directories(folder, ec);
  if (ec) return Error{ec.message()};
  std::string pattern = (folder / (path.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return Error{errno_text(errno)};
  const fs::path temporary(name.data());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = errno;
      ::close(fd);
      fs::remove(temporary, ec);
      return Error{errno_text(error)};
    }
    done += static_cast<std::size_t>(n);
  }
  // Keeps the usual permissions of a file the user created (mkstemp makes it 0600).
  ::fchmod(fd, 0644 & ~[] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
  }());
  if (::close(fd) != 0) {
    const int error = errno;
    fs::remove(temporary, ec);
    return Error{errno_text(error)};
  }
  return temporary;
}

}  // namespace

asio::awaitable<void> save_alert_cache(fs::path cache_path, SharedAlertList alert_list,
                                       asio::any_io_executor blocking) {
  std::vector<AlertRow> copy;
  std::uint64_t generation = 0;
  {
    auto rows = co_await alert_list->rows.lock();
    generation = alert_list->generation.load();
    const std::size_t n = std::min(rows->size(), kCachedAlerts);
    copy.reserve(n);
    for (std::size_t i = 0; i < n; ++i) copy.push_back(clone_alert_row((*rows)[i]));
  }
  std::string text = serialize_alert_rows(copy);
  auto result = co_await runtime::run_blocking(
      blocking, [&cache_path, &alert_list, &text, generation]() -> Expected<void> {
        auto temporary = write_temporary(cache_path, text);
        if (!temporary) return temporary.error();
        std::error_code ec;
        std::lock_guard file(alert_list->file_mutex);
        if (alert_list->generation.load() != generation) {
          // The list was cleared after the copy: these rows must not come back.
          fs::remove(*temporary, ec);
          return {};
        }
        fs::rename(*temporary, cache_path, ec);
        if (ec) {
          std::error_code ignored;
          fs::remove(*temporary, ignored);
          return Error{ec.message()};
        }
        return {};
      });
  if (!result) log::warn(log::kGui, "Failed to write alert cache: {}", result.error().message);
}

asio::awaitable<Expected<void>> clear_alerts_and_cache(fs::path cache_path,
                                                       SharedAlertList alert_list,
                                                       asio::any_io_executor blocking) {
  auto rows = co_await alert_list->rows.lock();
  rows->clear();
  alert_list->generation.fetch_add(1);
  co_return co_await runtime::run_blocking(blocking, [&cache_path, &alert_list]() -> Expected<void> {
    std::error_code ec;
    std::lock_guard file(alert_list->file_mutex);
    fs::remove(cache_path, ec);
    if (ec) return Error{ec.message()};
    return {};
  });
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
