// The queue against a plain reference: seeded random streams of the application's own page events
// (made by page_events, so every fold setting is the one the application uses), answers reserved
// and filled among them, and batches taken in pieces of random sizes. A model page applies what
// the queue hands over, as the real page does (capped lists, the latest state of each badge, news
// contexts marking alerts, superseded contexts' articles in the news pane); the same model page
// fed every event unfolded is what a page that kept up ends with. Both must end equal, every event
// must be handed over or counted as left out exactly once, answers must stand where their places
// were taken, and the backlog must stay as small as the fold settings allow.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "feeds/page_events.hpp"
#include "platform/event_queue.hpp"

namespace quistral::platform {
namespace {

namespace json = boost::json;

// The list limits of the page's own rules, as the fold settings assume them.
constexpr std::size_t kNewsPane = kPageNewsArticles;
constexpr std::size_t kPatternPane = kPagePatternAlerts;

// Hands the event page_events made to the test.
class Capture final : public EventSink {
 public:
  void emit(bridge::PageEvent event) override { last = std::move(event); }
  bridge::PageEvent last;
};

// What the generator knows of each event it pushed; the payload is the event's index here.
struct Sent {
  std::string name;
  std::string symbol;
  bool breaking = false;
  std::vector<std::uint64_t> articles;  // a breaking-news context's, or the one of "new-news"
  std::uint64_t cap = 0;                // "@alert-cap"'s
  std::size_t keep_superseded = 0;
  std::uint64_t segment = 0;  // the lane (name, key, between seals) it was pushed in
};

// What the page shows at the end, built by the page's rules from what it was handed.
class ModelPage {
 public:
  explicit ModelPage(std::uint64_t cap) : cap_(cap) {}

  void apply(const Sent& sent, std::uint64_t id, bool superseded) {
    ++clock_;
    if (sent.name == "new-alert") {
      const auto context = contexts_.find(sent.symbol);
      alerts_.push_front(Row{.id = id,
                             .symbol = sent.symbol,
                             .mark = context == contexts_.end() ? 0 : context->second.id,
                             .at = clock_});
      const std::uint64_t shown = cap_ == 0 ? kPageRowsWithoutCap : cap_;
      while (alerts_.size() > shown) alerts_.pop_back();
    } else if (sent.name == page_events::kAlertCapEntry) {
      cap_ = sent.cap;
    } else if (sent.name == "news-context" && sent.breaking) {
      // A superseded context brings only its articles; the latest marks the symbol's alerts,
      // those listed now (found at the end by `at`) and those to come.
      if (!superseded) contexts_[sent.symbol] = Mark{.id = id, .at = clock_};
      for (const std::uint64_t article : sent.articles) add(news_, article, kNewsPane);
    } else if (sent.name == "new-news") {
      add(news_, sent.articles.front(), kNewsPane);
    } else if (sent.name == "new-pattern") {
      add(patterns_, id, kPatternPane);
    } else {
      // Badges, sounds and the contexts without breaking news: only the latest counts.
      latest_[sent.name + " " + sent.symbol] = id;
    }
  }
  void answer(std::string call, std::string outcome) {
    ++clock_;
    answers_.emplace_back(std::move(call), std::move(outcome));
  }

  struct End {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> alerts{};  // id and marking context
    std::uint64_t cap;
    std::deque<std::uint64_t> news, patterns;
    std::map<std::string, std::uint64_t> latest;
    std::vector<std::pair<std::string, std::string>> answers;
    bool operator==(const End&) const = default;
  };
  End end() const {
    End out{
        .cap = cap_, .news = news_, .patterns = patterns_, .latest = latest_, .answers = answers_};
    for (const Row& row : alerts_) {
      const auto context = contexts_.find(row.symbol);
      const bool marked_later = context != contexts_.end() && context->second.at > row.at;
      out.alerts.emplace_back(row.id, marked_later ? context->second.id : row.mark);
    }
    return out;
  }

 private:
  struct Row {
    std::uint64_t id;
    std::string symbol;
    std::uint64_t mark;
    std::uint64_t at;
  };
  struct Mark {
    std::uint64_t id;
    std::uint64_t at;
  };
  static void add(std::deque<std::uint64_t>& list, std::uint64_t item, std::size_t cap) {
    list.push_front(item);
    if (list.size() > cap) list.pop_back();
  }

