#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "feeds/feed_types.hpp"

namespace quistral {

// Where accepted alerts go.
struct DeliveryTargets {
  std::shared_ptr<EventSink> sink;
  SharedSettings settings;
  SharedAlertList alert_list;
  SharedNotify cache_notify;
};

// Delivers a run of alerts in feed order: an alert below `min_tier` is dropped without a trace;
// each accepted one goes to the front of the list (capped at `max_alerts`, one row removed per
// insertion), the cache writer is woken, and each emits "new-alert" (and "audio-alert" for tier A
// with audio on). The settings of one moment apply to the whole run. The list's lock is held only
// while the rows go in, never while an event is emitted; nothing here waits. The alerts are
// moved from.
void deliver_alerts(const DeliveryTargets& to, std::span<AlertRow> alerts);

// Whether `min_tier` (upper-cased) lets an alert of `tier` through: "A" only A, "B" A and B,
// anything else every tier.
bool tier_accepted(std::string_view min_tier, AlertTier tier) noexcept;

}  // namespace quistral
