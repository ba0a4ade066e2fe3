/*
 * Tests the shell's behaviour that needs no display. Creating a shell with neither DISPLAY nor
 * WAYLAND_DISPLAY set must fail with a readable message. A table of addresses fixes which ones the
 * page may navigate to and which ones go to the browser.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/shell.hpp"

namespace quistral::platform {
namespace {

TEST(ShellWithoutDisplay, CreateFailsWithADescription) {
  ASSERT_EQ(unsetenv("DISPLAY"), 0);
  ASSERT_EQ(unsetenv("WAYLAND_DISPLAY"), 0);
  static const AssetTable empty({}, {}, {}, "");
  AppContext context;
  context.assets = &empty;
  auto shell = Shell::create(context, nullptr, nullptr);
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message, "cannot open display (DISPLAY is not set)");
}

TEST(ShellNavigation, OnlyThePageSchemeAndBrowserAddresses) {
  struct Case {
    std::string_view uri;
    bool navigate;
    bool browser;
  };
  const Case cases[] = {
      {"quistral://localhost/index.html", true, false},
      {"QUISTRAL://localhost/second.html", true, false},
      {"https://example.org/a?b=c", false, true},
      {"http://example.org/", false, true},
      {"HTTPS://example.org/", false, true},
      {"https://[::1/", false, false},
      {"https://example.org:99999/", false, false},
      {"about:blank", false, false},
      {"data:text/html,<p>x</p>", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://example.org/f", false, false},
      {"quistralx://localhost/", false, false},
      {"", false, false},
  };
  // The cases expect schemes to match regardless of case, but quistralx is not treated as
  // quistral, and https addresses with a malformed host or a port above 65535 go nowhere.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(page_may_navigate_to(c.uri), c.navigate);
    EXPECT_EQ(opens_in_browser(c.uri), c.browser);
  }
}

}  // namespace
}  // namespace quistral::platform
