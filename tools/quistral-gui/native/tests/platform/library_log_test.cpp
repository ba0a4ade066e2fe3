/*
 * Tests that messages logged through GLib come out through the project's log sink as its own
 * lines, keeping level and domain and obeying the same level limit.
 */
#include "platform/library_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quistral::platform {
namespace {

TEST(LibraryLog, GlibRecordsBecomeOurLinesWithTheSameLevelLimit) {
  std::vector<std::string> lines;
  log::set_sink_for_testing([&](std::string_view line) { lines.emplace_back(line); });
  forward_library_logs();
  // A second call must not add a second forwarder; the count of three lines below would catch a
  // doubled record.
  forward_library_logs();

  log_through_glib("Gtk", log::Level::Warn, "cannot open display");
  log_through_glib("GLib-GObject", log::Level::Error, "invalid cast");
  log_through_glib("WebKit", log::Level::Info, "two\nlines");
  log_through_glib("WebKit", log::Level::Debug, "dropped");
  log::set_sink_for_testing(nullptr);

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with(" WARN Gtk: cannot open display")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("ERROR GLib-GObject: invalid cast")) << lines[1];
  // The newline comes out escaped, so one record stays one line.
  EXPECT_TRUE(lines[2].ends_with(" INFO WebKit: two\\nlines")) << lines[2];
}

}  // namespace
}  // namespace quistral::platform
