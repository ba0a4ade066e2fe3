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
  Responder make(std::string command) {
    return Responder(std::move(command),
                     [this](Responder::Outcome o, std::string text, std::uint64_t) {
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
  kept.clear();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "true");
}

TEST_F(ResponderTest, AssigningOverAnUnansweredResponderDropsIt) {
  Responder target = make("old");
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
  std::thread worker([r = std::move(r)]() mutable { r.resolve("[]"); });
  worker.join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "[]");
}

}  // namespace
}  // namespace quistral::bridge
