#pragma once

#include <string>

namespace quistral::json {

// A float as the reader's error messages show it: the writer's digits and thresholds, with the
// exponent written without a plus sign (1e16, 1.5e-7).
std::string float_for_message(double v);

}  // namespace quistral::json
