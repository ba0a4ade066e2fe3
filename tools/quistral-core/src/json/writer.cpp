#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "json/float_text.hpp"
#include "json/plan.hpp"

namespace quistral::json {

namespace {

// Splits the shortest scientific text of to_chars ("-1.2345e-07") into sign, digits and the
// decimal exponent of the first digit.
struct Decimal {
  bool negative = false;
  char digits[32];
  int count = 0;
  int exponent = 0;
};

template <typename F>
Decimal decompose(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  ++p;  // 'e'
  bool neg_exp = false;
  if (*p == '+' || *p == '-') neg_exp = (*p++ == '-');
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  d.exponent = neg_exp ? -e : e;
  // to_chars writes zero as "0e+00"; trailing zeros never appear in shortest digits otherwise.
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

// Room for any text put_decimal writes.
constexpr std::size_t kMaxFloatSize = 32;

char* put_decimal(char* p, const Decimal& d, int min_plain, int max_plain, bool plus) {
  if (d.negative) *p++ = '-';
  const int e = d.exponent;
  if (e >= min_plain && e < max_plain) {
    if (e >= 0) {
      for (int i = 0; i <= e; ++i) *p++ = i < d.count ? d.digits[i] : '0';
      *p++ = '.';
      if (d.count > e + 1) {
        const auto rest = static_cast<std::size_t>(d.count - e - 1);
        std::memcpy(p, d.digits + e + 1, rest);
        p += rest;
      } else {
        *p++ = '0';
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -e - 1; ++i) *p++ = '0';
      std::memcpy(p, d.digits, static_cast<std::size_t>(d.count));
      p += d.count;
    }
    return p;
  }
  *p++ = d.digits[0];
  if (d.count > 1) {
    *p++ = '.';
    std::memcpy(p, d.digits + 1, static_cast<std::size_t>(d.count - 1));
    p += d.count - 1;
  }
  *p++ = 'e';
  if (e < 0) {
    *p++ = '-';
  } else if (plus) {
    *p++ = '+';
  }
  return std::to_chars(p, p + 8, e < 0 ? -e : e).ptr;
}

// Powers of ten that doubles hold exactly.
constexpr std::array<double, 23> kPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                           1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Most values carry a few decimals (prices, ratios). Their shortest text is found without the
// general algorithm. Take the finest scale 10^-K at which a unit in the last place of `v` stays
// under 10^-K / 8: the rounding interval of `v` then holds at most one multiple of 10^-K, every
// shorter decimal in it is that same multiple, and v * 10^K rounds to it. Dropping its trailing
// zeros gives the fewest digits, provided the result reads back as `v`. Returns nullptr when it
// does not (or the value is out of the plain range); the general algorithm decides then.
char* put_short_decimal(char* p, double v) {
  constexpr double kTwo52 = 4503599627370496.0;
  const double a = std::fabs(v);
  if (!(a >= 1e-5 && a < 1e15)) return nullptr;
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  // a lies in [2^e, 2^(e+1)); a unit in its last place is 2^(e-52).
  const int e = static_cast<int>(bits >> 52) - 1023;
  // e <= 49 here, so the truncation is the floor.
  auto k = static_cast<int>((49 - e) * 0.30102999566398120);
  const std::uint64_t ulp_bits = static_cast<std::uint64_t>(e - 52 + 1023) << 52;
  double ulp;
  std::memcpy(&ulp, &ulp_bits, sizeof ulp);
  if (k > 22) k = 22;
  while (k >= 0 && ulp * kPow10[static_cast<std::size_t>(k)] > 0.125) --k;
  if (k < 0) return nullptr;
  // Below 2^50 here, so adding and removing 2^52 rounds to the nearest integer.
  const double product = a * kPow10[static_cast<std::size_t>(k)];
  auto n = static_cast<std::uint64_t>((product + kTwo52) - kTwo52);
  if (n == 0) return nullptr;
  // Trailing zeros go in large steps first: most values keep only a few of the K decimals.
  constexpr std::array<std::pair<std::uint64_t, int>, 4> kSteps = {
      {{100'000'000, 8}, {10'000, 4}, {100, 2}, {10, 1}}};
  for (const auto& [divisor, digits] : kSteps) {
    while (k >= digits && n % divisor == 0) {
      n /= divisor;
      k -= digits;
    }
  }
  if (static_cast<double>(n) / kPow10[static_cast<std::size_t>(k)] != a) return nullptr;
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  const auto decimals = static_cast<std::size_t>(k);
  if (v < 0) *p++ = '-';
  if (decimals == 0) {
    std::memcpy(p, digits, count);
    p += count;
    *p++ = '.';
    *p++ = '0';
  } else if (count > decimals) {
    std::memcpy(p, digits, count - decimals);
    p += count - decimals;
    *p++ = '.';
    std::memcpy(p, digits + (count - decimals), decimals);
    p += decimals;
  } else {
    *p++ = '0';
    *p++ = '.';
    for (std::size_t i = count; i < decimals; ++i) *p++ = '0';
    std::memcpy(p, digits, count);
    p += count;
  }
  return p;
}

char* put_f64(char* p, double v) {
  if (char* end = put_short_decimal(p, v)) return end;
  return put_decimal(p, decompose(v), -5, 16, true);
}

char* put_f32(char* p, float v) {
  return put_decimal(p, decompose(v), -6, 13, true);
}

}  // namespace

void append_f64(std::string& out, double v) {
  char buf[kMaxFloatSize];
  out.append(buf, put_f64(buf, v));
}
void append_f32(std::string& out, float v) {
  char buf[kMaxFloatSize];
  out.append(buf, put_f32(buf, v));
}

std::string float_for_message(double v) {
  char buf[kMaxFloatSize];
  return std::string(buf, put_decimal(buf, decompose(v), -5, 16, false));
}

namespace {

// Bytes a JSON string must escape: the control characters, quotation mark and backslash.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

// Text appended to a string through a pointer: each piece asks once for room for its longest
// form and is then written without per-character checks. The string is cut back to what was
// written when the buffer goes, also when writing stops on an exception.
class OutBuffer {
 public:
  explicit OutBuffer(std::string& out) : out_(out), len_(out.size()) {}
  ~OutBuffer() { out_.resize(len_); }
  OutBuffer(const OutBuffer&) = delete;
  OutBuffer& operator=(const OutBuffer&) = delete;

  // At least `n` writable characters at the current end.
  char* room(std::size_t n) {
    if (out_.size() - len_ < n) grow(n);
    return out_.data() + len_;
  }
  // Marks everything before `end` as written.
  void done(const char* end) { len_ = static_cast<std::size_t>(end - out_.data()); }

  void put(char c) {
    char* p = room(1);
    *p = c;
    done(p + 1);
  }
  void put(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    done(p + s.size());
  }
  void quoted(std::string_view text);

 private:
  void grow(std::size_t n);

  std::string& out_;
  std::size_t len_;
};

// Kept out of line so that room() stays a compare and an add wherever it is used.
[[gnu::noinline]] void OutBuffer::grow(std::size_t n) {
  // A record fits the first step; the string is cut back to size at the end.
  out_.resize(std::max({len_ + n, out_.size() * 2, len_ + 2048}));
}

// Length of the leading run of `text` that needs no escape, eight bytes at a time (most texts
// need none at all); the last eight bytes are read as one word, overlapping the one before.
std::size_t plain_prefix(std::string_view text) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  if (n < 8) {
    std::size_t i = 0;
    while (i != n && !kEscaped[static_cast<unsigned char>(p[i])]) ++i;
    return i;
  }
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  // The high bit of each byte that needs an escape. A byte can be marked wrongly only above one
  // marked rightly, so the lowest mark is the first such byte.
  const auto marks = [](const char* at) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    const std::uint64_t control = (w - kOnes * 0x20) & ~w;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    return (control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
  };
  // The place, in bytes, of the lowest mark.
  const auto lowest_marked_byte = [](std::uint64_t m) {
    return static_cast<std::size_t>(std::countr_zero(m)) / 8;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (const std::uint64_t m = marks(p + i)) return i + lowest_marked_byte(m);
  }
  if (i != n) {
    if (const std::uint64_t m = marks(p + n - 8)) return n - 8 + lowest_marked_byte(m);
  }
  return n;
}

void OutBuffer::quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the text unescaped; each escape asks for its extra characters.
  char* p = room(text.size() + 2);
  *p++ = '"';
  const std::size_t plain = plain_prefix(text);
  std::memcpy(p, text.data(), plain);
  p += plain;
  for (std::size_t i = plain; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kEscaped[c]) {
      *p++ = static_cast<char>(c);
      continue;
    }
    done(p);
    p = room(text.size() - i + 7);
    *p++ = '\\';
    switch (c) {
      case '"':
        *p++ = '"';
        break;
      case '\\':
        *p++ = '\\';
        break;
      case '\b':
        *p++ = 'b';
        break;
      case '\f':
        *p++ = 'f';
        break;
      case '\n':
        *p++ = 'n';
        break;
      case '\r':
        *p++ = 'r';
        break;
      case '\t':
        *p++ = 't';
        break;
      default:
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xf];
    }
  }
  *p++ = '"';
  done(p);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  OutBuffer(out).quoted(text);
}

void append_utf8(std::string& out, char32_t c) {
  const auto u = static_cast<std::uint32_t>(c);
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

namespace {

// Whether the field's write rule lets the member `m` be written.
bool is_written(const FieldDesc& f, const void* m) {
  switch (f.write) {
    case WriteRule::never_written:
      return false;
    case WriteRule::omit_if_none:
      return f.ops->kind != Kind::optional || f.ops->get(m) != nullptr;
    case WriteRule::omit_if_empty:
      return f.ops->kind != Kind::list || f.ops->size(m) != 0;
    case WriteRule::always:
      break;
  }
  return true;
}

// Hands a scalar value of `kind` (text, character, boolean, number, date-time) to the writer
// `out`.
template <typename Out>
void write_plain_scalar(Out& out, Kind kind, const void* v) {
  switch (kind) {
    case Kind::text:
      out.string(*static_cast<const std::string*>(v));
      break;
    case Kind::character:
      out.character(*static_cast<const char32_t*>(v));
      break;
    case Kind::boolean:
      out.boolean(*static_cast<const bool*>(v));
      break;
    case Kind::i8:
      out.int64(*static_cast<const std::int8_t*>(v));
      break;
    case Kind::i16:
      out.int64(*static_cast<const std::int16_t*>(v));
      break;
    case Kind::i32:
      out.int64(*static_cast<const std::int32_t*>(v));
      break;
    case Kind::i64:
      out.int64(*static_cast<const std::int64_t*>(v));
      break;
    case Kind::u8:
      out.uint64(*static_cast<const std::uint8_t*>(v));
      break;
    case Kind::u16:
      out.uint64(*static_cast<const std::uint16_t*>(v));
      break;
    case Kind::u32:
      out.uint64(*static_cast<const std::uint32_t*>(v));
      break;
    case Kind::u64:
      out.uint64(*static_cast<const std::uint64_t*>(v));
      break;
    case Kind::f64:
      out.f64(*static_cast<const double*>(v));
      break;
    case Kind::f32:
      out.f32(*static_cast<const float*>(v));
      break;
    case Kind::local_time:
      out.date_time(*static_cast<const LocalDateTime*>(v));
      break;
    case Kind::utc_time:
      out.date_time(*static_cast<const UtcDateTime*>(v));
      break;
    default:
      break;
  }
}

// The same for any scalar, enumerations included, by its ValueOps.
template <typename Out>
void write_scalar(Out& out, const ValueOps& ops, const void* v) {
  if (ops.kind == Kind::enumeration) {
    out.string(ops.names[ops.index(v)]);
  } else {
    write_plain_scalar(out, ops.kind, v);
  }
}

template <typename T>
const void* held_as(const void* member) {
  const auto& o = *static_cast<const std::optional<T>*>(member);
  return o ? &*o : nullptr;
}

// The value that a std::optional member holding a plain scalar of `kind` holds, or nullptr.
const void* held(Kind kind, const void* member) {
  switch (kind) {
    case Kind::text:
      return held_as<std::string>(member);
    case Kind::character:
      return held_as<char32_t>(member);
    case Kind::boolean:
      return held_as<bool>(member);
    case Kind::i8:
      return held_as<std::int8_t>(member);
    case Kind::i16:
      return held_as<std::int16_t>(member);
    case Kind::i32:
      return held_as<std::int32_t>(member);
    case Kind::i64:
      return held_as<std::int64_t>(member);
    case Kind::u8:
      return held_as<std::uint8_t>(member);
    case Kind::u16:
      return held_as<std::uint16_t>(member);
    case Kind::u32:
      return held_as<std::uint32_t>(member);
    case Kind::u64:
      return held_as<std::uint64_t>(member);
    case Kind::f64:
      return held_as<double>(member);
    case Kind::f32:
      return held_as<float>(member);
    case Kind::local_time:
      return held_as<LocalDateTime>(member);
    case Kind::utc_time:
      return held_as<UtcDateTime>(member);
    default:
      return nullptr;
  }
}

// The compact form of mapped values, straight into an OutBuffer.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : buf_(out) {}
  void value(const ValueOps& ops, const void* v);

  // The scalars, as write_scalar hands them over.
  void string(std::string_view text) { buf_.quoted(text); }
  void character(char32_t c) {
    std::string one;
    append_utf8(one, c);
    buf_.quoted(one);
  }
  void boolean(bool b) { buf_.put(b ? std::string_view("true") : "false"); }
  void int64(std::int64_t v) { integer(v); }
  void uint64(std::uint64_t v) { integer(v); }
  void f64(double d) {
    if (!std::isfinite(d)) return buf_.put("null");
    char* p = buf_.room(kMaxFloatSize);
    buf_.done(put_f64(p, d));
  }
  void f32(float f) {
    if (!std::isfinite(f)) return buf_.put("null");
    char* p = buf_.room(kMaxFloatSize);
    buf_.done(put_f32(p, f));
  }
  template <typename DateTime>
  void date_time(const DateTime& v) {
    // The written form never needs an escape.
    char* p = buf_.room(kMaxRfc3339Size + 2);
    *p++ = '"';
    p = put_rfc3339(p, v);
    *p++ = '"';
    buf_.done(p);
  }

 private:
  template <typename I>
  void integer(I v) {
    char* p = buf_.room(24);
    buf_.done(std::to_chars(p, p + 24, v).ptr);
  }
  void record(const RecordDesc& desc, const void* rec);
  void record_directly(const RecordDesc& desc, const detail::RecordPlan& plan, const void* rec);
  void member_key(const detail::RecordPlan& plan, std::size_t field, bool& first);
  void list(const ValueOps& ops, const void* v);

  OutBuffer buf_;
};

void CompactWriter::member_key(const detail::RecordPlan& plan, std::size_t field, bool& first) {
  constexpr std::size_t kBlock = detail::RecordPlan::kPrefixReadable;
  const std::string_view prefix = plan.member_prefix(field);
  char* p = buf_.room(std::max(prefix.size(), kBlock) + 1);
  if (!first) *p++ = ',';
  first = false;
  // Short prefixes are copied as one block of a fixed size; what lies past the prefix is
  // written over next.
  if (prefix.size() <= kBlock) {
    std::memcpy(p, prefix.data(), kBlock);
  } else {
    std::memcpy(p, prefix.data(), prefix.size());
  }
  buf_.done(p + prefix.size());
}

// A record of scalars, optional scalars and lists of texts (the form the direct reader reads):
// each member reached by its offset and written by its kind, without a call through its ValueOps.
void CompactWriter::record_directly(const RecordDesc& desc, const detail::RecordPlan& plan,
                                    const void* rec) {
  const auto* base = static_cast<const char*>(rec);
  const std::vector<detail::RecordPlan::Slot>& slots = plan.direct();
  buf_.put('{');
  bool first = true;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const detail::RecordPlan::Slot& slot = slots[i];
    const FieldDesc& f = desc.fields[i];
    if (f.write == WriteRule::never_written) continue;
    const void* m = base + slot.offset;
    if (slot.text_list) {
      const auto& texts = *static_cast<const std::vector<std::string>*>(m);
      if (texts.empty() && f.write == WriteRule::omit_if_empty) continue;
      member_key(plan, i, first);
      buf_.put('[');
      for (std::size_t k = 0; k < texts.size(); ++k) {
        if (k > 0) buf_.put(',');
        buf_.quoted(texts[k]);
      }
      buf_.put(']');
      continue;
    }
    if (slot.kind == Kind::enumeration) {
      // Value names come from the enumeration's own ValueOps.
      if (!is_written(f, m)) continue;
      member_key(plan, i, first);
      value(*f.ops, m);
      continue;
    }
    if (slot.optional) {
      m = held(slot.kind, m);
      if (m == nullptr) {
        if (f.write == WriteRule::omit_if_none) continue;
        member_key(plan, i, first);
        buf_.put("null");
        continue;
      }
    }
    member_key(plan, i, first);
    write_plain_scalar(*this, slot.kind, m);
  }
  buf_.put('}');
}

void CompactWriter::record(const RecordDesc& desc, const void* rec) {
  const detail::RecordPlan& plan = detail::plan_of(desc);
  if (!plan.direct().empty()) return record_directly(desc, plan, rec);
  buf_.put('{');
  bool first = true;
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldDesc& f = desc.fields[i];
    const void* m = f.cmember(rec);
    if (!is_written(f, m)) continue;
    member_key(plan, i, first);
    value(*f.ops, m);
  }
  buf_.put('}');
}

void CompactWriter::list(const ValueOps& ops, const void* v) {
  const ValueOps& element = *ops.inner();
  const std::size_t n = ops.size(v);
  buf_.put('[');
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) buf_.put(',');
    value(element, ops.at(v, i));
  }
  buf_.put(']');
}

