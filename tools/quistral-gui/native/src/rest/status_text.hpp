#pragma once

#include <cstdint>
#include <string>

namespace quistral {

// The numeric code, a blank and the standard reason phrase ("404 Not Found"), or
// "<unknown status code>" in place of the phrase for a code that has none. The phrase a server
// sends is never used.
std::string status_text(std::uint16_t status);

}  // namespace quistral
