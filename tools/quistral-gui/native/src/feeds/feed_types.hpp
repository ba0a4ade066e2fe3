#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/page_event.hpp"
#include "records/alert_row.hpp"
#include "runtime/notify.hpp"
#include "settings/runtime_settings.hpp"
#include "settings/settings_holder.hpp"
#include "util/guarded.hpp"
#include "ws_consumer/consumer_event.hpp"

namespace quistral {

// Control message to the alert feed supervisor. No address in it carries the key.
struct AlertConsumerConfig {
  std::string ws_url;
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> api_key;
};

// Control message to the news or pattern client.
struct FeedConsumerConfig {
  std::string ws_url;
  std::optional<std::string> api_key;
};

// Page events leave the core through this; the desktop shell implements it. Emission results
// are not reported: an emitter never logs or retries a failed emission.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Events reach the page in call order, grouped into batches, among the answers of commands
  // that took their place beside them (bridge::Responder::take_place): an event emitted under the
  // lock of the state it reports reaches the page in the order of the changes. The sink's own
  // lock is a leaf, so it may be called under any lock. A page that falls behind may be spared
  // events as the event's fold settings allow, so it catches up at once; it is told how many were
  // left out.
  virtual void emit(bridge::PageEvent event) = 0;
};

// A feed's connected flag. A change is stored and reported to the page under the flag's lock, and
// a command reading it takes its answer's place among the page's events under the same lock, so
// the page applies them in the order of the changes.
class StateFlag {
 public:
  explicit StateFlag(bool on = false) noexcept : on_(on) {}
  // Stores `on`, then calls `report(on)` (which emits the change) before the lock is let go.
  template <typename Report>
  void store(bool on, Report&& report) {
    std::lock_guard lock(mutex_);
    on_ = on;
    report(on);
  }
  // Reads the flag and calls `at_read()` (which takes the answer's place) before the lock is let
  // go.
  template <typename AtRead>
  bool read(AtRead&& at_read) const {
    std::lock_guard lock(mutex_);
    at_read();
    return on_;
  }
  bool load() const {
    std::lock_guard lock(mutex_);
    return on_;
  }

 private:
  mutable std::mutex mutex_;
  bool on_;
};

// The shared alert list: rows newest first behind a plain mutex (held only to copy rows in or
// out, and for the page events that report changes of them). The cache writer alone owns the
// cache file; a clear leaves the file to it.
struct AlertList {
  Guarded<std::deque<AlertRow>> rows;
  // The longest an insertion may make the list: changed and read only while the rows' lock is
  // held, so each insertion is cut by the cap in force at that point of the alert sequence.
  std::uint64_t cap;
  // Bumped by every clear while the rows' lock is held: a save whose copy is older is dropped.
  std::atomic<std::uint64_t> generation{0};
  // Wakes the cache writer after a clear, to remove the file or rewrite it with what came since.
  runtime::Notify cleared;

  explicit AlertList(std::deque<AlertRow> initial = {}, std::uint64_t max_alerts = 1000)
      : rows(std::move(initial)), cap(max_alerts) {}

  // Empties the list and hands the file to the cache writer; never waits for it. `at_clear`
  // runs while the rows' lock is still held (a command's answer takes its place there).
  template <typename AtClear>
  void clear(AtClear&& at_clear) {
    {
      auto locked = rows.lock();
      locked->clear();
      generation.fetch_add(1);
      at_clear();
    }
    cleared.notify_one();
  }
  void clear() {
    clear([] {});
  }

  // Makes `max_alerts` the cap from the next insertion on; `on_change()` runs under the rows'
  // lock when the cap changed (it tells the page where in the alert sequence the change lies).
  template <typename OnChange>
  void set_cap(std::uint64_t max_alerts, OnChange&& on_change) {
    auto locked = rows.lock();
    if (cap == max_alerts) return;
    cap = max_alerts;
    on_change();
  }
};

using SharedAlertList = std::shared_ptr<AlertList>;
using SharedSettings = std::shared_ptr<SettingsHolder>;
using SharedFlag = std::shared_ptr<StateFlag>;
using SharedNotify = std::shared_ptr<runtime::Notify>;

// "QUIC" when `protocol` selects QUIC, "WebSocket" otherwise.
std::string_view transport_name(std::string_view protocol) noexcept;

}  // namespace quistral
