#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "json/float_text.hpp"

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

void format_decimal(std::string& out, const Decimal& d, int min_plain, int max_plain, bool plus) {
  if (d.negative) out += '-';
  const int e = d.exponent;
  if (e >= min_plain && e < max_plain) {
    if (e >= 0) {
      for (int i = 0; i <= e; ++i) out += i < d.count ? d.digits[i] : '0';
      out += '.';
      if (d.count > e + 1) {
        out.append(d.digits + e + 1, static_cast<std::size_t>(d.count - e - 1));
      } else {
        out += '0';
      }
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(d.digits, static_cast<std::size_t>(d.count));
    }
    return;
  }
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  if (e < 0) {
    out += '-';
  } else if (plus) {
    out += '+';
  }
  out += std::to_string(e < 0 ? -e : e);
}

}  // namespace

void append_f64(std::string& out, double v) {
  format_decimal(out, decompose(v), -5, 16, true);
}
void append_f32(std::string& out, float v) {
  format_decimal(out, decompose(v), -6, 13, true);
}

std::string float_for_message(double v) {
  std::string out;
  format_decimal(out, decompose(v), -5, 16, false);
  return out;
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

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  const char* p = run;
  // Eight bytes at a time while none of them needs an escape (most texts need none at all).
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const std::uint64_t control = (w - kOnes * 0x20) & ~w;
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t hits =
        control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash);
    if ((hits & kHighs) != 0) break;
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!kEscaped[c]) continue;
    out.append(run, p);
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(run, end);
  out += '"';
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
    switch (f.write) {
      case WriteRule::never_written:
        continue;
      case WriteRule::omit_if_none:
        if (f.ops->kind == Kind::optional && f.ops->get(m) == nullptr) continue;
        break;
      case WriteRule::omit_if_empty:
        if (f.ops->kind == Kind::list && f.ops->size(m) == 0) continue;
        break;
      case WriteRule::always:
        break;
    }
    if (pretty_) {
      key(f.key);
    } else {
      before_value();
      out_ += desc.member_prefixes[i];
      after_key_ = true;
    }
    value(*f.ops, m);
  }
  end_object();
}

void Writer::value(const ValueOps& ops, const void* v) {
  switch (ops.kind) {
    case Kind::text:
      string(*static_cast<const std::string*>(v));
      break;
    case Kind::character:
      character(*static_cast<const char32_t*>(v));
      break;
    case Kind::boolean:
      boolean(*static_cast<const bool*>(v));
      break;
    case Kind::i8:
      int64(*static_cast<const std::int8_t*>(v));
      break;
    case Kind::i16:
      int64(*static_cast<const std::int16_t*>(v));
      break;
    case Kind::i32:
      int64(*static_cast<const std::int32_t*>(v));
      break;
    case Kind::i64:
      int64(*static_cast<const std::int64_t*>(v));
      break;
    case Kind::u8:
      uint64(*static_cast<const std::uint8_t*>(v));
      break;
    case Kind::u16:
      uint64(*static_cast<const std::uint16_t*>(v));
      break;
    case Kind::u32:
      uint64(*static_cast<const std::uint32_t*>(v));
      break;
    case Kind::u64:
      uint64(*static_cast<const std::uint64_t*>(v));
      break;
    case Kind::f64:
      f64(*static_cast<const double*>(v));
      break;
    case Kind::f32:
      f32(*static_cast<const float*>(v));
      break;
    case Kind::local_time:
      date_time(*static_cast<const LocalDateTime*>(v));
      break;
    case Kind::utc_time:
      date_time(*static_cast<const UtcDateTime*>(v));
      break;
    case Kind::enumeration:
      string(ops.names[ops.index(v)]);
      break;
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
  }
}

namespace detail {

void write_compact(std::string& out, const ValueOps& ops, const void* value) {
  // One growth step for the usual record instead of many small ones.
  out.reserve(out.size() + 1024);
  Writer w(out, false);
  w.value(ops, value);
}

void write_pretty(std::string& out, const ValueOps& ops, const void* value) {
  Writer w(out, true);
  w.value(ops, value);
}

}  // namespace detail

}  // namespace quistral::json
