#include "platform/content_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quistral::platform {
namespace {

TEST(ContentPolicy, ScriptSourcesJoinTheConfiguredPolicy) {
  const std::vector<std::string_view> two = {"'sha256-AAA='", "'sha256-BBB='"};
  struct Case {
    std::string_view name;
    std::string_view configured;
    std::vector<std::string_view> hashes;
    std::string_view expected;
  };
  const Case cases[] = {
      {"application policy",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;", two,
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
       "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"no hashes", "default-src 'self'", {}, "default-src 'self'; script-src 'self'"},
      {"empty policy", "", two, "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"script-src without self", "script-src https://cdn.example; img-src data:", two,
       "script-src 'self' https://cdn.example 'sha256-AAA=' 'sha256-BBB='; img-src data:"},
      {"script-src with self, upper case name", "SCRIPT-SRC 'self' 'sha256-AAA='", two,
       "script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
      {"white space and empty directives", "  default-src   'self' ;; ", two,
       "default-src   'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_content_security_policy(c.configured, c.hashes), c.expected);
  }
}

TEST(ContentPolicy, StyleSourcesGetNoHashSoInlineStylesKeepWorking) {
  const std::vector<std::string_view> hashes = {"'sha256-AAA='"};
  const std::string policy =
      page_content_security_policy("style-src 'self' 'unsafe-inline'", hashes);
  EXPECT_EQ(policy, "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAA='");
}

}  // namespace
}  // namespace quistral::platform
