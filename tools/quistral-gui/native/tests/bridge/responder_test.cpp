/*
 * Tests Responder, which gives each command exactly one answer through a sink. The first resolve
 * or reject stands, and later calls are ignored. A responder destroyed or assigned over without an
 * answer reports Dropped, with a text naming the command. Moves carry the pending answer. An
 * optional placer supplies a sink that is taken once, and the answer then goes through it. The
 * fixture's make records every outcome in answers, so each test can count them.
 */
#include "bridge/responder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quistral::bridge {
namespace {

struct Answer {
  Responder::Outcome outcome;
  std::string text;
};

class ResponderTest : public ::testing::Test {
 protected:
  // Every responder made here records into the fixture's answers, so the counts also cover
  // responders already destroyed inside a test.
  Responder make(std::string command) {
    return Responder(std::move(command), [this](Responder::Outcome o, std::string text) {
      answers.push_back({o, std::move(text)});
    });
  }
  std::vector<Answer> answers;
};

TEST_F(ResponderTest, FirstAnswerStandsAndLaterOnesAreIgnored) {
  {
    Responder r = make("get_alerts");
    r.resolve("[1]");
    EXPECT_TRUE(r.answered());
    // Both later calls are ignored, and the assertions below see only one entry for this
    // responder.
    r.reject("late");
    r.resolve("[2]");
  }
  {
    Responder r = make("clear_alerts");
    r.reject("disk full");
    r.resolve("null");
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].outcome, Responder::Outcome::Result);
  EXPECT_EQ(answers[0].text, "[1]");
  EXPECT_EQ(answers[1].outcome, Responder::Outcome::Error);
  EXPECT_EQ(answers[1].text, "disk full");
}

TEST_F(ResponderTest, DroppedUnansweredRejectsNamingTheCommand) {
  { Responder r = make("reconnect"); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].outcome, Responder::Outcome::Dropped);
  EXPECT_EQ(answers[0].text, "command reconnect ended without an answer");
  EXPECT_EQ(answers[0].text, dropped_answer_text("reconnect"));
}

TEST_F(ResponderTest, MovingCarriesTheOneAnswer) {
  Responder first = make("a");
  Responder moved = std::move(first);
  std::vector<Responder> kept;
  kept.push_back(std::move(moved));
  kept.front().resolve("true");
  // Only the vector's element still holds the responder; clearing it destroys an answered
  // responder, which must not add a Dropped entry.
  kept.clear();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "true");
}

TEST_F(ResponderTest, AssigningOverAnUnansweredResponderDropsIt) {
  Responder target = make("old");
  // Move-assigning over the unanswered old responder drops it at once, before the new one answers.
  target = make("new");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].outcome, Responder::Outcome::Dropped);
  EXPECT_EQ(answers[0].text, "command old ended without an answer");
  target.resolve("1");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].text, "1");
  EXPECT_EQ(target.command(), "new");
}

TEST_F(ResponderTest, AnswersFromAnotherThread) {
  Responder r = make("fetch_recent_news");
  // The responder moves into the lambda, so the answer is given and recorded on the worker thread;
  // the join makes that record visible to the checks.
  std::thread worker([r = std::move(r)]() mutable { r.resolve("[]"); });
  worker.join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "[]");
}

// An answer that takes its place goes through the place's sink, whatever it is (also when dropped);
// without a place (the placer has none, or there is no placer) it goes to the call directly.
// A place is taken once, and not after the answer.
TEST_F(ResponderTest, APlacedAnswerGoesThroughItsPlace) {
  struct Case {
    const char* title;
    bool has_place;
    bool answer;  // else dropped
    std::vector<std::string> placed;
    std::vector<std::string> direct;
  };
  const Case cases[] = {
      {"placed and answered", true, true, {"R:[1]"}, {}},
      {"placed and dropped", true, false, {"D:command c ended without an answer"}, {}},
      {"no place to take", false, true, {}, {"R:[1]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> placed;
    std::vector<std::string> direct;
    int placers = 0;
    const auto note = [](std::vector<std::string>& to) {
      return [&to](Responder::Outcome o, std::string text) {
        to.push_back((o == Responder::Outcome::Result  ? "R:"
                      : o == Responder::Outcome::Error ? "E:"
                                                       : "D:") +
                     text);
      };
    };
    {
      // The third argument is the placer. Each case expects the placer to be called exactly once,
      // however many times take_place runs.
      Responder r("c", note(direct), [&]() -> Responder::Sink {
        ++placers;
        if (!c.has_place) return {};
        return note(placed);
      });
      r.take_place();
      r.take_place();
      if (c.answer) r.resolve("[1]");
      // A take_place after the answer must not call the placer again.
      r.take_place();
    }
    EXPECT_EQ(placers, 1);
    EXPECT_EQ(placed, c.placed);
    EXPECT_EQ(direct, c.direct);
  }
  // Without a placer the answer goes directly.
  {
    Responder r = make("plain");
    r.take_place();
    r.resolve("2");
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "2");
}

}  // namespace
}  // namespace quistral::bridge
