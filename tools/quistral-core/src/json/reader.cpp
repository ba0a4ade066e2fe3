// Text and parsed-value front ends of the record builder. The JSON syntax comes from Boost.JSON's
// basic_parser; this file turns its events into builder tokens and its failures into messages
// with the line and column where reading stopped.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "json/builder.hpp"
#include "json/direct_reader.hpp"
#include "json/syntax.hpp"

namespace quistral::json::detail {

namespace {

// basic_parser recurses once per nesting level, so its own limit bounds the stack it uses.
// Values the reader keeps are held to kDepthLimit; values it skips may nest deeper, up to here.
constexpr std::size_t kParserDepthCap = 1000;

// What the last token handed to the builder was, to find its place in the text when the builder
// refuses it (the parser stops at a token-dependent offset).
enum class LastToken : std::uint8_t { string, number, literal, bracket };

// Handler for basic_parser: each event becomes a Token for the builder. The size limits are set to
// the largest value, so only the depth limit bounds the input. It remembers the kind and length of
// the last token, so a refusal can be placed in the text.
struct SaxHandler {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit SaxHandler(Builder& b, std::string_view text)
      : builder(b), text_end(text.data() + text.size()) {}

  Builder& builder;
  const char* text_end;
  // Pieces the parser hands over before the final piece of a key or string; text_token joins them
  // with that final piece.
  std::string parts;
  bool has_parts = false;
  bool builder_failed = false;
  LastToken last = LastToken::literal;
  std::size_t last_size = 0;

  // A refusal by the builder is passed to the parser as a syntax error so that it stops.
  // builder_failed tells run_parser the error came from the builder and not from the text.
  bool deliver(const Token& t, boost::system::error_code& ec) {
    if (builder.on(t)) return true;
    builder_failed = true;
    ec = boost::json::error::syntax;
    return false;
  }

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) {
    last = LastToken::bracket;
    return deliver(Token{Ev::object_begin}, ec);
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) {
    last = LastToken::bracket;
    return deliver(Token{Ev::object_end}, ec);
  }
  bool on_array_begin(boost::system::error_code& ec) {
    last = LastToken::bracket;
    return deliver(Token{Ev::array_begin}, ec);
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) {
    last = LastToken::bracket;
    return deliver(Token{Ev::array_end}, ec);
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    parts.append(s.data(), s.size());
    has_parts = true;
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return text_token(Ev::key, s, ec);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    parts.append(s.data(), s.size());
    has_parts = true;
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return text_token(Ev::string, s, ec);
  }
  // When pieces were gathered, the token's view points into `parts`, which is cleared right after
  // delivery. The builder can therefore rely on it only during its call.
  bool text_token(Ev ev, boost::json::string_view s, boost::system::error_code& ec) {
    last = LastToken::string;
    Token t{ev};
    if (has_parts) {
      parts.append(s.data(), s.size());
      t.s = parts;
    } else {
      t.s = std::string_view(s.data(), s.size());
    }
    const bool ok = deliver(t, ec);
    parts.clear();
    has_parts = false;
    return ok;
  }
  // Number pieces are ignored because on_int64, on_uint64 and on_double each receive the number's
  // whole text.
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }

