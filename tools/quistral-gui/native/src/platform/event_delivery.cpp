#include "platform/event_delivery.hpp"

#include <algorithm>
#include <exception>
#include <utility>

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
  Wake needed = Wake::none;
  {
    std::lock_guard lock(mutex_);
    if (served_.empty()) return;
    const bool followed = event.followed;
    queue_.push(std::move(event));
    needed = wake_needed(followed);
  }
  wake(needed);
}

std::uint64_t EventDelivery::reserve_answer(std::string call) {
  const std::string_view document = document_of(call);
  std::lock_guard lock(mutex_);
  if (served_.empty() || document != served_) return 0;
  return queue_.reserve(std::move(call));
}

void EventDelivery::fill_answer(std::uint64_t place, bool ok, std::string text) {
  Wake needed = Wake::none;
  {
    std::lock_guard lock(mutex_);
    if (!queue_.fill(place, ok, std::move(text))) return;
    needed = wake_needed();
  }
  wake(needed);
}

EventDelivery::Wake EventDelivery::wake_needed(bool followed) {
  if (!pull_waiting_ || woken_ == Wake::now || !queue_.ready()) return Wake::none;
  // A follower, or anything else, that comes while a `followed` event waits wakes at once; the
  // held wake-up then finds nothing to do.
  if (followed && woken_ == Wake::soon) return Wake::none;
  woken_ = followed ? Wake::soon : Wake::now;
  return woken_;
}

void EventDelivery::wake(Wake needed) {
  if (needed != Wake::none)
    port_.wake(needed == Wake::soon ? kFollowerWait : std::chrono::milliseconds{0});
}

std::string_view EventDelivery::document_of(std::string_view call) noexcept {
  return call.substr(0, call.find(':'));
}

bool EventDelivery::valid_document(std::string_view document) noexcept {
  if (document.empty() || document.size() > kMaxDocumentId) return false;
  return std::all_of(document.begin(), document.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

bool EventDelivery::document_spoke(std::string_view document) {
  if (document == document_ && !document_.empty()) return true;
  if (!valid_document(document)) return false;
  if (std::find(retired_.begin(), retired_.end(), document) != retired_.end()) return false;
  drop_all(std::string(document));
  return true;
}

bool EventDelivery::pull(std::uint64_t id, std::string_view document) {
  if (!document_spoke(document)) return false;
  release_pull();
  pull_ = id;
  {
    std::lock_guard lock(mutex_);
    pull_waiting_ = true;
  }
  deliver();
  return true;
}

void EventDelivery::deliver() {
  // The rest of a batch handed over in pieces goes before anything else.
  const bool piece = pull_ != 0 && pieces_at_ < pieces_.size();
  EventBatch batch;
  {
    std::lock_guard lock(mutex_);
    woken_ = Wake::none;
    if (pull_ == 0 || served_.empty()) return;
    if (!piece) batch = queue_.take(kBatchEvents, kBatchBytes);
    if (!piece && batch.empty()) return;
    pull_waiting_ = false;
  }
  if (piece) {
    hand_piece();
    return;
  }
  std::string text;
  try {
    text = batch.json();
  } catch (const std::exception&) {
    // Out of memory for a batch: its entries are lost, and the next pull starts afresh.
    log::warn(log::kGui, "Page events dropped: no memory for the next batch");
    text = std::string(kNoEvents);
  }
  if (text.size() > kBatchBytes) {
    pieces_ = std::move(text);
    pieces_at_ = 0;
    hand_piece();
    return;
  }
  port_.hand_over(std::exchange(pull_, 0), std::move(text));
}

void EventDelivery::hand_piece() {
  std::size_t end = std::min(pieces_.size(), pieces_at_ + kBatchBytes);
  // A piece is a JavaScript string of its own, so it ends where a UTF-8 sequence starts.
  while (end < pieces_.size() && (static_cast<unsigned char>(pieces_[end]) & 0xC0) == 0x80) --end;
  const bool last = end == pieces_.size();
  std::string piece;
  piece.reserve(end - pieces_at_ + 1);
  piece += last ? kPieceLast : kPieceMore;
  piece.append(pieces_, pieces_at_, end - pieces_at_);
  pieces_at_ = end;
  if (last) {
    std::string().swap(pieces_);
    pieces_at_ = 0;
  }
  port_.hand_over(std::exchange(pull_, 0), std::move(piece));
}

void EventDelivery::page_gone() {
  drop_all({});
}

void EventDelivery::release_pull() {
  // Whichever document it came from, it gets nothing more: the bridge asks again at once.
  if (const std::uint64_t id = std::exchange(pull_, 0); id != 0) {
    port_.hand_over(id, std::string(kNoEvents));
  }
}

void EventDelivery::drop_all(std::string document) {
  release_pull();
  std::string().swap(pieces_);
  pieces_at_ = 0;
  if (!document_.empty()) {
    retired_.push_back(std::exchange(document_, {}));
    if (retired_.size() > kRetiredDocuments) retired_.pop_front();
  }
  document_ = document;
  EventBatch dropped;  // freed after the lock is released
  std::lock_guard lock(mutex_);
  dropped = queue_.take();
  served_ = std::move(document);
  pull_waiting_ = false;
  // A wake-up still on its way finds no pull and does nothing.
  woken_ = Wake::none;
}

std::size_t EventDelivery::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace quistral::platform
