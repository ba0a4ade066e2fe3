// The page-event delivery protocol without a window: a port that records wake-ups and
// announcements stands for the main loop and the page, and each test plays the page's part
// (fetch, settle, navigate) by hand.
#include "platform/event_delivery.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace quistral::platform {
namespace {

namespace json = boost::json;

class RecordingPort final : public EventDelivery::Port {
 public:
  void wake() override {
    std::lock_guard lock(mutex_);
    ++wakes_;
    cv_.notify_all();
  }
  void announce(std::uint64_t id) override { announced.push_back(id); }

  int wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  // Waits until more than `seen` wake-ups have come; returns their number.
  int wait_for_wake(int seen) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return wakes_ > seen; });
    return wakes_;
  }

  std::vector<std::uint64_t> announced;  // main thread only

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

// A fetched batch as the page's bridge reads it: counts left out, then the payloads in order.
struct Batch {
  std::map<std::string, std::uint64_t> skipped;
  std::vector<std::pair<std::string, std::string>> events;  // name, payload text
};

Batch read_batch(const std::string& text) {
  const json::value parsed = json::parse(text);
  Batch out;
  for (const auto& [name, count] : parsed.at("skipped").as_object()) {
    out.skipped[std::string(name)] = count.to_number<std::uint64_t>();
  }
  for (const json::value& event : parsed.at("events").as_array()) {
    out.events.emplace_back(std::string(event.at(0).as_string()), json::serialize(event.at(1)));
  }
  return out;
}

std::vector<std::string> payloads(const Batch& batch) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : batch.events) out.push_back(payload);
  return out;
}

// Plays the page for each batch announced after `settled_up_to`, until no further one is: fetch,
// then settle. Returns the batches in order.
std::vector<Batch> play(EventDelivery& delivery, const RecordingPort& port,
                        std::uint64_t settled_up_to) {
  std::vector<Batch> out;
  while (!port.announced.empty() && port.announced.back() > settled_up_to) {
    settled_up_to = port.announced.back();
    out.push_back(read_batch(delivery.fetch()));
    delivery.settled(settled_up_to);
  }
  return out;
}

class EventDeliveryTest : public ::testing::Test {
 protected:
  // The page's part of one batch: fetch what was announced last, then settle it.
  Batch take_last() {
    EXPECT_FALSE(port_.announced.empty());
    Batch batch = read_batch(delivery_.fetch());
    delivery_.settled(port_.announced.back());
    return batch;
  }

  RecordingPort port_;
  EventDelivery delivery_{port_};
};

TEST_F(EventDeliveryTest, NothingIsKeptBeforeAPageOfOursCommits) {
  delivery_.emit("a", "1");
  EXPECT_EQ(port_.wakes(), 0);
  EXPECT_EQ(delivery_.waiting(), 0u);
  delivery_.deliver();
  EXPECT_TRUE(port_.announced.empty());

  delivery_.page_committed();
  delivery_.emit("a", "2");
  EXPECT_EQ(port_.wakes(), 1);
  delivery_.deliver();
  ASSERT_EQ(port_.announced.size(), 1u);
  EXPECT_EQ(payloads(take_last()), (std::vector<std::string>{"2"}));
}

