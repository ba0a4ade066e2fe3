/*
 * Maps a stream of JSON tokens onto typed values whose shape is given by ValueOps, RecordDesc and
 * EnvelopeDesc descriptions. Each token enters through Builder::on and is handled by the frame on
 * top of a fixed stack: records, record arrays, lists, members, skipped values, a tape and
 * envelope objects or arrays. Values are stored through the descriptions' callbacks, and open
 * containers are counted in depth_ against kDepthLimit. When an envelope's "data" comes before its
 * "type", it is recorded on a Tape and replayed once the tag names the variant. Failures of
 * flattened content are deferred until that content closes.
 */
#include "json/builder.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "json/float_text.hpp"
#include "json/plan.hpp"
#include "json/writer.hpp"
#include "util/text.hpp"

namespace quistral::json {

// The expecting text is built once here and is used in the envelope's type and length errors.
EnvelopeDesc make_envelope(std::string_view name, std::vector<EnvelopeVariant> variants) {
  EnvelopeDesc d;
  d.name = std::string(name);
  d.variants = std::move(variants);
  d.expecting = "adjacently tagged enum " + d.name;
  return d;
}

namespace detail {

namespace {

// Backslash-escapes quotes and backslashes, wraps the text in quotes and then passes the whole
// result through escape_control.
std::string debug_quoted(std::string_view s) {
  std::string escaped;
  escaped.reserve(s.size() + 2);
  escaped += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  escaped += '"';
  return escape_control(escaped);
}

// For example, {a} gives `a`, {a, b} gives `a` or `b`, and {a, b, c} gives one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// An empty name list is handled here, because one_of would otherwise produce "one of " followed by
// nothing.
std::string unknown_variant(std::string_view text, std::span<const std::string_view> names) {
  std::string out = "unknown variant `" + escape_control(text) + "`, ";
  if (names.empty()) return out + "there are no variants";
  return out + "expected " + one_of(names);
}

template <typename I>
bool in_range(const Token& t) {
  if (t.ev == Ev::int64) {
    return t.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
           (std::is_unsigned_v<I>
                ? static_cast<std::uint64_t>(t.i) <= std::numeric_limits<I>::max()
                : t.i <= static_cast<std::int64_t>(std::numeric_limits<I>::max()));
  }
  return t.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
}

template <typename I>
bool store_in_range(void* target, const Token& t) {
  if (!in_range<I>(t)) return false;
  *static_cast<I*>(target) = t.ev == Ev::int64 ? static_cast<I>(t.i) : static_cast<I>(t.u);
  return true;
}

std::string_view int_name(Kind k) {
  switch (k) {
    case Kind::i8:
      return "i8";
    case Kind::i16:
      return "i16";
    case Kind::i32:
      return "i32";
    case Kind::i64:
      return "i64";
    case Kind::u8:
      return "u8";
    case Kind::u16:
      return "u16";
    case Kind::u32:
      return "u32";
    default:
      return "u64";
  }
}

bool is_open(Ev ev) {
  return ev == Ev::object_begin || ev == Ev::array_begin;
}

// Builds the mask bit for field index i in a record frame's seen set. A record is read with at
// most 64 fields tracked.
constexpr std::uint64_t bit(std::size_t i) {
  return std::uint64_t{1} << i;
}

}  // namespace

namespace {

// Exact powers of ten as doubles.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Numbers of at most 15 significant digits and a small decimal exponent: the digits and the
// power of ten are both exact doubles, so one multiplication or division rounds correctly.
bool short_number(std::string_view s, double& out) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    // Leading zeros leave mantissa at zero and are not counted. For example, "0.00125" counts 3
    // digits.
    if (mantissa != 0) ++digits;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && *p >= '0' && *p <= '9'; ++p) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      if (mantissa != 0) ++digits;
      // Each fraction digit moves the decimal point one place. For example, "12.5" gives mantissa
      // 125 and exponent -1.
      --exponent;
    }
  }
  if (p != end) {
    if (*p != 'e' && *p != 'E') return false;
    ++p;
    bool negative_exponent = false;
    if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    int e = 0;
    for (; p != end && *p >= '0' && *p <= '9'; ++p) {
      // Stops long exponent texts before e can overflow int. Any exponent this large is refused
      // below anyway.
      if (e > 1000) return false;
      e = e * 10 + (*p - '0');
    }
    exponent += negative_exponent ? -e : e;
  }
  // Refusing here sends the caller on to from_chars. More than 15 digits may not be exact in a
  // double, and kPow10 stops at 1e22.
  if (p != end || digits > 15 || exponent < -22 || exponent > 22) return false;
  const auto m = static_cast<double>(mantissa);
  // For example, "1.5e-3" gives mantissa 15 and exponent -4, so the result is 15 / 1e4 = 0.0015.
  const double v = exponent < 0 ? m / kPow10[-exponent] : m * kPow10[exponent];
  out = negative ? -v : v;
  return true;
}

}  // namespace

