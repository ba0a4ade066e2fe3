#include "platform/event_queue.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/writer.hpp"
#include "util/text.hpp"

namespace quistral::platform {

namespace {

// `["@answer","call",` ... `]` and a comma, the longer of the two answer forms.
constexpr std::size_t kAnswerFraming = 16;
constexpr std::string_view kAnswerTag = "@answer";
constexpr std::string_view kFailureTag = "@failed";
constexpr std::string_view kUnsendable = "the answer could not be sent to the page";
constexpr std::string_view kSupersededMark = R"({"superseded":true})";

}  // namespace

bool EventQueue::acceptable(std::string_view name, std::string_view payload_json) noexcept {
  return !payload_json.empty() && payload_json.find('\0') == std::string_view::npos &&
         is_valid_utf8(name) && is_valid_utf8(payload_json);
}

void EventQueue::Entry::size_text() noexcept {
  switch (kind) {
    case Kind::Event:
      text_size = framed_size(name, payload) + (superseded ? kSupersededMark.size() + 1 : 0);
      break;
    case Kind::Answer:
    case Kind::Reserved:
      text_size = name.size() + payload.size() + kAnswerFraming;
      break;
    case Kind::Failure:
      // Escapes make it longer; an error text is short.
      text_size = name.size() + payload.size() + payload.size() / 8 + kAnswerFraming + 2;
      break;
  }
}

std::string EventQueue::lane_key(std::string_view name, std::string_view fold_key) {
  std::string key(name);
  key += '\0';
  key += fold_key;
  return key;
}

void EventQueue::push(bridge::PageEvent event) {
  if (!event.seal_name.empty()) {
    const auto sealed = open_lanes_.find(lane_key(event.seal_name, event.seal_key));
    if (sealed != open_lanes_.end()) {
      const Lanes::iterator lane = sealed->second;
      open_lanes_.erase(sealed);
      // An empty one has nothing left to hold: a stall that never ends keeps no such lanes.
      if (lane->count == 0) {
        lanes_.erase(lane);
      } else {
        lane->open = false;
      }
    }
  }
  Entry entry;
  entry.kind = Kind::Event;
  entry.name = std::move(event.name);
  entry.payload = std::move(event.payload);
  entry.keep_latest = event.keep_latest;
  entry.keep_superseded = event.keep_superseded;
  entry.sequence = next_sequence_++;
  entry.size_text();
  text_size_ += entry.text_size;
  const auto at = entries_.insert(entries_.end(), std::move(entry));
  if (at->keep_latest == 0) return;

  std::string key = lane_key(at->name, event.fold_key);
  auto open = open_lanes_.find(key);
  // An open lane emptied by a take stays for its key until the queue is empty.
  if (open == open_lanes_.end()) {
    const auto lane = lanes_.insert(lanes_.end(), Lane{std::move(key), true, 0, at, at});
    open = open_lanes_.emplace(lane->key, lane).first;
  }
  Lane& lane = *open->second;
  if (lane.count == 0) {
    lane.head = at;
  } else {
    lane.tail->next_in_lane = at;
  }
  lane.tail = at;
  ++lane.count;
  at->in_lane = true;
  at->lane = open->second;
  // Only the oldest can have become droppable with this push (it has the most events behind
  // it); with mixed limits a younger one may qualify earlier, and is kept until it is oldest,
  // which never leaves out more than allowed.
  while (lane.count - 1 >= lane.head->keep_latest) fold_front(lane);
}

// Takes the oldest event out of the lane: left out, or kept in its place as superseded.
void EventQueue::fold_front(Lane& lane) {
  const Entries::iterator older = lane.head;
  // A lane being folded has more than one entry: the head is never its tail.
  lane.head = older->next_in_lane;
  --lane.count;
  older->in_lane = false;
  // Read before anything is left out: the entry itself may be the oldest superseded one of its
  // name, and go.
  const std::size_t keep_superseded = older->keep_superseded;
  if (keep_superseded == 0) {
    leave_out(older);
    return;
  }
  older->superseded = true;
  text_size_ -= older->text_size;
  older->size_text();
  text_size_ += older->text_size;
  auto heap = superseded_.find(older->name);
  if (heap == superseded_.end()) heap = superseded_.emplace(older->name, SupersededHeap{}).first;
  SupersededHeap& waiting = heap->second;
  waiting.push({older->sequence, older});
  while (waiting.size() > keep_superseded) {
    const Entries::iterator oldest = waiting.top().entry;
    waiting.pop();
    leave_out(oldest);
  }
}

void EventQueue::leave_out(Entries::iterator entry) {
  if (entry->superseded) {
    std::string counted(kSupersededSkip);
    counted += entry->name;
    ++skipped_[counted];
  } else {
    ++skipped_[entry->name];
  }
  text_size_ -= entry->text_size;
  entries_.erase(entry);
}

void EventQueue::leave_lane(Entry& entry, Lanes& dead) {
  if (!entry.in_lane) return;
  entry.in_lane = false;
  const Lanes::iterator lane = entry.lane;
  // The oldest entry of all is the oldest of its lane.
  if (--lane->count > 0) {
    lane->head = entry.next_in_lane;
    return;
  }
  // An open lane stays for the next event of its key, without a look-up here; all go when the
  // queue is empty. A sealed one has no key any more.
  if (!lane->open) dead.splice(dead.end(), lanes_, lane);
}

std::uint64_t EventQueue::reserve(std::string call) {
  Entry entry;
  entry.kind = Kind::Reserved;
  entry.name = std::move(call);
  entry.size_text();
  text_size_ += entry.text_size;
  const auto at = entries_.insert(entries_.end(), std::move(entry));
  reserved_.emplace(++last_place_, at);
  return last_place_;
}

bool EventQueue::fill(std::uint64_t place, bool ok, std::string text) {
  const auto found = reserved_.find(place);
  if (found == reserved_.end()) return false;
  Entry& entry = *found->second;
  reserved_.erase(found);
  if (ok && !acceptable(entry.name, text)) {
    ok = false;
    text = std::string(kUnsendable);
  }
  entry.kind = ok ? Kind::Answer : Kind::Failure;
  entry.payload = ok ? std::move(text) : to_valid_utf8(std::move(text));
  text_size_ -= entry.text_size;
  entry.size_text();
  text_size_ += entry.text_size;
  return true;
}

bool EventQueue::ready() const noexcept {
  return !entries_.empty() && entries_.front().kind != Kind::Reserved;
}

EventBatch EventQueue::take() {
  EventBatch batch;
  batch.entries_ = std::exchange(entries_, {});
  batch.skipped_ = std::exchange(skipped_, {});
  batch.text_size_ = std::exchange(text_size_, 0);
  batch.dead_lanes_ = std::exchange(lanes_, {});
  batch.dead_index_ = std::exchange(open_lanes_, {});
  reserved_.clear();
  superseded_ = {};
  for (Entry& entry : batch.entries_) entry.in_lane = false;
  return batch;
}

EventBatch EventQueue::take(std::size_t max_events, std::size_t max_bytes) {
  EventBatch batch;
  if (!ready()) return batch;
  // Every event left out so far is older than all that wait, so its count goes with the first
  // part.
  batch.skipped_ = std::exchange(skipped_, {});
  while (batch.entries_.size() < max_events && ready()) {
    Entry& front = entries_.front();
    if (!batch.entries_.empty() && batch.text_size_ + front.text_size > max_bytes) break;
    leave_lane(front, batch.dead_lanes_);
    // The oldest entry waiting is the oldest superseded one of its name.
    if (front.superseded) superseded_.find(front.name)->second.pop();
    text_size_ -= front.text_size;
    batch.text_size_ += front.text_size;
    batch.entries_.splice(batch.entries_.end(), entries_, entries_.begin());
  }
  if (entries_.empty()) {
    // The lanes and their index go with the batch, freed after the lock is released.
    batch.dead_lanes_.splice(batch.dead_lanes_.end(), lanes_);
    batch.dead_index_ = std::exchange(open_lanes_, {});
    superseded_.clear();
  }
  return batch;
}

std::uint64_t EventBatch::skipped(std::string_view name) const {
  const auto found = skipped_.find(name);
  return found == skipped_.end() ? 0 : found->second;
}

std::string EventBatch::json() const {
  std::string out;
  out.reserve(32 + text_size_ + skipped_.size() * 40);
  out += R"({"skipped":{)";
  bool first = true;
  for (const auto& [name, count] : skipped_) {
    if (count == 0) continue;
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, name);
    out += ':';
    out += std::to_string(count);
  }
  out += R"(},"events":[)";
  first = true;
  using Kind = EventQueue::Kind;
  for (const EventQueue::Entry& entry : entries_) {
    if (entry.kind == Kind::Reserved) continue;
    if (!first) out += ',';
    first = false;
    out += '[';
    if (entry.kind == Kind::Event) {
      json::append_quoted(out, entry.name);
      out += ',';
      out += entry.payload;
      if (entry.superseded) {
        out += ',';
        out += kSupersededMark;
      }
    } else {
      json::append_quoted(out, entry.kind == Kind::Answer ? kAnswerTag : kFailureTag);
      out += ',';
      json::append_quoted(out, entry.name);
      out += ',';
      if (entry.kind == Kind::Answer) {
        out += entry.payload;
      } else {
        json::append_quoted(out, entry.payload);
      }
    }
    out += ']';
  }
  out += "]}";
  return out;
}

}  // namespace quistral::platform
