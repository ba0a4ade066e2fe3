#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quistral {

// Outside text bound for a log line or an error message: control characters become escape
// sequences (\n, \t, \u001b, ...) so a peer cannot forge log lines or terminal sequences.
std::string escape_control(std::string_view text);

// The debug form of a text used in log lines: between double quotes, with a backslash before
// every backslash and double quote and control characters as escapes (\n, \0, \u{1b}).
std::string debug_quoted(std::string_view text);

// "None", or "Some(" + debug_quoted(text) + ")".
std::string debug_optional(const std::optional<std::string>& text);

// Length of the well-formed UTF-8 sequence starting at `pos` (1 for ASCII), or 0 when the bytes
// there are not one (truncated, overlong, a surrogate, above U+10FFFF) or `pos` is at the end.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos = 0) noexcept;

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD;
// a text that is already well-formed comes back unchanged, without a copy.
std::string to_valid_utf8(std::string text);

}  // namespace quistral
