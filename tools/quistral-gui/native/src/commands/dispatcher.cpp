/*
 * Checks the command table once and keeps it, then finds a command's body by comparing names in
 * table order and hands it the call.
 */
#include "commands/dispatcher.hpp"

#include <set>

namespace quistral::commands {

Expected<void> Dispatcher::install(std::vector<Command> table) {
  std::set<std::string_view> seen;
  for (const Command& command : table) {
    if (!command.body) return Error{"command " + command.name + " has no body"};
    // `insert(...).second` is false for a name already seen, so a duplicate is caught before
    // `table_` is replaced.
    if (!seen.insert(command.name).second) {
      return Error{"command " + command.name + " is in the table twice"};
    }
  }
  table_ = std::move(table);
  return {};
}

bool Dispatcher::dispatch(std::string name, std::string args_json,
                          bridge::Responder responder) const {
  for (const Command& command : table_) {
    if (command.name == name) {
      command.body(std::move(args_json), std::move(responder));
      return true;
    }
  }
  return false;
}

}  // namespace quistral::commands