// Takes one UTF-8 sequence whose lead byte sets its length, and only when the text is exactly that
// long. For example, the bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9.
bool single_scalar(std::string_view s, char32_t& out) {
  if (s.empty()) return false;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  if (s.size() != len) return false;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1Fu) : len == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3Fu);
  out = cp;
  return true;
}

// from_chars to float rounds the decimal text once, straight to 32 bits. The cast of the double is
// used only when there is no text, or when from_chars fails or stops before the end.
float narrow_to_f32(std::string_view digits, double d) {
  float f = 0;
  if (!digits.empty()) {
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), f);
    if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) return f;
  }
  return static_cast<float>(d);
}

namespace {

// Whether a number's text of at most 16 characters holds an "e" or "E", looked for eight bytes
// at a time (the two words overlap on shorter texts).
bool has_exponent(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  // Texts of 8 to 16 bytes are covered by the first and the last eight bytes; texts of 4 to 7
  // bytes by the first and the last four.
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    std::uint32_t h = 0;
    std::uint32_t t = 0;
    std::memcpy(&h, p, 4);
    std::memcpy(&t, p + n - 4, 4);
    head = h;
    tail = t;
  } else {
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) found |= (p[i] | 0x20) == 'e';
    return found;
  }
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  // A byte of `w` that is "e" once lower-cased becomes zero; the bytes above a text under eight
  // characters are zero and stay clear of it.
  const auto any_e = [](std::uint64_t w) {
    const std::uint64_t x = (w | kOnes * 0x20) ^ (kOnes * 'e');
    // This is the zero-byte test. A borrow can mark a byte wrongly only above a byte that is
    // already zero, so the answer is still exact.
    return ((x - kOnes) & ~x & kOnes * 0x80) != 0;
  };
  return any_e(head) || any_e(tail);
}

}  // namespace

// Returns the parser's value, or a correctly rounded one where the text may need it. For example,
// "1.5e-3" goes through short_number; a 20-digit text goes to from_chars.
double exact_double(std::string_view text, double parsed) {
  double d = 0;
  // A text of at most 16 characters without an exponent that reaches here has a fraction and at
  // most 15 digits: the parser then divides the exact digits by an exact power of ten, which is
  // rounded correctly already. A longer text mostly holds more digits than short_number takes.
  if (text.size() <= 16) {
    if (!has_exponent(text)) return parsed;
    if (short_number(text, d)) return d;
  }
  // If from_chars fails, for example on a value out of range, the parser's value is kept.
  auto res = std::from_chars(text.data(), text.data() + text.size(), d);
  return res.ec == std::errc() ? d : parsed;
}