  std::uint64_t cap_;
  std::uint64_t clock_ = 0;
  std::deque<Row> alerts_;
  std::map<std::string, Mark> contexts_;
  std::deque<std::uint64_t> news_, patterns_;
  std::map<std::string, std::uint64_t> latest_;
  std::vector<std::pair<std::string, std::string>> answers_;
};

// The shape of one stream: how often each step comes.
struct Mix {
  const char* title;
  std::size_t min_steps, max_steps;
  std::size_t symbols;
  // The share of the busy symbol in what names a symbol; the others share the rest.
  double busy;
  // Weights: alert, breaking context, plain context, article, pattern, badge or sound, cap
  // change, reservation, fill, take.
  std::vector<double> weights;
};

enum Step : std::size_t {
  kAlert,
  kBreaking,
  kPlainContext,
  kArticle,
  kPattern,
  kBadge,
  kCapChange,
  kReserve,
  kFill,
  kTake,
};

class Stream {
 public:
  Stream(std::uint64_t seed, const Mix& mix) : random_(seed), mix_(mix) {
    const std::uint64_t caps[] = {0, 3, 200, 1000, 1200};
    initial_cap_ = caps[pick(std::size(caps))];
    cap_ = initial_cap_;
    page_ = ModelPage(initial_cap_);
    // One busy symbol and quieter ones: a quiet symbol's context may wait while hundreds of the
    // busy one's are superseded behind it.
    for (std::size_t s = 0; s < mix.symbols; ++s) symbols_.push_back("S" + std::to_string(s));
  }

  void play() {
    std::discrete_distribution<std::size_t> steps(mix_.weights.begin(), mix_.weights.end());
    const std::size_t count = mix_.min_steps + pick(mix_.max_steps - mix_.min_steps + 1);

    reset_bound();
    for (std::size_t n = 0; n < count && !::testing::Test::HasFailure(); ++n) step(steps(random_));
    // The page catches up: every answer given, everything taken.
    while (!pending_.empty()) fill_one();
    while (!queue_.empty() && !::testing::Test::HasFailure()) take(64, std::size_t{1} << 16);
  }

  void check() const {
    // Each pushed event handed over or counted as left out, once.
    std::map<std::string, std::uint64_t> pushed;
    for (const Sent& sent : sent_) ++pushed[sent.name];
    EXPECT_EQ(seen_, pushed);
    // Handed over in the order pushed, answers where their places were taken.
    EXPECT_EQ(std::adjacent_find(order_.begin(), order_.end(), std::greater_equal<>()),
              order_.end());
    // Superseded only by a later event of its lane.
    for (const std::uint64_t id : superseded_) {
      EXPECT_GT(sent_[id].keep_superseded, 0u) << id;
      EXPECT_NE(last_of_segment_.at(sent_[id].segment), id) << id;
    }
    ModelPage kept_up(initial_cap_);
    std::size_t next_answer = 0;
    for (std::size_t id = 0; id < sent_.size(); ++id) {
      while (next_answer < answers_.size() && answers_[next_answer].first <= id) {
        kept_up.answer(answers_[next_answer].second.first, answers_[next_answer].second.second);
        ++next_answer;
      }
      kept_up.apply(sent_[id], id, false);
    }
    for (; next_answer < answers_.size(); ++next_answer) {
      kept_up.answer(answers_[next_answer].second.first, answers_[next_answer].second.second);
    }
    const ModelPage::End want = kept_up.end();
    const ModelPage::End got = page_.end();
    EXPECT_EQ(got.alerts, want.alerts);
    EXPECT_EQ(got.cap, want.cap);
    EXPECT_EQ(got.news, want.news);
    EXPECT_EQ(got.patterns, want.patterns);
    EXPECT_EQ(got.latest, want.latest);
    EXPECT_EQ(got.answers, want.answers);
  }

 private:
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  const std::string& symbol() {
    if (symbols_.size() == 1 || std::bernoulli_distribution(mix_.busy)(random_)) {
      return symbols_.front();
    }
    return symbols_[1 + pick(symbols_.size() - 1)];
  }

