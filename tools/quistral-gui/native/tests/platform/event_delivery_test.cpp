// The page-event delivery protocol without a window: a port that records wake-ups and the batches
// handed over stands for the main loop and the page, and each test plays the page's part (pull,
// load, navigate) by hand.
#include "platform/event_delivery.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
  void hand_over(std::uint64_t pull, std::string batch) override {
    handed.emplace_back(pull, std::move(batch));
  }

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

  std::vector<std::pair<std::uint64_t, std::string>> handed;  // main thread only

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int wakes_ = 0;
};

// A batch as the page's bridge reads it: counts left out, then the entries in order.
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
    const json::array& entry = event.as_array();
    out.events.emplace_back(std::string(entry.at(0).as_string()),
                            json::serialize(entry.at(entry.size() == 3 ? 2 : 1)));
  }
  return out;
}

std::vector<std::string> payloads(const Batch& batch) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : batch.events) out.push_back(payload);
  return out;
}

class EventDeliveryTest : public ::testing::Test {
 protected:
  // The page asks for the next batch; returns it when it was handed over at once.
  std::optional<Batch> pull() {
    const std::size_t before = port_.handed.size();
    delivery_.pull(++pulls_);
    if (port_.handed.size() == before) return std::nullopt;
    EXPECT_EQ(port_.handed.back().first, pulls_);
    return read_batch(port_.handed.back().second);
  }
  // The batch handed over last, to the pull waiting.
  Batch last() {
    EXPECT_FALSE(port_.handed.empty());
    return read_batch(port_.handed.back().second);
  }
  // Pulls until nothing more waits (the last pull stays waiting); returns the batches in order.
  std::vector<Batch> drain() {
    std::vector<Batch> out;
    while (auto batch = pull()) out.push_back(std::move(*batch));
    return out;
  }
  void open() {
    delivery_.page_committed();
    delivery_.page_loaded();
  }

  RecordingPort port_;
  EventDelivery delivery_{port_};
  std::uint64_t pulls_ = 0;
};

TEST_F(EventDeliveryTest, NothingIsKeptBeforeAPageOfOursCommits) {
  delivery_.emit({"a", "1"});
  EXPECT_EQ(delivery_.waiting(), 0u);
  EXPECT_EQ(delivery_.reserve_answer("doc:1"), 0u);
  EXPECT_FALSE(pull());

  open();
  EXPECT_EQ(port_.handed.size(), 1u) << "the pull from before the commit was let go";
  EXPECT_EQ(port_.handed.back().second, EventDelivery::kNoEvents);
  EXPECT_FALSE(pull());
  delivery_.emit({"a", "2"});
  EXPECT_EQ(port_.wakes(), 1);
  delivery_.deliver();
  EXPECT_EQ(payloads(last()), (std::vector<std::string>{"2"}));
}

// A pull is answered at once with everything waiting; one that finds nothing waits and is
// answered when the next events come, which wake the main thread once; without a pull nothing
// wakes it.
TEST_F(EventDeliveryTest, APullIsAnsweredAtOnceOrWhenSomethingComes) {
  open();
  for (const char* p : {"1", "2", "3"}) delivery_.emit({"a", p});
  EXPECT_EQ(port_.wakes(), 0) << "nobody asked";
  EXPECT_EQ(payloads(*pull()), (std::vector<std::string>{"1", "2", "3"}));
  delivery_.emit({"a", "4"});  // while the page draws its frame
  EXPECT_EQ(port_.wakes(), 0);
  EXPECT_EQ(payloads(*pull()), (std::vector<std::string>{"4"}));

  EXPECT_FALSE(pull());
  delivery_.emit({"a", "5"});
  delivery_.emit({"a", "6"});
  EXPECT_EQ(port_.wakes(), 1) << "events emitted together wake once";
  const std::size_t handed = port_.handed.size();
  delivery_.deliver();
  delivery_.deliver();
  ASSERT_EQ(port_.handed.size(), handed + 1);
  EXPECT_EQ(port_.handed.back().first, pulls_);
  EXPECT_EQ(payloads(last()), (std::vector<std::string>{"5", "6"}));

  // A second pull while one waits: the first is let go with nothing.
  EXPECT_FALSE(pull());
  const std::size_t before = port_.handed.size();
  delivery_.pull(++pulls_);
  ASSERT_EQ(port_.handed.size(), before + 1);
  EXPECT_EQ(port_.handed.back(), std::make_pair(pulls_ - 1, std::string(EventDelivery::kNoEvents)));
}