void CompactWriter::value(const ValueOps& ops, const void* v) {
  switch (ops.kind) {
    case Kind::optional: {
      const void* inner = ops.get(v);
      if (inner == nullptr) {
        buf_.put("null");
      } else {
        value(*ops.inner(), inner);
      }
      break;
    }
    case Kind::list:
      list(ops, v);
      break;
    case Kind::record:
      record(ops.record(), v);
      break;
    default:
      write_scalar(*this, ops, v);
  }
}

}  // namespace

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline_indent();
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  ++depth_;
  first_ = true;
}

void Writer::end_object() {
  --depth_;
  if (pretty_ && !first_) newline_indent();
  out_ += '}';
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  ++depth_;
  first_ = true;
}

void Writer::end_array() {
  --depth_;
  if (pretty_ && !first_) newline_indent();
  out_ += ']';
  first_ = false;
}

void Writer::key(std::string_view name) {
  before_value();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
}

void Writer::character(char32_t c) {
  std::string one;
  append_utf8(one, c);
  string(one);
}

template <typename DateTime>
void Writer::date_time(const DateTime& value) {
  // The written form never needs an escape.
  before_value();
  out_ += '"';
  append_rfc3339(out_, value);
  out_ += '"';
}

template void Writer::date_time(const LocalDateTime& value);
template void Writer::date_time(const UtcDateTime& value);

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::int64(std::int64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::uint64(std::uint64_t v) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  before_value();
  if (std::isfinite(v)) {
    append_f64(out_, v);
  } else {
    out_ += "null";
  }
}