bool store_scalar(const ValueOps& ops, void* target, const Token& t) {
  switch (ops.kind) {
    case Kind::text:
      if (t.ev != Ev::string) return false;
      static_cast<std::string*>(target)->assign(t.s);
      return true;
    case Kind::character:
      return t.ev == Ev::string && single_scalar(t.s, *static_cast<char32_t*>(target));
    case Kind::boolean:
      if (t.ev != Ev::boolean) return false;
      *static_cast<bool*>(target) = t.b;
      return true;
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
      // A token flagged minus_zero is retried as a bare int64 token, whatever its own event, so
      // integer fields take it.
      if (t.minus_zero) return store_scalar(ops, target, Token{Ev::int64});
      if (t.ev != Ev::int64 && t.ev != Ev::uint64) return false;
      switch (ops.kind) {
        case Kind::i8:
          return store_in_range<std::int8_t>(target, t);
        case Kind::i16:
          return store_in_range<std::int16_t>(target, t);
        case Kind::i32:
          return store_in_range<std::int32_t>(target, t);
        case Kind::i64:
          return store_in_range<std::int64_t>(target, t);
        case Kind::u8:
          return store_in_range<std::uint8_t>(target, t);
        case Kind::u16:
          return store_in_range<std::uint16_t>(target, t);
        case Kind::u32:
          return store_in_range<std::uint32_t>(target, t);
        default:
          return store_in_range<std::uint64_t>(target, t);
      }
    case Kind::f64:
    case Kind::f32: {
      double d = 0;
      if (t.ev == Ev::float64) {
        d = t.d;
      } else if (t.ev == Ev::int64) {
        d = static_cast<double>(t.i);
      } else if (t.ev == Ev::uint64) {
        d = static_cast<double>(t.u);
      } else {
        return false;
      }
      // For f32, integers are cast from their own type and floats are narrowed from their text.
      // Either way the 32-bit value is rounded only once.
      if (ops.kind == Kind::f64) {
        *static_cast<double*>(target) = d;
      } else if (t.ev == Ev::int64) {
        *static_cast<float*>(target) = static_cast<float>(t.i);
      } else if (t.ev == Ev::uint64) {
        *static_cast<float*>(target) = static_cast<float>(t.u);
      } else {
        *static_cast<float*>(target) = narrow_to_f32(t.num, d);
      }
      return true;
    }
    case Kind::local_time:
    case Kind::utc_time: {
      if (t.ev != Ev::string) return false;
      Expected<UtcDateTime> parsed = parse_rfc3339(t.s);
      if (!parsed) return false;
      // Both kinds parse the same RFC 3339 text; local_time then converts it with to_local.
      if (ops.kind == Kind::local_time) {
        *static_cast<LocalDateTime*>(target) = to_local(*parsed);
      } else {
        *static_cast<UtcDateTime*>(target) = *parsed;
      }
      return true;
    }
    case Kind::enumeration:
      if (t.ev != Ev::string) return false;
      for (std::size_t i = 0; i < ops.names.size(); ++i) {
        // Most names are told apart by their size and first byte, without a library call.
        const std::string_view name = ops.names[i];
        if (name.size() == t.s.size() && (name.empty() || name[0] == t.s[0]) && name == t.s) {
          // The index stored is the name's position in ops.names.
          ops.set_index(target, i);
          return true;
        }
      }
      return false;
    default:
      return false;
  }
}

std::string describe_unexpected(const Token& t) {
  switch (t.ev) {
    case Ev::null:
      return "null";
    case Ev::boolean:
      return t.b ? "boolean `true`" : "boolean `false`";
    case Ev::int64:
      return "integer `" + std::to_string(t.i) + "`";
    case Ev::uint64:
      return "integer `" + std::to_string(t.u) + "`";
    case Ev::float64:
      return "floating point `" + float_for_message(t.d) + "`";
    case Ev::string:
      return "string " + debug_quoted(t.s);
    case Ev::array_begin:
      return "sequence";
    case Ev::object_begin:
      return "map";
    default:
      return "end";
  }
}

// All token texts go into one shared chars_ buffer, and an Item keeps only an offset and a length.
// Tokens without text keep offset 0 and length 0.
void Tape::add(const Token& t) {
  Item item{t.ev, t.b, t.minus_zero, 0, 0, t.i, t.u, t.d};
  const std::string_view text = t.ev == Ev::string || t.ev == Ev::key ? t.s : t.num;
  if (!text.empty()) {
    item.off = static_cast<std::uint32_t>(chars_.size());
    item.len = static_cast<std::uint32_t>(text.size());
    chars_.append(text);
  }
  items_.push_back(item);
}

// The returned token's views point into chars_. They stay valid only until the tape is added to or
// cleared.
Token Tape::at(std::size_t i) const {
  const Item& item = items_[i];
  Token t{item.ev};
  t.b = item.b;
  t.i = item.i;
  t.u = item.u;
  t.d = item.d;
  t.minus_zero = item.minus_zero;
  const std::string_view text = std::string_view(chars_).substr(item.off, item.len);
  if (item.ev == Ev::string || item.ev == Ev::key) {
    t.s = text;
  } else {
    t.num = text;
  }
  return t;
}

// The root frame at index 0 is never popped. Its ops, target or envelope are set by one of the
// expect calls before any token arrives.
Builder::Builder(Source source, std::size_t depth) : source_(source), depth_(depth) {
  frames_[0] = Frame::make(FrameKind::root);
}

void Builder::expect(const ValueOps& ops, void* target, const RecordDesc* record) {
  Frame& r = frames_[0];
  r.ops = &ops;
  r.target = target;
  r.desc = record;
  r.env = nullptr;
}

// In member mode only the value under `key` in the top-level object is read into target. Every
// other member is skipped.
void Builder::expect_member(std::string_view key, const ValueOps& ops, void* target) {
  expect(ops, target);
  member_key_ = key;
  member_mode_ = true;
}

void Builder::expect_envelope(const EnvelopeDesc& env, void* message) {
  Frame& r = frames_[0];
  r.env = &env;
  r.target = message;
}

