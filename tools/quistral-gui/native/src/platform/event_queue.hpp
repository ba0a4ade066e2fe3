#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/page_event.hpp"

namespace quistral::platform {

class EventBatch;

// What the page is handed, in one order: page events and the answers of commands that read or
// change what events also change, each answer at the place where its command read or changed
// that state. Handed over as batches in that order.
//
// The backlog stays bounded while the page is behind, as each event's fold settings say
// (bridge::PageEvent): an event pushed with keep_latest = k > 0 is left out once k later events
// of its fold lane wait behind it, or stays marked superseded while fewer than its
// keep_superseded younger superseded events of its name wait; the batch reports how many of each
// name were left out. Such an event is of no use to a page that would discard it anyway (a list
// capped at k rows drops the oldest row once k newer ones have arrived; the page keeps only the
// latest news context of a symbol, and a news pane of s articles drops what s newer contexts'
// articles push out), so the page sees the same end state without the intermediate work.
// Answers are never left out.
//
// An answer's place may be reserved before the answer is known (its text is written outside the
// lock of the state it reports): nothing behind an unfilled place is taken until it is filled.
//
// Taking costs time in proportion to what is taken. Not synchronised: the shell keeps it under
// its own lock.
class EventQueue {
 public:
  EventQueue() = default;
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  EventQueue(EventQueue&&) = default;
  EventQueue& operator=(EventQueue&&) = default;

  // Whether a text can travel in a batch: UTF-8, and a payload neither empty nor holding a NUL
  // byte (neither is JSON text, and either would spoil the whole batch). Meant to be checked
  // before the caller takes its lock.
  static bool acceptable(std::string_view name, std::string_view payload_json) noexcept;

  // Queues one event that `acceptable` let through, folding its lane as its settings say.
  void push(bridge::PageEvent event);

  // Reserves the place of the answer to the page's call `call`; returns the place's ticket
  // (never 0). Nothing pushed after it is taken before it is filled.
  std::uint64_t reserve(std::string call);
  // Fills a reserved place with a result (JSON text, `ok`) or an error text. A result that
  // cannot travel becomes an error. False when the place is gone with what the queue held.
  bool fill(std::uint64_t place, bool ok, std::string text);

  // The prefix of the name under which superseded events left out are counted ("@superseded:"
  // and the event's name), apart from the events of the name that were simply replaced.
  static constexpr std::string_view kSupersededSkip = "@superseded:";

  // What one event adds to the batch text: its name, its payload and the brackets, quotes and
  // commas around them (more only when the name needs escapes, or for a superseded one).
  static std::size_t framed_size(std::string_view name, std::string_view payload_json) noexcept {
    return name.size() + payload_json.size() + kFraming;
  }

  // Nothing waits (a reserved place counts as waiting).
  bool empty() const noexcept { return entries_.empty(); }
  // Entries waiting, not counting those left out.
  std::size_t size() const noexcept { return entries_.size(); }
  // Something can be taken: the oldest entry is not an unfilled place.
  bool ready() const noexcept;

  // Everything waiting and the counts of what was left out since the last take; the queue is
  // empty afterwards and its reserved places are gone. Cheap (nothing is copied), so it can run
  // under a lock and the batch text be written after it is released.
  EventBatch take();
  // The oldest entries that can be taken, as many as fit in `max_events` and in about
  // `max_bytes` of batch text, but at least one when one can be taken, however large; and every
  // count of what was left out. The rest stay queued in order.
  EventBatch take(std::size_t max_events, std::size_t max_bytes);

 private:
  friend class EventBatch;
  // `["name",payload],`
  static constexpr std::size_t kFraming = 6;
  enum class Kind : std::uint8_t { Event, Answer, Failure, Reserved };
  struct Entry;
  using Entries = std::list<Entry>;
  // The events of one name and fold key that may be left out, oldest first, linked through
  // their entries. A lane is open until sealed; a push goes to the open lane of its key, or opens
  // one. Lanes that are done with go out with a batch, to be freed outside the lock: a sealed one
  // once emptied, the others when the queue is empty.
  struct Lane {
    std::string key;
    bool open = true;
    std::size_t count = 0;
    Entries::iterator head;
    Entries::iterator tail;
  };
  using Lanes = std::list<Lane>;
  struct Entry {
    Kind kind = Kind::Event;
    std::string name;  // the event's name, or the call an answer belongs to
    std::string payload;
    std::size_t keep_latest = 0;
    std::size_t keep_superseded = 0;
    std::uint64_t sequence = 0;
    bool superseded = false;
    bool in_lane = false;
    Lanes::iterator lane;            // the fold lane it waits in, when in_lane
    Entries::iterator next_in_lane;  // the next of its lane, unless it is the lane's tail
    std::size_t text_size = 0;
    void size_text() noexcept;
  };

  static std::string lane_key(std::string_view name, std::string_view fold_key);
  void fold_front(Lane& lane);
  // Erases an entry that is in no lane and counts it as left out (a superseded one under
  // kSupersededSkip).
  void leave_out(Entries::iterator entry);
  // Takes the entry out of its lane; a lane left empty goes to `dead`.
  void leave_lane(Entry& entry, Lanes& dead);

  Entries entries_;
  Lanes lanes_;
  // The open lane of each key; the key's text is the lane's own.
  using LaneIndex = std::unordered_map<std::string_view, Lanes::iterator>;
  LaneIndex open_lanes_;
  std::unordered_map<std::uint64_t, Entries::iterator> reserved_;
  // The superseded events waiting, per name, the oldest (lowest sequence number) on top: it is
  // always the first of its name that a take meets.
  struct Superseded {
    std::uint64_t sequence;
    Entries::iterator entry;
    bool operator<(const Superseded& other) const noexcept { return sequence > other.sequence; }
  };
  using SupersededHeap = std::priority_queue<Superseded>;
  std::map<std::string, SupersededHeap, std::less<>> superseded_;
  std::uint64_t next_sequence_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> skipped_;
  std::size_t text_size_ = 0;
  std::uint64_t last_place_ = 0;
};

// One delivery's worth of entries, taken from an EventQueue.
class EventBatch {
 public:
  EventBatch() = default;

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  // The number left out before this batch, per name; zero for a name with none.
  std::uint64_t skipped(std::string_view name) const;

  // The batch as the page's bridge reads it, one JSON text:
  //   {"skipped":{"name":count,...},"events":[entry,...]}
  // with the entries in their order, each one of
  //   ["name",payload]             an event
  //   ["name",payload,{"superseded":true}]  an event a newer one of its lane replaced
  //   ["@answer","call",result]    a command's result
  //   ["@failed","call","text"]    a command's error text
  // "skipped" lists only names with a count above zero.
  std::string json() const;

 private:
  friend class EventQueue;
  EventQueue::Entries entries_;
  // Lanes done with by the time this batch was taken, freed with it.
  EventQueue::Lanes dead_lanes_;
  EventQueue::LaneIndex dead_index_;
  std::map<std::string, std::uint64_t, std::less<>> skipped_;
  std::size_t text_size_ = 0;
};

}  // namespace quistral::platform