  void step(std::size_t kind) {
    Capture capture;
    Sent sent;
    switch (kind) {
      case kAlert:
        sent.symbol = symbol();
        page_events::new_alert(capture, "0", sent.symbol, cap_);
        break;
      case kBreaking:
      case kPlainContext: {
        NewsContext context;
        context.symbol = sent.symbol = symbol();
        context.has_breaking_news = sent.breaking = kind == kBreaking;
        page_events::news_context(capture, context);
        if (sent.breaking) {
          for (std::size_t a = 0, n = 1 + pick(3); a < n; ++a)
            sent.articles.push_back(next_article_++);
        }
        break;
      }
      case kArticle:
        page_events::new_news(capture, "0");
        sent.articles.push_back(next_article_++);
        break;
      case kPattern:
        page_events::new_pattern(capture, "0");
        break;
      case kBadge:
        switch (pick(4)) {
          case 0:
            page_events::connection_status(capture, pick(2) == 0, "websocket");
            break;
          case 1:
            page_events::news_connection_status(capture, pick(2) == 0);
            break;
          case 2:
            page_events::pattern_connection_status(capture, pick(2) == 0);
            break;
          default:
            page_events::audio_alert(capture);
            break;
        }
        break;
      case kCapChange: {
        const std::uint64_t caps[] = {0, 3, 200, 1000, 1200};
        cap_ = caps[pick(std::size(caps))];
        page_events::alert_cap(capture, cap_);
        sent.cap = cap_;
        break;
      }
      case kReserve: {
        const std::string call = "call-" + std::to_string(answers_.size());
        pending_.emplace_back(queue_.reserve(call), answers_.size());
        // The answer stands before every event pushed from here on.
        answers_.push_back({sent_.size(), {call, ""}});
        ++bound_;
        return;
      }
      case kFill:
        if (!pending_.empty()) fill_one();
        return;
      case kTake:
        take(1 + pick(pick(2) == 0 ? 4 : 200), pick(2) == 0 ? 1 + pick(400) : std::size_t{1} << 20);
        return;
    }
    push(std::move(capture.last), std::move(sent));
  }

  void push(bridge::PageEvent event, Sent sent) {
    const std::uint64_t id = sent_.size();
    sent.name = event.name;
    sent.keep_superseded = event.keep_superseded;
    if (!event.seal_name.empty()) segment_of_.erase(event.seal_name + '\0' + event.seal_key);
    const std::string key = event.name + '\0' + event.fold_key;
    auto segment = segment_of_.find(key);
    if (segment == segment_of_.end()) {
      segment = segment_of_.emplace(key, Segment{.id = next_segment_++}).first;
    }
    sent.segment = segment->second.id;
    if (sent.segment == last_of_segment_.size()) last_of_segment_.push_back(id);
    last_of_segment_[sent.segment] = id;
    // The most the queue may hold of what came since the last take: every event never left
    // out, the newest keep_latest of each lane, and the superseded ones each name keeps.
    if (event.keep_latest == 0) {
      ++bound_;
    } else {
      Segment& lane = segment->second;
      const std::size_t before = std::min(lane.pushed, lane.keep);
      ++lane.pushed;
      lane.keep = std::max(lane.keep, event.keep_latest);
      bound_ += std::min(lane.pushed, lane.keep) - before;
      if (event.keep_superseded > 0 && superseded_bound_.emplace(event.name).second) {
        bound_ += event.keep_superseded;
      }
    }
    event.payload = std::to_string(id);
    ASSERT_TRUE(EventQueue::acceptable(event.name, event.payload));
    queue_.push(std::move(event));
    sent_.push_back(std::move(sent));
    ASSERT_LE(queue_.size(), bound_) << "a backlog larger than the fold settings allow";
  }

  void fill_one() {
    const std::size_t at = pick(pending_.size());
    const auto [place, index] = pending_[at];
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
    const bool ok = pick(4) != 0;
    std::string text =
        ok ? "\"r" + std::to_string(index) + "\"" : "failed " + std::to_string(index);
    answers_[index].second.second = (ok ? "ok " : "error ") + text;
    EXPECT_TRUE(queue_.fill(place, ok, std::move(text)));
  }

