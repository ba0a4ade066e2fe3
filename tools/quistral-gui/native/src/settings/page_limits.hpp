#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The page's list limits, counted once for both sides: the native side folds the backlog of a page
// that fell behind by them (it leaves out only what the page's lists would cut anyway), and hands
// the same table to the page with its bridge, whose lists cut by the numbers handed.
namespace quistral {

// The rows the page's alert list keeps while the settings' `max_alerts` is 0.
inline constexpr std::uint64_t kPageRowsWithoutCap = 1000;
// The live articles the page's news pane keeps.
inline constexpr std::size_t kPageNewsArticles = 200;
// The pattern alerts the page's pattern pane keeps.
inline constexpr std::size_t kPagePatternAlerts = 100;
// The `max_alerts` of settings never saved, which the settings form also shows when the settings
// cannot be read.
inline constexpr std::uint64_t kDefaultMaxAlerts = 1000;

// The table as the page's bridge reads it, one JSON object:
// {"rowsWithoutCap":1000,"newsArticles":200,"patternAlerts":100,"defaultMaxAlerts":1000}
std::string page_limits_json();

}  // namespace quistral
