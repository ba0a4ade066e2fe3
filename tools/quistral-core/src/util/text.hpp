#pragma once

#include <string>
#include <string_view>

namespace quistral {

// Outside text bound for a log line or an error message: control characters become escape
// sequences (\n, \t, \u001b, ...) so a peer cannot forge log lines or terminal sequences.
std::string escape_control(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace quistral
