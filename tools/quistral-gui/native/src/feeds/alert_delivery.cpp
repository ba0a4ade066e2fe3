#include "feeds/alert_delivery.hpp"

#include <string>
#include <vector>

#include "feeds/page_events.hpp"

namespace quistral {

bool tier_accepted(std::string_view min_tier, AlertTier tier) noexcept {
  std::string upper(min_tier.size(), '\0');
  for (std::size_t i = 0; i < min_tier.size(); ++i) {
    const char c = min_tier[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (upper == "A") return tier == AlertTier::A;
  if (upper == "B") return tier == AlertTier::A || tier == AlertTier::B;
  return true;
}

void deliver_alerts(const DeliveryTargets& to, std::span<AlertRow> alerts) {
  const auto settings = to.settings->snapshot();
  const bool accepts[] = {tier_accepted(settings->min_tier, AlertTier::A),
                          tier_accepted(settings->min_tier, AlertTier::B),
                          tier_accepted(settings->min_tier, AlertTier::C)};
  const auto accepted = [&](const AlertRow& a) { return accepts[static_cast<int>(a.tier)]; };
  std::vector<std::string> payloads;
  payloads.reserve(alerts.size());
  // Written before the lock, and before the rows move into the list: each payload is the alert
  // exactly as received.
  for (const AlertRow& a : alerts) {
    if (accepted(a)) payloads.push_back(serialize_alert_row(a));
  }
  if (payloads.empty()) return;
  {
    // Each alert goes to the page under the lock it goes into the list under, and is cut by the
    // cap in force there: `get_alerts`, `clear_alerts` and a change of the cap take their place
    // among the alerts under the same lock.
    auto rows = to.alert_list->rows.lock();
    auto payload = payloads.begin();
    for (AlertRow& a : alerts) {
      if (!accepted(a)) continue;
      const bool sound = settings->audio_alerts && a.tier == AlertTier::A;
      const std::string symbol = a.symbol;
      rows->push_front(std::move(a));
      if (rows->size() > to.alert_list->cap) rows->pop_back();
      page_events::new_alert(*to.sink, std::move(*payload++), symbol, to.alert_list->cap);
      if (sound) page_events::audio_alert(*to.sink);
    }
  }
  to.cache_notify->notify_one();
}

}  // namespace quistral
