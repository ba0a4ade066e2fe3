#include "platform/event_delivery.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "util/text.hpp"

namespace quistral::platform {

void EventDelivery::emit(bridge::PageEvent event) {
  if (!EventQueue::acceptable(event.name, event.payload)) return;
  if (event.payload.size() > kMaxPayloadBytes) {
    log::warn(log::kGui, "Page event {} of {} bytes not sent: an event may have {} bytes at most",
              escape_control(event.name), event.payload.size(), kMaxPayloadBytes);
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
    queue_.push(std::move(event));
    wake = wake_needed();
  }
  if (wake) port_.wake();
}

std::uint64_t EventDelivery::reserve_answer(std::string call) {
  std::lock_guard lock(mutex_);
  if (!open_) return 0;
  return queue_.reserve(std::move(call));
}

void EventDelivery::fill_answer(std::uint64_t place, bool ok, std::string text) {
  if (ok && text.size() > kMaxPayloadBytes) {
    text = fmt::format("the answer of {} bytes is larger than the page may take ({} bytes)",
                       text.size(), kMaxPayloadBytes);
    ok = false;
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.fill(place, ok, std::move(text))) return;
    wake = wake_needed();
  }
  if (wake) port_.wake();
}

bool EventDelivery::wake_needed() {
  if (!pull_waiting_ || woken_ || !queue_.ready()) return false;
  woken_ = true;
  return true;
}

void EventDelivery::pull(std::uint64_t id) {
  release_pull();
  pull_ = id;
  {
    std::lock_guard lock(mutex_);
    pull_waiting_ = loaded_ && open_;
  }
  deliver();
}

void EventDelivery::deliver() {
  EventBatch batch;
  {
    std::lock_guard lock(mutex_);
    woken_ = false;
    if (pull_ == 0 || !loaded_ || !open_) return;
    batch = queue_.take(kBatchEvents, kBatchBytes);
    if (batch.empty()) return;
    pull_waiting_ = false;
  }
  const std::uint64_t id = std::exchange(pull_, 0);
  std::string text;
  try {
    text = batch.json();
  } catch (const std::exception&) {
    // Out of memory for a batch: its entries are lost, and the next pull starts afresh.
    log::warn(log::kGui, "Page events dropped: no memory for the next batch");
    text = std::string(kNoEvents);
  }
  port_.hand_over(id, std::move(text));
}

void EventDelivery::page_committed() {
  drop_all(/*open=*/true);
}

void EventDelivery::page_loaded() {
  if (loaded_) return;
  loaded_ = true;
  {
    std::lock_guard lock(mutex_);
    pull_waiting_ = pull_ != 0 && open_;
  }
  deliver();
}

void EventDelivery::page_gone() {
  drop_all(/*open=*/false);
}

void EventDelivery::release_pull() {
  // Whichever document it came from, it gets nothing more: the bridge asks again at once.
  if (const std::uint64_t id = std::exchange(pull_, 0); id != 0) {
    port_.hand_over(id, std::string(kNoEvents));
  }
}

void EventDelivery::drop_all(bool open) {
  loaded_ = false;
  release_pull();
  EventBatch dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  dropped = queue_.take();
  open_ = open;
  pull_waiting_ = false;
  // A wake-up still on its way finds no pull and does nothing.
  woken_ = false;
}

std::size_t EventDelivery::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace quistral::platform
