#include "platform/event_queue.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quistral::platform {
namespace {

namespace json = boost::json;

// A batch as the page's bridge reads it.
struct Delivered {
  std::map<std::string, std::uint64_t> skipped;
  std::vector<std::pair<std::string, json::value>> events;
};

Delivered read_batch_text(const std::string& text) {
  const json::value parsed = json::parse(text);
  Delivered out;
  for (const auto& [name, count] : parsed.at("skipped").as_object()) {
    out.skipped[std::string(name)] = count.to_number<std::uint64_t>();
    EXPECT_GT(count.to_number<std::uint64_t>(), 0u) << "a name with nothing left out is listed";
  }
  for (const json::value& event : parsed.at("events").as_array()) {
    EXPECT_GE(event.as_array().size(), 2u);
    out.events.emplace_back(std::string(event.at(0).as_string()), event.at(1));
  }
  return out;
}

Delivered read_batch(const EventBatch& batch) {
  return read_batch_text(batch.json());
}

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// One push per entry; its payload is {"i":index of the push}.
struct Push {
  std::string name;
  std::size_t keep_latest;
};

TEST(EventQueue, LeavesOutOnlyWhatEnoughLaterEventsOfTheSameNameMakeRedundant) {
  struct Case {
    std::string title;
    std::vector<Push> pushes;
    std::vector<std::size_t> delivered;  // push indices, in delivery order
    std::map<std::string, std::uint64_t> skipped;
  };
  const Case cases[] = {
      {.title = "nothing may be left out",
       .pushes = {{"a", 0}, {"b", 0}, {"a", 0}},
       .delivered = {0, 1, 2},
       .skipped = {}},
      {.title = "the oldest go once k later ones wait",
       .pushes = {{"a", 3}, {"a", 3}, {"a", 3}, {"a", 3}, {"a", 3}},
       .delivered = {2, 3, 4},
       .skipped = {{"a", 2}}},
      {.title = "exactly k pushes: all kept",
       .pushes = {{"a", 3}, {"a", 3}, {"a", 3}},
       .delivered = {0, 1, 2},
       .skipped = {}},
      {.title = "lanes and kept events merge in emission order",
       .pushes = {{"s", 0}, {"a", 2}, {"t", 1}, {"a", 2}, {"s", 0}, {"t", 1}, {"a", 2}, {"s", 0}},
       .delivered = {0, 3, 4, 5, 6, 7},
       .skipped = {{"a", 1}, {"t", 1}}},
      {.title = "other names do not count as later events",
       .pushes = {{"a", 1}, {"b", 1}, {"a", 1}, {"b", 1}},
       .delivered = {2, 3},
       .skipped = {{"a", 1}, {"b", 1}}},
      {.title = "events of the same name that must stay neither go nor count",
       .pushes = {{"a", 2}, {"a", 0}, {"a", 0}, {"a", 2}},
       .delivered = {0, 1, 2, 3},
       .skipped = {}},
      {.title = "a smaller limit behind a larger one",
       .pushes = {{"a", 2}, {"a", 1}, {"a", 1}},
       .delivered = {2},
       .skipped = {{"a", 2}}},
      {.title = "a larger limit behind a smaller one",
       .pushes = {{"a", 1}, {"a", 5}, {"a", 5}},
       .delivered = {1, 2},
       .skipped = {{"a", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EventQueue queue;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      queue.push({c.pushes[i].name, "{\"i\":" + std::to_string(i) + "}", c.pushes[i].keep_latest});
    }
    EXPECT_EQ(queue.size(), c.delivered.size());
    const EventBatch batch = queue.take();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(batch.size(), c.delivered.size());
    const Delivered got = read_batch(batch);
    EXPECT_EQ(got.skipped, c.skipped);
    for (const auto& [name, count] : c.skipped) EXPECT_EQ(batch.skipped(name), count);
    ASSERT_EQ(got.events.size(), c.delivered.size());
    for (std::size_t i = 0; i < c.delivered.size(); ++i) {
      const Push& push = c.pushes[c.delivered[i]];
      EXPECT_EQ(got.events[i].first, push.name) << i;
      EXPECT_EQ(got.events[i].second, json::value({{"i", c.delivered[i]}})) << i;
    }
  }
}

TEST(EventQueue, BatchTextIsTheAgreedForm) {
  EventQueue queue;
  EXPECT_EQ(queue.take().json(), R"({"skipped":{},"events":[]})");
  queue.push({"new-alert", R"({"symbol":"A"})", 1});
  queue.push({"new-alert", R"({"symbol":"B"})", 1});
  queue.push({"audio-alert", "null", 1});
  queue.push({"connection-status", R"({"connected":true,"protocol":"WebSocket"})"});
  EXPECT_EQ(
      queue.take().json(),
      R"({"skipped":{"new-alert":1},"events":[["new-alert",{"symbol":"B"}],)"
      R"(["audio-alert",null],["connection-status",{"connected":true,"protocol":"WebSocket"}]]})");
}

// Answers stand where their places were reserved, among the events, and are never left out; an
// event never folds across an answer into one behind it... of its own lane it does: answers are
// no barrier to folding, only to nothing.
TEST(EventQueue, AnswersStandWhereTheirPlacesWereTaken) {
  EventQueue queue;
  queue.push({"new-alert", R"({"n":1})", 1});
  const std::uint64_t read = queue.reserve("doc:1");
  EXPECT_NE(read, 0u);
  queue.push({"new-alert", R"({"n":2})", 1});
  const std::uint64_t failed = queue.reserve("doc:2");
  queue.push({"status", "true", 0});
  EXPECT_TRUE(queue.fill(failed, false, "no \"rows\"\n"));
  EXPECT_TRUE(queue.fill(read, true, R"([{"n":1}])"));
  EXPECT_FALSE(queue.fill(read, true, "null")) << "a place is filled once";
  EXPECT_EQ(queue.take().json(),
            R"({"skipped":{"new-alert":1},"events":[["@answer","doc:1",[{"n":1}]],)"
            R"(["new-alert",{"n":2}],["@failed","doc:2","no \"rows\"\n"],["status",true]]})");
}

