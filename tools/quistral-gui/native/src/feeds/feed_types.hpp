#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
  // `payload_json` is compact JSON text. Events reach the page in call order, grouped into
  // batches. With keep_latest = k > 0 the event may be left out once k later events of the same
  // name wait behind it, and the page is told how many were: for events whose effect k newer
  // ones undo (a list capped at k rows), so a page that falls behind catches up at once; only
  // events of the same `fold_key` count as later ones. `order` (0: none) is the number of the
  // change of native state the event reports, which the page compares with what a command's
  // answer read (`OrderedAnswer`).
  virtual void emit(std::string_view event, std::string payload_json, std::size_t keep_latest = 0,
                    std::uint64_t order = 0, std::string_view fold_key = {}) = 0;
};

// A feed's connected flag with the number of its latest change, read and written together, so
// that a status the page asks for and the status events it gets apply in the order of the
// changes. One writer at a time; readers on any thread.
class StateFlag {
 public:
  struct Value {
    bool on;
    std::uint64_t order;  // 0 before the first store
  };
  explicit StateFlag(bool on = false) noexcept : packed_(on ? 1 : 0) {}
  // Stores `on` as a new change and returns its number.
  std::uint64_t store(bool on) noexcept {
    std::uint64_t old = packed_.load();
    std::uint64_t next = 0;
    do {
      next = (((old >> 1) + 1) << 1) | (on ? 1 : 0);
    } while (!packed_.compare_exchange_weak(old, next));
    return next >> 1;
  }
  Value read() const noexcept {
    const std::uint64_t packed = packed_.load();
    return {(packed & 1) != 0, packed >> 1};
  }
  bool load() const noexcept { return read().on; }

 private:
  std::atomic<std::uint64_t> packed_;
};

// The shared alert list: rows newest first behind a plain mutex (held only to copy rows in or
// out). The cache writer alone owns the cache file; a clear leaves the file to it.
struct AlertList {
  Guarded<std::deque<AlertRow>> rows;
  // Bumped by every clear while the rows' lock is held: a save whose copy is older is dropped.
  std::atomic<std::uint64_t> generation{0};
  // The number of the latest change of the rows (each inserted row and each clear takes the
  // next), changed only while the rows' lock is held: "new-alert" carries its row's number and
  // `get_alerts` and `clear_alerts` the number they saw, so the page can tell which events its
  // answer already holds.
  std::atomic<std::uint64_t> order{0};
  // Wakes the cache writer after a clear, to remove the file or rewrite it with what came since.
  runtime::Notify cleared;

  AlertList() = default;
  explicit AlertList(std::deque<AlertRow> initial) : rows(std::move(initial)) {}

  // Empties the list and hands the file to the cache writer; never waits for it. Returns the
  // number of this change.
  std::uint64_t clear() {
    std::uint64_t change = 0;
    {
      auto locked = rows.lock();
      locked->clear();
      generation.fetch_add(1);
      change = order.fetch_add(1) + 1;
    }
    cleared.notify_one();
    return change;
  }
};

using SharedAlertList = std::shared_ptr<AlertList>;
using SharedSettings = std::shared_ptr<SettingsHolder>;
// A feed's connected flag. Stored before the page is told, so a status query that the page makes
// on the event already sees the new value.
using SharedFlag = std::shared_ptr<StateFlag>;
using SharedNotify = std::shared_ptr<runtime::Notify>;

// "QUIC" when `protocol` selects QUIC, "WebSocket" otherwise.
std::string_view transport_name(std::string_view protocol) noexcept;

}  // namespace quistral