  // "01" is no number: leave the zero undelivered so the parser's syntax error is what counts.
  bool zero_followed_by_digit(boost::json::string_view s) const {
    const char* end = s.data() + s.size();
    // `end` is the byte just after the number's text, checked against text_end before it is read.
    return (s == "0" || s == "-0") && end < text_end && *end >= '0' && *end <= '9';
  }
  bool on_int64(std::int64_t v, boost::json::string_view s, boost::system::error_code& ec) {
    number_token(s);
    // Returning true without delivering lets the parser report "01" as its own syntax error.
    if (v == 0 && zero_followed_by_digit(s)) return true;
    // "-0" is delivered as a float -0.0 with its text and the minus_zero flag, so the sign an
    // integer would lose is kept.
    if (v == 0 && s.starts_with('-')) {
      Token t{Ev::float64};
      t.d = -0.0;
      t.minus_zero = true;
      t.num = std::string_view(s.data(), s.size());
      return deliver(t, ec);
    }
    Token t{Ev::int64};
    t.i = v;
    return deliver(t, ec);
  }
  bool on_uint64(std::uint64_t v, boost::json::string_view s, boost::system::error_code& ec) {
    number_token(s);
    Token t{Ev::uint64};
    t.u = v;
    return deliver(t, ec);
  }
  bool on_double(double v, boost::json::string_view s, boost::system::error_code& ec) {
    number_token(s);
    // The parser's own conversion may be off by a unit in the last place; from_chars rounds
    // correctly, so written floats read back exactly.
    const double d = exact_double(std::string_view(s.data(), s.size()), v);
    // A text like "1e400" converts to infinity. It is reported as "number out of range" at the
    // parser's stop, not as a builder failure.
    if (!std::isfinite(d)) {
      builder_failed = true;
      out_of_range = true;
      ec = boost::json::error::syntax;
      return false;
    }
    Token t{Ev::float64};
    t.d = d;
    t.num = std::string_view(s.data(), s.size());
    return deliver(t, ec);
  }
  void number_token(boost::json::string_view s) {
    last = LastToken::number;
    last_size = s.size();
  }
  bool on_bool(bool b, boost::system::error_code& ec) {
    last = LastToken::literal;
    // Length of "true" or "false", used by index_for to find the literal's end.
    last_size = b ? 4 : 5;
    Token t{Ev::boolean};
    t.b = b;
    return deliver(t, ec);
  }
  bool on_null(boost::system::error_code& ec) {
    last = LastToken::literal;
    last_size = 4;
    return deliver(Token{Ev::null}, ec);
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  bool out_of_range = false;
};

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The message ends with " at line L column C", worked out from the byte index.
Error positioned(std::string_view text, const std::string& message, std::size_t index) {
  const Position p = position_of_index(text, index);
  return Error{message + " at line " + std::to_string(p.line) + " column " +
               std::to_string(p.column)};
}

// The reader position an error of the refused token points at. `stop` is where the parser
// stopped: at a string's closing quote, after a number, at a literal's first letter, at a bracket.
std::size_t index_for(std::string_view text, const SaxHandler& h, std::size_t stop, At at) {
  std::size_t start = stop;
  std::size_t end = stop;
  switch (h.last) {
    // Scans back from the closing quote to the opening one. A quote preceded by an odd run of
    // backslashes is escaped, so in "a\"b" the middle quote is passed over.
    case LastToken::string: {
      end = stop + 1;
      start = stop;
      while (start > 0) {
        --start;
        if (text[start] != '"') continue;
        std::size_t slashes = 0;
        while (start > slashes && text[start - slashes - 1] == '\\') ++slashes;
        if (slashes % 2 == 0) break;
      }
      break;
    }
    case LastToken::number:
      end = stop;
      // The parser stops just after a number, so its text starts last_size bytes earlier.
      start = stop - h.last_size;
      break;
    case LastToken::literal:
      end = stop + h.last_size;
      break;
    case LastToken::bracket:
      end = stop + 1;
      break;
  }
  // Skips whitespace after the token, then one `close` if it is the next character.
  auto past_blanks_and = [&](std::size_t i, char close) {
    while (i < text.size() && is_ws(text[i])) ++i;
    if (i < text.size() && text[i] == close) ++i;
    return i;
  };
  switch (at) {
    case At::none:
    case At::token_end:
      return end;
    case At::token_start:
      return start + 1;
    case At::before_token:
      return start;
    case At::after_open_seq:
      return past_blanks_and(end, ']');
    case At::after_open_map:
      return past_blanks_and(end, '}');
    case At::end_map:
      return past_blanks_and(end, '}');
  }
  return end;
}

// Where and why reading stopped.
struct Stop {
  std::string message;
  std::size_t index = 0;
};

// The checks run in order, and builder failure comes first because its syntax error is only a stop
// signal. Then comes the depth limit. Then a real syntax error, where a builder error for the
// value starting at that spot is preferred. Last come trailing characters.
std::optional<Stop> run_parser(std::string_view text, Builder& builder) {
  boost::json::parse_options options;
  options.max_depth = kParserDepthCap;
  // basic_parser passes `builder` and `text` on to the SaxHandler constructor.
  boost::json::basic_parser<SaxHandler> parser(options, builder, text);
  boost::system::error_code ec;
  // `false` marks this text as the whole input, so a value cut short fails here.
  const std::size_t stop = parser.write_some(false, text.data(), text.size(), ec);
  const SaxHandler& h = parser.handler();
  if (h.builder_failed) {
    if (h.out_of_range) return Stop{"number out of range", stop};
    const Failure& f = builder.failure();
    return Stop{f.message, index_for(text, h, stop, f.at)};
  }
  if (ec == boost::json::error::too_deep) return Stop{"recursion limit exceeded", stop + 1};
  if (ec || !parser.done()) {
    // find_syntax_error rescans the text to place and word the error itself.
    if (auto syntax = find_syntax_error(text)) {
      if (syntax->value_start < text.size()) {
        if (auto early = builder.peek_failure(text[syntax->value_start])) {
          return Stop{early->message, syntax->value_start + 1};
        }
      }
      return Stop{syntax->message, syntax->index};
    }
    return Stop{ec ? ec.message() : "EOF while parsing a value", stop};
  }
  // The parser stops at the first character that is not whitespace after the value.
  if (stop < text.size()) return Stop{"trailing characters", stop + 1};
  return std::nullopt;
}

Expected<void> run_text(std::string_view text, Builder& builder) {
  if (auto stop = run_parser(text, builder)) return positioned(text, stop->message, stop->index);
  return {};
}

// Replays a parsed value as the tokens the text reader would produce, under the same depth cap. It
// returns false when the cap is passed or the builder refuses a token.
bool walk(const boost::json::value& v, Builder& b, std::size_t depth) {
  if (depth > kParserDepthCap) return false;
  switch (v.kind()) {
    case boost::json::kind::null:
      return b.on(Token{Ev::null});
    case boost::json::kind::bool_: {
      Token t{Ev::boolean};
      t.b = v.get_bool();
      return b.on(t);
    }
    case boost::json::kind::int64: {
      Token t{Ev::int64};
      t.i = v.get_int64();
      return b.on(t);
    }
    case boost::json::kind::uint64: {
      Token t{Ev::uint64};
      t.u = v.get_uint64();
      return b.on(t);
    }
    case boost::json::kind::double_: {
      Token t{Ev::float64};
      t.d = v.get_double();
      return b.on(t);
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      Token t{Ev::string};
      t.s = std::string_view(s.data(), s.size());
      return b.on(t);
    }
    case boost::json::kind::array: {
      if (!b.on(Token{Ev::array_begin})) return false;
      for (const auto& e : v.get_array()) {
        if (!walk(e, b, depth + 1)) return false;
      }
      return b.on(Token{Ev::array_end});
    }
    case boost::json::kind::object: {
      if (!b.on(Token{Ev::object_begin})) return false;
      for (const auto& kv : v.get_object()) {
        Token k{Ev::key};
        k.s = std::string_view(kv.key().data(), kv.key().size());
        if (!b.on(k)) return false;
        if (!walk(kv.value(), b, depth + 1)) return false;
      }
      return b.on(Token{Ev::object_end});
    }
  }
  return false;
}

}  // namespace

