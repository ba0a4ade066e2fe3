/*
 * Checks record mapping end to end. Field descriptions built with record and field become a key
 * plan whose find is tested directly; then json::read, write, write_pretty and read_value run on
 * Sample, Inner, Tree and lists. A record reads from an object by key or from an array by
 * position. The options optional, defaulted, optional_tail, omit_if_empty, omit_if_none and
 * never_written decide what happens when a member is absent and what gets written. Error cases fix
 * the full message text, including line and column, for value, key, syntax, text and number
 * errors, and the nesting limits for declared and skipped values.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cmath>
#include <limits>
#include <string>

#include "json/plan.hpp"
#include "json/record.hpp"

namespace quistral {
namespace {

// Written by name through EnumMapping, in declaration order.
enum class Color : std::uint8_t { red, green, blue };

// Read in later cases both as an object and as a two-element array.
struct Inner {
  std::string name;
  std::vector<std::int32_t> values;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Thirteen members in mapping order. The first seven carry no option except note, and make up
// kMinimal; the others each show one option.
struct Sample {
  std::string text;
  std::optional<std::string> note;
  char32_t letter = U'x';
  std::uint8_t small = 0;
  std::int32_t count = 0;
  double ratio = 0;
  Color color = Color::red;
  float weight = 0;
  std::vector<Inner> items;
  bool flag = false;
  std::string label;
  std::optional<std::uint32_t> limit;
  // Never written, yet read from input: the thirteen-element array case fills it.
  std::string secret;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Recursive through children; used to reach the nesting limit.
struct Tree {
  std::vector<Tree> children;
};

}  // namespace
}  // namespace quistral

namespace quistral::json {

template <>
struct EnumMapping<Color> {
  static constexpr std::array<std::string_view, 3> names{"red", "green", "blue"};
};

template <>
struct Mapping<Inner> {
  static RecordDesc describe() {
    return record<Inner>("Inner", {field<&Inner::name>("name"), field<&Inner::values>("values")});
  }
};

template <>
struct Mapping<Sample> {
  // The order here is both the array-form order and the write order.
  static RecordDesc describe() {
    using S = Sample;
    return record<S>("Sample", {
                                   field<&S::text>("text"),
                                   field<&S::note>("note", optional),
                                   field<&S::letter>("letter"),
                                   field<&S::small>("small"),
                                   field<&S::count>("count"),
                                   field<&S::ratio>("ratio"),
                                   field<&S::color>("color"),
                                   field<&S::weight>("weight", defaulted(1.5f)),
                                   field<&S::items>("items", defaulted(), omit_if_empty),
                                   field<&S::flag>("flag", defaulted(true)),
                                   field<&S::label>("label", defaulted("green-cyan-red")),
                                   field<&S::limit>("limit", optional_tail, omit_if_none),
                                   field<&S::secret>("secret", defaulted(), never_written),
                               });
  }
};

template <>
struct Mapping<Tree> {
  static RecordDesc describe() {
    // children is defaulted, so {} reads as a leaf.
    return record<Tree>("Tree", {field<&Tree::children>("children", defaulted())});
  }
};

}  // namespace quistral::json

namespace quistral {
namespace {

// Only the seven leading members; every other member takes its rule when missing.
constexpr const char* kMinimal =
    R"({"text":"t","letter":"L","small":7,"count":-3,"ratio":0.5,"color":"green"})";

TEST(Record, KeysAreFoundOnlyWhenEqualWhateverTheirLength) {
  const std::vector<std::string> keys = {"a",
                                         "ab",
                                         "abc",
                                         "abcd",
                                         "abcde",
                                         "abcdefg",
                                         "abcdefgh",
                                         "abcdefghi",
                                         "abcdefghijklmnop",
                                         "abcdefghijklmnopq",
                                         "abcdefghij_middle_klmnopqrst",
                                         "abcdefghijklmnopqrstu"};
  std::vector<json::FieldDesc> fields;
  for (const std::string& key : keys) {
    json::FieldDesc f;
    f.key = key;
    f.ops = &json::ops_for<std::string>();
    fields.push_back(f);
  }
  const json::RecordDesc desc = json::make_record("Keys", std::move(fields));
  struct Case {
    std::string key;
    int index;
  };
  // Misses differ from a key in one byte at the start, middle or end, or are one byte short, so a
  // lookup that compared only part of a key would give a wrong index.
  const Case cases[] = {
      {.key = "a", .index = 0},
      {.key = "abcd", .index = 3},
      {.key = "abcdefg", .index = 5},
      {.key = "abcdefgh", .index = 6},
      {.key = "abcdefghijklmnop", .index = 8},
      {.key = "abcdefghijklmnopq", .index = 9},
      {.key = "abcdefghij_middle_klmnopqrst", .index = 10},
      {.key = "", .index = -1},
      {.key = "b", .index = -1},
      {.key = "abcx", .index = -1},
      {.key = "abXdefg", .index = -1},
      {.key = "abcdeXgh", .index = -1},
      {.key = "abcdefgXijklmnop", .index = -1},
      {.key = "abcdefghij_muddle_klmnopqrst", .index = -1},
      {.key = "abcdefghij_middle_klmnopqrs", .index = -1},
      {.key = "abcdefghij_middlX_klmnopqrst", .index = -1},
      {.key = "abcdefghijklmnopqrstu", .index = 11},
      {.key = "abcdefghiXklmnopqrstu", .index = -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Tried first as every field in turn, then by the hash alone.
    for (std::size_t expected = 0; expected <= keys.size(); ++expected) {
      // The second argument is the index of the field expected next. Values 0 to 11 make it each
      // field in turn, right or wrong, and keys.size() lies past the end. The result must not
      // depend on that guess.
      EXPECT_EQ(json::detail::plan_of(desc).find(c.key, expected), c.index);
    }
  }
}

TEST(Record, EveryKeyOfTheLargestRecordIsFoundAndNoOther) {
  // 64 keys of a few shapes: many share their length, their first bytes or their last bytes, so
  // some are bound to share a slot of the key table under any seed.
  std::vector<std::string> keys;
  // Sixteen keys of each of four shapes, 64 in all.
  for (int i = 0; i < 16; ++i) {
    keys.push_back("f" + std::to_string(i));
    keys.push_back("field_" + std::to_string(i));
    keys.push_back(std::to_string(i) + "_field");
    keys.push_back("a_rather_long_field_name_" + std::to_string(i));
  }
  std::vector<json::FieldDesc> fields;
  for (const std::string& key : keys) {
    json::FieldDesc f;
    f.key = key;
    f.ops = &json::ops_for<std::string>();
    fields.push_back(f);
  }
  const json::RecordDesc desc = json::make_record("Wide", std::move(fields));
  const json::detail::RecordPlan& plan = json::detail::plan_of(desc);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(plan.find(keys[i]), static_cast<int>(i));
    // A hint naming the next field is always wrong, and the key must still be found.
    EXPECT_EQ(plan.find(keys[i], (i + 1) % keys.size()), static_cast<int>(i));
    std::string other = keys[i];
    // Changing the last byte, or adding one, must miss even though the length or the prefix still
    // matches other keys.
    other.back() = '~';
    EXPECT_EQ(plan.find(other), -1);
    other = keys[i] + "_";
    EXPECT_EQ(plan.find(other), -1);
  }
}

TEST(Record, MissingKeysTakeTheirRule) {
  auto s = json::read<Sample>(kMinimal);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->note, std::nullopt);
  EXPECT_EQ(s->letter, U'L');
  EXPECT_EQ(s->weight, 1.5f);
  EXPECT_TRUE(s->items.empty());
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->label, "green-cyan-red");
  EXPECT_EQ(s->limit, std::nullopt);
  // note is written as null, since it has no omit rule; items (empty), limit (none) and secret are
  // left out; defaulted values are written like any other.
  EXPECT_EQ(json::write(*s),
            R"({"text":"t","note":null,"letter":"L","small":7,"count":-3,"ratio":0.5,)"
            R"("color":"green","weight":1.5,"flag":true,"label":"green-cyan-red"})");
}

// Every member is away from its default: 255 for u8, the i32 minimum, the u32 maximum, escapes and
// a non-ASCII letter. note and label are empty strings, which are still written.
Sample full_sample() {
  Sample s;
  s.text = "quote \" back \\ nl \n é";
  s.note = "";
  s.letter = U'é';
  s.small = 255;
  // Written as -2147483647 - 1 to keep the expression an int, since the literal 2147483648 has no
  // int type.
  s.count = -2147483647 - 1;
  s.ratio = 0.1;
  s.color = Color::blue;
  s.weight = 0.3f;
  s.items = {Inner{"a", {1, -2}}, Inner{"b", {}}};
  s.flag = false;
  s.label = "";
  s.limit = 4294967295u;
  return s;
}

TEST(Record, FullRecordRoundTripsAndNeverWrittenStaysOut) {
  Sample s = full_sample();
  // secret is set so that its absence from the written text is visible.
  s.secret = "kept in memory only";
  const std::string text = json::write(s);
  EXPECT_EQ(
      text,
      "{\"text\":\"quote \\\" back \\\\ nl \\n é\",\"note\":\"\",\"letter\":\"é\",\"small\":255,"
      "\"count\":-2147483648,\"ratio\":0.1,\"color\":\"blue\",\"weight\":0.3,"
      "\"items\":[{\"name\":\"a\",\"values\":[1,-2]},{\"name\":\"b\",\"values\":[]}],"
      "\"flag\":false,\"label\":\"\",\"limit\":4294967295}");
  auto back = json::read<Sample>(text);
  ASSERT_TRUE(back) << back.error().message;
  // Reading back gives secret its default, so it is cleared before the comparison.
  s.secret.clear();
  EXPECT_EQ(*back, s);
}

TEST(Record, PrettyFormMatchesCompactContent) {
  Sample s = full_sample();
  // One inner record with one value, so nested arrays and objects each appear at their own depth.
  s.items = {Inner{"a", {1}}};
  EXPECT_EQ(
      json::write_pretty(s),
      "{\n  \"text\": \"quote \\\" back \\\\ nl \\n é\",\n  \"note\": \"\",\n  \"letter\": \"é\",\n"
      "  \"small\": 255,\n  \"count\": -2147483648,\n  \"ratio\": 0.1,\n  \"color\": \"blue\",\n"
      "  \"weight\": 0.3,\n  \"items\": [\n    {\n      \"name\": \"a\",\n      \"values\": [\n"
      "        1\n      ]\n    }\n  ],\n  \"flag\": false,\n  \"label\": \"\",\n"
      "  \"limit\": 4294967295\n}");
  // The pretty text must read back to the same record.
  auto back = json::read<Sample>(json::write_pretty(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
}

TEST(Record, UndeclaredKeysAreSkippedWhateverTheirValue) {
  // Undeclared keys with nested values are skipped. "Text" shows that key matching is
  // case-sensitive: matched to text, its 5 would be a type error.
  const std::string text = R"({"zz":{"a":[1,{"b":null}],"c":"d"},"text":"t","Text":5,"letter":"L",)"
                           R"("small":7,"count":-3,"ratio":0.5,"color":"green","q":[[[[[]]]]]})";
  auto s = json::read<Sample>(text);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->text, "t");
}

TEST(Record, ArrayFormDefaultsOnlyAtTheEnd) {
  // Seven elements cover the members before the defaulted ones, note included as null; weight,
  // flag and label then come from their defaults.
  auto seven = json::read<Sample>(R"(["t",null,"L",7,-3,0.5,"green"])");
  ASSERT_TRUE(seven) << seven.error().message;
  EXPECT_EQ(seven->weight, 1.5f);
  EXPECT_EQ(seven->label, "green-cyan-red");
  EXPECT_TRUE(seven->flag);

  // All thirteen elements: weight given as 2, and limit and even the never-written secret are read
  // by position.
  auto all = json::read<Sample>(R"(["t","n","L",7,-3,0.5,"green",2,[],false,"x",9,"s"])");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->limit, 9u);
  EXPECT_EQ(all->secret, "s");
}

struct ErrorCase {
  const char* input;
  const char* message;
};

// Every case reads a Sample and must fail with exactly the given message.
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = json::read<Sample>(c.input);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

// Scalar errors point at the value's last character, containers at their opening one: {"text":5}
// gives column 9, {"text":null} column 12, {"text":[1]} column 8. -0 and a number below the i64
// range are read as floats, so both report floating point. A non-string for color reports only
// expected value.
TEST(Record, ValueErrorsNameTypeAndPosition) {
  expect_errors({
      {R"({"text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":[1]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"text":{}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"text":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {"{\n  \"text\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"note":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"letter":""})", "invalid value: string \"\", expected a character at line 1 column 12"},
      {R"({"letter":"ab"})",
       "invalid value: string \"ab\", expected a character at line 1 column 14"},
      {R"({"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      {R"({"small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 11"},
      {R"({"small":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 12"},
      {R"({"small":1e3})",
       "invalid type: floating point `1000.0`, expected u8 at line 1 column 12"},
      {R"({"small":"x\ny"})", "invalid type: string \"x\\ny\", expected u8 at line 1 column 15"},
      {R"({"count":2147483648})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 19"},
      {R"({"count":-0.0})",
       "invalid type: floating point `-0.0`, expected i32 at line 1 column 13"},
      {R"({"text":-0})",
       "invalid type: floating point `-0.0`, expected a string at line 1 column 10"},
      {R"({"count":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i32 at line 1 column 29"},
      {R"({"ratio":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 12"},
      {R"({"ratio":null})", "invalid type: null, expected f64 at line 1 column 13"},
      {R"({"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 14"},
      {R"({"color":1})", "expected value at line 1 column 10"},
      {R"({"color":null})", "expected value at line 1 column 10"},
      {R"({"color":tru})", "expected value at line 1 column 10"},
      {R"({"items":null})", "invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"items":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"items":[5]})", "invalid type: integer `5`, expected struct Inner at line 1 column 11"},
      {R"({"items":[{"name":"a","values":[1,"x"]}]})",
       "invalid type: string \"x\", expected i32 at line 1 column 37"},
      {R"({"items":[{"name":"a"}]})", "missing field `values` at line 1 column 22"},
      {R"({"items":[["a"]]})",
       "invalid length 1, expected struct Inner with 2 elements at line 1 column 15"},
      {R"({"flag":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"label":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"limit":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {R"(5)", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
  });
}

// Missing fields are reported at the closing brace, as column 2 for {}. The count message names
// all 13 elements even though seven suffice, and a 14th element reads as trailing characters.
TEST(Record, KeyErrorsNameTheKey) {
  expect_errors({
      {R"({})", "missing field `text` at line 1 column 2"},
      {R"({"text":"a"})", "missing field `letter` at line 1 column 12"},
      {R"({"small":1,"letter":"L"})", "missing field `text` at line 1 column 24"},
      {R"({"text":"a","text":"a"})", "duplicate field `text` at line 1 column 18"},
      {R"({"note":null,"note" :null})", "duplicate field `note` at line 1 column 20"},
      {R"([])", "invalid length 0, expected struct Sample with 13 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 13 elements at line 1 column 5"},
      {R"(["t",null,"L",7,-3,0.5,"green",2,[],false,"x",9,"s",1])",
       "trailing characters at line 1 column 53"},
      {R"(["t",null,"L",7,-3,0.5,"green",2,[],false,"x",9,"s",])",
       "trailing comma at line 1 column 53"},
  });
}

// Empty input reports column 0; blanks count toward the column, giving 3 for three spaces.
TEST(Record, SyntaxErrorsUseTheReaderWording) {
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"({"text" "a"})", "expected `:` at line 1 column 9"},
      {R"({"text":"a",})", "trailing comma at line 1 column 13"},
      {R"({"text":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"text":"a" "b"})", "expected `,` or `}` at line 1 column 13"},
      {R"({"items":[{"name":"a","values":[1 2]}]})", "expected `,` or `]` at line 1 column 35"},
      {R"({5:1})", "key must be a string at line 1 column 2"},
      {R"({"text":tru})", "expected ident at line 1 column 12"},
      {R"({"text":"\x"})", "invalid escape at line 1 column 11"},
      {R"({"text":"abc)", "EOF while parsing a string at line 1 column 12"},
      {R"({"count":01})", "invalid number at line 1 column 11"},
      {R"({"count":-})", "invalid number at line 1 column 11"},
      {R"({"count":1.})", "invalid number at line 1 column 12"},
      {R"({"count":})", "expected value at line 1 column 10"},
      {"{\"text\":\"t\",\"letter\":\"L\",\"small\":7,\"count\":-3,\"ratio\":0.5,\"color\":"
       "\"green\"} x",
       "trailing characters at line 1 column 76"},
  });
  // Trailing blanks, newlines, tabs and carriage returns are allowed after the value.
  auto spaced = json::read<Sample>(std::string(kMinimal) + " \n\t\r ");
  EXPECT_TRUE(spaced) << spaced.error().message;
}

// Bad bytes under the undeclared key zz are still rejected, so skipping a value does not skip its
// text checks.
TEST(Record, MalformedTextInsideStringsIsRejected) {
  expect_errors({
      {"{\"text\":\"\xff\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"text\":\"a\xc3\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"text\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 10"},
      {R"({"text":"\ud800"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"text":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"text":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\"text\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"{\"zz\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
  });
  // A surrogate pair escape joins into one code point, stored as four UTF-8 bytes.
  auto pair = json::read<Sample>(
      R"({"text":"\ud83d\ude00","letter":"L","small":7,"count":-3,"ratio":0.5,"color":"red"})");
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->text, "\xf0\x9f\x98\x80");
}

TEST(Record, NumbersReadToTheFieldsOwnWidth) {
  struct Case {
    std::string ratio;   // read as a 64-bit float
    std::string weight;  // the same digits read as a 32-bit float
    std::string count;   // an integer field
    double want_ratio;
    float want_weight;
    std::int32_t want_count;
  };
  const Case cases[] = {
      // Rounded once, from the digits: through the nearest double this would be 1.0f.
      {.ratio = "1.0000000596046448",
       .weight = "1.0000000596046448",
       .count = "-0",
       .want_ratio = 1.0000000596046448,
       .want_weight = 1.00000012f,
       .want_count = 0},
      {.ratio = "-0",
       .weight = "-0",
       .count = "0",
       .want_ratio = -0.0,
       .want_weight = -0.0f,
       .want_count = 0},
      {.ratio = "16777217",
       .weight = "16777217",
       .count = "7",
       .want_ratio = 16777217.0,
       .want_weight = 16777216.0f,
       .want_count = 7},
      {.ratio = "1e39",
       .weight = "1e39",
       .count = "-1",
       .want_ratio = 1e39,
       .want_weight = std::numeric_limits<float>::infinity(),
       .want_count = -1},
      {.ratio = "1e-50",
       .weight = "1e-50",
       .count = "1",
       .want_ratio = 1e-50,
       .want_weight = 0.0f,
       .want_count = 1},
  };
  // Each number is read at its field's own width. 16777217, which is 2^24+1, cannot be held by a
  // float and rounds to 16777216. 1e39 exceeds the float range and becomes infinity, while 1e-50
  // underflows to 0; the double field keeps both. A count of -0 reads as 0, unlike -0.0.
  for (const Case& c : cases) {
    const std::string text = R"({"text":"t","letter":"L","small":7,"count":)" + c.count +
                             R"(,"ratio":)" + c.ratio + R"(,"color":"red","weight":)" + c.weight +
                             "}";
    SCOPED_TRACE(text);
    auto s = json::read<Sample>(text);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->ratio, c.want_ratio);
    // == treats -0 and 0 as equal, so the sign is checked separately.
    EXPECT_EQ(std::signbit(s->ratio), std::signbit(c.want_ratio));
    EXPECT_EQ(s->weight, c.want_weight);
    EXPECT_EQ(std::signbit(s->weight), std::signbit(c.want_weight));
    EXPECT_EQ(s->count, c.want_count);
  }
}

// 1e400 is an error even under a skipped key, unlike the float field above, which takes infinity.
TEST(Record, HugeNumbersAreErrorsNotInfinity) {
  expect_errors({
      {R"({"ratio":1e400})", "number out of range at line 1 column 14"},
      {R"({"ratio":-1e400})", "number out of range at line 1 column 15"},
      {R"({"zz":1e400})", "number out of range at line 1 column 11"},
  });
  // Underflow is not an error: 1e-400 reads as 0.
  auto tiny = json::read<Sample>(
      R"({"text":"t","letter":"L","small":7,"count":-3,"ratio":1e-400,"color":"red"})");
  ASSERT_TRUE(tiny) << tiny.error().message;
  EXPECT_EQ(tiny->ratio, 0.0);
}

TEST(Record, OutsideTextInMessagesHasControlCharactersEscaped) {
  expect_errors({
      {R"({"color":"a\u001b[31mb"})",
       "unknown variant `a\\u001b[31mb`, expected one of `red`, `green`, `blue` at line 1 column "
       "23"},
      {R"({"small":"\r\n\u0000"})",
       "invalid type: string \"\\r\\n\\u0000\", expected u8 at line 1 column 21"},
  });
}

// Each wrapper opens an object and an array, two levels: 63 wrappers around {} make 127 levels,
// and around {"children":[]} make 128.
std::string nested_trees(int wrappers, const char* innermost) {
  std::string text;
  for (int i = 0; i < wrappers; ++i) text += R"({"children":[)";
  text += innermost;
  for (int i = 0; i < wrappers; ++i) text += "]}";
  return text;
}

TEST(Record, NestingLimitIs127Levels) {
  EXPECT_TRUE(json::read<Tree>(nested_trees(63, "{}")));            // 127 levels
  const std::string deep = nested_trees(63, R"({"children":[]})");  // 128 levels
  auto r = json::read<Tree>(deep);
  ASSERT_FALSE(r);
  // 64 prefixes of 13 characters end at column 832, the bracket that opens the 128th level.
  const std::size_t column =
      63 * std::string(R"({"children":[)").size() + std::string(R"({"children":[)").size();
  EXPECT_EQ(r.error().message,
            "recursion limit exceeded at line 1 column " + std::to_string(column));
}

TEST(Record, SkippedValuesMayNestDeeperUpToTheParserCap) {
  const std::string base =
      R"("text":"t","letter":"L","small":7,"count":-3,"ratio":0.5,"color":"red")";
  // 500 levels under a skipped key pass, well past the 127 allowed for declared values.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  EXPECT_TRUE(json::read<Sample>("{\"zz\":" + deep + "," + base + "}"));
  const std::string too_deep = std::string(1001, '[') + std::string(1001, ']');
  auto r = json::read<Sample>("{\"zz\":" + too_deep + "," + base + "}");
  ASSERT_FALSE(r);
  // rfind at 0 checks that the message starts with the wording, leaving the column unchecked.
  EXPECT_EQ(r.error().message.rfind("recursion limit exceeded", 0), 0u) << r.error().message;
}

// Input is parsed by boost::json first, so syntax is not in play and messages carry no position.
// Two wordings differ from the text reader: a number for an enumeration says expected string or
// map, and a 14th array element gives a length error instead of trailing characters.
TEST(Record, ParsedValueReaderAppliesTheSameRulesWithoutPosition) {
  struct Case {
    const char* input;
    const char* message;  // nullptr: reads like the text reader
  };
  const Case cases[] = {
      {kMinimal, nullptr},
      {R"(["t",null,"L",7,-3,0.5,"green"])", nullptr},
      {R"({"text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"text":"a"})", "missing field `letter`"},
      {R"({"small":256})", "invalid value: integer `256`, expected u8"},
      {R"({"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue`"},
      {R"({"color":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"label":null})", "invalid type: null, expected a string"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 13 elements"},
      {R"(["t",null,"L",7,-3,0.5,"green",2,[],false,"x",9,"s",[1]])",
       "invalid length 14, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = json::read_value<Sample>(boost::json::parse(c.input));
    // nullptr marks cases that must read to the same record as the text reader.
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      auto t = json::read<Sample>(c.input);
      ASSERT_TRUE(t);
      EXPECT_EQ(*r, *t);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(Record, ListsReadAndWriteAsArrays) {
  // Elements may mix the object and array forms; writing always uses objects.
  auto list = json::read<std::vector<Inner>>(R"([{"name":"a","values":[]},["b",[3]]])");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], (Inner{"b", {3}}));
  EXPECT_EQ(json::write(*list), R"([{"name":"a","values":[]},{"name":"b","values":[3]}])");
  auto bad = json::read<std::vector<Inner>>(R"({"name":"a"})");
  ASSERT_FALSE(bad);
  // A map given for a list reports column 0.
  EXPECT_EQ(bad.error().message, "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace quistral
