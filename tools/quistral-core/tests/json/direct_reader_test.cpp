// The direct reader against the builder: the usual envelopes must take the direct road, and
// whatever it accepts must come out exactly as the builder reads it.
#include "json/direct_reader.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "json/envelope.hpp"

namespace quistral {
namespace {

// Written by name through EnumMapping below; an unknown name such as mid is one of the cases the
// direct reader must decline.
enum class Level : std::uint8_t { low, high };

// One member of each kind the cases exercise: text, one character, a flag, integers of several
// widths and signs, both float widths, local and UTC dates, an enumeration, optionals of each, and
// members with defaults.
struct Reading {
  std::string name;
  // Read from a one-character string; "ab" must go to the builder.
  char32_t mark = U'x';
  bool on = false;
  std::int8_t tiny = 0;
  std::uint16_t port = 0;
  std::int64_t big = 0;
  std::uint64_t huge = 0;
  double ratio = 0;
  float weight = 0;
  LocalDateTime at;
  UtcDateTime when;
  Level level = Level::low;
  std::optional<std::string> note;
  std::optional<double> score;
  std::optional<LocalDateTime> seen;
  std::optional<std::int32_t> count;
  std::optional<std::uint32_t> breaks;
  std::optional<std::int64_t> shares;
  std::optional<float> mood;
  std::optional<UtcDateTime> split;
  std::optional<bool> flag;
  // Absent reads as none, though a record just made holds a value.
  std::optional<std::int32_t> preset = 7;
  // Absent reads as 5, though a record just made holds none.
  std::optional<std::int32_t> fallback;
  // Defaulted with no value given, so a missing key leaves it empty.
  std::vector<std::string> tags;
  std::string label;
  // The default true set here matches defaulted(true) in the mapping.
  bool live = true;
};

// A list of records; even an empty one must not take the direct road.
struct Nested {
  std::vector<Reading> readings;
};

using Message = std::variant<Reading, Nested, std::monostate>;

}  // namespace
}  // namespace quistral

namespace quistral::json {

template <>
struct EnumMapping<Level> {
  static constexpr std::array<std::string_view, 2> names{"low", "high"};
};

template <>
struct Mapping<Reading> {
  // Members with no option are those kRequired supplies; the rest may be absent and then follow
  // their option.
  static RecordDesc describe() {
    using R = Reading;
    return record<R>("Reading", {
                                    field<&R::name>("name"),
                                    field<&R::mark>("mark"),
                                    field<&R::on>("on"),
                                    field<&R::tiny>("tiny"),
                                    field<&R::port>("port"),
                                    field<&R::big>("big"),
                                    field<&R::huge>("huge"),
                                    field<&R::ratio>("ratio"),
                                    field<&R::weight>("weight"),
                                    field<&R::at>("at"),
                                    field<&R::when>("when"),
                                    field<&R::level>("level"),
                                    field<&R::note>("note", optional),
                                    field<&R::score>("score", optional, omit_if_none),
                                    field<&R::seen>("seen", optional_tail),
                                    field<&R::count>("count", optional),
                                    field<&R::breaks>("breaks", optional),
                                    field<&R::shares>("shares", optional),
                                    field<&R::mood>("mood", optional),
                                    field<&R::split>("split", optional),
                                    field<&R::flag>("flag", optional),
                                    field<&R::preset>("preset", optional),
                                    field<&R::fallback>("fallback", defaulted(std::int32_t{5})),
                                    field<&R::tags>("tags", defaulted()),
                                    field<&R::label>("label", defaulted("none")),
                                    field<&R::live>("live", defaulted(true)),
                                });
  }
};

template <>
struct Mapping<Nested> {
  static RecordDesc describe() {
    return record<Nested>("Nested", {field<&Nested::readings>("readings")});
  }
};

}  // namespace quistral::json

