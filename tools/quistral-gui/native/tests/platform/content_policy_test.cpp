/*
 * Tests page_content_security_policy, which merges a configured policy with a page's inline script
 * hashes. Configured directives keep their text and order, with empty ones dropped and outer white
 * space trimmed. A script-src, matched in any case, gets 'self' placed first and the missing
 * hashes appended; when there is none, one is added after the configured directives. Four closing
 * directives are then appended, except those the configuration already names.
 */
#include "platform/content_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quistral::platform {
namespace {

// What every page policy ends with unless the configuration names these directives itself.
constexpr std::string_view kClosed =
    "; base-uri 'none'; form-action 'none'; frame-src 'none'; object-src 'none'";

// Appends the full closing tail to an expected policy, for the cases that configure none of those
// four directives.
std::string closed(std::string_view policy) {
  return std::string(policy) + std::string(kClosed);
}

// In the upper case row the name comes out as "script-src", and 'sha256-AAA=', already configured,
// is not added a second time. In the cdn row 'self' goes in ahead of the configured source.
TEST(ContentPolicy, ScriptSourcesJoinTheConfiguredPolicy) {
  const std::vector<std::string_view> two = {"'sha256-AAA='", "'sha256-BBB='"};
  struct Case {
    std::string_view name;
    std::string_view configured;
    std::vector<std::string_view> hashes;
    std::string expected;
  };
  const Case cases[] = {
      {.name = "application policy",
       .configured = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;",
       .hashes = two,
       .expected = closed("default-src 'self'; style-src 'self' 'unsafe-inline'; "
                          "img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='")},
      {.name = "no hashes",
       .configured = "default-src 'self'",
       .hashes = {},
       .expected = closed("default-src 'self'; script-src 'self'")},
      {.name = "empty policy",
       .configured = "",
       .hashes = two,
       .expected = closed("script-src 'self' 'sha256-AAA=' 'sha256-BBB='")},
      {.name = "script-src without self",
       .configured = "script-src https://cdn.example; img-src data:",
       .hashes = two,
       .expected = closed("script-src 'self' https://cdn.example 'sha256-AAA=' 'sha256-BBB='; "
                          "img-src data:")},
      {.name = "script-src with self, upper case name",
       .configured = "SCRIPT-SRC 'self' 'sha256-AAA='",
       .hashes = two,
       .expected = closed("script-src 'self' 'sha256-AAA=' 'sha256-BBB='")},
      {.name = "white space and empty directives",
       .configured = "  default-src   'self' ;; ",
       .hashes = two,
       .expected = closed("default-src   'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_content_security_policy(c.configured, c.hashes), c.expected);
  }
}

// style-src passes through unchanged and the hashes go only into script-src, since a hash in
// style-src would make browsers ignore its 'unsafe-inline'.
TEST(ContentPolicy, StyleSourcesGetNoHashSoInlineStylesKeepWorking) {
  const std::vector<std::string_view> hashes = {"'sha256-AAA='"};
  const std::string policy =
      page_content_security_policy("style-src 'self' 'unsafe-inline'", hashes);
  EXPECT_EQ(policy, closed("style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAA='"));
}

// A closing directive named in the configuration, in any case, keeps its configured value and is
// left out of the tail. The others follow script-src in the order base-uri, form-action,
// frame-src, object-src; with all four configured, script-src comes last.
TEST(ContentPolicy, ClosedDirectivesYieldToConfiguredOnes) {
  struct Case {
    std::string_view configured;
    std::string_view expected;
  };
  const Case cases[] = {
      {.configured = "base-uri 'self'",
       .expected = "base-uri 'self'; script-src 'self'; form-action 'none'; frame-src 'none'; "
                   "object-src 'none'"},
      {.configured = "FORM-ACTION https://a.example; Object-Src 'self'",
       .expected = "FORM-ACTION https://a.example; Object-Src 'self'; script-src 'self'; "
                   "base-uri 'none'; frame-src 'none'"},
      {.configured = "frame-src 'none'; base-uri 'none'; object-src 'none'; form-action 'none'",
       .expected = "frame-src 'none'; base-uri 'none'; object-src 'none'; form-action 'none'; "
                   "script-src 'self'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    EXPECT_EQ(page_content_security_policy(c.configured, {}), c.expected);
  }
}

}  // namespace
}  // namespace quistral::platform
