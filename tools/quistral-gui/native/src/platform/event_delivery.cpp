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

void EventDelivery::emit(std::string name, std::string payload_json, std::size_t keep_latest) {
  if (!EventQueue::acceptable(name, payload_json)) return;
  if (payload_json.size() > kMaxPayloadBytes) {
    log::warn(log::kGui, "Page event {} of {} bytes not sent: an event may have {} bytes at most",
              escape_control(name), payload_json.size(), kMaxPayloadBytes);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    queue_.push(std::move(name), std::move(payload_json), keep_latest);
    if (busy_) return;
    busy_ = true;
  }
  port_.wake();
}

void EventDelivery::deliver() {
  // A batch out (or waiting for its page to load) is followed up by `settled` or `page_loaded`.
  if (out_ != 0 || staged_) return;
  try {
    EventBatch batch;
    {
      std::lock_guard lock(mutex_);
      if (!open_ || queue_.empty()) {
        busy_ = false;
        return;
      }
      batch = queue_.take(kBatchEvents, kBatchBytes);
    }
    staged_ = batch.json();
    announce_staged();
  } catch (const std::exception&) {
    // Out of memory for a batch: its events are lost, and the next event starts again.
    log::warn(log::kGui, "Page events dropped: no memory for the next batch");
    staged_.reset();
    out_ = 0;
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
}

std::string EventDelivery::fetch() {
  if (!staged_) return std::string(kNoEvents);
  std::string text = std::move(*staged_);
  staged_.reset();
  return text;
}

void EventDelivery::settled(std::uint64_t id) {
  if (id == 0 || id != out_) return;  // an announcement to a page that has gone since
  out_ = 0;
  // A batch not fetched (the document had no bridge yet) stays staged, and waits for it.
  deliver();
}

void EventDelivery::page_committed() {
  drop_all(/*open=*/true);
}

void EventDelivery::page_loaded() {
  if (staged_ && out_ == 0) announce_staged();
}

void EventDelivery::page_gone() {
  drop_all(/*open=*/false);
}

void EventDelivery::drop_all(bool open) {
  staged_.reset();
  out_ = 0;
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

void EventDelivery::announce_staged() {
  out_ = ++last_id_;
  port_.announce(out_);
}

}  // namespace quistral::platform