// Inside gathered content a failure is deferred, so the rest of the content can still be passed
// through. Elsewhere it is recorded at once and reading stops.
bool Builder::fail(std::string message, At at) {
  if (in_gathered_content()) return defer_failure(std::move(message));
  return fail_now(std::move(message), at);
}

bool Builder::fail_now(std::string message, At at) {
  failure_.message = std::move(message);
  failure_.at = at;
  return false;
}

// Cuts the stack back to the content's record frame and puts a drain frame there, holding the
// count of containers still open. The parser then goes on through the rest of the content, and a
// syntax error in it is met before this refusal is given.
bool Builder::defer_failure(std::string message) {
  // Containers still open inside the content, the refused one included when it opens one.
  std::size_t nest = depth_ - content_depth_;
  if (closing_) --nest;  // refused at its own end, as a record missing a field
  if (opening_) {
    if (!open_counted()) return false;
    ++nest;
  }
  failure_.message = std::move(message);
  failure_.at = At::token_end;
  // Nothing is left open, so there is nothing to drain: the failure is given at once. For example,
  // a content record that lacks a field is refused at its own closing brace, where nest drops from
  // 1 to 0.
  if (nest == 0) {
    content_top_ = 0;
    return false;
  }
  // depth_ now counts only the content's containers that are still open, and the refused one when
  // it opens a container.
  depth_ = content_depth_ + nest;
  top_ = content_top_;
  frames_[top_] = Frame::make(FrameKind::drain);
  frames_[top_].nest = nest;
  return true;
}

// Counts opens and closes until the content's last container closes. At that point it returns
// false, which gives the failure that defer_failure stored.
bool Builder::drain_event(const Token& t) {
  Frame& f = top();
  if (is_open(t.ev)) {
    if (!open_counted()) return false;
    ++f.nest;
  } else if (t.ev == Ev::object_end || t.ev == Ev::array_end) {
    --depth_;
    if (--f.nest == 0) {
      pop();
      content_top_ = 0;
      return false;  // the failure deferred at the start of draining
    }
  }
  return true;
}

// An opening token has not been read into, so the error points before it; any other token is
// pointed at its end.
bool Builder::invalid_type(const Token& t, std::string_view expecting) {
  return fail("invalid type: " + describe_unexpected(t) + ", expected " + std::string(expecting),
              is_open(t.ev) ? At::before_token : At::token_end);
}

bool Builder::invalid_value(std::string unexpected, std::string_view expecting) {
  return fail("invalid value: " + unexpected + ", expected " + std::string(expecting),
              At::token_end);
}

// The frame stack has a fixed size, so too many frames are refused as a recursion limit.
bool Builder::push(const Frame& f) {
  if (top_ + 1 >= frames_.size()) return fail_now("recursion limit exceeded", At::token_end);
  frames_[++top_] = f;
  return true;
}

// The limit failure is never deferred: it is given at once, and content_top_ is cleared with it.
bool Builder::open_counted() {
  if (depth_ + 1 >= kDepthLimit) {
    content_top_ = 0;
    return fail_now("recursion limit exceeded", At::token_end);
  }
  ++depth_;
  return true;
}

// opening_ and closing_ are kept for defer_failure, so it can tell whether the refused token
// opened or closed a container.
bool Builder::on(const Token& t) {
  opening_ = is_open(t.ev);
  closing_ = t.ev == Ev::object_end || t.ev == Ev::array_end;
  switch (t.ev) {
    case Ev::key:
      return key_event(t.s);
    case Ev::object_end:
    case Ev::array_end:
      return end_event(t);
    default:
      return value_event(t);
  }
}

bool Builder::replay(const Tape& tape) {
  for (std::size_t i = 0; i < tape.size(); ++i) {
    if (!on(tape.at(i))) return false;
  }
  return true;
}

