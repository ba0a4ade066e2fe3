#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "platform/responder.hpp"

namespace quistral::commands {

// The page's commands, in the order the dispatcher compares them. `get_version` is last and is
// answered by the dispatcher itself.
inline constexpr std::array<std::string_view, 19> kCommandNames = {
    "get_alerts",
    "get_connection_status",
    "get_pattern_connection_status",
    "get_news_connection_status",
    "clear_alerts",
    "set_always_on_top",
    "close_window",
    "open_devtools",
    "get_settings",
    "update_settings",
    "reconnect",
    "open_tradingview",
    "fetch_article_content",
    "fetch_news_for_symbols",
    "fetch_recent_news",
    "fetch_recent_alerts",
    "add_to_pattern_watchlist",
    "remove_from_pattern_watchlist",
    "get_version",
};

// The body of one command. It is called on the main thread with the page's JSON argument text
// and the responder, must return at once (lasting work goes to the task runtime) and answers
// through the responder exactly once, from any thread.
using CommandBody = std::function<void(std::string args_json, platform::Responder responder)>;

// Maps the page's command names to their bodies. Bodies are registered by the application on
// the main thread (before or during the setup step); dispatch runs on the main thread too.
class Dispatcher {
 public:
  // Installs the body of a known command, replacing an earlier one. False for a name outside
  // the table and for `get_version`, which is answered here.
  bool register_body(std::string_view name, CommandBody body);

  // The shell's command hook. Known name with a body: hands the call to the body, true.
  // Known name without a body yet: rejects with "command {name} is not available", true.
  // `get_version`: answers APP_VERSION as a JSON string at once, true. Any other name (compared
  // exactly: case, length and bytes): false, without answering.
  bool dispatch(std::string name, std::string args_json, platform::Responder responder) const;

 private:
  std::array<CommandBody, kCommandNames.size()> bodies_;
};

}  // namespace quistral::commands
