/*
 * Builds the JSON table of page limits from the constants; the doubled braces in the format are
 * literal braces.
 */
#include "settings/page_limits.hpp"

#include <fmt/format.h>

namespace quistral {

std::string page_limits_json() {
  return fmt::format(
      R"({{"rowsWithoutCap":{},"newsArticles":{},"patternAlerts":{},"defaultMaxAlerts":{}}})",
      kPageRowsWithoutCap, kPageNewsArticles, kPagePatternAlerts, kDefaultMaxAlerts);
}

}  // namespace quistral
