#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quistral::json::detail {

// Line and column of a reader position: `index` counts the bytes read; the column is the number
// of bytes read on the current line (so 0 right after a line feed or at the very start).
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};
Position position_of_index(std::string_view text, std::size_t index);

struct SyntaxError {
  std::string message;          // "expected `,` or `}`", "EOF while parsing a value", ...
  std::size_t index = 0;        // reader position for position_of_index
  std::size_t value_start = 0;  // first character of the value being read when it failed
};

// The first syntax error of `text` as one JSON value, worded like the reader's other errors; none
// when the text holds one well-formed value (what follows it is not looked at).
std::optional<SyntaxError> find_syntax_error(std::string_view text);

}  // namespace quistral::json::detail
