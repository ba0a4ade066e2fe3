/*
 * Checks whether a text begins with one well-formed JSON value and, if not, reports the first
 * syntax error. The error carries the byte index where it was noticed and the start of the value
 * being read. A Scanner walks the text once with an index. Scalars and keys are read by direct
 * calls, while each opening bracket pushes '{' or '[' onto an explicit stack that run() keeps
 * draining, so deep nesting uses no extra call depth. position_of_index later turns an error index
 * into a line and column. Nothing after the first complete value is examined.
 */
#include "json/syntax.hpp"

#include <vector>

#include "util/text.hpp"

namespace quistral::json::detail {

// Counts the line feeds before `index` and the bytes since the last one; e.g. "ab\ncd" with index
// 4 gives Position{2, 1}. The index is clamped to the text size first.
Position position_of_index(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t start_of_line = 0;
  std::size_t lines = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++lines;
      start_of_line = i + 1;
    }
  }
  return Position{lines + 1, index - start_of_line};
}

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text), n_(text.size()) {}

  // After the top value, each step either reads a separator and the next member or element, or
  // closes the innermost container. The loop ends when the stack is empty, so trailing text is
  // never seen.
  std::optional<SyntaxError> run() {
    // Each entry is '{' or '['. `after_comma` tells an element after "," from the first one.
    if (!value(Context::top)) return error_;
    while (!stack_.empty()) {
      // Cleared so that an error on a separator or closing bracket carries kNoValue, not the start
      // of the value read before it.
      value_start_ = kNoValue;
      skip_ws();
      const bool object = stack_.back() == '{';
      if (i_ == n_)
        return fail(object ? "EOF while parsing an object" : "EOF while parsing a list", n_);
      const char c = s_[i_];
      if (c == ',') {
        ++i_;
        skip_ws();
        if (object) {
          if (i_ == n_) return fail("EOF while parsing a value", n_);
          // An index of i_ + 1 counts the offending byte as read, the convention used throughout;
          // EOF errors use n_.
          if (s_[i_] == '}') return fail("trailing comma", i_ + 1);
          if (s_[i_] != '"') return fail("key must be a string", i_ + 1);
          if (!member()) return error_;
        } else {
          // In a list, EOF right after "," is left to value(), which reports "EOF while parsing a
          // value".
          if (i_ < n_ && s_[i_] == ']') return fail("trailing comma", i_ + 1);
          if (!value(Context::element)) return error_;
        }
      } else if (c == (object ? '}' : ']')) {
        ++i_;
        stack_.pop_back();
      } else {
        return fail(object ? "expected `,` or `}`" : "expected `,` or `]`", i_ + 1);
      }
    }
    return std::nullopt;
  }

 private:
  enum class Context { top, element, member };
  static constexpr std::size_t kNoValue = std::size_t(-1);

  // Kept in error_ so that the bool-returning helpers can fail deep inside and run() can still
  // return the error.
  std::optional<SyntaxError> fail(const char* message, std::size_t index) {
    error_ = SyntaxError{message, index, value_start_};
    return error_;
  }
  bool failed(const char* message, std::size_t index) {
    fail(message, index);
    return false;
  }

  void skip_ws() {
    while (i_ < n_ && is_ws(s_[i_])) ++i_;
  }

  // A key, its colon and its value; `i_` is at the key's opening quote.
  bool member() {
    // Errors in a key or at the colon carry no value start; value() sets it once the colon is
    // read.
    value_start_ = kNoValue;
    if (!string()) return false;
    skip_ws();
    if (i_ == n_) return failed("EOF while parsing an object", n_);
    if (s_[i_] != ':') return failed("expected `:`", i_ + 1);
    ++i_;
    return value(Context::member);
  }

  // One value; containers are opened and left for run() to continue.
  bool value(Context) {
    skip_ws();
    // Points at the value's first byte after whitespace, or at n_ when the text ends here.
    value_start_ = i_;
    if (i_ == n_) return failed("EOF while parsing a value", n_);
    const char c = s_[i_];
    switch (c) {
      case '{': {
        ++i_;
        stack_.push_back('{');
        skip_ws();
        if (i_ == n_) return failed("EOF while parsing an object", n_);
        if (s_[i_] == '}') {
          ++i_;
          stack_.pop_back();
          return true;
        }
        if (s_[i_] != '"') return failed("key must be a string", i_ + 1);
        // Only the first member of an object, or the first element of a list, is read here; run()
        // reads the rest.
        return member();
      }
      case '[': {
        ++i_;
        stack_.push_back('[');
        skip_ws();
        if (i_ == n_) return failed("EOF while parsing a list", n_);
        if (s_[i_] == ']') {
          ++i_;
          stack_.pop_back();
          return true;
        }
        return value(Context::element);
      }
      case '"':
        return string();
      case 't':
        return ident("true");
      case 'f':
        return ident("false");
      case 'n':
        return ident("null");
      default:
        if (c == '-' || is_digit(c)) return number();
        return failed("expected value", i_ + 1);
    }
  }

  bool ident(std::string_view word) {
    // The first letter was already matched by value()'s switch, so checking starts at word[1].
    ++i_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (i_ == n_) return failed("EOF while parsing a value", n_);
      if (s_[i_++] != word[k]) return failed("expected ident", i_);
    }
    return true;
  }

  // Follows the JSON number grammar. An optional minus comes first, then a lone 0 or a run of
  // digits without a leading zero. A fraction, if present, needs at least one digit, and so does
  // an exponent. E.g. "01" fails at the '1' with index 2.
  bool number() {
    if (s_[i_] == '-') {
      ++i_;
      if (i_ == n_) return failed("EOF while parsing a value", n_);
    }
    const char c = s_[i_++];
    if (c == '0') {
      if (i_ < n_ && is_digit(s_[i_])) return failed("invalid number", i_ + 1);
    } else if (is_digit(c)) {
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    } else {
      return failed("invalid number", i_);
    }
    if (i_ < n_ && s_[i_] == '.') {
      ++i_;
      if (i_ == n_) return failed("EOF while parsing a value", n_);
      if (!is_digit(s_[i_])) return failed("invalid number", i_ + 1);
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ == n_) return failed("EOF while parsing a value", n_);
      // i_ is advanced before the check so that the error index counts the non-digit.
      if (!is_digit(s_[i_++])) return failed("invalid number", i_);
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    return true;
  }

  bool hex4(unsigned& cp) {
    // Builds the code unit from four hex digits, most significant first; "00e9" gives 0xE9.
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ == n_) return failed("EOF while parsing a string", n_);
      const int h = hex_value(s_[i_++]);
      if (h < 0) return failed("invalid escape", i_);
      cp = (cp << 4) | static_cast<unsigned>(h);
    }
    return true;
  }

  bool string() {
    ++i_;
    for (;;) {
      if (i_ == n_) return failed("EOF while parsing a string", n_);
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c == '\\') {
        ++i_;
        if (i_ == n_) return failed("EOF while parsing a string", n_);
        const char e = s_[i_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            break;
          case 'u': {
            unsigned cp = 0;
            if (!hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
              return failed("lone leading surrogate in hex escape", i_);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ == n_) return failed("EOF while parsing a string", n_);
              if (s_[i_++] != '\\') return failed("unexpected end of hex escape", i_);
              if (i_ == n_) return failed("EOF while parsing a string", n_);
              if (s_[i_++] != 'u') return failed("unexpected end of hex escape", i_);
              unsigned low = 0;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF)
                return failed("lone leading surrogate in hex escape", i_);
            }
            break;
          }
          default:
            return failed("invalid escape", i_);
        }
        continue;
      }
      // Raw bytes below 0x20 must be escaped inside strings.
      if (c < 0x20) {
        ++i_;
        return failed("control character (\\u0000-\\u001F) found while parsing a string", i_);
      }
      if (c >= 0x80) {
        // A non-ASCII byte must start a sequence of nonzero length by utf8_sequence_length; the
        // whole sequence is then skipped.
        const std::size_t len = utf8_sequence_length(s_, i_);
        if (len == 0) return failed("invalid unicode code point", i_ + 1);
        i_ += len;
        continue;
      }
      ++i_;
    }
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  // kNoValue while between values; otherwise the index of the value being read.
  std::size_t value_start_ = 0;
  // Open containers, innermost last.
  std::vector<char> stack_;
  SyntaxError error_;
};

}  // namespace

std::optional<SyntaxError> find_syntax_error(std::string_view text) {
  return Scanner(text).run();
}

}  // namespace quistral::json::detail
