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
  struct Rendered {
    std::string payload;
    bool sound;
    std::uint64_t order = 0;
  };
  std::vector<Rendered> out;
  out.reserve(alerts.size());
  // Written before the rows move into the list: each payload is the alert exactly as received.
  for (const AlertRow& a : alerts) {
    if (!accepted(a)) continue;
    out.push_back({serialize_alert_row(a), settings->audio_alerts && a.tier == AlertTier::A});
  }
  if (out.empty()) return;
  {
    // Each row's number is taken as it goes in, under the lock that `get_alerts` and
    // `clear_alerts` read the list under.
    auto rows = to.alert_list->rows.lock();
    auto rendered = out.begin();
    for (AlertRow& a : alerts) {
      if (!accepted(a)) continue;
      rows->push_front(std::move(a));
      if (rows->size() > settings->max_alerts) rows->pop_back();
      (rendered++)->order = to.alert_list->order.fetch_add(1) + 1;
    }
  }
  to.cache_notify->notify_one();
  for (Rendered& o : out) {
    page_events::new_alert(*to.sink, std::move(o.payload), settings->max_alerts, o.order);
    if (o.sound) page_events::audio_alert(*to.sink);
  }
}

}  // namespace quistral