// One batch is out at a time. Its events are those waiting when the page fetches, also those
// that came after the announcement; what comes after the fetch waits for the page to settle,
// and a delivery with nothing waiting leaves the next event to wake the main thread again.
TEST_F(EventDeliveryTest, OneBatchIsOutAtATime) {
  delivery_.page_committed();
  for (const char* p : {"1", "2", "3"}) delivery_.emit("a", p);
  EXPECT_EQ(port_.wakes(), 1) << "events emitted together wake once";
  delivery_.deliver();
  delivery_.deliver();  // a second wake-up while the batch is out changes nothing
  ASSERT_EQ(port_.announced, (std::vector<std::uint64_t>{1}));

  delivery_.emit("a", "4");  // while the page draws its last frame
  EXPECT_EQ(port_.wakes(), 1);
  EXPECT_EQ(payloads(read_batch(delivery_.fetch())),
            (std::vector<std::string>{"1", "2", "3", "4"}));
  delivery_.emit("a", "5");
  delivery_.emit("a", "6");
  EXPECT_EQ(port_.wakes(), 1);
  EXPECT_EQ(payloads(read_batch(delivery_.fetch())), std::vector<std::string>{})
      << "a second fetch for one announcement gets an empty batch";
  EXPECT_EQ(port_.announced.size(), 1u) << "nothing goes before the page settles";
  delivery_.settled(1);
  ASSERT_EQ(port_.announced, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(payloads(take_last()), (std::vector<std::string>{"5", "6"}));
  EXPECT_EQ(port_.announced.size(), 2u);

  delivery_.emit("a", "7");
  EXPECT_EQ(port_.wakes(), 2);
  delivery_.deliver();
  EXPECT_EQ(payloads(take_last()), (std::vector<std::string>{"7"}));
}

// However long the page takes, nothing it would show is dropped: the backlog keeps the events
// that must stay and the newest of those that may go, and counts the rest.
TEST_F(EventDeliveryTest, ABusyPageLosesNothingItWouldShow) {
  delivery_.page_committed();
  delivery_.emit("status", "0", 1);
  delivery_.deliver();
  (void)delivery_.fetch();  // the page has the batch and stays busy with it
  constexpr int kBacklog = 5000;
  for (int i = 1; i <= kBacklog; ++i) {
    delivery_.emit("new-alert", std::to_string(i), 1000);
    if (i % 500 == 0) delivery_.emit("status", std::to_string(i), 1);
    if (i % 1000 == 0) delivery_.emit("marker", std::to_string(i));
  }
  EXPECT_EQ(delivery_.waiting(), 1000u + 1 + 5);
  EXPECT_EQ(port_.announced.size(), 1u);
  delivery_.settled(1);

  std::map<std::string, std::uint64_t> skipped;
  std::vector<std::string> alerts, markers, statuses;
  const std::vector<Batch> batches = play(delivery_, port_, 1);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    if (i > 0) {
      EXPECT_TRUE(batches[i].skipped.empty()) << "counts come before the events";
    }
    for (const auto& [name, n] : batches[i].skipped) skipped[name] += n;
    for (const auto& [name, payload] : batches[i].events) {
      (name == "new-alert" ? alerts : name == "marker" ? markers : statuses).push_back(payload);
    }
  }
  EXPECT_EQ(skipped,
            (std::map<std::string, std::uint64_t>{{"new-alert", kBacklog - 1000}, {"status", 9}}));
  ASSERT_EQ(alerts.size(), 1000u);
  EXPECT_EQ(alerts.front(), std::to_string(kBacklog - 999));
  EXPECT_EQ(alerts.back(), std::to_string(kBacklog));
  EXPECT_EQ(markers, (std::vector<std::string>{"1000", "2000", "3000", "4000", "5000"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"5000"}));
}

