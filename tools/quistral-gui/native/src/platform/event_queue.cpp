#include "platform/event_queue.hpp"

#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "util/text.hpp"

namespace quistral::platform {

bool EventQueue::acceptable(std::string_view name, std::string_view payload_json) noexcept {
  return !payload_json.empty() && payload_json.find('\0') == std::string_view::npos &&
         is_valid_utf8(name) && is_valid_utf8(payload_json);
}

void EventQueue::push(std::string name, std::string payload_json, std::size_t keep_latest,
                      std::uint64_t order, std::string_view fold_key) {
  Entry entry{next_sequence_++, std::move(name), std::move(payload_json), keep_latest, order};
  pending_.text_size += entry.text_size();
  ++waiting_;
  if (keep_latest == 0) {
    pending_.kept.push_back(std::move(entry));
    return;
  }
  LaneKey key{entry.name, std::string(fold_key)};
  auto lane = pending_.lanes.find(key);
  if (lane == pending_.lanes.end()) lane = pending_.lanes.try_emplace(std::move(key)).first;
  std::deque<Entry>& entries = lane->second.entries;
  entries.push_back(std::move(entry));
  // Only the oldest can have become droppable with this push (it has the most events behind
  // it); with mixed limits a younger one may qualify earlier, and is kept until it is oldest,
  // which never leaves out more than allowed.
  while (entries.size() - 1 >= entries.front().keep_latest) {
    pending_.text_size -= entries.front().text_size();
    entries.pop_front();
    ++lane->second.skipped;
    --waiting_;
  }
}

EventBatch EventQueue::take() {
  EventBatch batch;
  batch.pending_ = std::exchange(pending_, Pending{});
  batch.events_ = std::exchange(waiting_, 0);
  return batch;
}

EventBatch EventQueue::take(std::size_t max_events, std::size_t max_bytes) {
  if (waiting_ <= max_events && pending_.text_size <= max_bytes) return take();
  EventBatch batch;
  Pending& out = batch.pending_;
  // Every event left out so far is older than all that wait, so its count goes with the first
  // part.
  for (auto& [key, lane] : pending_.lanes) {
    if (lane.skipped > 0) out.lanes[key].skipped = std::exchange(lane.skipped, 0);
  }
  std::size_t taken = 0;
  while (taken < max_events && taken < waiting_) {
    std::deque<Entry>* oldest = pending_.kept.empty() ? nullptr : &pending_.kept;
    const LaneKey* oldest_key = nullptr;
    for (auto& [key, lane] : pending_.lanes) {
      if (lane.entries.empty()) continue;
      if (oldest == nullptr || lane.entries.front().sequence < oldest->front().sequence) {
        oldest = &lane.entries;
        oldest_key = &key;
      }
    }
    const std::size_t text_size = oldest->front().text_size();
    if (taken > 0 && out.text_size + text_size > max_bytes) break;
    Entry entry = std::move(oldest->front());
    oldest->pop_front();
    pending_.text_size -= text_size;
    out.text_size += text_size;
    ++taken;
    if (oldest_key == nullptr) {
      out.kept.push_back(std::move(entry));
    } else {
      out.lanes[*oldest_key].entries.push_back(std::move(entry));
    }
  }
  waiting_ -= taken;
  batch.events_ = taken;
  return batch;
}

std::uint64_t EventBatch::skipped(std::string_view name) const {
  std::uint64_t count = 0;
  for (const auto& [key, lane] : pending_.lanes) {
    if (key.first == name) count += lane.skipped;
  }
  return count;
}

std::string EventBatch::json() const {
  std::string out;
  // Per skipped name: quotes, colon, count, comma.
  out.reserve(32 + pending_.text_size + pending_.lanes.size() * 40);
  out += R"({"skipped":{)";
  bool first = true;
  // The lanes of one name stand together in the map: their counts are summed.
  for (auto lane = pending_.lanes.begin(); lane != pending_.lanes.end();) {
    const std::string& name = lane->first.first;
    std::uint64_t skipped = 0;
    for (; lane != pending_.lanes.end() && lane->first.first == name; ++lane) {
      skipped += lane->second.skipped;
    }
    if (skipped == 0) continue;
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, name);
    out += ':';
    out += std::to_string(skipped);
  }
  out += R"(},"events":[)";

  // A merge by sequence number of the few sources: the events never left out, and one lane
  // per name that may be.
  struct Cursor {
    const std::deque<EventQueue::Entry>* entries;
    std::size_t next;
  };
  std::vector<Cursor> cursors;
  cursors.reserve(pending_.lanes.size() + 1);
  if (!pending_.kept.empty()) cursors.push_back({&pending_.kept, 0});
  for (const auto& [key, lane] : pending_.lanes) {
    if (!lane.entries.empty()) cursors.push_back({&lane.entries, 0});
  }
  first = true;
  while (!cursors.empty()) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < cursors.size(); ++i) {
      if ((*cursors[i].entries)[cursors[i].next].sequence <
          (*cursors[oldest].entries)[cursors[oldest].next].sequence) {
        oldest = i;
      }
    }
    Cursor& cursor = cursors[oldest];
    const EventQueue::Entry& entry = (*cursor.entries)[cursor.next];
    if (!first) out += ',';
    first = false;
    out += '[';
    json::append_quoted(out, entry.name);
    out += ',';
    out += entry.payload;
    if (entry.order != 0) {
      out += ',';
      out += std::to_string(entry.order);
    }
    out += ']';
    if (++cursor.next == cursor.entries->size()) {
      cursors.erase(cursors.begin() + static_cast<std::ptrdiff_t>(oldest));
    }
  }
  out += "]}";
  return out;
}

}  // namespace quistral::platform