bool Builder::key_event(std::string_view key) {
  Frame& f = top();
  switch (f.kind) {
    case FrameKind::skip:
    case FrameKind::drain:
      return true;
    case FrameKind::tape:
      tape_.add(Token{Ev::key, key});
      return true;
    case FrameKind::object: {
      // f.pos is one past the last field read, and it is passed to find as a starting point. An
      // unknown key pushes a skip frame that swallows the next value.
      const int idx = plan_of(*f.desc).find(key, f.pos);
      if (idx < 0) {
        Frame skip = Frame::make(FrameKind::skip);
        // Gathered content holds every value it skips to the nesting limit.
        skip.desc = in_gathered_content() ? f.desc : nullptr;
        return push(skip);
      }
      // Duplicates are found through the seen bits, and the error is reported at the end of the
      // map.
      if (f.seen & bit(static_cast<std::size_t>(idx))) {
        return fail("duplicate field `" + std::string(key) + "`", At::end_map);
      }
      f.pending = idx;
      return true;
    }
    case FrameKind::members:
      // Values under other keys are skipped, and a matching value is read into the root target.
      if (key != member_key_) return push(Frame::make(FrameKind::skip));
      f.pending = 0;
      return true;
    case FrameKind::env_object:
      // awaiting records which of the two keys the next value belongs to: 1 for the tag, 2 for the
      // data. Any other key is skipped along with its value.
      if (key == "type") {
        if (f.tag_seen) return fail("duplicate field `type`", At::end_map);
        f.awaiting = 1;
        return true;
      }
      if (key == "data") {
        if (f.data_seen) return fail("duplicate field `data`", At::end_map);
        f.awaiting = 2;
        return true;
      }
      return push(Frame::make(FrameKind::skip));
    default:
      return fail("key outside an object", At::token_end);
  }
}

bool Builder::value_event(const Token& t) {
  Frame& f = top();
  switch (f.kind) {
    case FrameKind::drain:
      return drain_event(t);
    case FrameKind::skip:
      return skip_event(t);
    case FrameKind::tape:
      return tape_event(t);
    case FrameKind::root:
      if (member_mode_) {
        // The object holding the member is not one of the member's levels.
        if (t.ev != Ev::object_begin) return invalid_type(t, "an object");
        return push(Frame::make(FrameKind::members));
      }
      if (f.env != nullptr) {
        if (!is_open(t.ev)) return invalid_type(t, f.env->expecting);
        if (!open_counted()) return false;
        Frame e =
            Frame::make(t.ev == Ev::object_begin ? FrameKind::env_object : FrameKind::env_array);
        e.env = f.env;
        e.target = f.target;
        return push(e);
      }
      return start_value(*f.ops, f.target, t, f.desc);
    case FrameKind::object: {
      const FieldDesc& fd = f.desc->fields[static_cast<std::size_t>(f.pending)];
      return start_value(*fd.ops, fd.member(f.target), t);
    }
    case FrameKind::array: {
      // The record has no fields left. Under text rules this is an error at once. Otherwise the
      // extra element is only counted, and finish_array reports the total length.
      if (f.pos >= f.desc->fields.size()) {
        if (text_rules()) return fail("trailing characters", At::token_start);
        ++f.pos;
        if (is_open(t.ev)) {
          Frame s = Frame::make(FrameKind::skip);
          // The opening token is already consumed here, so the skip frame starts at nest 1 and
          // pops at its matching close.
          s.nest = 1;
          return push(s);
        }
        return true;
      }
      const FieldDesc& fd = f.desc->fields[f.pos];
      return start_value(*fd.ops, fd.member(f.target), t);
    }
    case FrameKind::list:
      // push appends a new element to the list and returns a pointer to it, which becomes the
      // target of this value.
      return start_value(*f.ops->inner(), f.ops->push(f.target), t);
    case FrameKind::members:
      return start_value(*frames_[0].ops, frames_[0].target, t);
    case FrameKind::env_object:
    case FrameKind::env_array:
      return env_value(t);
  }
  return false;
}

bool Builder::end_event(const Token& t) {
  Frame& f = top();
  switch (f.kind) {
    case FrameKind::drain:
      return drain_event(t);
    case FrameKind::skip:
      if (f.desc != nullptr) --depth_;
      if (--f.nest == 0) pop();
      return true;
    case FrameKind::tape:
      tape_.add(t);
      --depth_;
      if (--f.nest == 0) return tape_done();
      return true;
    case FrameKind::object:
      return finish_object(f);
    case FrameKind::array:
      return finish_array(f);
    case FrameKind::list:
      pop();
      --depth_;
      return value_done();
    case FrameKind::env_object:
      return finish_env_object(f);
    case FrameKind::env_array:
      return finish_env_array(f);
    case FrameKind::members:
      pop();
      return value_done();
    case FrameKind::root:
      break;
  }
  return fail("unbalanced end", At::token_end);
}

