#include <gtest/gtest.h>

#include "feed_test_support.hpp"
#include "feeds/alert_delivery.hpp"

namespace quistral {
namespace {

using testing::alert_row;
using testing::RecordingSink;

// The shared state delivery works on.
struct Delivery {
  void deliver(AlertRow row) { deliver_alerts(targets(), std::span(&row, 1)); }
  DeliveryTargets targets() const { return {sink_, settings_, list_, notify_}; }
  std::vector<std::string> symbols() {
    std::vector<std::string> out;
    for (const auto& r : *list_->rows.lock()) out.push_back(r.symbol);
    return out;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : sink_->events()) out.push_back(name);
    return out;
  }
  void set(std::string min_tier, std::uint64_t max_alerts, bool audio) {
    settings_->update([&](RuntimeSettings& s) {
      s.min_tier = min_tier;
      s.max_alerts = max_alerts;
      s.audio_alerts = audio;
      return true;
    });
    list_->set_cap(max_alerts, [] {});
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  SharedSettings settings_ = std::make_shared<SettingsHolder>();
  SharedAlertList list_ = std::make_shared<AlertList>();
  SharedNotify notify_ = std::make_shared<runtime::Notify>();
};

class DeliveryTest : public ::testing::Test, protected Delivery {};

TEST_F(DeliveryTest, TierFilter) {
  struct Case {
    std::string min_tier;
    std::string accepted;  // of tiers A, B, C
  };
  const Case cases[] = {{"A", "A"},  {"a", "A"},    {"B", "AB"},   {"b", "AB"}, {"C", "ABC"},
                        {"", "ABC"}, {"AB", "ABC"}, {" A", "ABC"}, {"x", "ABC"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("min_tier '" + c.min_tier + "'");
    for (char tier : std::string("ABC")) {
      EXPECT_EQ(tier_accepted(c.min_tier, alert_row("X", tier).tier),
                c.accepted.find(tier) != std::string::npos)
          << tier;
    }
  }
}

TEST_F(DeliveryTest, RejectedAlertLeavesNoTrace) {
  set("B", 1000, true);
  deliver(alert_row("LOW", 'C'));
  EXPECT_TRUE(symbols().empty());
  EXPECT_TRUE(sink_->events().empty());
  EXPECT_FALSE(notify_->has_stored_wakeup());
}

TEST_F(DeliveryTest, NewestFirstAndEventsInOrder) {
  set("C", 1000, true);
  deliver(alert_row("ONE", 'B'));
  deliver(alert_row("TWO", 'A'));
  EXPECT_EQ(symbols(), (std::vector<std::string>{"TWO", "ONE"}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"new-alert", "new-alert", "audio-alert"}));
  const auto events = sink_->events();
  EXPECT_EQ(events[1].second, serialize_alert_row(alert_row("TWO", 'A')));
  EXPECT_EQ(events[2].second, "null");
  EXPECT_TRUE(notify_->has_stored_wakeup());
}

TEST_F(DeliveryTest, AudioOnlyForTierAWhenEnabled) {
  set("C", 1000, false);
  deliver(alert_row("A1", 'A'));
  EXPECT_EQ(event_names(), std::vector<std::string>{"new-alert"});
}

TEST_F(DeliveryTest, CapRemovesOneRowPerInsertion) {
  set("C", 3, false);
  for (const char* s : {"1", "2", "3", "4"}) deliver(alert_row(s));
  EXPECT_EQ(symbols(), (std::vector<std::string>{"4", "3", "2"}));
  // Lowered below the current length: the list keeps its length.
  set("C", 1, false);
  deliver(alert_row("5"));
  EXPECT_EQ(symbols(), (std::vector<std::string>{"5", "4", "3"}));
}

TEST_F(DeliveryTest, MaxAlertsZeroKeepsTheListEmptyButStillTellsEveryone) {
  set("C", 0, true);
  deliver(alert_row("Z", 'A'));
  EXPECT_TRUE(symbols().empty());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"new-alert", "audio-alert"}));
  EXPECT_TRUE(notify_->has_stored_wakeup());
}

