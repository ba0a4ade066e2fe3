#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "settings/app_version.hpp"

namespace quistral::commands {
namespace {

using platform::Responder;

struct Answer {
  Responder::Outcome outcome;
  std::string text;
};

class DispatcherTest : public ::testing::Test {
 protected:
  Responder responder(std::string command) {
    return Responder(std::move(command), [this](Responder::Outcome o, std::string text) {
      answers.push_back({o, std::move(text)});
    });
  }
  bool dispatch(std::string name, std::string args = "{}") {
    return dispatcher.dispatch(name, std::move(args), responder(name));
  }

  Dispatcher dispatcher;
  std::vector<Answer> answers;
};

TEST_F(DispatcherTest, TableHoldsTheNineteenDistinctCommands) {
  const std::set<std::string_view> names(kCommandNames.begin(), kCommandNames.end());
  EXPECT_EQ(names.size(), 19u);
  EXPECT_EQ(kCommandNames.back(), "get_version");
}

TEST_F(DispatcherTest, GetVersionIsAnsweredAtOnceWhateverTheArguments) {
  for (std::string args : {"{}", "null", R"({"x":[1,2]})", "not json"}) {
    SCOPED_TRACE(args);
    answers.clear();
    EXPECT_TRUE(dispatch("get_version", args));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Responder::Outcome::Result);
    EXPECT_EQ(answers[0].text, "\"" + std::string(APP_VERSION) + "\"");
  }
  EXPECT_EQ(answers[0].text, "\"0.9.9 (56efa0b3)\"");
}

TEST_F(DispatcherTest, UnknownNamesAreRefusedWithoutAnAnswer) {
  // Refused names drop their responder; the shell answers for them.
  const std::string names[] = {"",
                               "get_alert",
                               "Get_alerts",
                               "get_alerts ",
                               " get_alerts",
                               "GET_VERSION",
                               "get_version\n",
                               std::string("get_alerts\0x", 12)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    answers.clear();
    EXPECT_FALSE(dispatch(name));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Responder::Outcome::Dropped);
  }
}

TEST_F(DispatcherTest, KnownNameWithoutABodyRejectsAtOnce) {
  for (std::string_view name : kCommandNames) {
    if (name == "get_version") continue;
    SCOPED_TRACE(name);
    answers.clear();
    EXPECT_TRUE(dispatch(std::string(name)));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].outcome, Responder::Outcome::Error);
    EXPECT_EQ(answers[0].text, "command " + std::string(name) + " is not available");
  }
}

TEST_F(DispatcherTest, RegisteredBodyGetsArgumentsAndResponder) {
  std::optional<Responder> kept;
  std::string seen_args;
  ASSERT_TRUE(dispatcher.register_body("fetch_recent_news", [&](std::string args, Responder r) {
    seen_args = std::move(args);
    kept.emplace(std::move(r));
  }));
  EXPECT_TRUE(dispatch("fetch_recent_news", R"({"limit":10})"));
  EXPECT_EQ(seen_args, R"({"limit":10})");
  EXPECT_TRUE(answers.empty()) << "the body answers when it is done, not the dispatcher";
  kept->resolve("[]");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].text, "[]");

  // Each call runs the body again; nothing is merged or queued.
  EXPECT_TRUE(dispatch("fetch_recent_news"));
  EXPECT_TRUE(dispatch("fetch_recent_news"));
  EXPECT_EQ(answers.size(), 2u) << "replacing the kept responder dropped the earlier call";
}

TEST_F(DispatcherTest, RegistrationIsLimitedToTheTableAndSparesGetVersion) {
  auto body = [](std::string, Responder r) { r.resolve("null"); };
  EXPECT_FALSE(dispatcher.register_body("no_such_command", body));
  EXPECT_FALSE(dispatcher.register_body("get_version", body));
  EXPECT_TRUE(dispatcher.register_body("close_window", body));
  EXPECT_TRUE(dispatch("get_version"));
  EXPECT_EQ(answers.back().text, "\"0.9.9 (56efa0b3)\"");
  EXPECT_TRUE(dispatch("close_window"));
  EXPECT_EQ(answers.back().text, "null");
}

}  // namespace
}  // namespace quistral::commands
