#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace quistral::platform {

// Page events waiting for delivery, handed over as batches in emission order.
//
// The backlog stays bounded while the page is behind: an event pushed with keep_latest = k > 0
// is left out once k later events of the same name and fold key (pushed with keep_latest > 0)
// wait behind it, and the batch reports how many of each name were left out. Events pushed with
// keep_latest = 0 are never left out. Such an event is of no use to a page that would discard
// it anyway (a list capped at k rows drops the oldest row once k newer ones have arrived; the
// page keeps only the latest news context of a symbol), so the page sees the same end state
// without the intermediate work.
//
// An event may carry an order number: the number of the change of native state it reports. The
// page compares it with the number a command's answer reads, so that an answer and the events
// around it apply in the order the state changed, whichever reaches the page first.
//
// Not synchronised: the shell keeps it under its own lock.
class EventBatch;

class EventQueue {
 public:
  // Whether an event can travel in a batch: a name and a payload in UTF-8, the payload neither
  // empty nor holding a NUL byte (neither is JSON text, and either would spoil the whole
  // batch). Meant to be checked before the caller takes its lock.
  static bool acceptable(std::string_view name, std::string_view payload_json) noexcept;

  // Queues one event that `acceptable` let through; `payload_json` is one JSON value. `order`
  // 0 sends no order number; events with different `fold_key`s never make one another redundant.
  void push(std::string name, std::string payload_json, std::size_t keep_latest = 0,
            std::uint64_t order = 0, std::string_view fold_key = {});

  bool empty() const noexcept { return waiting_ == 0; }
  // Events waiting, not counting those left out.
  std::size_t size() const noexcept { return waiting_; }

  // Everything waiting and the counts of what was left out since the last take; the queue is
  // empty afterwards. Cheap (containers are moved, nothing is copied), so it can run under a
  // lock and the batch text be written after it is released.
  EventBatch take();
  // The oldest events waiting, as many as fit in `max_events` and in about `max_bytes` of batch
  // text (`framed_size` each), but always at least one, however large; and every count of what
  // was left out. The rest stay queued in order.
  EventBatch take(std::size_t max_events, std::size_t max_bytes);

  // What one event adds to the batch text: its name, its payload, its order number and the
  // brackets, quotes and commas around them (more only when the name needs escapes).
  static std::size_t framed_size(std::string_view name, std::string_view payload_json,
                                 std::uint64_t order = 0) noexcept {
    return name.size() + payload_json.size() + kFraming + (order == 0 ? 0 : kOrderText);
  }

 private:
  friend class EventBatch;
  // `["name",payload],`
  static constexpr std::size_t kFraming = 6;
  // `,` and up to 20 digits.
  static constexpr std::size_t kOrderText = 21;
  struct Entry {
    std::uint64_t sequence;
    std::string name;
    std::string payload;
    std::size_t keep_latest;
    std::uint64_t order;
    std::size_t text_size() const noexcept { return framed_size(name, payload, order); }
  };
  // The events of one name and fold key that may be left out, oldest first, and how many were.
  struct Lane {
    std::deque<Entry> entries;
    std::uint64_t skipped = 0;
  };
  // (name, fold key); the lanes of one name stand together.
  using LaneKey = std::pair<std::string, std::string>;
  struct Pending {
    std::deque<Entry> kept;  // never left out
    std::map<LaneKey, Lane> lanes;
    std::size_t text_size = 0;  // framed sizes of the events waiting
  };

  Pending pending_;
  std::size_t waiting_ = 0;
  std::uint64_t next_sequence_ = 0;
};

// One delivery's worth of events, taken from an EventQueue.
class EventBatch {
 public:
  EventBatch() = default;

  bool empty() const noexcept { return events_ == 0; }
  std::size_t size() const noexcept { return events_; }
  // The number left out before this batch, per name; zero for a name with none.
  std::uint64_t skipped(std::string_view name) const;

  // The batch as the page's bridge reads it, one JSON text:
  //   {"skipped":{"name":count,...},"events":[["name",payload],["name",payload,order],...]}
  // "skipped" lists only names with a count above zero; events stand in emission order, each
  // with its order number when it has one.
  std::string json() const;

 private:
  friend class EventQueue;
  EventQueue::Pending pending_;
  std::size_t events_ = 0;
};

}  // namespace quistral::platform