namespace quistral {
namespace {

// A function-local static builds the description once, so every case and the public reader share
// it. Each variant entry carries the Message index it fills.
const json::EnvelopeDesc& message_desc() {
  static const json::EnvelopeDesc desc = json::envelope<Message>(
      "Message", {
                     json::flattened_variant<Message, 0>("Reading", "ReadingWrapper"),
                     json::record_variant<Message, 1>("Nested"),
                     json::unit_variant<Message, 2>("Ping", "Message"),
                 });
  return desc;
}

// The required fields, compact, without braces.
const std::string kRequired =
    R"("name":"n","mark":"m","on":true,"tiny":-5,"port":8080,"big":-9007199254740993,)"
    R"("huge":18446744073709551615,"ratio":12.34,"weight":0.3,"at":"2026-02-26T14:30:05.123Z",)"
    R"("when":"2026-02-26T14:30:05+05:30","level":"high")";

// The required fields with the first `from` replaced by `to`.
std::string with(std::string_view from, std::string_view to) {
  // `from` must occur in kRequired: otherwise find gives npos and std::string::replace throws
  // std::out_of_range.
  std::string fields = kRequired;
  fields.replace(fields.find(from), from.size(), to);
  return fields;
}

std::string reading(const std::string& fields) {
  // The tag comes before the content; the case with data first, and the one with a key after data,
  // must go to the builder.
  return R"({"type":"Reading","data":{)" + fields + "}}";
}

// Reading defines no operator==, so results are compared by their written JSON; the unit
// alternative writes as a fixed word.
std::string written(const Message& m) {
  return std::visit(
      [](const auto& content) -> std::string {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "unit";
        } else {
          return json::write(content);
        }
      },
      m);
}

class DirectReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed one-hour zone makes local dates write alike on both roads, whatever zone the machine
    // is in.
    set_zone_for_testing([](std::int64_t) { return 3600; });
  }
  void TearDown() override { set_zone_for_testing({}); }
};

