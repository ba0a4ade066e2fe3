#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "feeds/feed_types.hpp"

namespace quistral {

// Puts one accepted alert at the front of the list (capped at `max_alerts`, one row removed per
// insertion), wakes the cache writer, and emits "new-alert" (and "audio-alert" for tier A with
// audio on). An alert below `min_tier` is dropped without a trace. The two locks are taken one
// after the other, never together, and neither is held while an event is emitted.
boost::asio::awaitable<void> deliver_alert(std::shared_ptr<EventSink> sink, SharedSettings settings,
                                           SharedAlertList alert_list, SharedNotify cache_notify,
                                           AlertRow alert);

// `deliver_alert` for a run of alerts in feed order, with each lock taken once for the whole run:
// the settings read once apply to every alert of it, the rows go in one after the other, the
// cache writer is woken once, and the events follow in feed order.
boost::asio::awaitable<void> deliver_alerts(std::shared_ptr<EventSink> sink,
                                            SharedSettings settings, SharedAlertList alert_list,
                                            SharedNotify cache_notify,
                                            std::vector<AlertRow> alerts);

// `deliver_alert` without suspending, for a caller that must not wait: false, with nothing done
// and `alert` left as it was, when the settings or the list are locked at the moment.
bool try_deliver_alert_now(EventSink& sink, const SharedSettings& settings,
                           const SharedAlertList& alert_list, const SharedNotify& cache_notify,
                           AlertRow& alert);

// How many of the page's alerts a "new-alert" may wait behind before the shell may leave it out
// when the page falls behind: the page keeps at most `max_alerts` rows, and
// `kPageDefaultAlertCap` before it has read the settings; the larger keeps every row it shows.
inline constexpr std::uint64_t kPageDefaultAlertCap = 1000;
std::size_t new_alert_keep_latest(std::uint64_t max_alerts) noexcept;
// Sounds that queued up while the page was behind would play on top of one another; the newest
// one says all they would.
inline constexpr std::size_t kAudioAlertKeepLatest = 1;

// Whether `min_tier` (upper-cased) lets an alert of `tier` through: "A" only A, "B" A and B,
// anything else every tier.
bool tier_accepted(std::string_view min_tier, AlertTier tier) noexcept;

}  // namespace quistral
