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
  // ones undo (a list capped at k rows), so a page that falls behind catches up at once.
  virtual void emit(std::string_view event, std::string payload_json,
                    std::size_t keep_latest = 0) = 0;
};

// The shared alert list: rows newest first behind a plain mutex (held only to copy rows in or
// out). The cache writer alone owns the cache file; a clear leaves the file to it.
struct AlertList {
  Guarded<std::deque<AlertRow>> rows;
  // Bumped by every clear while the rows' lock is held: a save whose copy is older is dropped.
  std::atomic<std::uint64_t> generation{0};
  // Wakes the cache writer after a clear, to remove the file or rewrite it with what came since.
  runtime::Notify cleared;

  AlertList() = default;
  explicit AlertList(std::deque<AlertRow> initial) : rows(std::move(initial)) {}

  // Empties the list and hands the file to the cache writer; never waits for it.
  void clear() {
    {
      auto locked = rows.lock();
      locked->clear();
      generation.fetch_add(1);
    }
    cleared.notify_one();
  }
};

using SharedAlertList = std::shared_ptr<AlertList>;
using SharedSettings = std::shared_ptr<SettingsHolder>;
// A feed's connected flag. Stored before the page is told, so a status query that the page makes
// on the event already sees the new value.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;
using SharedNotify = std::shared_ptr<runtime::Notify>;

// "QUIC" when `protocol` selects QUIC, "WebSocket" otherwise.
std::string_view transport_name(std::string_view protocol) noexcept;

}  // namespace quistral