TEST_F(DirectReaderTest, AcceptsOnlyWhatTheBuilderReadsTheSame) {
  // 8000 plain characters with two escapes between them, so escaped text is met far from the start
  // of a string.
  const std::string long_escaped = std::string(3000, 'a') + "\\n\\u00e9" + std::string(5000, 'b');
  struct Case {
    std::string name;
    std::string text;
    bool direct;  // the direct reader must take it
  };
  const Case cases[] = {
      {.name = "required only", .text = reading(kRequired), .direct = true},
      {.name = "every field, in reverse order",
       .text = reading(R"("live":false,"label":"L","tags":["a","b\"c",""],"seen":null,)"
                       R"("score":1e-7,"note":"x",)" +
                       kRequired),
       .direct = true},
      {.name = "unknown keys of any shape",
       .text = reading(R"("x":{"y":[1,{"z":null}],"w":[[]]},)" + kRequired +
                       R"(,"q":-0,"r":1.5e300,"s":"t")"),
       .direct = true},
      {.name = "escapes and long texts",
       .text = reading(R"("note":")" + long_escaped + R"(","tags":[")" + long_escaped + R"("],)" +
                       R"("label":"\u00e9\"\\/\b\f\r\t",)" + kRequired),
       .direct = true},
      {.name = "a list longer than the reader keeps between messages",
       .text = reading(R"("tags":[")" + std::string(70000, 'z') + R"(","y"],)" + kRequired),
       .direct = true},
      {.name = "a list after that one",
       .text = reading(R"("tags":["p","q"],)" + kRequired),
       .direct = true},
      {.name = "minus zero and integers in float fields",
       .text = reading(
           R"("name":"n","mark":"é","on":false,"tiny":-0,"port":0,"big":0,"huge":0,)"
           R"("ratio":-0,"weight":-0,"at":"2026-02-26t14:30:05z",)"
           R"("when":"2026-02-26 14:30:05 UTC","level":"low","score":18446744073709551615)"),
       .direct = true},
      {.name = "numbers the short road cannot take",
       .text = reading(
           R"("name":"n","mark":"m","on":true,"tiny":127,"port":65535,)"
           R"("big":9223372036854775807,"huge":1,"ratio":0.1000000000000000055511151231257827,)"
           R"("weight":3.4028235677973366e38,"at":"2026-02-26T14:30:05Z",)"
           R"("when":"2026-02-26T14:30:05Z","level":"low","score":1.7976931348623157e308)"),
       .direct = true},
      {.name = "blanks everywhere",
       .text = "\n { \"type\" : \"Reading\" , \"data\" : { " + kRequired + " } } \t\r\n",
       .direct = true},
      {.name = "optional numbers, dates and flags at their limits",
       .text = reading(R"("count":-2147483648,"breaks":4294967295,"shares":-9223372036854775808,)"
                       R"("mood":0.72,"split":"2025-01-02T00:00:00Z","flag":false,)" +
                       kRequired),
       .direct = true},
      {.name = "optional numbers as null, minus zero and integers",
       .text = reading(R"("count":null,"breaks":-0,"shares":null,"mood":3,"split":null,)"
                       R"("flag":null,)" +
                       kRequired),
       .direct = true},
      {.name = "optional members that start with a value or have a default, as null",
       .text = reading(R"("preset":null,"fallback":null,)" + kRequired),
       .direct = true},
      {.name = "optional members that start with a value or have a default, given",
       .text = reading(R"("preset":3,"fallback":4,)" + kRequired),
       .direct = true},
      {.name = "optional integer above its range",
       .text = reading(R"("count":2147483648,)" + kRequired),
       .direct = false},
      {.name = "negative for an unsigned field",
       .text = reading(R"("breaks":-1,)" + kRequired),
       .direct = false},
      {.name = "float for an integer field",
       .text = reading(R"("shares":1.5,)" + kRequired),
       .direct = false},
      {.name = "integer for a date", .text = reading(R"("split":5,)" + kRequired), .direct = false},
      {.name = "integer for a flag",
       .text = reading(with(R"("on":true)", R"("on":1)")),
       .direct = false},
      {.name = "text in a list of numbers' place",
       .text = reading(R"("tags":["a",1],)" + kRequired),
       .direct = false},
      {.name = "text for a list", .text = reading(R"("tags":"a",)" + kRequired), .direct = false},
      {.name = "missing required field", .text = reading(R"("name":"n")"), .direct = false},
      {.name = "repeated field", .text = reading(kRequired + R"(,"name":"m")"), .direct = false},
      {.name = "content before tag",
       .text = R"({"data":{)" + kRequired + R"(},"type":"Reading"})",
       .direct = false},
      {.name = "array form", .text = R"(["Reading",{)" + kRequired + "}]", .direct = false},
      {.name = "key after the content",
       .text = R"({"type":"Reading","data":{)" + kRequired + R"(},"x":1})",
       .direct = false},
      {.name = "integer out of range",
       .text = reading(with(R"("tiny":-5)", R"("tiny":300)")),
       .direct = false},
      {.name = "text for a number",
       .text = reading(with(R"("ratio":12.34)", R"("ratio":"12")")),
       .direct = false},
      {.name = "unknown enumeration value",
       .text = reading(with(R"("high")", R"("mid")")),
       .direct = false},
      {.name = "two characters", .text = reading(R"("mark":"ab",)" + kRequired), .direct = false},
      {.name = "null for a required field",
       .text = reading(with(R"("on":true)", R"("on":null)")),
       .direct = false},
      {.name = "bad date", .text = reading(with("T14:", "T25:")), .direct = false},
      {.name = "number out of range where it is skipped",
       .text = reading(R"("x":[1e400],)" + kRequired),
       .direct = false},
      {.name = "deep value under an unknown key",
       .text = reading(R"("x":)" + std::string(40, '[') + std::string(40, ']') + "," + kRequired),
       .direct = false},
      {.name = "trailing characters", .text = reading(kRequired) + " x", .direct = false},
      {.name = "leading zero", .text = reading(R"("q":01,)" + kRequired), .direct = false},
      {.name = "broken UTF-8", .text = reading(R"("name":"\xff",)" + kRequired), .direct = false},
      {.name = "list of records",
       .text = R"({"type":"Nested","data":{"readings":[]}})",
       .direct = false},
      {.name = "unit variant", .text = R"({"type":"Ping"})", .direct = false},
      {.name = "unknown tag", .text = R"({"type":"Pong","data":{}})", .direct = false},
  };
  // Cases run in order. The short list right after the 70000-character one checks that nothing
  // kept from the long list leaks into the next message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message direct;
    // The result only says whether the direct reader took the text; declining is not an error, and
    // the builder then decides.
    const bool took = json::detail::read_envelope_directly(c.text, message_desc(), &direct);
    EXPECT_EQ(took, c.direct);
    Message built;
    auto r = json::detail::read_envelope_with_builder(c.text, message_desc(), &built);
    // Whatever the direct road takes, the builder must accept too, choosing the same alternative
    // and giving the same written form.
    if (took) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(direct.index(), built.index());
      EXPECT_EQ(written(direct), written(built));
    }
    // Either road, the public reader answers as the builder does.
    auto m = json::read_envelope<Message>(c.text, message_desc());
    // The public reader must agree with the builder on success and, on failure, on the exact
    // message.
    ASSERT_EQ(bool(m), bool(r));
    if (m) {
      EXPECT_EQ(written(*m), written(built));
    } else {
      EXPECT_EQ(m.error().message, r.error().message);
    }
  }
}

