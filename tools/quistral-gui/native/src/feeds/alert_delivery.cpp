#include "feeds/alert_delivery.hpp"

#include <algorithm>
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

std::size_t new_alert_keep_latest(std::uint64_t max_alerts) noexcept {
  return static_cast<std::size_t>(std::max<std::uint64_t>(max_alerts, kPageDefaultAlertCap));
}

boost::asio::awaitable<void> deliver_alert(std::shared_ptr<EventSink> sink, SharedSettings settings,
                                           SharedAlertList alert_list, SharedNotify cache_notify,
                                           AlertRow alert) {
  std::vector<AlertRow> one;
  one.push_back(std::move(alert));
  co_await deliver_alerts(std::move(sink), std::move(settings), std::move(alert_list),
                          std::move(cache_notify), std::move(one));
}

boost::asio::awaitable<void> deliver_alerts(std::shared_ptr<EventSink> sink,
                                            SharedSettings settings, SharedAlertList alert_list,
                                            SharedNotify cache_notify,
                                            std::vector<AlertRow> alerts) {
  std::uint64_t max_alerts = 0;
  bool audio = false;
  std::string min_tier;
  {
    // A free lock is taken at once; only a contended one costs a trip through the executor.
    auto s = settings->try_read();
    if (!s) s.emplace(co_await settings->read());
    max_alerts = (*s)->max_alerts;
    audio = (*s)->audio_alerts;
    min_tier = (*s)->min_tier;
  }
  std::erase_if(alerts, [&](const AlertRow& a) { return !tier_accepted(min_tier, a.tier); });
  if (alerts.empty()) co_return;

  // Written before the rows move into the list: each payload is the alert exactly as received.
  struct Out {
    std::string payload;
    bool sound;
  };
  std::vector<Out> out;
  out.reserve(alerts.size());
  for (const auto& a : alerts)
    out.push_back({serialize_alert_row(a), audio && a.tier == AlertTier::A});
  {
    auto rows = alert_list->rows.try_lock();
    if (!rows) rows.emplace(co_await alert_list->rows.lock());
    for (auto& a : alerts) {
      (*rows)->push_front(std::move(a));
      if ((*rows)->size() > max_alerts) (*rows)->pop_back();
    }
  }
  cache_notify->notify_one();
  for (auto& o : out) {
    sink->emit("new-alert", std::move(o.payload), new_alert_keep_latest(max_alerts));
    if (o.sound) sink->emit("audio-alert", "null", kAudioAlertKeepLatest);
  }
}

}  // namespace quistral
