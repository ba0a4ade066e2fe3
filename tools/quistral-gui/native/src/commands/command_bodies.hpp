#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/arguments.hpp"
#include "commands/command_services.hpp"
#include "commands/dispatcher.hpp"
#include "util/expected.hpp"

namespace quistral::commands {

// One command body: reads its arguments, does its work and gives the JSON result text or the
// error text that rejects the page's call. Bodies run as tasks on `services.tasks`.
using Result = boost::asio::awaitable<Expected<std::string>>;

// A body whose answer reads or changes state which page events also change: it takes its
// answer's place among those events (`responder.take_place()`) under the lock of that state, and
// its result then reaches the page right there.
using PlacedBody = Result (*)(const CommandServices&, const CommandArguments&,
                              bridge::Responder& responder);

Result get_alerts(const CommandServices& services, const CommandArguments& args,
                  bridge::Responder& responder);
Result get_connection_status(const CommandServices& services, const CommandArguments& args,
                             bridge::Responder& responder);
Result get_pattern_connection_status(const CommandServices& services, const CommandArguments& args,
                                     bridge::Responder& responder);
Result get_news_connection_status(const CommandServices& services, const CommandArguments& args,
                                  bridge::Responder& responder);
Result clear_alerts(const CommandServices& services, const CommandArguments& args,
                    bridge::Responder& responder);
Result set_always_on_top(const CommandServices& services, const CommandArguments& args);
Result close_window(const CommandServices& services, const CommandArguments& args);
Result open_devtools(const CommandServices& services, const CommandArguments& args);
Result get_settings(const CommandServices& services, const CommandArguments& args);
Result update_settings(const CommandServices& services, const CommandArguments& args);
Result reconnect(const CommandServices& services, const CommandArguments& args);
Result open_tradingview(const CommandServices& services, const CommandArguments& args);
Result fetch_article_content(const CommandServices& services, const CommandArguments& args);
Result fetch_news_for_symbols(const CommandServices& services, const CommandArguments& args);
Result fetch_recent_news(const CommandServices& services, const CommandArguments& args);
Result fetch_recent_alerts(const CommandServices& services, const CommandArguments& args);
Result add_to_pattern_watchlist(const CommandServices& services, const CommandArguments& args);
Result remove_from_pattern_watchlist(const CommandServices& services, const CommandArguments& args);
// The one body answered at once, on the thread that dispatches: APP_VERSION as a JSON string.
std::string get_version();

// The application's command table: every page command, in the order the dispatcher compares them,
// each with its body. A call runs as a detached task on `services->tasks` (`get_version` is
// answered at once) and answers its responder exactly once.
std::vector<Command> command_table(std::shared_ptr<const CommandServices> services);

// Installs the command table; throws std::logic_error when the table is incomplete, so the
// application never starts with a command that has no body.
void register_command_bodies(Dispatcher& dispatcher,
                             std::shared_ptr<const CommandServices> services);

}  // namespace quistral::commands