TEST_F(DirectReaderTest, FloatsAreRoundedCorrectly) {
  // Short decimals take the parser's own conversion, longer ones and exponents are converted
  // again; either way the value must be the correctly rounded one.
  std::mt19937_64 random(20261215);
  // Fixed cases include the largest double, the smallest normal and the smallest subnormal, values
  // one ulp apart, and exponents in either case.
  std::vector<std::string> numbers = {"0.1",
                                      "-0.3",
                                      "0.7",
                                      "9007199254740.993",
                                      "1.7976931348623157e308",
                                      "0.000000000000001",
                                      "-999999999999.999",
                                      "4.35",
                                      "2.2250738585072014e-308",
                                      "0.30000000000000004",
                                      "123456789012345.6",
                                      "5e-324",
                                      "1E22",
                                      "1.0e-22"};
  for (int i = 0; i < 3000; ++i) {
    // digits runs from 1 to 17 and point from 1 to digits; point is the number of digits before
    // the decimal point.
    const int digits = 1 + static_cast<int>(random() % 17);
    const int point = 1 + static_cast<int>(random() % static_cast<unsigned>(digits));
    std::string text = random() % 2 == 0 ? "-" : "";
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      // The first digit is kept non-zero when more than one digit precedes the point, so no number
      // starts with a 0 followed by a digit, which JSON forbids.
      text += static_cast<char>('0' + (d == 0 && point > 1 ? 1 + random() % 9 : random() % 10));
    }
    // When point equals digits, the loop wrote no point, so .5 keeps every number fractional:
    // digits 3 and point 3 give, for example, 123.5.
    if (point == digits) text += ".5";
    numbers.push_back(text);
  }
  for (const std::string& number : numbers) {
    SCOPED_TRACE(number);
    double expected = 0;
    // std::from_chars gives the correctly rounded double, which is the expected value.
    ASSERT_EQ(std::from_chars(number.data(), number.data() + number.size(), expected).ec,
              std::errc());
    Message m;
    // Only ratio changes, so the direct reader must take every one of these numbers.
    ASSERT_TRUE(json::detail::read_envelope_directly(
        reading(with(R"("ratio":12.34)", R"("ratio":)" + number)), message_desc(), &m));
    const double got = std::get<Reading>(m).ratio;
    // Bytes are compared so that -0.0 and 0.0 differ, which == would not tell apart.
    EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << got << " != " << expected;
  }
}

}  // namespace
}  // namespace quistral
