#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "feeds/feed_types.hpp"
#include "runtime/watch.hpp"

namespace quistral {

// Most rows written to the cache file: the newest.
inline constexpr std::size_t kCachedAlerts = 100;

struct CacheWriterOptions {
  // Wait between a wake-up and the write, so a burst of alerts costs one write.
  std::chrono::milliseconds delay = std::chrono::seconds(5);
  // Called once the final flush is done, just before the task ends (the shell waits on it).
  std::function<void()> on_finished;
  // Called after every save, whatever its outcome (tests count writes with it).
  std::function<void()> on_saved;
};

// The only owner of the cache file. Rewrites it with the newest rows 5 s after a wake-up;
// wake-ups during the wait and the write leave one more write behind. After a clear of the list
// (`AlertList::clear`) it removes the file at once, or rewrites it when rows arrived since. When
// `app_shutdown` turns true (also during the wait) it writes once more, logs "Alert cache
// writer: final flush on shutdown" and ends. File work runs on `blocking`, away from the I/O
// threads, and no lock is held while it runs.
boost::asio::awaitable<void> run_alert_cache_writer(std::filesystem::path cache_path,
                                                    runtime::SignalReceiver app_shutdown,
                                                    SharedNotify cache_notify,
                                                    SharedAlertList alert_list,
                                                    boost::asio::any_io_executor blocking,
                                                    CacheWriterOptions options = {});

// Copies the newest rows under the list lock, writes them as one compact JSON array to a
// temporary file in the same folder (created when missing) and renames it over the cache file.
// A save whose copy was taken before a clear is dropped. Failures are logged at WARN.
boost::asio::awaitable<void> save_alert_cache(std::filesystem::path cache_path,
                                              SharedAlertList alert_list,
                                              boost::asio::any_io_executor blocking);

}  // namespace quistral
