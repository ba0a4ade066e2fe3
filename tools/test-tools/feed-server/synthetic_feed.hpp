#pragma once

#include <string>

// Envelopes of a plausible synthetic stream for the demo; `n` varies symbol, kind and tier.
namespace quistral::testing {

std::string synthetic_alert(unsigned n);
std::string synthetic_article(unsigned n);
std::string synthetic_pattern(unsigned n);

}  // namespace quistral::testing
