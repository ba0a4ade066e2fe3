#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rest/rest_client.hpp"
#include "util/expected.hpp"

namespace quistral {

// The page commands that reach the server's REST interface. Each body takes values already
// copied out of the settings (under the settings read lock, released before the call) and the
// page's arguments already read, makes exactly one request and returns the command's JSON result
// text, or the error text that rejects the page's call. The bodies block on the network: run
// them off the I/O threads (runtime/blocking.hpp).

// What a REST command copies out of the settings before it sends anything.
struct RestCallSettings {
  std::string api_base;                // `api_base_url` of the settings, as it is
  std::optional<std::string> api_key;  // sent only when set and not empty
  RestClientOptions client{};          // the built-in deadline, system trust, environment proxies
};

// The count the server is asked for when the page gives none.
inline constexpr std::int64_t kDefaultNewsForSymbolsLimit = 50;

// GET {base}/api/alerts/recent?limit={limit or default_limit}; a JSON array of alert rows.
Expected<std::string> fetch_recent_alerts(const RestCallSettings& call, std::int64_t default_limit,
                                          std::optional<std::int64_t> limit);

// GET {base}/api/news/recent?limit={limit or default_limit}; a JSON array of news articles.
Expected<std::string> fetch_recent_news(const RestCallSettings& call, std::int64_t default_limit,
                                        std::optional<std::int64_t> limit);

// GET {base}/api/news?symbols={each symbol encoded, joined by ","}&limit={limit or 50};
// a JSON array of news articles.
Expected<std::string> fetch_news_for_symbols(const RestCallSettings& call,
                                             const std::vector<std::string>& symbols,
                                             std::optional<std::int64_t> limit);

// GET {base}/api/news/{article id as one encoded path segment}; the article object.
Expected<std::string> fetch_article_content(const RestCallSettings& call,
                                            std::string_view article_id);

// POST {base}/api/watchlist/symbols/patterns with {"symbols":[symbol]};
// the JSON text "Added {symbol} to pattern watchlist".
Expected<std::string> add_to_pattern_watchlist(const RestCallSettings& call,
                                               std::string_view symbol);

// DELETE {base}/api/watchlist/symbols/patterns with {"symbols":[symbol]};
// the JSON text "Removed {symbol} from pattern watchlist".
Expected<std::string> remove_from_pattern_watchlist(const RestCallSettings& call,
                                                    std::string_view symbol);

}  // namespace quistral
