/*
 * Checks the text each log call produces by swapping the output for a capture that collects every
 * emitted line. The tests cover the line layout of timestamp, level, target and formatted message,
 * and that debug and trace calls emit nothing. They also check that colouring wraps only the level
 * label, and how the value of the no-colour setting is judged.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace quistral::log {
namespace {

// Every line the logger emits during a test lands in `lines`, so the tests read back exactly what
// would have been written.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  // Passing nullptr lets the sink drop the lambda, which captures `this`, so it does not outlive
  // the fixture whose vector it fills.
  void TearDown() override { set_sink_for_testing(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(LogTest, LineLayoutIsTimeLevelTargetMessage) {
  info(kGui, "Starting {}", "up");
  warn(kWsConsumer, "careful");
  error(kQuicConsumer, "broke");
  ASSERT_EQ(lines.size(), 3u);
  // The level field is always five characters, right-aligned (" INFO", " WARN", "ERROR"). The
  // timestamp ends in Z and carries six fractional digits, and the target is one token without
  // spaces, followed by ": " and the message.
  const std::regex layout(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z ( INFO| WARN|ERROR) (\S+): (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, layout)) << lines[0];
  EXPECT_EQ(m[1], " INFO");
  EXPECT_EQ(m[2], "quistral_gui");
  EXPECT_EQ(m[3], "Starting up");
  ASSERT_TRUE(std::regex_match(lines[1], m, layout)) << lines[1];
  EXPECT_EQ(m[1], " WARN");
  EXPECT_EQ(m[2], "quistral_core::ws_consumer");
  ASSERT_TRUE(std::regex_match(lines[2], m, layout)) << lines[2];
  EXPECT_EQ(m[1], "ERROR");
}

TEST_F(LogTest, DebugAndTraceAreDropped) {
  debug(kQuicConsumer, "per message {}", 1);
  log(Level::Trace, kGui, "noise");
  EXPECT_TRUE(lines.empty());
}

TEST_F(LogTest, ColourWrapsOnlyTheLevelLabel) {
  // The second argument turns colouring on for this sink, so each line is built with escape
  // sequences around the level label.
  set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); }, true);
  error(kGui, "x");
  warn(kGui, "x");
  info(kGui, "x");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\x1b[31mERROR\x1b[0m quistral_gui: x"), std::string::npos);
  EXPECT_NE(lines[1].find("\x1b[33m WARN\x1b[0m quistral_gui: x"), std::string::npos);
  EXPECT_NE(lines[2].find("\x1b[32m INFO\x1b[0m quistral_gui: x"), std::string::npos);
}

// Colours stay on for a null pointer, an empty value and a byte that is not valid UTF-8; only
// non-empty valid text such as "1" turns them off.
TEST(NoColor, ColoursOffOnlyForNonEmptyValidText) {
  EXPECT_TRUE(colours_for_no_color(nullptr));
  EXPECT_TRUE(colours_for_no_color(""));
  EXPECT_FALSE(colours_for_no_color("1"));
  EXPECT_TRUE(colours_for_no_color("\xff"));
}

}  // namespace
}  // namespace quistral::log
