/*
 * Tests that the dispatcher runs a command only when its name exactly matches a row in the
 * installed table, handing the body the arguments and a responder. Every responder the fixture
 * makes writes its outcome and text into `answers`, so each test reads back what was answered and
 * how. A refused dispatch returns false and leaves a single Dropped record. A rejected install
 * returns an error message and keeps the table installed before it.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quistral::commands {
namespace {

using bridge::Responder;

struct Answer {
  Responder::Outcome outcome;
  std::string text;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // The callback appends to `answers`, so the fixture must outlive every responder it hands out.
  Responder responder(std::string command) {
    return Responder(std::move(command), [this](Responder::Outcome o, std::string text) {
      answers.push_back({o, std::move(text)});
    });
  }
  bool dispatch(std::string name, std::string args = "{}") {
    // `name` is taken by value, so it is still intact when it is used again for the responder.
    return dispatcher.dispatch(name, std::move(args), responder(name));
  }
  // A body that answers with its own name.
  static Command echo(std::string name) {
    // The name is wrapped in quotes, making the answer a JSON string: echo("get_alerts") resolves
    // with "\"get_alerts\"".
    return {name, [name](std::string, Responder r) { r.resolve("\"" + name + "\""); }};
  }

  Dispatcher dispatcher;
  std::vector<Answer> answers;
};

TEST_F(DispatcherTest, UnknownNamesAreRefusedWithoutAnAnswer) {
  ASSERT_TRUE(dispatcher.install({echo("get_alerts"), echo("close_window")}));
  // Refused names drop their responder; the shell answers for them.
  const std::string names[] = {"",
                               "get_alert",
                               "Get_alerts",
                               "get_alerts ",
                               " get_alerts",
                               "GET_ALERTS",
                               "get_alerts\n",
                               std::string("get_alerts\0x", 12)};
  // Each entry differs from an installed name only by case, spacing, a newline or a trailing NUL,
  // so only an exact byte match is accepted.
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    answers.clear();
    EXPECT_FALSE(dispatch(name));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Responder::Outcome::Dropped);
  }
}

TEST_F(DispatcherTest, IncompleteTablesAreRefusedWhole) {
  ASSERT_TRUE(dispatcher.install({echo("close_window")}));
  struct Case {
    std::string name;
    std::vector<Command> table;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({.name = "a row without a body",
                   .table = {echo("get_alerts"), Command{"clear_alerts", nullptr}},
                   .error = "command clear_alerts has no body"});
  cases.push_back({.name = "a name twice",
                   .table = {echo("get_alerts"), echo("get_alerts")},
                   .error = "command get_alerts is in the table twice"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto installed = dispatcher.install(std::move(c.table));
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message, c.error);
    // The table installed before stays in force.
    answers.clear();
    EXPECT_TRUE(dispatch("close_window"));
    // get_alerts was only in the rejected table, so this is refused: `answers` holds the echo
    // text, then a Dropped record.
    EXPECT_FALSE(dispatch("get_alerts"));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].text, "\"close_window\"");
  }
}

TEST_F(DispatcherTest, BodiesGetTheArgumentsAndTheResponder) {
  std::optional<Responder> kept;
  std::string seen_args;
  ASSERT_TRUE(dispatcher.install(
      {echo("get_alerts"), {"fetch_recent_news", [&](std::string args, Responder r) {
                              seen_args = std::move(args);
                              // Keeping the responder holds back the answer until `kept->resolve`.
                              kept.emplace(std::move(r));
                            }}}));
  EXPECT_TRUE(dispatch("fetch_recent_news", R"({"limit":10})"));
  EXPECT_EQ(seen_args, R"({"limit":10})");
  EXPECT_TRUE(answers.empty()) << "the body answers when it is done, not the dispatcher";
  kept->resolve("[]");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "[]");

  // Each call runs the body again; nothing is merged or queued.
  EXPECT_TRUE(dispatch("fetch_recent_news"));
  // This emplace destroys the pending responder from the previous call, which records Dropped and
  // brings the count to 2.
  EXPECT_TRUE(dispatch("fetch_recent_news"));
  EXPECT_EQ(answers.size(), 2u) << "replacing the kept responder dropped the earlier call";
  EXPECT_TRUE(dispatch("get_alerts"));
  EXPECT_EQ(answers.back().text, "\"get_alerts\"");
}

}  // namespace
}  // namespace quistral::commands
