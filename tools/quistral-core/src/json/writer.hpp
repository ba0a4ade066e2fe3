#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"

namespace quistral::json {

// Appends JSON tokens to a string: compact, or indented by two spaces per level. Separators
// and indentation are placed by the writer; callers only say what comes next.
class Writer {
 public:
  explicit Writer(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void character(char32_t c);
  void boolean(bool b);
  void null();
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void f64(double v);           // null when not finite
  void f32(float v);            // null when not finite
  template <typename DateTime>  // LocalDateTime or UtcDateTime
  void date_time(const DateTime& value);

  // A mapped value (record, list, enumeration, scalar) by its ValueOps.
  void value(const ValueOps& ops, const void* value);
  template <typename T>
  void value(const T& v) {
    value(ops_for<T>(), &v);
  }
  template <typename T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

 private:
  void before_value();
  void newline_indent();
  void record(const RecordDesc& desc, const void* rec);

  std::string& out_;
  bool pretty_;
  bool first_ = true;  // no element yet in the open container
  bool after_key_ = false;
  int depth_ = 0;
};

// Shortest round-trip text of a 64-bit float: plain from 1e-5 up to below 1e16, `.0` on
// integral values, else exponent form such as 1e+16 or 1.5e-7. Not for non-finite values.
void append_f64(std::string& out, double v);
// The same for a 32-bit float from its own shortest digits; plain from 1e-6 up to below 1e13.
void append_f32(std::string& out, float v);
// A JSON string literal: quotation mark, backslash and U+0000..U+001F escaped.
void append_quoted(std::string& out, std::string_view text);
// UTF-8 of one Unicode scalar value.
void append_utf8(std::string& out, char32_t c);

}  // namespace quistral::json