bool Builder::start_value(const ValueOps& ops, void* target, const Token& t,
                          const RecordDesc* record) {
  switch (ops.kind) {
    case Kind::optional:
      // null clears the optional. Any other token creates the inner value and is read into it, so
      // an optional of an optional treats null at the outer level.
      if (t.ev == Ev::null) {
        ops.reset(target);
        return value_done();
      }
      return start_value(*ops.inner(), ops.emplace(target), t);
    case Kind::list: {
      if (t.ev != Ev::array_begin) return invalid_type(t, "a sequence");
      if (!open_counted()) return false;
      // The list is cleared before its first element, so that elements are appended only to this
      // reading.
      ops.reset(target);
      Frame l = Frame::make(FrameKind::list);
      l.ops = &ops;
      l.target = target;
      return push(l);
    }
    case Kind::record:
      // A record description passed in by the caller, from the root or from a variant's
      // record_override, takes the place of the type's own.
      return start_record(record != nullptr ? *record : ops.record(), target, t);
    default:
      if (store_scalar(ops, target, t)) return value_done();
      return refuse_scalar(ops, t);
  }
  return false;
}

bool Builder::refuse_scalar(const ValueOps& ops, const Token& t) {
  switch (ops.kind) {
    case Kind::text:
      return invalid_type(t, "a string");
    case Kind::character:
      if (t.ev != Ev::string) return invalid_type(t, "a character");
      return invalid_value("string " + debug_quoted(t.s), "a character");
    case Kind::boolean:
      return invalid_type(t, "a boolean");
    case Kind::i8:
    case Kind::i16:
    case Kind::i32:
    case Kind::i64:
    case Kind::u8:
    case Kind::u16:
    case Kind::u32:
    case Kind::u64:
      if (t.ev != Ev::int64 && t.ev != Ev::uint64) return invalid_type(t, int_name(ops.kind));
      return invalid_value(describe_unexpected(t), int_name(ops.kind));
    case Kind::f64:
      return invalid_type(t, "f64");
    case Kind::f32:
      return invalid_type(t, "f32");
    case Kind::local_time:
    case Kind::utc_time:
      if (t.ev != Ev::string) return invalid_type(t, "an RFC 3339 formatted date and time string");
      // The time text is parsed again only to get the message of its parse error.
      return fail(parse_rfc3339(t.s).error().message, At::token_end);
    case Kind::enumeration:
      if (t.ev != Ev::string) {
        // Under text rules a value that is not a string is refused as a missing value, at its
        // first character.
        if (text_rules()) return fail("expected value", At::token_start);
        return invalid_type(t, "string or map");
      }
      return fail(unknown_variant(t.s, ops.names), At::token_end);
    default:
      return fail("unexpected value", At::token_end);
  }
}

bool Builder::start_record(const RecordDesc& desc, void* target, const Token& t) {
  // An array is accepted for a record only when the record allows the array form. Otherwise the
  // error points just after the '['.
  if (t.ev == Ev::array_begin && !desc.array_form) {
    return fail("invalid type: sequence, expected " + desc.expecting, At::after_open_seq);
  }
  if (!is_open(t.ev)) return invalid_type(t, desc.expecting);
  if (!open_counted()) return false;
  Frame r = Frame::make(t.ev == Ev::object_begin ? FrameKind::object : FrameKind::array);
  r.desc = &desc;
  r.target = target;
  return push(r);
}

// Tells the frame that is now on top that one of its values is complete.
bool Builder::value_done() {
  Frame& f = top();
  switch (f.kind) {
    case FrameKind::root:
      complete_ = true;
      break;
    case FrameKind::object:
      f.seen |= bit(static_cast<std::size_t>(f.pending));
      // The next key lookup starts just after the field that was read, so fields in declaration
      // order are each found at their first try.
      f.pos = static_cast<std::uint32_t>(f.pending) + 1;
      f.pending = -1;
      break;
    case FrameKind::array:
      ++f.pos;
      break;
    case FrameKind::env_array:
      // A finished envelope value also ends gathered content, so later failures are not deferred.
      content_top_ = 0;
      ++f.pos;
      break;
    case FrameKind::members:
      member_found_ = true;
      f.pending = -1;
      break;
    case FrameKind::env_object:
      content_top_ = 0;
      break;
    default:
      break;
  }
  return true;
}

bool Builder::finish_object(Frame& f) {
  const auto& fields = f.desc->fields;
  // The 64-field case is written separately because bit(64) would shift by the full width of the
  // type.
  const std::uint64_t all = fields.size() == 64 ? ~std::uint64_t{0} : bit(fields.size()) - 1;
  // The fields left out, in declaration order.
  for (std::uint64_t left = all & ~f.seen; left != 0; left &= left - 1) {
    // Fields are taken lowest bit first. For example, with 3 fields and seen = 0b010, left = 0b101
    // gives field 0 and then field 2.
    const FieldDesc& fd = fields[static_cast<std::size_t>(std::countr_zero(left))];
    void* m = fd.member(f.target);
    switch (fd.read) {
      case ReadRule::required:
        return fail("missing field `" + std::string(fd.key) + "`", At::token_end);
      case ReadRule::optional:
      case ReadRule::optional_tail:
        fd.ops->reset(m);
        break;
      case ReadRule::defaulted:
        fd.set_default(m);
        break;
    }
  }
  pop();
  --depth_;
  return value_done();
}

