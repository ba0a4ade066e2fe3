/*
 * Tests the JSON text output layer: float formatting through append_f64 and append_f32, string
 * escaping through append_quoted, the streaming Writer in compact and pretty modes, and whole
 * records described through Mapping. The float tests check fixed tables of expected text, then
 * round-trip thousands of random doubles against std::to_chars. The record test writes one Row
 * through two paths: the typed write, whose plan has direct entries, and detail::write_compact
 * over a description built without a sample record, whose plan has none. Both must give identical
 * text.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/plan.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace quistral::json {
namespace {

// The table pins where plain notation switches to exponent form. 9999999999999998.0 stays plain
// while 1e16 becomes "1e+16", and 0.00001 stays plain while 0.000001 becomes "1e-6". Plain results
// always keep a fractional part, as in "100.0", and exponents carry no leading zeros.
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
    // Labels any failure with the expected text so the failing case can be identified.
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
  // Only the part before any 'e' is scanned; with no 'e', find gives npos and substr keeps the
  // whole text.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  // Safe to add one here because the npos check above guarantees a non-zero digit exists.
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// Only the digits are compared, because append_f64 and scientific to_chars lay out the same digits
// differently.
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
  // Each round adds a short decimal and, when finite, a random bit pattern, up to 40000 extra
  // values.
  for (int i = 0; i < 20000; ++i) {
    // A decimal of up to nine digits with up to eight decimals, either sign.
    const auto digits = static_cast<double>(random() % 1'000'000'000);
    const double scale = std::pow(10.0, static_cast<double>(random() % 9));
    // Dividing by a power of ten up to 1e8 gives values such as 123.45678 that have few decimals.
    values.push_back((random() % 2 ? -1 : 1) * digits / scale);
    // Any bit pattern of a finite double.
    const std::uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    // NaN and infinity patterns are skipped, since they cannot round-trip through from_chars
    // equality.
    if (std::isfinite(any)) values.push_back(any);
  }
  for (double v : values) {
    std::string out;
    append_f64(out, v);
    SCOPED_TRACE(out);
    double back = 0;
    const auto read = std::from_chars(out.data(), out.data() + out.size(), back);
    // The whole text must parse; a trailing character left unread would stop the test here.
    ASSERT_EQ(read.ptr, out.data() + out.size());
    // This uses ==, so -0.0 reading back as 0.0 would also pass; the sign of zero is covered by
    // the table test.
    EXPECT_EQ(back, v);
    char shortest[64];
    // Scientific format makes to_chars produce the shortest round-trip digits in a single layout
    // to compare against.
    const auto written =
        std::to_chars(shortest, shortest + sizeof shortest, v, std::chars_format::scientific);
    EXPECT_EQ(significant_digits(out), significant_digits(std::string_view(shortest, written.ptr)));
  }
}

// Float digits come from the float itself, not its widened double, so 0.3f gives "0.3". The
// thresholds differ from append_f64: 0.000001f stays plain, while the same decimal as a double
// gives "1e-6".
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

// Every non-finite float, of either width and either sign, becomes null, and commas still separate
// the elements.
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
  // Texts of eight bytes or more are scanned in blocks of eight, the last block overlapping the
  // one before: put each escaped byte at every offset, beside bytes that only look close (high
  // bytes, 0x20, 0x7f), in a long text and in a short one.
  const std::string long_filler =
      "\x7f \xc3\xa9"
      "abcdefghijklmnop";
  // The literal is split after "\xa9" because a hex escape would otherwise absorb the following
  // 'a'. The long filler is 20 bytes and the short one is 5, so one inserted byte gives 21 and 6.
  const std::string short_filler =
      "\x7f \xc3\xa9"
      "a";
  // '\0' is passed as data, since the std::string carries its own length.
  const std::pair<char, std::string_view> escapes[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  for (const std::string& filler : {long_filler, short_filler}) {
    for (const auto& [byte, escaped] : escapes) {
      // The offset runs through size() inclusive, so the byte is also placed after the last filler
      // byte.
      for (std::size_t at = 0; at <= filler.size(); ++at) {
        std::string text = filler;
        text.insert(at, 1, byte);
        SCOPED_TRACE(text);
        std::string out;
        append_quoted(out, text);
        EXPECT_EQ(out,
                  "\"" + filler.substr(0, at) + std::string(escaped) + filler.substr(at) + "\"");
      }
    }
  }
}

TEST(Writer, CompactTextGrowsPastItsFirstRoomAndKeepsWhatCameBefore) {
  // Escapes expand six-fold, well beyond the room first asked for; appending keeps the prefix.
  const std::vector<std::string> texts = {std::string(3000, '\x01'), std::string(5000, 'a'),
                                          std::string(700, '"')};
  std::string out = "prefix:";
  // Writes the list as a JSON array after the existing "prefix:". The first text alone grows from
  // 3000 bytes to 18000 bytes.
  append(out, texts);
  std::string expected = "prefix:[\"";
  for (int i = 0; i < 3000; ++i) expected += "\\u0001";
  expected += "\",\"" + std::string(5000, 'a') + "\",\"";
  for (int i = 0; i < 700; ++i) expected += "\\\"";
  expected += "\"]";
  EXPECT_EQ(out, expected);
}

// Pretty mode indents two spaces per level and puts ": " after each key. An empty array stays "[]"
// and the output ends with no newline.
TEST(Writer, PrettyIndentsByTwoSpaces) {
  std::string out;
  Writer w(out, true);
  w.begin_object();
  w.member("a", std::int64_t{1});
  w.member("list", std::vector<std::string>{"x", "y"});
  w.member("empty", std::vector<std::string>{});
  // key() followed by begin_object makes the nested object the value of "nested".
  w.key("nested");
  w.begin_object();
  w.member("b", true);
  w.end_object();
  w.end_object();
  EXPECT_EQ(out,
            "{\n  \"a\": 1,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"empty\": [],\n"
            "  \"nested\": {\n    \"b\": true\n  }\n}");
}

// The EnumMapping names below follow enumerator order, so light (0) is written as "light" and dark
// (1) as "dark".
enum class Shade : std::uint8_t { light, dark };

// A record of every form the compact writer writes member by member.
struct Row {
  std::string text;
  // The non-zero default is why a default Row writes "mark":"x".
  char32_t mark = U'x';
  bool on = false;
  std::int8_t tiny = 0;
  std::int16_t small = 0;
  std::int32_t mid = 0;
  std::int64_t big = 0;
  std::uint8_t ubyte = 0;
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  std::uint64_t huge = 0;
  double ratio = 0;
  float weight = 0;
  LocalDateTime at;
  UtcDateTime when;
  Shade shade = Shade::light;
  std::optional<std::string> note;
  std::optional<char32_t> initial;
  std::optional<bool> flag;
  std::optional<std::int64_t> shares;
  std::optional<std::uint32_t> breaks;
  std::optional<double> score;
  std::optional<float> mood;
  std::optional<LocalDateTime> seen;
  std::optional<UtcDateTime> split;
  std::optional<Shade> tint;
  std::optional<double> hidden_when_none;
  std::vector<std::string> tags;
  std::vector<std::string> kept_tags;
  std::string secret;
};

}  // namespace

template <>
struct EnumMapping<Shade> {
  // Index i of this array names the enumerator with value i.
  static constexpr std::array<std::string_view, 2> names{"light", "dark"};
};

template <>
struct Mapping<Row> {
  // Optional members that are none are written as null, unless omit_if_none drops them.
  // omit_if_empty drops an empty list, while kept_tags still writes []. never_written keeps
  // "secret" out of every output. The long key is 41 bytes.
  static RecordDesc describe() {
    return record<Row>(
        "Row", {
                   field<&Row::text>("text"),
                   field<&Row::mark>("mark"),
                   field<&Row::on>("on"),
                   field<&Row::tiny>("tiny"),
                   field<&Row::small>("small"),
                   field<&Row::mid>("mid"),
                   field<&Row::big>("big"),
                   field<&Row::ubyte>("ubyte"),
                   field<&Row::port>("port"),
                   field<&Row::count>("count"),
                   field<&Row::huge>("huge"),
                   field<&Row::ratio>("ratio"),
                   field<&Row::weight>("weight"),
                   field<&Row::at>("at"),
                   field<&Row::when>("when"),
                   field<&Row::shade>("shade"),
                   field<&Row::note>("note", optional),
                   field<&Row::initial>("initial", optional),
                   field<&Row::flag>("flag", optional, omit_if_none),
                   field<&Row::shares>("shares", optional),
                   field<&Row::breaks>("breaks", optional, omit_if_none),
                   field<&Row::score>("score", optional),
                   field<&Row::mood>("mood", optional, omit_if_none),
                   field<&Row::seen>("seen", optional),
                   field<&Row::split>("split", optional, omit_if_none),
                   field<&Row::tint>("tint", optional, omit_if_none),
                   field<&Row::hidden_when_none>("a_key_longer_than_thirty_two_bytes_in_all",
                                                 optional, omit_if_none),
                   field<&Row::tags>("tags", defaulted(), omit_if_empty),
                   field<&Row::kept_tags>("kept_tags", defaulted()),
                   field<&Row::secret>("secret", defaulted(), never_written),
               });
  }
};

namespace {

TEST(Writer, RecordsOfScalarsAndTextListsAreWrittenAsByTheirValueOps) {
  // The same fields described without a sample record: written through each member's ValueOps.
  static const RecordDesc general = make_record("Row", Mapping<Row>::describe().fields);
  ValueOps general_ops;
  general_ops.kind = Kind::record;
  general_ops.record = []() -> const RecordDesc& { return general; };
  // These two assertions make sure the comparison pits a direct plan against the general,
  // plan-less road.
  ASSERT_FALSE(detail::plan_of(ops_for<Row>().record()).direct().empty());
  ASSERT_TRUE(detail::plan_of(general).direct().empty());

  Row full;
  full.text = "a \"quoted\" text\n with \xc3\xa9 and a control \x01 byte";
  full.mark = U'\u00e9';
  full.on = true;
  // Each integer member holds an extreme of its type, including the minimum of int64 and the
  // maximum of uint64.
  full.tiny = -128;
  full.small = -32768;
  full.mid = 2147483647;
  full.big = std::numeric_limits<std::int64_t>::min();
  full.ubyte = 255;
  full.port = 65535;
  full.count = 4294967295u;
  full.huge = std::numeric_limits<std::uint64_t>::max();
  full.ratio = 12.34;
  full.weight = 0.3f;
  full.at = LocalDateTime{{1'772'116'205, 123'000'000}, -18'000};
  full.when = UtcDateTime{{1'772'116'205, 1'500}};
  full.shade = Shade::dark;
  full.note = "note";
  full.initial = U'\U0001F600';
  full.flag = false;
  full.shares = -5;
  full.breaks = 3;
  // Present optionals holding NaN and infinity check that both paths treat non-finite values the
  // same way.
  full.score = std::numeric_limits<double>::quiet_NaN();
  full.mood = std::numeric_limits<float>::infinity();
  full.seen = LocalDateTime{{0, 0}, 3600};
  full.split = UtcDateTime{{-1, 999'999'999}};
  full.tint = Shade::light;
  full.hidden_when_none = 1e16;
  // An empty string and an embedded quote check element escaping inside lists.
  full.tags = {"x", "", "y\"z"};
  full.kept_tags = {"k"};
  full.secret = "never";

  struct Case {
    std::string name;
    Row row;
  };
  const Case cases[] = {
      {.name = "every member holding a value", .row = full},
      {.name = "every optional none, every list empty", .row = Row{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    // The general writer reads the record through a pointer and its ValueOps, giving the reference
    // text for this case.
    detail::write_compact(expected, general_ops, &c.row);
    EXPECT_EQ(write(c.row), expected);
    // "secret" must be absent from the output, even when full.secret holds a value.
    EXPECT_EQ(expected.find("secret"), std::string::npos);
  }
  // The literal fixes the default output exactly: zero floats written as 0.0, and a zero time
  // written as the epoch in UTC. The omitted members flag, breaks, mood, split, tint, the long
  // key, tags and secret are all absent.
  EXPECT_EQ(write(Row{}),
            R"({"text":"","mark":"x","on":false,"tiny":0,"small":0,"mid":0,"big":0,"ubyte":0,)"
            R"("port":0,"count":0,"huge":0,"ratio":0.0,"weight":0.0,"at":"1970-01-01T00:00:00Z",)"
            R"("when":"1970-01-01T00:00:00Z","shade":"light","note":null,"initial":null,)"
            R"("shares":null,"score":null,"seen":null,"kept_tags":[]})");
}

}  // namespace
}  // namespace quistral::json
