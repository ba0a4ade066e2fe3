#include "feeds/alert_delivery.hpp"

#include <algorithm>
#include <deque>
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

namespace {

// What delivery needs of the settings, copied so that their lock is held only for the copy.
struct DeliverySettings {
  std::uint64_t max_alerts = 0;
  bool audio = false;
  std::string min_tier;
};

DeliverySettings copy_settings(const RuntimeSettings& s) {
  return {s.max_alerts, s.audio_alerts, s.min_tier};
}

struct Rendered {
  std::string payload;
  bool sound;
};

// Written before the row moves into the list: the payload is the alert exactly as received.
Rendered render(const DeliverySettings& s, const AlertRow& a) {
  return {serialize_alert_row(a), s.audio && a.tier == AlertTier::A};
}

void insert(std::deque<AlertRow>& rows, AlertRow&& alert, std::uint64_t max_alerts) {
  rows.push_front(std::move(alert));
  if (rows.size() > max_alerts) rows.pop_back();
}

void announce(EventSink& sink, Rendered& out, std::uint64_t max_alerts) {
  sink.emit("new-alert", std::move(out.payload), new_alert_keep_latest(max_alerts));
  if (out.sound) sink.emit("audio-alert", "null", kAudioAlertKeepLatest);
}

}  // namespace

boost::asio::awaitable<void> deliver_alerts(std::shared_ptr<EventSink> sink,
                                            SharedSettings settings, SharedAlertList alert_list,
                                            SharedNotify cache_notify,
                                            std::vector<AlertRow> alerts) {
  DeliverySettings s;
  {
    // A free lock is taken at once; only a contended one costs a trip through the executor.
    auto guard = settings->try_read();
    if (!guard) guard.emplace(co_await settings->read());
    s = copy_settings(**guard);
  }
  std::erase_if(alerts, [&](const AlertRow& a) { return !tier_accepted(s.min_tier, a.tier); });
  if (alerts.empty()) co_return;
  std::vector<Rendered> out;
  out.reserve(alerts.size());
  for (const auto& a : alerts) out.push_back(render(s, a));
  {
    auto rows = alert_list->rows.try_lock();
    if (!rows) rows.emplace(co_await alert_list->rows.lock());
    for (auto& a : alerts) insert(**rows, std::move(a), s.max_alerts);
  }
  cache_notify->notify_one();
  for (auto& o : out) announce(*sink, o, s.max_alerts);
}

bool try_deliver_alert_now(EventSink& sink, const SharedSettings& settings,
                           const SharedAlertList& alert_list, const SharedNotify& cache_notify,
                           AlertRow& alert) {
  DeliverySettings s;
  {
    auto guard = settings->try_read();
    if (!guard) return false;
    s = copy_settings(**guard);
  }
  if (!tier_accepted(s.min_tier, alert.tier)) return true;
  auto out = render(s, alert);
  {
    auto rows = alert_list->rows.try_lock();
    if (!rows) return false;
    insert(**rows, std::move(alert), s.max_alerts);
  }
  cache_notify->notify_one();
  announce(sink, out, s.max_alerts);
  return true;
}

}  // namespace quistral
