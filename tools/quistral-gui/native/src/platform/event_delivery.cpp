#include "platform/event_delivery.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "log/log.hpp"
#include "util/text.hpp"

namespace quistral::platform {

namespace {

constexpr std::string_view kNoEvents = R"({"skipped":{},"events":[]})";

}  // namespace

void EventDelivery::emit(std::string name, std::string payload_json, std::size_t keep_latest,
                         std::uint64_t order, std::string_view fold_key) {
  if (!EventQueue::acceptable(name, payload_json)) return;
  if (payload_json.size() > kMaxPayloadBytes) {
    log::warn(log::kGui, "Page event {} of {} bytes not sent: an event may have {} bytes at most",
              escape_control(name), payload_json.size(), kMaxPayloadBytes);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    queue_.push(std::move(name), std::move(payload_json), keep_latest, order, fold_key);
    if (busy_) return;
    busy_ = true;
  }
  port_.wake();
}

void EventDelivery::deliver() {
  // An announcement out, or one the loading document could not take, is followed up by
  // `settled` or `page_loaded`.
  if (out_ != 0 || awaiting_load_) return;
  {
    std::lock_guard lock(mutex_);
    if (!open_ || queue_.empty()) {
      busy_ = false;
      return;
    }
  }
  announce();
}

std::string EventDelivery::fetch() {
  if (out_ == 0 || fetched_) return std::string(kNoEvents);
  fetched_ = true;
  try {
    EventBatch batch;
    {
      std::lock_guard lock(mutex_);
      batch = queue_.take(kBatchEvents, kBatchBytes);
    }
    return batch.json();
  } catch (const std::exception&) {
    // Out of memory for a batch: its events are lost, and the next announcement starts afresh.
    log::warn(log::kGui, "Page events dropped: no memory for the next batch");
    return std::string(kNoEvents);
  }
}

void EventDelivery::settled(std::uint64_t id) {
  if (id == 0 || id != out_) return;  // an announcement to a page that has gone since
  out_ = 0;
  // Not fetched: the document had no bridge yet, and its events wait for it to load.
  if (!fetched_) {
    awaiting_load_ = true;
    return;
  }
  deliver();
}

void EventDelivery::page_committed() {
  drop_all(/*open=*/true);
}

void EventDelivery::page_loaded() {
  if (!awaiting_load_) return;
  awaiting_load_ = false;
  deliver();
}

void EventDelivery::page_gone() {
  drop_all(/*open=*/false);
}

void EventDelivery::drop_all(bool open) {
  out_ = 0;
  fetched_ = false;
  awaiting_load_ = false;
  EventBatch dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  dropped = queue_.take();
  open_ = open;
  // A wake-up still on its way finds nothing out and delivers what has come by then.
  busy_ = false;
}

std::size_t EventDelivery::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void EventDelivery::announce() {
  out_ = ++last_id_;
  fetched_ = false;
  port_.announce(out_);
}

}  // namespace quistral::platform
