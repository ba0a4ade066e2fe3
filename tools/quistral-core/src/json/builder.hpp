#pragma once

// The record builder: turns a stream of JSON events (from the text parser, from buffered
// content, or from an already parsed value) into records, by the field tables. Internal to the
// json folder.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/envelope.hpp"
#include "json/record.hpp"

namespace quistral::json::detail {

// A value may open 127 nested arrays or objects; the 128th level is an error.
inline constexpr std::size_t kDepthLimit = 128;

enum class Source : std::uint8_t {
  text,      // straight from JSON text; errors get a position
  buffered,  // content buffered before its tag; errors get the envelope's position
  value,     // an already parsed value; errors get no position
};

// Where in the text an error points, relative to the token that raised it.
enum class At : std::uint8_t {
  none,
  token_end,       // after the token
  token_start,     // at the token's first character
  before_token,    // before the token (an array or object that was not entered)
  after_open_seq,  // inside "[", past an immediately following "]"
  after_open_map,  // inside "{", past an immediately following "}"
  end_map,         // after the token, blanks and an immediately following "}"
};

struct Failure {
  std::string message;
  At at = At::none;
};

enum class Ev : std::uint8_t {
  object_begin,
  object_end,
  array_begin,
  array_end,
  key,
  string,
  int64,
  uint64,
  float64,
  boolean,
  null,
};

struct Token {
  Ev ev;
  std::string_view s{};
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
  // "-0": a float for float fields and the integer 0 for integer fields.
  bool minus_zero = false;
  // The number's text when it came from JSON text, so a 32-bit float is rounded once, from the
  // decimal digits, and not through the nearest 64-bit value.
  std::string_view num{};
};

// Events of one value, kept for later replay.
class Tape {
 public:
  void clear() {
    items_.clear();
    chars_.clear();
  }
  void add(const Token& t);
  bool empty() const { return items_.empty(); }
  Token at(std::size_t i) const;
  std::size_t size() const { return items_.size(); }

 private:
  struct Item {
    Ev ev;
    bool b;
    bool minus_zero;
    std::uint32_t off;
    std::uint32_t len;
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  std::vector<Item> items_;
  std::string chars_;
};

class Builder {
 public:
  Builder(Source source, std::size_t depth);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void expect(const ValueOps& ops, void* target, const RecordDesc* record = nullptr);
  void expect_envelope(const EnvelopeDesc& env, void* message);
  // A top-level object whose member `key` is read with `ops`; its other members are skipped.
  // found() tells whether the key was there (a later occurrence is read over an earlier one).
  void expect_member(std::string_view key, const ValueOps& ops, void* target);
  bool found() const { return member_found_; }

  bool on(const Token& t);
  bool complete() const { return complete_; }
  const Failure& failure() const { return failure_; }

  // The error a reader that looks at the next character first would give before the text
  // parser reads a token starting with `c` (an enumeration that is not a string, a record array
  // with too many elements).
  std::optional<Failure> peek_failure(char c) const;

  // Replays `tape` into this builder; false on failure.
  bool replay(const Tape& tape);

 private:
  enum class FrameKind : std::uint8_t {
    root,
    object,
    array,
    list,
    skip,
    tape,
    env_object,
    env_array,
    members,
    drain,
  };

  // Plain data without member initialisers, so the frame stack costs nothing to set up; make()
  // gives a cleared frame.
  struct Frame {
    FrameKind kind;
    const RecordDesc* desc;
    const ValueOps* ops;
    void* target;
    std::uint64_t seen;
    std::uint32_t pos;
    std::int32_t pending;  // field awaiting its value, -1 for none
    std::size_t nest;
    // envelope frames
    const EnvelopeDesc* env;
    const EnvelopeVariant* variant;
    void* content;
    std::uint8_t awaiting;  // 0 nothing, 1 tag, 2 data
    bool tag_seen;
    bool data_seen;
    bool data_buffered;

    static Frame make(FrameKind k) {
      Frame f{};
      f.kind = k;
      f.pending = -1;
      return f;
    }
  };

  Frame& top() { return frames_[top_]; }
  const Frame& top() const { return frames_[top_]; }
  bool push(const Frame& f);
  void pop() { --top_; }

  bool fail(std::string message, At at);
  // A failure that no later event can come before: nesting beyond the limit.
  bool fail_now(std::string message, At at);
  // Content that is gathered whole before it is read (read straight from the events here) reports
  // its first failure only once its end is reached; until then the rest of it is only counted.
  bool defer_failure(std::string message);
  bool in_gathered_content() const { return content_top_ != 0 && top_ >= content_top_; }
  // The reader of text, not of gathered or parsed content, decides this value's error wording.
  bool text_rules() const { return source_ == Source::text && !in_gathered_content(); }
  bool drain_event(const Token& t);
  bool invalid_type(const Token& t, std::string_view expecting);
  bool invalid_value(std::string unexpected, std::string_view expecting);

  bool value_event(const Token& t);
  bool key_event(std::string_view key);
  bool end_event(const Token& t);
  bool start_value(const ValueOps& ops, void* target, const Token& t,
                   const RecordDesc* record = nullptr);
  bool start_record(const RecordDesc& desc, void* target, const Token& t);
  // The failure of a scalar value that store_scalar refused.
  bool refuse_scalar(const ValueOps& ops, const Token& t);
  bool value_done();
  bool finish_object(Frame& f);
  bool finish_array(Frame& f);
  bool open_counted();

  bool skip_event(const Token& t);
  bool tape_event(const Token& t);
  bool tape_done();

  bool env_value(const Token& t);
  bool env_tag(const Token& t, bool array_form);
  bool env_content(const Token& t);
  bool env_content_from_tape();
  bool finish_env_object(Frame& f);
  bool finish_env_array(Frame& f);
  bool read_flattened(const Tape& tape, const EnvelopeVariant& v, void* content, At at);

  Source source_;
  std::size_t depth_;
  std::size_t content_top_ = 0;    // frame of gathered content read straight from the events
  std::size_t content_depth_ = 0;  // depth_ outside that content
  bool opening_ = false;           // the event being handled opens an array or object
  bool closing_ = false;           // the event being handled closes one
  std::string_view member_key_;
  bool member_mode_ = false;
  bool member_found_ = false;
  bool complete_ = false;
  Failure failure_;
  Tape tape_;
  std::array<Frame, kDepthLimit + 4> frames_;
  std::size_t top_ = 0;
};

// Stores a scalar token (text, character, boolean, number, date-time, enumeration) in `target`
// by the rules of `ops`; false, leaving the wording to the builder, when the token does not fit.
bool store_scalar(const ValueOps& ops, void* target, const Token& t);
// The one Unicode scalar value of a well-formed UTF-8 text, if it holds exactly one.
bool single_scalar(std::string_view s, char32_t& out);
// The nearest 32-bit float to the number's digits; out of the 32-bit range (or without digits)
// the 64-bit value is narrowed, which gives an infinity or zero as the range demands.
float narrow_to_f32(std::string_view digits, double d);
// The correctly rounded value of a JSON number's text. The text parser's own conversion
// (`parsed`, from boost::json::basic_parser) may be off by a unit in the last place; it is kept
// for short decimals, which it rounds correctly, and when the text is out of range.
double exact_double(std::string_view text, double parsed);

// "invalid type" description of a token: null, boolean `true`, integer `5`, string "x", ...
std::string describe_unexpected(const Token& t);

}  // namespace quistral::json::detail
