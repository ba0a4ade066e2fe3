// The page-event delivery protocol without a window: a port that records wake-ups and the batches
// handed over stands for the main loop and the page, and each test plays the page's part (pull,
// load, navigate) by hand.
#include "platform/event_delivery.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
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
#include "util/text.hpp"

namespace quistral::platform {
namespace {

namespace json = boost::json;

class RecordingPort final : public EventDelivery::Port {
 public:
  void wake(std::chrono::milliseconds delay) override {
    std::lock_guard lock(mutex_);
    ++wakes_;
    delays_.push_back(delay);
    cv_.notify_all();
  }
  void hand_over(std::uint64_t pull, std::string batch) override {
    handed.emplace_back(pull, std::move(batch));
  }

  int wakes() const {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  // The delay of every wake-up asked for, in order.
  std::vector<std::chrono::milliseconds> delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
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
  std::vector<std::chrono::milliseconds> delays_;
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

// The page's side of one pull: the batch text handed over, its pieces joined (each asked for with
// a pull of its own), or none when the pull was left waiting. Every piece is checked to be UTF-8.
std::optional<std::string> receive(EventDelivery& delivery, RecordingPort& port,
                                   std::uint64_t& pulls, std::string_view document) {
  std::string joined;
  for (;;) {
    const std::size_t before = port.handed.size();
    EXPECT_TRUE(delivery.pull(++pulls, document));
    if (port.handed.size() == before || port.handed.back().first != pulls) {
      EXPECT_TRUE(joined.empty()) << "a piece is followed at once by the next";
      return std::nullopt;
    }
    const std::string& text = port.handed.back().second;
    EXPECT_TRUE(is_valid_utf8(text));
    if (text.front() == EventDelivery::kPieceMore) {
      joined.append(text, 1);
      continue;
    }
    if (text.front() == EventDelivery::kPieceLast) return joined.append(text, 1);
    EXPECT_TRUE(joined.empty());
    return text;
  }
}

std::vector<std::string> payloads(const Batch& batch) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : batch.events) out.push_back(payload);
  return out;
}

constexpr std::string_view kDocument = "d0c";

class EventDeliveryTest : public ::testing::Test {
 protected:
  // The page asks for the next batch; returns it when it was handed over at once.
  std::optional<Batch> pull() {
    std::optional<std::string> text = receive(delivery_, port_, pulls_, kDocument);
    if (!text) return std::nullopt;
    return read_batch(*text);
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
  void open() { ASSERT_TRUE(delivery_.document_spoke(kDocument)); }

  RecordingPort port_;
  EventDelivery delivery_{port_};
  std::uint64_t pulls_ = 0;
};

TEST_F(EventDeliveryTest, NothingIsKeptBeforeADocumentSpeaks) {
  delivery_.emit({"a", "1"});
  EXPECT_EQ(delivery_.waiting(), 0u);
  EXPECT_EQ(delivery_.reserve_answer("d0c:1"), 0u);
  EXPECT_EQ(delivery_.document(), "");

  EXPECT_FALSE(pull()) << "the document's pull opens the delivery and waits";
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
  delivery_.pull(++pulls_, kDocument);
  ASSERT_EQ(port_.handed.size(), before + 1);
  EXPECT_EQ(port_.handed.back(), std::make_pair(pulls_ - 1, std::string(EventDelivery::kNoEvents)));
}

// An event that its companion follows at once (a news context, then its alert) wakes a waiting
// page only after a moment, so that the two travel in one batch; the companion, or anything else,
// wakes it at once. Events that come while the page draws are taken with the next pull as ever.
TEST_F(EventDeliveryTest, AFollowedEventWaitsAMomentForItsFollower) {
  using std::chrono::milliseconds;
  const bridge::PageEvent context{.name = "news-context", .payload = "1", .followed = true};
  open();
  EXPECT_FALSE(pull());
  delivery_.emit(context);
  delivery_.emit(context);
  EXPECT_EQ(port_.delays(), (std::vector<milliseconds>{EventDelivery::kFollowerWait}));
  delivery_.emit({"new-alert", "2"});
  EXPECT_EQ(port_.delays(),
            (std::vector<milliseconds>{EventDelivery::kFollowerWait, milliseconds{0}}));
  delivery_.deliver();
  EXPECT_EQ(payloads(last()), (std::vector<std::string>{"1", "1", "2"}));
  const std::size_t handed = port_.handed.size();
  delivery_.deliver();  // the held wake-up comes late and finds nothing to do
  EXPECT_EQ(port_.handed.size(), handed);

  // No follower: the held wake-up hands the event over.
  EXPECT_FALSE(pull());
  delivery_.emit(context);
  EXPECT_EQ(port_.delays().back(), EventDelivery::kFollowerWait);
  delivery_.deliver();
  EXPECT_EQ(payloads(last()), (std::vector<std::string>{"1"}));

  // While nothing waits for events, none is held.
  delivery_.emit(context);
  delivery_.emit({"new-alert", "3"});
  EXPECT_EQ(port_.wakes(), 3);
  EXPECT_EQ(payloads(*pull()), (std::vector<std::string>{"1", "3"}));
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

// A reload: the old document's entries (events, a filled answer, a place still unfilled) and its
// waiting pull go once the new document speaks, however its first messages and the old
// document's late ones interleave; every call the new document made is answered in its place, and
// it gets what was emitted from its first message on. A late message of the old document is not
// served: no place for its call, no batch for its pull.
TEST_F(EventDeliveryTest, ADocumentsCallsAreItsOwn) {
  enum class First { Pull, Command };
  enum class OldFill { BeforeSwitch, AfterSwitch, Never };
  struct Case {
    const char* title;
    First first;
    OldFill old_fill;
    bool old_pull_waits;
  };
  const Case cases[] = {
      {"new pull first, old place filled before", First::Pull, OldFill::BeforeSwitch, true},
      {"new pull first, old place filled late", First::Pull, OldFill::AfterSwitch, false},
      {"new command first, old place never filled", First::Command, OldFill::Never, true},
      {"new command first, old place filled late", First::Command, OldFill::AfterSwitch, true},
      {"new command first, old page busy", First::Command, OldFill::BeforeSwitch, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    RecordingPort port;
    EventDelivery delivery(port);
    std::uint64_t pulls = 0;
    ASSERT_TRUE(delivery.document_spoke("old"));
    delivery.emit({"a", R"("old-1")"});
    ASSERT_TRUE(receive(delivery, port, pulls, "old"));  // the old page is busy with it
    delivery.emit({"a", R"("old-2")"});
    const std::uint64_t old_place = delivery.reserve_answer("old:7");
    ASSERT_NE(old_place, 0u);
    delivery.emit({"a", R"("old-3")"});
    if (c.old_fill == OldFill::BeforeSwitch) delivery.fill_answer(old_place, true, "1");
    if (c.old_pull_waits) {
      // The old page takes what it can and then waits.
      while (receive(delivery, port, pulls, "old")) {
      }
    }
    const std::size_t handed = port.handed.size();

    // The new document speaks first with a pull (which then waits) or with a command.
    if (c.first == First::Pull) {
      EXPECT_FALSE(receive(delivery, port, pulls, "new"))
          << "nothing of the old document is handed to the new one";
    } else {
      ASSERT_TRUE(delivery.document_spoke("new"));
    }
    if (c.old_pull_waits) {
      ASSERT_GT(port.handed.size(), handed);
      EXPECT_EQ(port.handed[handed].second, EventDelivery::kNoEvents) << "the old pull let go";
    }
    EXPECT_EQ(delivery.waiting(), 0u);
    delivery.emit({"a", R"("new-1")"});
    const std::uint64_t new_place = delivery.reserve_answer("new:1");
    ASSERT_NE(new_place, 0u);
    delivery.emit({"a", R"("new-2")"});
    if (c.old_fill == OldFill::AfterSwitch) delivery.fill_answer(old_place, true, "1");
    EXPECT_EQ(delivery.reserve_answer("old:8"), 0u) << "a late call of the old document";
    EXPECT_FALSE(delivery.document_spoke("old")) << "a late message of the old document";
    delivery.fill_answer(new_place, true, R"(["rows"])");

    std::vector<std::pair<std::string, std::string>> got;
    if (c.first == First::Pull) {
      delivery.deliver();  // the wake-up for the pull left waiting
      for (const auto& entry : read_batch(port.handed.back().second).events) got.push_back(entry);
    }
    while (auto text = receive(delivery, port, pulls, "new")) {
      for (const auto& entry : read_batch(*text).events) got.push_back(entry);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"a", R"("new-1")"}, {"@answer", R"(["rows"])"}, {"a", R"("new-2")"}}));
    EXPECT_EQ(delivery.document(), "new");
    EXPECT_FALSE(delivery.pull(++pulls, "old")) << "a late pull of the old document";
  }
}

TEST_F(EventDeliveryTest, AGonePageTakesNothingUntilADocumentSpeaks) {
  open();
  delivery_.emit({"a", "1"});
  delivery_.page_gone();
  const int wakes = port_.wakes();
  delivery_.emit({"a", "2"});
  EXPECT_EQ(port_.wakes(), wakes);
  EXPECT_EQ(delivery_.waiting(), 0u);
  EXPECT_EQ(delivery_.reserve_answer("d0c:1"), 0u);
  delivery_.deliver();
  EXPECT_TRUE(port_.handed.empty());
  EXPECT_FALSE(delivery_.document_spoke(kDocument)) << "the gone document is not served again";
  EXPECT_FALSE(delivery_.document_spoke("")) << "a message without a document";
  EXPECT_FALSE(delivery_.document_spoke("a:b"));

  ASSERT_TRUE(delivery_.document_spoke("next"));
  delivery_.emit({"a", "3"});
  EXPECT_EQ(payloads(read_batch(*receive(delivery_, port_, pulls_, "next"))),
            (std::vector<std::string>{"3"}));
}

// An answer goes where its place was reserved; nothing behind the place goes before it is
// filled, and the filling wakes the pull waiting for it.
TEST_F(EventDeliveryTest, AnswersGoWhereTheirPlacesWereTaken) {
  open();
  delivery_.emit({"a", "1"});
  const std::uint64_t place = delivery_.reserve_answer("d0c:1");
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
}

// An answer of any size reaches the page whole, in its place: a batch larger than kBatchBytes goes
// in pieces, each cut where a UTF-8 sequence starts and asked for with a pull of its own, before
// anything behind it. An answer above the largest event, and one whose text is all three-byte
// characters, so that cuts fall inside them.
TEST_F(EventDeliveryTest, AnswersOfAnySizeGoInPieces) {
  const std::string large = "\"" + std::string(EventDelivery::kMaxPayloadBytes, 'x') + "\"";
  std::string wide = "\"";
  for (std::size_t i = 0; i < EventDelivery::kBatchBytes + 7; ++i) wide += "\u20ac";
  wide += "\"";
  for (const std::string* answer : {&large, static_cast<const std::string*>(&wide)}) {
    RecordingPort port;
    EventDelivery delivery(port);
    std::uint64_t pulls = 0;
    ASSERT_TRUE(delivery.document_spoke("doc"));
    delivery.emit({"a", "1"});
    const std::uint64_t place = delivery.reserve_answer("doc:1");
    delivery.emit({"a", "2"});
    delivery.fill_answer(place, true, *answer);
    EXPECT_EQ(payloads(read_batch(*receive(delivery, port, pulls, "doc"))),
              (std::vector<std::string>{"1"}));
    const std::size_t before = port.handed.size();
    const std::optional<std::string> text = receive(delivery, port, pulls, "doc");
    ASSERT_TRUE(text);
    EXPECT_GT(port.handed.size() - before, answer->size() / EventDelivery::kBatchBytes);
    for (std::size_t i = before; i < port.handed.size(); ++i) {
      EXPECT_LE(port.handed[i].second.size(), EventDelivery::kBatchBytes + 1);
    }
    EXPECT_TRUE(*text == R"({"skipped":{},"events":[["@answer","doc:1",)" + *answer + "]]}");
    EXPECT_EQ(payloads(read_batch(*receive(delivery, port, pulls, "doc"))),
              (std::vector<std::string>{"2"}));
  }
}

// A new document while a batch is half handed over in pieces: the rest goes with the old one.
TEST_F(EventDeliveryTest, PiecesGoWithTheirDocument) {
  open();
  delivery_.emit({"a", "\"" + std::string(3 * EventDelivery::kBatchBytes, 'p') + "\""});
  ASSERT_TRUE(delivery_.pull(++pulls_, kDocument));
  ASSERT_EQ(port_.handed.back().second.front(), EventDelivery::kPieceMore);
  ASSERT_TRUE(delivery_.document_spoke("new"));
  delivery_.emit({"a", "3"});
  EXPECT_EQ(payloads(read_batch(*receive(delivery_, port_, pulls_, "new"))),
            (std::vector<std::string>{"3"}));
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
    ASSERT_TRUE(delivery.document_spoke("doc"));
    for (const std::string& p : c.payloads) delivery.emit({"e", p});
    std::vector<std::size_t> sizes;
    std::vector<std::string> got;
    for (std::uint64_t pulls = 0;;) {
      const std::optional<std::string> text = receive(delivery, port, pulls, "doc");
      if (!text) break;
      const Batch batch = read_batch(*text);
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
      delivery_.pull(++pulls_, kDocument);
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
