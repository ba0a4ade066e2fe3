#pragma once

#include <string>
#include <string_view>

namespace quistral {

// Page text bound for an address: every byte of its UTF-8 form other than A-Z, a-z, 0-9, "-",
// ".", "_" and "~" becomes "%" and two upper-case hexadecimal digits. Safe as a query value and
// as a path segment's content.
std::string percent_encode(std::string_view text);

// Page text as one whole path segment: percent_encode, and a text made only of dots has every dot
// encoded too, so "." or ".." cannot be taken as a step to this folder or its parent and turn the
// address into another endpoint. The empty text stays empty.
std::string encode_path_segment(std::string_view text);

}  // namespace quistral