// However long the page takes, nothing it would show is dropped: the backlog keeps the events
// that must stay and the newest of those that may go, and counts the rest.
TEST_F(EventDeliveryTest, ABusyPageLosesNothingItWouldShow) {
  open();
  delivery_.emit({"status", "0", 1});
  ASSERT_TRUE(pull());  // the page has the batch and stays busy with it
  constexpr int kBacklog = 5000;
  for (int i = 1; i <= kBacklog; ++i) {
    delivery_.emit({"new-alert", std::to_string(i), 1000});
    if (i % 500 == 0) delivery_.emit({"status", std::to_string(i), 1});
    if (i % 1000 == 0) delivery_.emit({"marker", std::to_string(i)});
  }
  EXPECT_EQ(delivery_.waiting(), 1000u + 1 + 5);

  std::map<std::string, std::uint64_t> skipped;
  std::vector<std::string> alerts, markers, statuses;
  const std::vector<Batch> batches = drain();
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

// A document's pull waits until the document has loaded (its listeners are in place by then),
// with nothing lost or reordered.
TEST_F(EventDeliveryTest, NothingGoesBeforeTheDocumentHasLoaded) {
  delivery_.page_committed();
  delivery_.emit({"a", "1"});
  EXPECT_FALSE(pull());
  delivery_.emit({"a", "2"});
  EXPECT_EQ(port_.wakes(), 0) << "nothing needs a wake-up while events wait for their page";
  delivery_.deliver();
  EXPECT_TRUE(port_.handed.empty());
  delivery_.page_loaded();
  ASSERT_EQ(port_.handed.size(), 1u);
  EXPECT_EQ(payloads(last()), (std::vector<std::string>{"1", "2"}));
  delivery_.page_loaded();  // once more, with nothing waiting
  EXPECT_EQ(port_.handed.size(), 1u);
}

// What was held for a page goes with it, and its waiting pull is let go; the next document gets
// the events emitted from its commit on.
TEST_F(EventDeliveryTest, ANewDocumentStartsAfresh) {
  for (const bool pulled : {true, false}) {
    SCOPED_TRACE(pulled ? "the old page waits for a batch" : "the old page is busy");
    RecordingPort port;
    EventDelivery delivery(port);
    delivery.page_committed();
    delivery.page_loaded();
    delivery.emit({"a", R"("old-1")"});
    delivery.pull(1);
    delivery.emit({"a", R"("old-2")"});
    const std::uint64_t place = delivery.reserve_answer("old:1");
    if (pulled) {
      delivery.pull(2);
      ASSERT_EQ(port.handed.size(), 2u);
      delivery.pull(3);
    }
    const std::size_t handed = port.handed.size();

    delivery.page_committed();
    EXPECT_EQ(delivery.waiting(), 0u);
    if (pulled) {
      ASSERT_EQ(port.handed.size(), handed + 1);
      EXPECT_EQ(port.handed.back(),
                std::make_pair(std::uint64_t{3}, std::string(EventDelivery::kNoEvents)));
    }
    delivery.fill_answer(place, true, "null");  // the old page's answer finds no place
    delivery.emit({"a", R"("new-1")"});
    delivery.pull(10);
    delivery.page_loaded();
    EXPECT_EQ(port.handed.back().first, 10u);
    EXPECT_EQ(payloads(read_batch(port.handed.back().second)),
              (std::vector<std::string>{R"("new-1")"}));
  }
}

TEST_F(EventDeliveryTest, AGonePageTakesNothingUntilTheNextCommit) {
  open();
  delivery_.emit({"a", "1"});
  delivery_.page_gone();
  EXPECT_FALSE(pull());
  const int wakes = port_.wakes();
  delivery_.emit({"a", "2"});
  EXPECT_EQ(port_.wakes(), wakes);
  EXPECT_EQ(delivery_.waiting(), 0u);
  EXPECT_EQ(delivery_.reserve_answer("doc:1"), 0u);
  delivery_.deliver();
  delivery_.page_loaded();
  EXPECT_TRUE(port_.handed.empty());

  delivery_.page_committed();
  delivery_.page_loaded();
  delivery_.emit({"a", "3"});
  EXPECT_EQ(payloads(*pull()), (std::vector<std::string>{"3"}));
}

// An answer goes where its place was reserved; nothing behind the place goes before it is
// filled, and the filling wakes the pull waiting for it. An answer too large becomes an error.
TEST_F(EventDeliveryTest, AnswersGoWhereTheirPlacesWereTaken) {
  open();
  delivery_.emit({"a", "1"});
  const std::uint64_t place = delivery_.reserve_answer("doc:1");
  ASSERT_NE(place, 0u);
  delivery_.emit({"a", "2"});
  EXPECT_EQ(payloads(*pull()), (std::vector<std::string>{"1"}));
  EXPECT_FALSE(pull()) << "nothing passes an unfilled place";
  const int wakes = port_.wakes();
  delivery_.fill_answer(place, true, R"(["row"])");
  EXPECT_EQ(port_.wakes(), wakes + 1);
  delivery_.deliver();
  const Batch batch = last();
  ASSERT_EQ(batch.events.size(), 2u);
  EXPECT_EQ(batch.events[0], std::make_pair(std::string("@answer"), std::string(R"(["row"])")));
  EXPECT_EQ(batch.events[1], std::make_pair(std::string("a"), std::string("2")));

  const std::uint64_t large = delivery_.reserve_answer("doc:2");
  delivery_.fill_answer(large, true, std::string(EventDelivery::kMaxPayloadBytes + 1, '1'));
  const Batch failed = *pull();
  ASSERT_EQ(failed.events.size(), 1u);
  EXPECT_EQ(failed.events[0].first, "@failed");
  EXPECT_NE(failed.events[0].second.find("33554433 bytes"), std::string::npos);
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
    delivery.page_loaded();
    for (const std::string& p : c.payloads) delivery.emit({"e", p});
    std::vector<std::size_t> sizes;
    std::vector<std::string> got;
    for (std::uint64_t id = 1;; ++id) {
      const std::size_t before = port.handed.size();
      delivery.pull(id);
      if (port.handed.size() == before) break;
      const Batch batch = read_batch(port.handed.back().second);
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
  open();
  const std::string at_limit = "\"" + std::string(EventDelivery::kMaxPayloadBytes - 2, 'a') + "\"";
  const std::string over = "\"" + std::string(EventDelivery::kMaxPayloadBytes - 1, 'o') + "\"";
  delivery_.emit({"new-alert", over});
  delivery_.emit({"new-alert", at_limit});
  delivery_.emit({"new-alert", "\"after\""});
  log::set_sink_for_testing({});

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Page event new-alert of 33554433 bytes not sent"),
            std::string::npos)
      << lines[0];
  const Batch first = *pull();
  ASSERT_EQ(first.events.size(), 1u);
  EXPECT_EQ(first.events[0].second.size(), EventDelivery::kMaxPayloadBytes);
  EXPECT_EQ(payloads(*pull()), (std::vector<std::string>{"\"after\""}));
}

// Emitters on other threads while the main thread delivers: every event arrives once, in
// emission order (run under ThreadSanitizer too).
TEST_F(EventDeliveryTest, EmittersOnOtherThreadsKeepTheirOrder) {
  open();
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::mutex order;
  int next = 0;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&] {
      for (int k = 0; k < kEach; ++k) {
        std::lock_guard lock(order);
        delivery_.emit({"n", std::to_string(++next)});
      }
    });
  }
  std::vector<std::string> got;
  int wakes = 0;
  std::size_t seen = 0;
  (void)pull();
  while (got.size() < kThreads * kEach) {
    for (; seen < port_.handed.size(); ++seen) {
      for (auto& p : payloads(read_batch(port_.handed[seen].second))) got.push_back(std::move(p));
      // Handled: the page asks again.
      delivery_.pull(++pulls_);
    }
    if (got.size() >= kThreads * kEach) break;
    wakes = port_.wait_for_wake(wakes);
    delivery_.deliver();
  }
  for (std::thread& e : emitters) e.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], std::to_string(i + 1)) << i;
}

}  // namespace
}  // namespace quistral::platform
