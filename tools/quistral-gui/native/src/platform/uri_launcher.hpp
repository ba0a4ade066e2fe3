#pragma once

#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quistral {

// Host of the outside charting service whose chart page `open_tradingview` opens.
inline constexpr std::string_view kChartPageHost = "www.tradingview.com";

// "https://www.tradingview.com/chart/?symbol=" and the symbol percent-encoded as a query value,
// so that no symbol can add a query key, a fragment or a path.
std::string chart_page_address(std::string_view symbol);

// Hands `uri` to the desktop's default handler for its scheme, as the one argument of the
// handler's launch; no shell or command line is involved. Blocks while the handler is started,
// not while it loads the page. Fails with the system's error text.
Expected<void> launch_default_for_uri(const std::string& uri);

// The body of `open_tradingview`: opens the symbol's chart page in the default browser.
Expected<void> open_chart_page(std::string_view symbol);

}  // namespace quistral
