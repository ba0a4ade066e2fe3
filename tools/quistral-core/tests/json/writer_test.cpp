#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace quistral::json {
namespace {

TEST(FloatText, F64PlainAndExponentThresholds) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.000001, "1e-6"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_f64(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

// The significant digits of a number's text, without sign, point, exponent or the zeros that
// stand before the first or after the last non-zero digit.
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(FloatText, F64DigitsAreTheShortestThatReadBack) {
  // Values with a few decimals (the usual feed numbers) take a quicker road than the others:
  // both must give the shortest digits that read back exactly, as std::to_chars finds them.
  std::mt19937_64 random(20261215);
  std::vector<double> values = {0.1,
                                0.2,
                                0.3,
                                1.005,
                                2.675,
                                9.995,
                                12.34,
                                99.99,
                                1e-5,
                                1e15,
                                999999999999999.9,
                                0.000123,
                                4.35,
                                8.5e6,
                                1e14,
                                123456789.125,
                                0.07,
                                1.7976931348623157e308};
  for (int i = 0; i < 20000; ++i) {
    // A decimal of up to nine digits with up to eight decimals, either sign.
    const auto digits = static_cast<double>(random() % 1'000'000'000);
    const double scale = std::pow(10.0, static_cast<double>(random() % 9));
    values.push_back((random() % 2 ? -1 : 1) * digits / scale);
    // Any bit pattern of a finite double.
    const std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double v : values) {
    std::string out;
    append_f64(out, v);
    SCOPED_TRACE(out);
    double back = 0;
    const auto read = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(read.ptr, out.data() + out.size());
    EXPECT_EQ(back, v);
    char shortest[64];
    const auto written =
        std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
    EXPECT_EQ(significant_digits(out), significant_digits(std::string_view(shortest, written.ptr)));
  }
}

TEST(FloatText, F32UsesItsOwnShortestDigits) {
  struct Case {
    float value;
    const char* text;
  };
  const Case cases[] = {
      {0.3f, "0.3"},
      {1e13f, "1e+13"},
      {9999999e6f, "9999999000000.0"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {0.35f, "0.35"},
      {16777216.0f, "16777216.0"},
      {-0.75f, "-0.75"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_f32(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Writer, NonFiniteFloatsAreNull) {
  std::string out;
  Writer w(out);
  w.begin_array();
  w.f64(std::numeric_limits<double>::infinity());
  w.f64(std::nan(""));
  w.f32(-std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(out, "[null,null,null]");
}

TEST(Writer, EscapesQuoteBackslashAndControlCharactersOnly) {
  std::string out;
  append_quoted(out, "a\"b\\c\n\t\x01\x1f\x7f é/");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f é/\"");
}

TEST(Writer, EscapesWhereverTheByteStandsInALongText) {
  // Long texts are scanned in blocks of eight bytes: put each escaped byte at every offset of a
  // block, beside bytes that only look close (high bytes, 0x20, 0x7f).
  const std::string filler =
      "\x7f \xc3\xa9"
      "abcdefghijklmnop";
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const auto& [byte, escaped] : escapes) {
    for (std::size_t at = 0; at <= filler.size(); ++at) {
      std::string text = filler;
      text.insert(at, 1, byte);
      SCOPED_TRACE(text);
      std::string out;
      append_quoted(out, text);
      EXPECT_EQ(out, "\"" + filler.substr(0, at) + std::string(escaped) + filler.substr(at) + "\"");
    }
  }
}

TEST(Writer, CompactTextGrowsPastItsFirstRoomAndKeepsWhatCameBefore) {
  // Escapes expand six-fold, well beyond the room first asked for; appending keeps the prefix.
  const std::vector<std::string> texts = {std::string(3000, '\x01'), std::string(5000, 'a'),
                                          std::string(700, '"')};
  std::string out = "prefix:";
  append(out, texts);
  std::string expected = "prefix:[\"";
  for (int i = 0; i < 3000; ++i) expected += "\\u0001";
  expected += "\",\"" + std::string(5000, 'a') + "\",\"";
  for (int i = 0; i < 700; ++i) expected += "\\\"";
  expected += "\"]";
  EXPECT_EQ(out, expected);
}

TEST(Writer, PrettyIndentsByTwoSpaces) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  w.member("a", std::int64_t{1});
  w.member("list", std::vector<std::string>{"x", "y"});
  w.member("empty", std::vector<std::string>{});
  w.key("nested");
  w.begin_object();
  w.member("b", true);
  w.end_object();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n"
            "  \"nested\": {\n    \"b\": true\n  }\n}");
}

}  // namespace
}  // namespace quistral::json
