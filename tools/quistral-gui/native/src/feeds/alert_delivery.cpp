#include "feeds/alert_delivery.hpp"

#include <string>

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

boost::asio::awaitable<void> deliver_alert(std::shared_ptr<EventSink> sink, SharedSettings settings,
                                           SharedAlertList alert_list, SharedNotify cache_notify,
                                           AlertRow alert) {
  std::uint64_t max_alerts = 0;
  bool audio = false;
  bool accepted = false;
  {
    auto s = co_await settings->read();
    max_alerts = s->max_alerts;
    audio = s->audio_alerts;
    accepted = tier_accepted(s->min_tier, alert.tier);
  }
  if (!accepted) co_return;

  // Written before the row moves into the list: the payload is the alert exactly as received.
  std::string payload = serialize_alert_row(alert);
  const bool tier_a = alert.tier == AlertTier::A;
  {
    auto rows = co_await alert_list->rows.lock();
    rows->push_front(std::move(alert));
    if (rows->size() > max_alerts) rows->pop_back();
  }
  cache_notify->notify_one();
  sink->emit("new-alert", std::move(payload));
  if (audio && tier_a) sink->emit("audio-alert", "null");
}

}  // namespace quistral
