#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "rest/rest_client.hpp"
#include "util/expected.hpp"

namespace quistral {

// The page commands that reach the server's REST interface. Each body takes values already
// copied out of the settings (under the settings read lock, released before the call) and the
// page's arguments already read, makes exactly one request and returns the command's JSON result
// text, or the error text that rejects the page's call. They wait for the network without
// holding a thread, so any number may run at once on the task runtime.

// What a REST command copies out of the settings before it sends anything.
struct RestCallSettings {
  std::string api_base;                // `api_base_url` of the settings, as it is
  std::optional<std::string> api_key;  // sent only when set and not empty
  RestClientOptions client{};          // the built-in deadline, system trust, environment proxies
};

// The count the server is asked for when the page gives none.
inline constexpr std::int64_t kDefaultNewsForSymbolsLimit = 50;

using RestResult = boost::asio::awaitable<Expected<std::string>>;

// GET {base}/api/alerts/recent?limit={limit or default_limit}; a JSON array of alert rows.
RestResult fetch_recent_alerts(RestCallSettings call, std::int64_t default_limit,
                               std::optional<std::int64_t> limit);

// GET {base}/api/news/recent?limit={limit or default_limit}; a JSON array of news articles.
RestResult fetch_recent_news(RestCallSettings call, std::int64_t default_limit,
                             std::optional<std::int64_t> limit);

// GET {base}/api/news?symbols={each symbol encoded, joined by ","}&limit={limit or 50};
// a JSON array of news articles.
RestResult fetch_news_for_symbols(RestCallSettings call, std::vector<std::string> symbols,
                                  std::optional<std::int64_t> limit);

// GET {base}/api/news/{article id as one encoded path segment}; the article object.
RestResult fetch_article_content(RestCallSettings call, std::string article_id);

// POST {base}/api/watchlist/symbols/patterns with {"symbols":[symbol]};
// the JSON text "Added {symbol} to pattern watchlist".
RestResult add_to_pattern_watchlist(RestCallSettings call, std::string symbol);

// DELETE {base}/api/watchlist/symbols/patterns with {"symbols":[symbol]};
// the JSON text "Removed {symbol} from pattern watchlist".
RestResult remove_from_pattern_watchlist(RestCallSettings call, std::string symbol);

}  // namespace quistral
