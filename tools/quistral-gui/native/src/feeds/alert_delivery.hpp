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
// each accepted one goes to the front of the list (cut by the list's cap, one row removed per
// insertion) and emits "new-alert" (and "audio-alert" for tier A with audio on) while the list's
// lock is held, so the page gets the alerts in the order of the list's changes; then the cache
// writer is woken. The settings of one moment apply to the whole run. Nothing here waits. The
// alerts are moved from.
void deliver_alerts(const DeliveryTargets& to, std::span<AlertRow> alerts);

// Whether `min_tier` (upper-cased) lets an alert of `tier` through: "A" only A, "B" A and B,
// anything else every tier.
bool tier_accepted(std::string_view min_tier, AlertTier tier) noexcept;

}  // namespace quistral