bool Builder::finish_array(Frame& f) {
  const auto& fields = f.desc->fields;
  // For example, a 3-field record given 5 elements ends with pos = 5. When source_ is value, the
  // message reads "invalid length 5, expected fewer elements in array".
  if (f.pos > fields.size()) {
    const std::string expected = source_ == Source::value
                                     ? std::string("fewer elements in array")
                                     : std::to_string(fields.size()) + " elements in sequence";
    return fail("invalid length " + std::to_string(f.pos) + ", expected " + expected,
                At::token_end);
  }
  // Missing trailing elements are filled in only for defaulted or optional_tail fields. The first
  // other missing field sets the length in the error.
  for (std::size_t i = f.pos; i < fields.size(); ++i) {
    const FieldDesc& fd = fields[i];
    void* m = fd.member(f.target);
    if (fd.read == ReadRule::defaulted) {
      fd.set_default(m);
    } else if (fd.read == ReadRule::optional_tail) {
      fd.ops->reset(m);
    } else {
      return fail("invalid length " + std::to_string(i) + ", expected " + f.desc->expecting_length,
                  At::token_end);
    }
  }
  pop();
  --depth_;
  return value_done();
}

// A scalar at nest 0 is the whole skipped value. In gathered content, where desc is set, skipped
// containers also count toward depth_.
bool Builder::skip_event(const Token& t) {
  Frame& f = top();
  if (is_open(t.ev)) {
    if (f.desc != nullptr && !open_counted()) return false;
    ++f.nest;
  } else if (f.nest == 0) {
    pop();
  }
  return true;
}

bool Builder::tape_event(const Token& t) {
  Frame& f = top();
  tape_.add(t);
  if (is_open(t.ev)) {
    if (!open_counted()) return false;
    ++f.nest;
    return true;
  }
  // A scalar data value ends the tape at once. Containers end it in end_event, when nest returns
  // to 0.
  if (f.nest == 0) return tape_done();
  return true;
}

// Marks the envelope frame so that env_tag reads the content from the tape as soon as it knows the
// variant.
bool Builder::tape_done() {
  pop();
  top().data_buffered = true;
  return true;
}

bool Builder::read_flattened(const Tape& tape, const EnvelopeVariant& v, void* content, At at) {
  const Token first = tape.at(0);
  if (first.ev != Ev::object_begin) {
    return fail("invalid type: " + describe_unexpected(first) + ", expected " + v.expecting, at);
  }
  // The nested builder starts at the current depth_, so the buffered content keeps the same
  // nesting limit it would have had if read directly.
  Builder nested(Source::buffered, depth_);
  nested.expect(*v.ops, content);
  if (!nested.replay(tape)) return fail(nested.failure().message, at);
  return true;
}

bool Builder::env_value(const Token& t) {
  Frame& f = top();
  if (f.kind == FrameKind::env_object) {
    if (f.awaiting == 1) {
      f.awaiting = 0;
      return env_tag(t, false);
    }
    f.awaiting = 0;
    f.data_seen = true;
    if (f.tag_seen) return env_content(t);
    // "data" came before "type", so the content is recorded until the variant is known.
    tape_.clear();
    if (!push(Frame::make(FrameKind::tape))) return false;
    return tape_event(t);
  }
  if (f.pos == 0) return env_tag(t, true);
  if (f.pos == 1) return env_content(t);
  // An array envelope holds exactly two elements: the tag and the content.
  return fail("trailing characters", At::token_start);
}

bool Builder::env_tag(const Token& t, bool array_form) {
  Frame& f = top();
  if (t.ev != Ev::string) {
    if (array_form) return invalid_type(t, "variant identifier");
    return fail("expected value", At::token_start);
  }
  const auto& variants = f.env->variants;
  const EnvelopeVariant* found = nullptr;
  for (const EnvelopeVariant& v : variants) {
    if (v.tag == t.s) {
      found = &v;
      break;
    }
  }
  if (found == nullptr) {
    std::vector<std::string_view> names;
    names.reserve(variants.size());
    for (const EnvelopeVariant& v : variants) names.push_back(v.tag);
    return fail(unknown_variant(t.s, names), At::token_end);
  }
  f.variant = found;
  f.tag_seen = true;
  // emplace switches the target to the found variant and returns a pointer to its content.
  f.content = found->emplace(f.target);
  if (array_form) ++f.pos;
  // Content that was buffered before the tag is read now, from the tape.
  if (f.data_buffered) return env_content_from_tape();
  return true;
}