// Nothing behind an unfilled place is taken; what is before it is. A result that cannot travel
// becomes an error text; a place gone with the queue's contents cannot be filled.
TEST(EventQueue, NothingPassesAnUnfilledPlace) {
  EventQueue queue;
  queue.push({"a", "1", 0});
  const std::uint64_t place = queue.reserve("doc:7");
  queue.push({"a", "2", 0});
  EXPECT_TRUE(queue.ready());
  EXPECT_EQ(read_batch(queue.take(10, kUnlimited)).events.size(), 1u);
  EXPECT_FALSE(queue.ready());
  EXPECT_TRUE(queue.take(10, kUnlimited).empty());
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_TRUE(queue.fill(place, true, std::string("\"a\0b\"", 5)));
  EXPECT_TRUE(queue.ready());
  EXPECT_EQ(queue.take(10, kUnlimited).json(),
            R"({"skipped":{},"events":[["@failed","doc:7","the answer could not be sent to )"
            R"(the page"],["a",2]]})");

  const std::uint64_t gone = queue.reserve("doc:8");
  queue.push({"a", "3", 0});
  (void)queue.take();
  EXPECT_FALSE(queue.fill(gone, true, "null"));
  EXPECT_TRUE(queue.empty());
}

// An event that seals a lane keeps the events before it from folding into those after it: a news
// context never folds across an alert of its symbol.
TEST(EventQueue, ASealedLaneNeverFoldsAcrossTheSeal) {
  struct Case {
    std::string title;
    std::string sealed_key;  // the key the alert seals
    std::vector<std::string> delivered;
  };
  const Case cases[] = {
      {.title = "the symbol's alert", .sealed_key = "A", .delivered = {"c1", "alert", "c3"}},
      {.title = "another symbol's alert", .sealed_key = "B", .delivered = {"alert", "c3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EventQueue queue;
    queue.push({"ctx", R"("c1")", 1, "A"});
    queue.push(bridge::PageEvent{.name = "alert",
                                 .payload = R"("alert")",
                                 .keep_latest = 0,
                                 .fold_key = "",
                                 .seal_name = "ctx",
                                 .seal_key = c.sealed_key,
                                 .keep_superseded = 0});
    queue.push({"ctx", R"("c2")", 1, "A"});
    queue.push({"ctx", R"("c3")", 1, "A"});
    std::vector<std::string> got;
    for (const auto& [name, payload] : read_batch(queue.take()).events) {
      got.emplace_back(payload.as_string());
    }
    EXPECT_EQ(got, c.delivered);
  }
}

// An event of a lane that keeps superseded ones stays in its place, marked, when a newer one
// replaces it, up to the limit of superseded events of its name; beyond it the oldest go.
TEST(EventQueue, SupersededEventsKeepTheirPlaces) {
  struct Case {
    std::string title;
    std::size_t keep_superseded;
    std::string expected;
  };
  const Case cases[] = {
      {.title = "all kept",
       .keep_superseded = 200,
       .expected = R"({"skipped":{},"events":[["ctx",1,{"superseded":true}],["b",0],)"
                   R"(["ctx",2,{"superseded":true}],["ctx",3]]})"},
      {.title = "the newest superseded one only",
       .keep_superseded = 1,
       .expected = R"({"skipped":{"@superseded:ctx":1},"events":[["b",0],)"
                   R"(["ctx",2,{"superseded":true}],)"
                   R"(["ctx",3]]})"},
      {.title = "none kept",
       .keep_superseded = 0,
       .expected = R"({"skipped":{"ctx":2},"events":[["b",0],["ctx",3]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const std::size_t per_batch : {kUnlimited, std::size_t{1}}) {
      EventQueue queue;
      for (const char* payload : {"1", "b", "2", "3"}) {
        if (std::string_view(payload) == "b") {
          queue.push({"b", "0"});
          continue;
        }
        queue.push(bridge::PageEvent{.name = "ctx",
                                     .payload = payload,
                                     .keep_latest = 1,
                                     .fold_key = "A",
                                     .seal_name = "",
                                     .seal_key = "",
                                     .keep_superseded = c.keep_superseded});
      }
      if (per_batch == kUnlimited) {
        EXPECT_EQ(queue.take(per_batch, kUnlimited).json(), c.expected);
        continue;
      }
      // Taken one by one, the superseded ones still come in their places.
      std::vector<std::string> got;
      while (!queue.empty()) {
        for (const auto& [name, payload] : read_batch(queue.take(1, kUnlimited)).events) {
          got.push_back(name + json::serialize(payload));
        }
      }
      std::vector<std::string> expected;
      for (const auto& [name, payload] : read_batch_text(c.expected).events) {
        expected.push_back(name + json::serialize(payload));
      }
      EXPECT_EQ(got, expected);
    }
  }
}

// The superseded events of one name are counted together, whatever their fold keys (they feed
// one list of the page), and apart from those of other names. The one that goes may be the one
// just superseded: a quiet symbol's context that waited while a busy one's piled up behind it.
TEST(EventQueue, SupersededEventsAreCountedPerName) {
  struct Keyed {
    std::string name;
    std::string key;
    int payload;
  };
  struct Case {
    std::string title;
    std::size_t keep_superseded = 3;
    std::vector<Keyed> pushes;
    std::string expected;
  };
  const Case cases[] = {
      {.title = "a quiet key's context behind a busy key's",
       .pushes = {{"ctx", "quiet", 1},
                  {"ctx", "busy", 2},
                  {"ctx", "busy", 3},
                  {"ctx", "busy", 4},
                  {"ctx", "busy", 5},
                  {"ctx", "quiet", 6}},
       .expected = R"({"skipped":{"@superseded:ctx":1},"events":[["ctx",2,{"superseded":true}],)"
                   R"(["ctx",3,{"superseded":true}],["ctx",4,{"superseded":true}],["ctx",5],)"
                   R"(["ctx",6]]})"},
      {.title = "the oldest of all keys goes first",
       .pushes = {{"ctx", "a", 1},
                  {"ctx", "b", 2},
                  {"ctx", "a", 3},
                  {"ctx", "b", 4},
                  {"ctx", "a", 5},
                  {"ctx", "b", 6},
                  {"ctx", "a", 7}},
       .expected = R"({"skipped":{"@superseded:ctx":2},"events":[["ctx",3,{"superseded":true}],)"
                   R"(["ctx",4,{"superseded":true}],["ctx",5,{"superseded":true}],["ctx",6],)"
                   R"(["ctx",7]]})"},
      {.title = "other names count apart",
       .keep_superseded = 1,
       .pushes = {{"ctx", "a", 1}, {"other", "a", 2}, {"ctx", "a", 3}, {"other", "a", 4}},
       .expected = R"({"skipped":{},"events":[["ctx",1,{"superseded":true}],)"
                   R"(["other",2,{"superseded":true}],["ctx",3],["other",4]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EventQueue queue;
    for (const Keyed& push : c.pushes) {
      queue.push({.name = push.name,
                  .payload = std::to_string(push.payload),
                  .keep_latest = 1,
                  .fold_key = push.key,
                  .keep_superseded = c.keep_superseded});
    }
    EXPECT_EQ(queue.take(kUnlimited, kUnlimited).json(), c.expected);
  }
}

// Events fold only with later events of the same name and fold key; what was left out is
// counted per name, whatever its key, and the batches split by size keep all of it.
TEST(EventQueue, FoldKeysKeepTheLatestOfEachKey) {
  struct KeyedPush {
    std::string key;
    std::size_t keep_latest;
  };
  struct Case {
    std::string title;
    std::vector<KeyedPush> pushes;
    std::vector<std::size_t> delivered;
    std::uint64_t skipped;
  };
  const Case cases[] = {
      {.title = "one key: the latest",
       .pushes = {{"A", 1}, {"A", 1}, {"A", 1}},
       .delivered = {2},
       .skipped = 2},
      {.title = "each key its latest, in emission order",
       .pushes = {{"A", 1}, {"B", 1}, {"A", 1}, {"C", 1}, {"B", 1}},
       .delivered = {2, 3, 4},
       .skipped = 2},
      {.title = "the empty key is a key of its own",
       .pushes = {{"", 1}, {"A", 1}, {"", 1}},
       .delivered = {1, 2},
       .skipped = 1},
      {.title = "never left out, whatever the key",
       .pushes = {{"A", 0}, {"A", 0}, {"A", 1}},
       .delivered = {0, 1, 2},
       .skipped = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const std::size_t per_batch : {kUnlimited, std::size_t{1}}) {
      SCOPED_TRACE(per_batch);
      EventQueue queue;
      for (std::size_t i = 0; i < c.pushes.size(); ++i) {
        queue.push({"news-context", std::to_string(i), c.pushes[i].keep_latest, c.pushes[i].key});
      }
      std::vector<std::size_t> got;
      std::uint64_t skipped = 0;
      while (!queue.empty()) {
        const EventBatch batch = queue.take(per_batch, kUnlimited);
        skipped += batch.skipped("news-context");
        const Delivered read = read_batch(batch);
        const auto listed = read.skipped.find("news-context");
        EXPECT_EQ(listed == read.skipped.end() ? 0 : listed->second, batch.skipped("news-context"));
        for (const auto& [name, payload] : read.events) {
          got.push_back(payload.to_number<std::size_t>());
        }
      }
      EXPECT_EQ(got, c.delivered);
      EXPECT_EQ(skipped, c.skipped);
    }
  }
}

// Names travel as JSON strings whatever they hold; payloads as they are.
TEST(EventQueue, NamesAreEscaped) {
  const std::string names[] = {"quote\"d",  "back\\slash", "line\nbreak",
                               "tab\t\x01", "caf\xC3\xA9", "]},{\"x\":"};
  EventQueue queue;
  for (const std::string& name : names) {
    queue.push({name, "[1]", 0});
    queue.push({name, "2", 1});
    queue.push({name, "3", 1});
  }
  const Delivered got = read_batch(queue.take());
  ASSERT_EQ(got.events.size(), std::size(names) * 2);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.events[2 * i].first, names[i]);
    EXPECT_EQ(got.events[2 * i].second, json::array({1}));
    EXPECT_EQ(got.events[2 * i + 1].first, names[i]);
    EXPECT_EQ(got.events[2 * i + 1].second, json::value(3));
    EXPECT_EQ(got.skipped.at(names[i]), 1u);
  }
}

// Counts start afresh with each batch; order carries on across batches.
TEST(EventQueue, EachBatchReportsWhatWasLeftOutSinceThePreviousOne) {
  EventQueue queue;
  for (int i = 0; i < 5; ++i) queue.push({"a", std::to_string(i), 2});
  const Delivered first = read_batch(queue.take());
  EXPECT_EQ(first.skipped, (std::map<std::string, std::uint64_t>{{"a", 3}}));
  queue.push({"b", "10", 0});
  queue.push({"a", "11", 2});
  const Delivered second = read_batch(queue.take());
  EXPECT_TRUE(second.skipped.empty());
  ASSERT_EQ(second.events.size(), 2u);
  EXPECT_EQ(second.events[0].second, json::value(10));
  EXPECT_EQ(second.events[1].second, json::value(11));
}

// A backlog taken in parts comes out whole and in emission order across the parts, with the
// counts of what was left out in the first part only; later pushes still coalesce with what is
// left.
TEST(EventQueue, PartialTakesKeepOrderAndCounts) {
  struct Case {
    std::size_t limit;
    std::vector<std::size_t> sizes;  // events per part until the queue is empty
  };
  const Case cases[] = {
      {.limit = 1, .sizes = {1, 1, 1, 1, 1, 1, 1}},
      {.limit = 3, .sizes = {3, 3, 1}},
      {.limit = 7, .sizes = {7}},
      {.limit = 100, .sizes = {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EventQueue queue;
    // 0..9: a lane limited to 4 (0..5 are left out), interleaved with two never left out and
    // one of a second lane.
    for (int i = 0; i < 10; ++i) {
      queue.push({"a", std::to_string(i), 4});
      if (i == 2) queue.push({"k", "100", 0});
      if (i == 7) queue.push({"b", "200", 1});
      if (i == 8) queue.push({"k", "101", 0});
    }
    ASSERT_EQ(queue.size(), 7u);
    std::vector<json::value> order;
    std::vector<std::size_t> sizes;
    std::map<std::string, std::uint64_t> skipped;
    bool first = true;
    while (!queue.empty()) {
      const std::size_t before = queue.size();
      const Delivered part = read_batch(queue.take(c.limit, kUnlimited));
      sizes.push_back(part.events.size());
      EXPECT_EQ(queue.size(), before - part.events.size());
      if (!first) {
        EXPECT_TRUE(part.skipped.empty());
      }
      for (const auto& [name, n] : part.skipped) skipped[name] += n;
      for (const auto& [name, payload] : part.events) order.push_back(payload);
      first = false;
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(skipped, (std::map<std::string, std::uint64_t>{{"a", 6}}));
    const std::vector<json::value> expected = {json::value(100), json::value(6), json::value(7),
                                               json::value(200), json::value(8), json::value(101),
                                               json::value(9)};
    EXPECT_EQ(order, expected);
  }
  // What stays behind after a partial take keeps coalescing with later pushes.
  EventQueue queue;
  for (int i = 0; i < 4; ++i) queue.push({"a", std::to_string(i), 3});
  EXPECT_EQ(read_batch(queue.take(1, kUnlimited)).events.at(0).second, json::value(1));
  for (int i = 4; i < 6; ++i) queue.push({"a", std::to_string(i), 3});
  const Delivered rest = read_batch(queue.take(10, kUnlimited));
  EXPECT_EQ(rest.skipped, (std::map<std::string, std::uint64_t>{{"a", 1}}));
  ASSERT_EQ(rest.events.size(), 3u);
  EXPECT_EQ(rest.events.front().second, json::value(3));
}

// A payload whose event adds exactly `framed` bytes to a batch named "e": a JSON string.
std::string payload_framed_at(std::size_t framed) {
  const std::size_t size = framed - EventQueue::framed_size("e", "");
  return "\"" + std::string(size - 2, 'x') + "\"";
}

// Batches are cut by count and by bytes, in emission order, with an event larger than the byte
// limit alone in its batch; the text of a batch of several stays within the limit.
TEST(EventQueue, PartsAreCutByCountAndBytes) {
  struct Case {
    std::string title;
    std::size_t max_events;
    std::size_t max_bytes;
    std::vector<std::size_t> framed;  // each event's framed size, in emission order
    std::vector<std::size_t> parts;   // events per part until the queue is empty
  };
  const Case cases[] = {
      {.title = "all fit",
       .max_events = 10,
       .max_bytes = 1000,
       .framed = {100, 100, 100},
       .parts = {3}},
      {.title = "exactly the byte limit",
       .max_events = 10,
       .max_bytes = 300,
       .framed = {100, 100, 100},
       .parts = {3}},
      {.title = "one byte over",
       .max_events = 10,
       .max_bytes = 299,
       .framed = {100, 100, 100},
       .parts = {2, 1}},
      {.title = "a large one in the middle goes alone",
       .max_events = 10,
       .max_bytes = 250,
       .framed = {100, 400, 100, 100},
       .parts = {1, 1, 2}},
      {.title = "a large one first goes alone",
       .max_events = 10,
       .max_bytes = 250,
       .framed = {400, 100, 100},
       .parts = {1, 2}},
      {.title = "the count cuts first",
       .max_events = 2,
       .max_bytes = 1000,
       .framed = {100, 100, 100, 100, 100},
       .parts = {2, 2, 1}},
      {.title = "whichever limit comes first",
       .max_events = 3,
       .max_bytes = 250,
       .framed = {50, 50, 50, 100, 200, 20, 20, 20, 20},
       .parts = {3, 1, 3, 2}},
  };
  constexpr std::size_t kEnvelope = std::string_view(R"({"skipped":{},"events":[]})").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EventQueue queue;
    for (std::size_t i = 0; i < c.framed.size(); ++i) {
      // Every other event in a lane, so parts are merged from both kinds.
      queue.push({"e", payload_framed_at(c.framed[i]), i % 2 == 0 ? 0u : 100u});
    }
    std::vector<std::size_t> parts;
    std::vector<std::size_t> sizes;
    while (!queue.empty()) {
      const EventBatch part = queue.take(c.max_events, c.max_bytes);
      const std::string text = part.json();
      const Delivered got = read_batch(part);
      parts.push_back(got.events.size());
      if (got.events.size() > 1) {
        EXPECT_LE(text.size(), c.max_bytes + kEnvelope) << text.size();
      }
      for (const auto& [name, payload] : got.events) {
        sizes.push_back(EventQueue::framed_size(name, json::serialize(payload)));
      }
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(sizes, c.framed) << "every event once, in emission order";
  }
}

// A page that never catches up holds the backlog at the limit, however long the burst.
TEST(EventQueue, BacklogStaysBounded) {
  EventQueue queue;
  constexpr std::size_t kBurst = 200'000;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < kBurst; ++i) {
    queue.push({"new-alert", std::to_string(i), 1000});
    if (i % 100 == 0) queue.push({"audio-alert", "null", 1});
    largest = std::max(largest, queue.size());
  }
  EXPECT_EQ(largest, 1001u);
  const EventBatch batch = queue.take();
  EXPECT_EQ(batch.skipped("new-alert"), kBurst - 1000);
  EXPECT_EQ(batch.skipped("audio-alert"), kBurst / 100 - 1);
  const Delivered got = read_batch(batch);
  ASSERT_EQ(got.events.size(), 1001u);
  EXPECT_EQ(got.events.front().second, json::value(kBurst - 1000));
  EXPECT_EQ(got.events.back().second, json::value(kBurst - 1));
}

TEST(EventQueue, AcceptsOnlyWhatCanTravelInABatch) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    bool accepted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"new-alert", R"({"a":"caf\u00e9 é"})", true},
      {"new-alert", "null", true},
      {"", "1", true},
      {"new-alert", "", false},
      {"new-alert", "\"a\0b\""sv, false},
      {"new-alert", "\"\xff\"", false},
      {"bad\xc3", "1", false},
      {"new-alert", "\"\xed\xa0\x80\"", false},  // a surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::string(c.payload));
    EXPECT_EQ(EventQueue::acceptable(c.name, c.payload), c.accepted);
  }
}

}  // namespace
}  // namespace quistral::platform