Expected<void> read_text(std::string_view text, const ValueOps& ops, void* target) {
  Builder builder(Source::text, 0);
  builder.expect(ops, target);
  return run_text(text, builder);
}

Expected<void> read_parsed(const boost::json::value& value, const ValueOps& ops, void* target) {
  Builder builder(Source::value, 0);
  builder.expect(ops, target);
  if (!walk(value, builder, 0)) {
    // An empty failure message means walk stopped on depth, not on the builder.
    if (builder.failure().message.empty()) return Error{"recursion limit exceeded"};
    return Error{builder.failure().message};
  }
  return {};
}

Expected<bool> read_member(std::string_view text, std::string_view key, const ValueOps& ops,
                           void* target) {
  Builder builder(Source::value, 0);
  builder.expect_member(key, ops, target);
  // Errors here carry no line and column. On success the result tells whether the key was found.
  if (auto stop = run_parser(text, builder)) return Error{std::move(stop->message)};
  return builder.found();
}

Expected<void> read_envelope_with_builder(std::string_view text, const EnvelopeDesc& desc,
                                          void* message) {
  Builder builder(Source::text, 0);
  builder.expect_envelope(desc, message);
  return run_text(text, builder);
}

Expected<void> read_envelope(std::string_view text, const EnvelopeDesc& desc, void* message) {
  // When the direct reader declines, the builder reads the whole text again into the same message.
  if (read_envelope_directly(text, desc, message)) return {};
  return read_envelope_with_builder(text, desc, message);
}

}  // namespace quistral::json::detail
