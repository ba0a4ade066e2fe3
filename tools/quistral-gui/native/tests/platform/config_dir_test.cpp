/*
 * Tests the config directory choice: XDG_CONFIG_HOME is used when usable, otherwise HOME. It
 * covers config_dir_from with passed values, config_dir with the live environment, and quoting of
 * paths for log lines.
 */
#include "platform/config_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quistral::platform {
namespace {

// XDG_CONFIG_HOME counts only when non-empty and absolute. Otherwise HOME must be absolute and
// gets ".config" appended. When neither qualifies the result is nullopt, as it is for a relative
// HOME.
TEST(ConfigDir, XdgConfigHomeThenHome) {
  struct Case {
    const char* name;
    const char* xdg;
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"xdg wins", "/x/conf", "/home/u", "/x/conf/sorrendal/quistral-gui/config"},
      {"home without xdg", nullptr, "/home/u", "/home/u/.config/sorrendal/quistral-gui/config"},
      {"empty xdg", "", "/home/u", "/home/u/.config/sorrendal/quistral-gui/config"},
      {"relative xdg is ignored", "conf", "/home/u",
       "/home/u/.config/sorrendal/quistral-gui/config"},
      {"neither", nullptr, nullptr, std::nullopt},
      {"both empty", "", "", std::nullopt},
      {"relative home", nullptr, "home/u", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::filesystem::path> dir = config_dir_from(c.xdg, c.home);
    ASSERT_EQ(dir.has_value(), c.expected.has_value());
    if (dir) {
      EXPECT_EQ(dir->string(), *c.expected);
    }
  }
}

// The steps run in order so that each setenv or unsetenv decides which branch config_dir takes.
// The final call, with both variables unset, must give nullopt.
TEST(ConfigDir, ReadsTheEnvironment) {
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1), 0);
  ASSERT_EQ(config_dir()->string(), "/tmp/xdg-test/sorrendal/quistral-gui/config");
  ASSERT_EQ(unsetenv("XDG_CONFIG_HOME"), 0);
  ASSERT_EQ(setenv("HOME", "/tmp/home-test", 1), 0);
  EXPECT_EQ(config_dir()->string(), "/tmp/home-test/.config/sorrendal/quistral-gui/config");
  ASSERT_EQ(unsetenv("HOME"), 0);
  EXPECT_FALSE(config_dir());
}

TEST(QuotedPath, EscapesForALogLine) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const Case cases[] = {
      {"/home/u/.config/settings.json", R"("/home/u/.config/settings.json")"},
      {R"(/a\b/"c")", R"("/a\\b/\"c\"")"},
      {"/new\nline\tand\x1b", R"("/new\nline\tand\u001b")"},
      {"/caf\xC3\xA9", "\"/caf\xC3\xA9\""},
      {"/bad\xff", R"("/bad\xff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoted_path(c.path), c.quoted);
  }
}

}  // namespace
}  // namespace quistral::platform