bool Builder::env_content(const Token& t) {
  Frame& f = top();
  const EnvelopeVariant& v = *f.variant;
  switch (v.content) {
    case ContentKind::record:
      return start_value(*v.ops, f.content, t, v.record_override.get());
    case ContentKind::flattened: {
      if (t.ev != Ev::object_begin) return invalid_type(t, v.expecting);
      // The depth before the content opens is kept, so defer_failure can count the containers that
      // are open inside it.
      content_depth_ = depth_;
      if (!start_record(v.ops->record(), f.content, t)) return false;
      // content_top_ marks the content's record frame. defer_failure cuts the stack back to this
      // frame.
      content_top_ = top_;
      return true;
    }
    case ContentKind::unit:
      if (t.ev == Ev::null) return value_done();
      if (t.ev == Ev::array_begin)
        return fail("invalid type: sequence, expected " + v.expecting, At::after_open_seq);
      if (t.ev == Ev::object_begin)
        return fail("invalid type: map, expected " + v.expecting, At::after_open_map);
      return invalid_type(t, v.expecting);
  }
  return false;
}

bool Builder::env_content_from_tape() {
  Frame& f = top();
  const EnvelopeVariant& v = *f.variant;
  const Token first = tape_.at(0);
  switch (v.content) {
    case ContentKind::unit:
      // A unit variant accepts only a buffered data value that is exactly null.
      if (tape_.size() == 1 && first.ev == Ev::null) return true;
      return fail("invalid type: " + describe_unexpected(first) + ", expected " + v.expecting,
                  At::end_map);
    case ContentKind::flattened:
      // Read once the tag is known: the error points just after the tag.
      return read_flattened(tape_, v, f.content, At::token_end);
    case ContentKind::record: {
      Builder nested(Source::buffered, depth_);
      nested.expect(*v.ops, f.content, v.record_override.get());
      // Nested failures are reported at the end of the envelope's map, where the buffered content
      // is judged.
      if (!nested.replay(tape_)) return fail(nested.failure().message, At::end_map);
      return true;
    }
  }
  return false;
}

bool Builder::finish_env_object(Frame& f) {
  if (!f.tag_seen) return fail("missing field `type`", At::token_end);
  // Only a unit variant may leave out "data".
  if (!f.data_seen && f.variant->content != ContentKind::unit) {
    return fail("missing field `data`", At::token_end);
  }
  pop();
  --depth_;
  return value_done();
}

bool Builder::finish_env_array(Frame& f) {
  // The tag moves pos to 1 and the content moves it to 2, so anything less means an element is
  // missing.
  if (f.pos < 2) {
    return fail("invalid length " + std::to_string(f.pos) + ", expected " + f.env->expecting,
                At::token_end);
  }
  pop();
  --depth_;
  return value_done();
}

// Predicts, from the character c alone (the first character of the value about to be read), a
// failure that the top frame would report at that token's start. For example, a non-quote
// character where an enumeration or an envelope tag is due gives "expected value".
std::optional<Failure> Builder::peek_failure(char c) const {
  // Gathered content is well-formed before any of it is read: its syntax error comes first.
  if (in_gathered_content()) return std::nullopt;
  const Frame& f = top();
  auto enum_slot = [c](const ValueOps* ops) -> std::optional<Failure> {
    while (ops->kind == Kind::optional) {
      // Seen as 'n', the value can only be null, and an optional slot accepts null.
      if (c == 'n') return std::nullopt;
      ops = ops->inner();
    }
    if (ops->kind == Kind::enumeration && c != '"')
      return Failure{"expected value", At::token_start};
    return std::nullopt;
  };
  switch (f.kind) {
    case FrameKind::root:
      if (f.env == nullptr && !complete_) return enum_slot(f.ops);
      break;
    case FrameKind::object:
      if (f.pending >= 0) return enum_slot(f.desc->fields[static_cast<std::size_t>(f.pending)].ops);
      break;
    case FrameKind::array:
      if (f.pos >= f.desc->fields.size()) return Failure{"trailing characters", At::token_start};
      return enum_slot(f.desc->fields[f.pos].ops);
    case FrameKind::list:
      return enum_slot(f.ops->inner());
    case FrameKind::env_object:
      if (f.awaiting == 1 && c != '"') return Failure{"expected value", At::token_start};
      break;
    case FrameKind::env_array:
      if (f.pos >= 2) return Failure{"trailing characters", At::token_start};
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace quistral::json
