// Taking a stalled page's backlog in batches, as the delivery does (EventQueue::take with the
// delivery's limits, under its lock), with news contexts of many symbols folded in their lanes,
// beside the same backlog pushed unfolded (every entry kept, no lanes): the same entries in the
// same order, so the difference is what the lanes cost the take. The backlog holds the real mix:
// the latest breaking-news context of each symbol and the newest 200 it superseded, alerts of
// real size folded by the list's cap, and feed states. Each run builds
// both backlogs afresh; the figure is the spread over runs of the ratio of the whole drain's time
// and of the longest single take (the longest hold of the lock feed threads need). Beside it, the
// time per entry taken against the whole stream pushed unfolded (every event kept).
//
//   event_queue_bench [runs=9] [symbols=5000] [contexts_per_symbol=4] [alerts=3000]
//
// Goal: the folded drain at most 1.5 times the unfolded one.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "platform/event_delivery.hpp"
#include "platform/event_queue.hpp"

namespace {

using quistral::bridge::PageEvent;
using quistral::platform::EventDelivery;
using quistral::platform::EventQueue;
using Clock = std::chrono::steady_clock;

std::string article(std::size_t symbol, std::size_t n) {
  return fmt::format(
      R"({{"provider":"BZ","article_id":"a-{}-{}","headline":"Symbol {} item {} {}",)"
      R"("article_time":"2026-02-26T14:{:02}:00Z","matched_keywords":["FDA"]}})",
      symbol, n, symbol, n, std::string(80, 'x'), n % 60);
}

PageEvent context(std::size_t symbol, std::size_t n, bool folded) {
  PageEvent event;
  event.name = "news-context";
  std::string articles;
  for (std::size_t k = 0; k <= n && k < 3; ++k) {
    if (!articles.empty()) articles += ',';
    articles += article(symbol, n - k);
  }
  event.payload = fmt::format(
      R"({{"symbol":"S{}","timestamp":"2026-02-26T14:30:00Z","has_breaking_news":true,)"
      R"("articles":[{}],"lookback_minutes":60,"keywords":["FDA"],"news_sentiment":0.5}})",
      symbol, articles);
  if (folded) {
    event.keep_latest = 1;
    event.fold_key = fmt::format("S{}\n1", symbol);
    event.keep_superseded = 200;
  }
  return event;
}

PageEvent alert(std::size_t n, bool folded) {
  PageEvent event;
  event.name = "new-alert";
  event.payload = fmt::format(
      R"({{"timestamp":"2026-02-26T09:30:05-05:00","symbol":"A{}","alert_type":"hod_break",)"
      R"("alert_type_code":"H","alert_type_display":"HOD Break","price":1.5,"details":"{}"}})",
      n % 700, std::string(700, 'd'));
  if (folded) {
    event.keep_latest = 1000;
    event.seal_name = "news-context";
    event.seal_key = fmt::format("A{}\n1", n % 700);
  }
  return event;
}

// The backlog a page stalled through the mix builds: rounds of a context per symbol, alerts
// among them, feed states now and then.
EventQueue folded_backlog(std::size_t symbols, std::size_t rounds, std::size_t alerts,
                          bool fold = true) {
  EventQueue queue;
  std::size_t alert_n = 0;
  const std::size_t every =
      std::max<std::size_t>(symbols * rounds / std::max<std::size_t>(alerts, 1), 1);
  std::size_t pushed = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t s = 0; s < symbols; ++s) {
      queue.push(context(s, round, fold));
      if (++pushed % every == 0) queue.push(alert(alert_n++, fold));
      if (pushed % 500 == 0) {
        queue.push({.name = "connection-status",
                    .payload = R"({"connected":true,"protocol":"WebSocket"})",
                    .keep_latest = fold ? 1u : 0u});
      }
    }
  }
  return queue;
}

