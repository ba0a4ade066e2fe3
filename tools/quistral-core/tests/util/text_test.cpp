/*
 * Table tests of the text helpers: escape_control, debug_quoted with debug_optional, is_valid_utf8
 * and to_valid_utf8. Each case runs under SCOPED_TRACE, so a failure names its input.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace quistral {
namespace {

TEST(EscapeControl, EscapesControlCharactersOnly) {
  // Cases built with an explicit length keep their embedded NUL, which a C-string constructor
  // would stop at.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\nb", "a\\nb"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\x7f", "\\u007f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_control(c.in), c.out);
  }
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/u/.config/settings.json", R"("/home/u/.config/settings.json")"},
      {R"(C:\a\b)", R"("C:\\a\\b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc", R"("a\nb\tc")"},
      {std::string("\0\x1b", 2), R"("\0\u{1b}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(debug_quoted(c.in), c.out);
  }
  EXPECT_EQ(debug_optional(std::nullopt), "None");
  EXPECT_EQ(debug_optional(std::string("x")), R"(Some("x"))");
}

// The empty string counts as valid.
TEST(Utf8, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
  }
}

// In the surrogate case each of the three bytes becomes its own replacement, while the stray byte
// between two good sequences becomes a single one.
TEST(Utf8, MalformedBytesBecomeReplacementCharacters) {
  const std::string kReplacement = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string valid;
  } cases[] = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xff", kReplacement},
      {"a\xc3", "a" + kReplacement},                                        // cut short at the end
      {"\xed\xa0\x80x", kReplacement + kReplacement + kReplacement + "x"},  // a surrogate
      {"\xe2\x82\xac\x80\xe2\x82\xac", "\xe2\x82\xac" + kReplacement + "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_valid_utf8(c.text), c.valid);
    // For every case, the repaired text must also pass the validator.
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.text)));
  }
}

}  // namespace
}  // namespace quistral