void Writer::f32(float v) {
  before_value();
  if (std::isfinite(v)) {
    append_f32(out_, v);
  } else {
    out_ += "null";
  }
}

void Writer::record(const RecordDesc& desc, const void* rec) {
  begin_object();
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const FieldDesc& f = desc.fields[i];
    const void* m = f.cmember(rec);
    if (!is_written(f, m)) continue;
    key(f.key);
    value(*f.ops, m);
  }
  end_object();
}

void Writer::value(const ValueOps& ops, const void* v) {
  if (!pretty_) {
    before_value();
    CompactWriter(out_).value(ops, v);
    return;
  }
  switch (ops.kind) {
    case Kind::optional: {
      const void* inner = ops.get(v);
      if (inner == nullptr) {
        null();
      } else {
        value(*ops.inner(), inner);
      }
      break;
    }
    case Kind::list: {
      const ValueOps& element = *ops.inner();
      begin_array();
      const std::size_t n = ops.size(v);
      for (std::size_t i = 0; i < n; ++i) value(element, ops.at(v, i));
      end_array();
      break;
    }
    case Kind::record:
      record(ops.record(), v);
      break;
    default:
      write_scalar(*this, ops, v);
  }
}

namespace detail {

void write_compact(std::string& out, const ValueOps& ops, const void* value) {
  CompactWriter(out).value(ops, value);
}

void write_pretty(std::string& out, const ValueOps& ops, const void* value) {
  Writer w(out, true);
  w.value(ops, value);
}

}  // namespace detail

}  // namespace quistral::json
