/*
 * Test helpers for the feed tests: builders that turn one fixed alert into JSON text, into a
 * wrapped "Alert" message or into a parsed AlertRow, plus two recorders that other threads write
 * into. RecordingSink stores each emitted page event's fields in parallel vectors under one mutex,
 * and LogCapture installs itself as the log sink for as long as it lives. Both notify a condition
 * variable on each arrival, so a test thread can block in wait_for until enough has come in or the
 * limit runs out. Getters return copies taken under the lock, so each call sees a consistent
 * snapshot.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "feeds/feed_types.hpp"
#include "log/log.hpp"
#include "records/alert_row.hpp"

namespace quistral::testing {

using namespace std::chrono_literals;

// Every field but symbol and tier is fixed, and the tier character fills both "tier" and
// "tier_display": alert_data("X", 'B') gives tier "B" and tier_display "B". The doubled braces are
// fmt escapes for literal JSON braces.
inline std::string alert_data(std::string_view symbol, char tier) {
  return fmt::format(
      R"({{"timestamp":"2026-02-26T14:30:05Z","symbol":"{}","alert_type":"squeeze",)"
      R"("alert_type_code":"S","alert_type_display":"Squeeze","price":1.5,"move_amount":0.25,)"
      R"("move_percent":3.0,"volume":1234567,"volume_display":"1.2M","volume_ratio":2.5,)"
      R"("tier":"{}","tier_display":"{}","details":"d","recommendation":"TAKE",)"
      R"("confidence_score":0.75,"reasoning":["r1"]}})",
      symbol, tier, tier);
}

inline std::string alert_message(std::string_view symbol, char tier = 'A') {
  // The alert is spliced in unquoted, so "data" holds the alert object itself rather than a string
  // of it.
  return fmt::format(R"({{"type":"Alert","data":{}}})", alert_data(symbol, tier));
}

inline AlertRow alert_row(std::string_view symbol, char tier = 'A') {
  auto row = deserialize_alert_row(alert_data(symbol, tier));
  // The streamed message is only evaluated when the check fails, so error() is read only when
  // there is no value.
  EXPECT_TRUE(row.has_value()) << row.error().message;
  return std::move(row).value();
}

// Collects page events; tests wait for them from their own thread.
class RecordingSink final : public EventSink {
 public:
  // Every vector gets one entry per event under the same lock, so index i of each getter describes
  // the same event.
  void emit(bridge::PageEvent event) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::move(event.name), std::move(event.payload));
    keep_latest_.push_back(event.keep_latest);
    fold_keys_.push_back(std::move(event.fold_key));
    // A sealed lane is recorded as "name key", for example "news-context A\n1"; an event with an
    // empty seal name records an empty string whatever its key.
    seals_.push_back(event.seal_name.empty() ? std::string()
                                             : event.seal_name + " " + event.seal_key);
    keep_superseded_.push_back(event.keep_superseded);
    followed_.push_back(event.followed);
    // Notified after the push, so a waiter's predicate sees the new size.
    cv_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The keep_latest of each event, in the order of `events`.
  std::vector<std::size_t> keep_latest() const {
    std::lock_guard lock(mutex_);
    return keep_latest_;
  }
  // The fold key, the lane each event seals ("name key"), how many superseded ones of its name
  // are kept and whether its companion follows it, in the order of `events`.
  std::vector<std::string> fold_keys() const {
    std::lock_guard lock(mutex_);
    return fold_keys_;
  }
  std::vector<std::string> seals() const {
    std::lock_guard lock(mutex_);
    return seals_;
  }
  std::vector<std::size_t> keep_superseded() const {
    std::lock_guard lock(mutex_);
    return keep_superseded_;
  }
  std::vector<bool> followed() const {
    std::lock_guard lock(mutex_);
    return followed_;
  }
  // Waits until `count` events have arrived; false on a generous limit.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // The predicate form copes with spurious wakeups and with events that arrived before the wait
    // began; false only when fewer than count came in within the limit.
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::size_t> keep_latest_;
  std::vector<std::string> fold_keys_;
  std::vector<std::string> seals_;
  std::vector<std::size_t> keep_superseded_;
  std::vector<bool> followed_;
};

// Captures log lines, without their time stamps.
class LogCapture {
 public:
  LogCapture() {
    // The sink runs on whichever thread logs, hence the lock.
    log::set_sink_for_testing([this](std::string_view line) {
      // Everything up to and including the first space is dropped; with no space, npos + 1 wraps
      // to 0 and the whole line is kept.
      const auto space = line.find(' ');
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line.substr(space + 1));
      cv_.notify_all();
    });
  }
  // Replaces the sink before the members go away, since the installed lambda captures this.
  ~LogCapture() { log::set_sink_for_testing({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Counts matching lines, not occurrences: a line holding the needle twice adds one.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  bool wait_for(std::string_view needle, std::size_t times = 1,
                std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    // Recounts from scratch on each wake, with the same rule as count.
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
      return n >= times;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace quistral::testing