// A page that falls behind may skip a "new-alert" only once as many newer ones wait behind it
// as it can show (the settings' cap, or its own cap of 1000 before it has read them), and every
// sound but the newest.
TEST_F(DeliveryTest, EventsSayHowManyNewerOnesMakeThemSkippable) {
  struct Case {
    std::uint64_t max_alerts;
    std::size_t new_alert_keep;
  };
  const Case cases[] = {
      {.max_alerts = 0, .new_alert_keep = 1000},    {.max_alerts = 5, .new_alert_keep = 1000},
      {.max_alerts = 1000, .new_alert_keep = 1000}, {.max_alerts = 1001, .new_alert_keep = 1001},
      {.max_alerts = 5000, .new_alert_keep = 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_alerts);
    Delivery d;
    d.set("C", c.max_alerts, true);
    d.deliver(alert_row("K", 'A'));
    d.deliver(alert_row("L", 'B'));
    EXPECT_EQ(d.event_names(), (std::vector<std::string>{"new-alert", "audio-alert", "new-alert"}));
    EXPECT_EQ(d.sink_->keep_latest(),
              (std::vector<std::size_t>{c.new_alert_keep, 1, c.new_alert_keep}));
  }
}

// The list cuts by its own cap, the one in force at each insertion; a raised cap lets the list
// grow from the next alert on, a lowered one keeps it at its length until a clear.
TEST_F(DeliveryTest, TheListCutsByTheCapInForceAtEachInsertion) {
  set("C", 1000, false);
  list_->set_cap(3, [] {});
  for (const char* s : {"A", "B", "C", "D"}) deliver(alert_row(s, 'B'));
  EXPECT_EQ(symbols(), (std::vector<std::string>{"D", "C", "B"}));
  int told = 0;
  list_->set_cap(5, [&] { ++told; });
  list_->set_cap(5, [&] { ++told; });
  EXPECT_EQ(told, 1) << "only a change is told";
  for (const char* s : {"E", "F", "G"}) deliver(alert_row(s, 'B'));
  EXPECT_EQ(symbols(), (std::vector<std::string>{"G", "F", "E", "D", "C"}));
  list_->set_cap(2, [] {});
  deliver(alert_row("H", 'B'));
  EXPECT_EQ(symbols(), (std::vector<std::string>{"H", "G", "F", "E", "D"}));
  EXPECT_EQ(sink_->keep_latest().back(), 1000u) << "the page keeps at least its built-in 1,000";
}

// A run delivered at once leaves the list and the page exactly as the same alerts delivered one
// by one: tier filter, cap, feed order and sounds alike.
TEST_F(DeliveryTest, RunDeliveredAtOnceMatchesOneByOne) {
  struct Case {
    const char* name;
    const char* min_tier;
    std::uint64_t max_alerts;
    std::string tiers;  // one alert per letter, in feed order
  };
  const Case cases[] = {
      {.name = "all pass", .min_tier = "C", .max_alerts = 100, .tiers = "ABCAB"},
      {.name = "filtered", .min_tier = "b", .max_alerts = 100, .tiers = "CABCCA"},
      {.name = "capped inside the run", .min_tier = "C", .max_alerts = 2, .tiers = "ABABC"},
      {.name = "nothing passes", .min_tier = "A", .max_alerts = 100, .tiers = "BCB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Delivery one_by_one;
    one_by_one.set(c.min_tier, c.max_alerts, true);
    set(c.min_tier, c.max_alerts, true);
    list_->rows.lock()->clear();
    std::vector<AlertRow> run;
    for (std::size_t i = 0; i < c.tiers.size(); ++i) {
      one_by_one.deliver(alert_row("S" + std::to_string(i), c.tiers[i]));
      run.push_back(alert_row("S" + std::to_string(i), c.tiers[i]));
    }
    const auto before = sink_->events().size();
    deliver_alerts(targets(), run);
    EXPECT_EQ(symbols(), one_by_one.symbols());
    const auto all = sink_->events();
    EXPECT_EQ(std::vector(all.begin() + static_cast<long>(before), all.end()),
              one_by_one.sink_->events());
  }
}

}  // namespace
}  // namespace quistral