  void take(std::size_t max_events, std::size_t max_bytes) {
    const bool ready = queue_.ready();
    const EventBatch batch = queue_.take(max_events, max_bytes);
    ASSERT_EQ(batch.empty(), !ready);
    // One arena per batch: the test spends its time on the queue, not on the allocator.
    json::monotonic_resource arena(arena_, sizeof arena_);
    const json::value parsed = json::parse(batch.json(), &arena);
    for (const auto& [name, count] : parsed.at("skipped").as_object()) {
      // A superseded event left out is counted apart, under its own prefix, but it is one of its
      // name's events all the same.
      std::string_view counted = name;
      if (counted.starts_with(EventQueue::kSupersededSkip)) {
        counted.remove_prefix(EventQueue::kSupersededSkip.size());
      }
      seen_[std::string(counted)] += count.to_number<std::uint64_t>();
    }
    const json::array& entries = parsed.at("events").as_array();
    ASSERT_EQ(entries.size(), batch.size());
    ASSERT_LE(entries.size(), max_events);
    for (const json::value& value : entries) {
      const json::array& entry = value.as_array();
      const std::string name(entry.at(0).as_string());
      if (name == "@answer" || name == "@failed") {
        std::string call(entry.at(1).as_string());
        const std::size_t index = std::stoul(call.substr(call.find('-') + 1));
        // An answer's place in the stream of pushes, between the events around it.
        order_.emplace_back(2 * answers_[index].first, index);
        page_.answer(std::move(call), name == "@answer"
                                          ? "ok " + json::serialize(entry.at(2))
                                          : "error " + std::string(entry.at(2).as_string()));
        continue;
      }
      const auto id = entry.at(1).to_number<std::uint64_t>();
      ASSERT_LT(id, sent_.size());
      EXPECT_EQ(sent_[id].name, name);
      ++seen_[name];
      const bool superseded = entry.size() > 2;
      if (superseded) {
        EXPECT_EQ(json::serialize(entry.at(2)), R"({"superseded":true})");
        superseded_.push_back(id);
      }
      order_.emplace_back(2 * id + 1, 0);
      page_.apply(sent_[id], id, superseded);
    }
    reset_bound();
  }

  void reset_bound() {
    bound_ = queue_.size();
    for (auto& [key, lane] : segment_of_) lane = Segment{.id = lane.id};
    superseded_bound_.clear();
  }

  struct Segment {
    std::uint64_t id;
    std::size_t pushed = 0;
    std::size_t keep = 0;
  };

  unsigned char arena_[16384];
  std::mt19937_64 random_;
  const Mix& mix_;
  std::vector<std::string> symbols_;
  std::uint64_t initial_cap_ = 0;
  std::uint64_t cap_ = 0;
  EventQueue queue_;
  ModelPage page_{0};

  std::vector<Sent> sent_;
  std::uint64_t next_article_ = 1;
  // Each answer: the number of events pushed before its place was taken, its call and outcome.
  std::vector<std::pair<std::size_t, std::pair<std::string, std::string>>> answers_;
  std::vector<std::pair<std::uint64_t, std::size_t>> pending_;  // place, answer index

  std::map<std::string, Segment> segment_of_;  // the open segment of each lane key
  std::uint64_t next_segment_ = 0;
  std::vector<std::uint64_t> last_of_segment_;  // the last event pushed in each segment
  std::size_t bound_ = 0;
  std::set<std::string> superseded_bound_;

  std::map<std::string, std::uint64_t> seen_;  // handed over or left out, per name
  // Where each entry handed over stands among the pushes: an event at 2 * its index + 1, an
  // answer at 2 * the number of events pushed before its place, then by its own index.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order_;
  std::vector<std::uint64_t> superseded_;
};

TEST(EventQueueModel, AStalledPageEndsAsOneThatKeptUp) {
  // Alert, breaking context, plain context, article, pattern, badge, cap change, reserve, fill,
  // take.
  const Mix mixes[] = {
      {.title = "short streams, taken often",
       .min_steps = 1,
       .max_steps = 50,
       .symbols = 4,
       .busy = 0.4,
       .weights = {10, 10, 4, 6, 4, 6, 1, 4, 4, 12}},
      {.title = "a stall through a busy symbol's news beside quiet ones",
       .min_steps = 300,
       .max_steps = 700,
       .symbols = 6,
       .busy = 0.95,
       .weights = {2, 40, 2, 4, 1, 2, 0.1, 0.3, 0.3, 0.05}},
      {.title = "a stall through more alerts than the list keeps",
       .min_steps = 1100,
       .max_steps = 1800,
       .symbols = 3,
       .busy = 0.5,
       .weights = {40, 3, 1, 2, 2, 2, 0.05, 0.2, 0.2, 0.02}},
  };
  const std::size_t sequences[] = {1000, 30, 6};
  for (std::size_t m = 0; m < std::size(mixes); ++m) {
    for (std::uint64_t seed = 1; seed <= sequences[m]; ++seed) {
      SCOPED_TRACE(::testing::Message() << mixes[m].title << ", seed " << seed);
      Stream run(seed * 1000 + m, mixes[m]);
      run.play();
      if (::testing::Test::HasFailure()) return;
      run.check();
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace quistral::platform
