#pragma once

// What the feed benchmarks measure with: the application's alert road from its feed client to a
// page-event sink, and when each stamped alert came out of it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "bench_feed.hpp"
#include "feeds/alert_supervisor.hpp"
#include "runtime/worker_pool.hpp"

namespace quistral::testing::bench {

// When each alert was written by the server and when it reached the reader, by sequence number.
class Arrivals {
 public:
  explicit Arrivals(std::size_t n) : sent_(n), at_(n) {}
  void mark(std::string_view text) {
    const auto now = Clock::now();
    const auto stamp = read_stamp(text);
    if (!stamp || stamp->n >= at_.size()) return;
    std::lock_guard lock(mutex_);
    sent_[stamp->n] = stamp->sent;
    at_[stamp->n] = now;
    // Only the awaited count wakes the waiting thread: a wake-up per alert would charge the
    // reader for the measurement itself.
    if (++count_ == awaited_) cv_.notify_all();
  }
  bool wait_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    awaited_ = n;
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= n; });
  }
  Clock::time_point sent(std::size_t n) {
    std::lock_guard lock(mutex_);
    return sent_[n];
  }
  Clock::time_point at(std::size_t n) {
    std::lock_guard lock(mutex_);
    return at_[n];
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sent_;
  std::vector<Clock::time_point> at_;
  std::size_t count_ = 0;
  std::size_t awaited_ = 0;
};

// The page's side of the road: each alert is marked as it is emitted.
class ArrivalSink final : public EventSink {
 public:
  explicit ArrivalSink(Arrivals& arrivals) : arrivals_(arrivals) {}
  void emit(bridge::PageEvent event) override {
    if (event.name == "new-alert") arrivals_.mark(event.payload);
  }

 private:
  Arrivals& arrivals_;
};

// The supervisor with its client, delivery and list, as the application runs them, audio alerts
// off; stopped when it goes.
class AlertPipeline {
 public:
  AlertPipeline(AlertConsumerConfig config, Arrivals& arrivals, SupervisorOptions options = {}) {
    RuntimeSettings quiet;
    quiet.audio_alerts = false;
    auto [tx, rx] = runtime::make_bounded_channel<AlertConsumerConfig>(1);
    config_tx_.emplace(std::move(tx));
    runtime::spawn(
        pool_.make_strand(), "supervisor",
        run_alert_supervisor(std::move(config), std::make_shared<ArrivalSink>(arrivals),
                             shutdown_.subscribe(), std::move(rx), std::make_shared<AlertList>(),
                             std::make_shared<SettingsHolder>(std::move(quiet)),
                             std::make_shared<runtime::Notify>(),
                             std::make_shared<StateFlag>(false), std::move(options)));
  }
  AlertPipeline(const AlertPipeline&) = delete;
  AlertPipeline& operator=(const AlertPipeline&) = delete;
  ~AlertPipeline() {
    shutdown_.send(true);
    pool_.stop();
    pool_.join();
  }

 private:
  runtime::WorkerPool pool_{3};
  runtime::SignalSender shutdown_ = runtime::make_watch(false).first;
  std::optional<runtime::BoundedSender<AlertConsumerConfig>> config_tx_;
};

// One connection's figures: the burst's rate, then the paced alerts' latencies.
struct Figures {
  bool complete = false;
  double alerts_per_second = 0;
  double p50_us = 0, p99_us = 0, max_us = 0;
};

// Waits for the plan's alerts to arrive and reads its figures off them; incomplete when they do
// not all come within the wait.
inline Figures figures(Arrivals& arrivals, const FeedPlan& plan) {
  Figures f;
  if (!arrivals.wait_count(plan.burst)) return f;
  f.alerts_per_second =
      static_cast<double>(plan.burst) /
      std::chrono::duration<double>(arrivals.at(plan.burst - 1) - arrivals.sent(0)).count();
  if (!arrivals.wait_count(plan.burst + plan.paced)) return f;
  std::vector<double> us;
  for (std::size_t n = plan.burst; n < plan.burst + plan.paced; ++n) {
    us.push_back(
        std::chrono::duration<double, std::micro>(arrivals.at(n) - arrivals.sent(n)).count());
  }
  std::sort(us.begin(), us.end());
  const auto percentile = [&](double p) {
    return us[static_cast<std::size_t>(p * static_cast<double>(us.size() - 1))];
  };
  f.p50_us = percentile(0.5);
  f.p99_us = percentile(0.99);
  f.max_us = us.back();
  f.complete = true;
  return f;
}

}  // namespace quistral::testing::bench