// The same entries, in the same order, pushed so that none is ever left out: no lanes at all.
EventQueue unfolded_copy(std::size_t symbols, std::size_t rounds, std::size_t alerts) {
  EventQueue folded = folded_backlog(symbols, rounds, alerts);
  const boost::json::value batch = boost::json::parse(folded.take().json());
  EventQueue queue;
  for (const boost::json::value& entry : batch.at("events").as_array()) {
    const boost::json::array& e = entry.as_array();
    std::string payload = boost::json::serialize(e.at(1));
    // The mark of a superseded one travels in its payload's text here.
    if (e.size() > 2) payload = "[" + payload + "," + boost::json::serialize(e.at(2)) + "]";
    queue.push({.name = std::string(e.at(0).as_string()), .payload = std::move(payload)});
  }
  return queue;
}

struct Drain {
  double total_ms = 0;
  double longest_ms = 0;
  std::size_t taken = 0;
  std::size_t batches = 0;
};

Drain drain(EventQueue& queue) {
  Drain out;
  for (;;) {
    const auto start = Clock::now();
    auto batch = queue.take(EventDelivery::kBatchEvents, EventDelivery::kBatchBytes);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (batch.empty()) break;
    out.total_ms += ms;
    out.longest_ms = std::max(out.longest_ms, ms);
    out.taken += batch.size();
    ++out.batches;
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::size_t symbols = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 5000;
  const std::size_t per_symbol = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 4;
  const std::size_t alerts = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 3000;
  std::vector<double> total_ratio, longest_ratio, folded_ms, plain_ms, folded_longest;
  std::vector<double> per_entry_ratio;
  for (int run = 0; run < runs; ++run) {
    // Alternating which goes first, so neither always meets a warm allocator.
    Drain folded, plain;
    for (int k = 0; k < 2; ++k) {
      const bool fold = (run + k) % 2 == 0;
      EventQueue queue = fold ? folded_backlog(symbols, per_symbol, alerts)
                              : unfolded_copy(symbols, per_symbol, alerts);
      (fold ? folded : plain) = drain(queue);
    }
    if (folded.taken != plain.taken) {
      std::fprintf(stderr, "the two backlogs differ: %zu and %zu entries\n", folded.taken,
                   plain.taken);
      return 1;
    }
    // Every push kept, none folded: the whole stream's backlog, per entry taken.
    EventQueue all = folded_backlog(symbols, per_symbol, alerts, false);
    const Drain every = drain(all);
    per_entry_ratio.push_back((folded.total_ms / static_cast<double>(folded.taken)) /
                              (every.total_ms / static_cast<double>(every.taken)));
    total_ratio.push_back(folded.total_ms / plain.total_ms);
    longest_ratio.push_back(folded.longest_ms / plain.longest_ms);
    folded_ms.push_back(folded.total_ms);
    plain_ms.push_back(plain.total_ms);
    folded_longest.push_back(folded.longest_ms);
    std::printf(
        "run %d: %zu entries in %zu batches; drain folded %.2f ms, unfolded %.2f ms (x%.2f); "
        "longest take %.3f ms against %.3f ms\n",
        run + 1, folded.taken, folded.batches, folded.total_ms, plain.total_ms, total_ratio.back(),
        folded.longest_ms, plain.longest_ms);
  }
  const auto spread = [](const std::vector<double>& v) {
    return fmt::format("min {:.2f}, median {:.2f}, max {:.2f}",
                       *std::min_element(v.begin(), v.end()), median(v),
                       *std::max_element(v.begin(), v.end()));
  };
  std::printf("symbols %zu, contexts per symbol %zu, alerts %zu\n", symbols, per_symbol, alerts);
  std::printf("drain ratio folded/unfolded: %s\n", spread(total_ratio).c_str());
  std::printf("longest take ratio: %s\n", spread(longest_ratio).c_str());
  std::printf("per entry taken, folded / every push kept unfolded: %s\n",
              spread(per_entry_ratio).c_str());
  std::printf("drain folded ms: %s; unfolded ms: %s\n", spread(folded_ms).c_str(),
              spread(plain_ms).c_str());
  std::printf("longest single take, folded, ms: %s\n", spread(folded_longest).c_str());
  const bool met = median(total_ratio) <= 1.5;
  std::printf("goal (median drain ratio at most 1.5): %s\n", met ? "met" : "NOT met");
  return met ? 0 : 2;
}