// A document without a bridge yet (a page still loading) cannot fetch: its events wait and are
// announced again once the document has loaded, with nothing lost or reordered.
TEST_F(EventDeliveryTest, AnUnfetchedBatchWaitsForTheDocumentToLoad) {
  delivery_.page_committed();
  delivery_.emit("a", "1");
  delivery_.deliver();
  delivery_.settled(1);  // the call ended without a fetch
  delivery_.emit("a", "2");
  delivery_.deliver();
  EXPECT_EQ(port_.announced, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(port_.wakes(), 1) << "nothing needs a wake-up while events wait for their page";
  EXPECT_EQ(read_batch(delivery_.fetch()).events.size(), 0u) << "a fetch with nothing announced";

  delivery_.page_loaded();
  ASSERT_EQ(port_.announced, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(payloads(take_last()), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(port_.announced.size(), 2u);

  delivery_.page_loaded();  // with nothing waiting
  EXPECT_EQ(port_.announced.size(), 2u);
  delivery_.emit("a", "3");
  delivery_.deliver();
  ASSERT_EQ(port_.announced.size(), 3u);
  EXPECT_EQ(payloads(take_last()), (std::vector<std::string>{"3"}));
}

// What was held for a page goes with it; an announcement to it that ends later is stale, and
// the next document gets the events emitted from its commit on.
TEST_F(EventDeliveryTest, ANewDocumentStartsAfresh) {
  struct Case {
    const char* title;
    bool fetched;  // the old page had taken its batch
  };
  for (const Case c :
       {Case{"batch with the old page", true}, Case{"batch not yet fetched", false}}) {
    SCOPED_TRACE(c.title);
    RecordingPort port;
    EventDelivery delivery(port);
    delivery.page_committed();
    delivery.emit("a", R"("old-1")");
    delivery.deliver();
    if (c.fetched) (void)delivery.fetch();
    delivery.emit("a", R"("old-2")");

    delivery.page_committed();
    EXPECT_EQ(delivery.waiting(), 0u);
    EXPECT_EQ(read_batch(delivery.fetch()).events.size(), 0u);
    delivery.emit("a", R"("new-1")");
    delivery.settled(1);  // the old page's announcement ends now
    EXPECT_EQ(port.announced, (std::vector<std::uint64_t>{1}));
    delivery.deliver();
    ASSERT_EQ(port.announced, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(payloads(read_batch(delivery.fetch())), (std::vector<std::string>{R"("new-1")"}));
    delivery.settled(1);
    delivery.emit("a", R"("new-2")");
    EXPECT_EQ(port.announced.size(), 2u) << "a stale end let the next batch go early";
    delivery.settled(2);
    ASSERT_EQ(port.announced.size(), 3u);
    EXPECT_EQ(payloads(read_batch(delivery.fetch())), (std::vector<std::string>{R"("new-2")"}));
  }
}

TEST_F(EventDeliveryTest, AGonePageTakesNothingUntilTheNextCommit) {
  delivery_.page_committed();
  delivery_.emit("a", "1");
  delivery_.deliver();
  delivery_.page_gone();
  EXPECT_EQ(read_batch(delivery_.fetch()).events.size(), 0u);
  const int wakes = port_.wakes();
  delivery_.emit("a", "2");
  EXPECT_EQ(port_.wakes(), wakes);
  EXPECT_EQ(delivery_.waiting(), 0u);
  delivery_.settled(1);
  delivery_.deliver();
  delivery_.page_loaded();
  EXPECT_EQ(port_.announced.size(), 1u);

  delivery_.page_committed();
  delivery_.emit("a", "3");
  delivery_.deliver();
  ASSERT_EQ(port_.announced.size(), 2u);
  EXPECT_EQ(payloads(take_last()), (std::vector<std::string>{"3"}));
}

// A backlog goes in batches cut by count and by bytes; a payload larger than a batch may hold
// goes alone and whole.
TEST_F(EventDeliveryTest, BatchesAreCutByCountAndBytes) {
  const std::string quarter = "\"" + std::string(EventDelivery::kBatchBytes / 4, 'q') + "\"";
  const std::string large = "\"" + std::string(3 * EventDelivery::kBatchBytes, 'L') + "\"";
  struct Case {
    const char* title;
    std::vector<std::string> payloads;
    std::vector<std::size_t> batches;  // events per batch
  };
  const Case cases[] = {
      {"by count", std::vector<std::string>(2500, "1"), {1000, 1000, 500}},
      {"by bytes", std::vector<std::string>(7, quarter), {3, 3, 1}},
      {"a large one alone", {"1", large, "2", "3"}, {1, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    RecordingPort port;
    EventDelivery delivery(port);
    delivery.page_committed();
    delivery.emit("first", "0");
    delivery.deliver();
    (void)delivery.fetch();
    for (const std::string& p : c.payloads) delivery.emit("e", p);
    delivery.settled(1);
    std::vector<std::size_t> sizes;
    std::vector<std::string> got;
    for (const Batch& batch : play(delivery, port, 1)) {
      sizes.push_back(batch.events.size());
      for (auto& p : payloads(batch)) got.push_back(std::move(p));
    }
    EXPECT_EQ(sizes, c.batches);
    EXPECT_EQ(got, c.payloads);
  }
}

TEST_F(EventDeliveryTest, APayloadAboveTheLimitIsRefusedWithAWarnLine) {
  std::vector<std::string> lines;
  log::set_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  delivery_.page_committed();
  const std::string at_limit = "\"" + std::string(EventDelivery::kMaxPayloadBytes - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(EventDelivery::kMaxPayloadBytes - 1, 'o') + "\"";
  delivery_.emit("new-alert", over);
  delivery_.emit("new-alert", at_limit);
  delivery_.emit("new-alert", "\"after\"");
  log::set_sink_for_testing({});

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Page event new-alert of 33554433 bytes not sent"),
            std::string::npos)
      << lines[0];
  delivery_.deliver();
  const Batch first = take_last();
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].second.size(), EventDelivery::kMaxPayloadBytes);
  EXPECT_EQ(payloads(take_last()), (std::vector<std::string>{"\"after\""}));
}

// Emitters on other threads while the main thread delivers: every event arrives once, in
// emission order (run under ThreadSanitizer too).
TEST_F(EventDeliveryTest, EmittersOnOtherThreadsKeepTheirOrder) {
  delivery_.page_committed();
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::mutex order;
  int next = 0;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        std::lock_guard lock(order);
        delivery_.emit("n", std::to_string(++next));
      }
    });
  }
  std::vector<std::string> got;
  int wakes = 0;
  std::uint64_t settled = 0;
  while (got.size() < kThreads * kEach) {
    wakes = port_.wait_for_wake(wakes);
    delivery_.deliver();
    for (const Batch& batch : play(delivery_, port_, settled)) {
      for (auto& p : payloads(batch)) got.push_back(std::move(p));
    }
    if (!port_.announced.empty()) settled = port_.announced.back();
  }
  for (std::thread& e : emitters) e.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i + 1)) << i;
}

}  // namespace
}  // namespace quistral::platform
