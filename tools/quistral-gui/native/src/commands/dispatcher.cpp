#include "commands/dispatcher.hpp"

#include <set>

#include "settings/app_version.hpp"

namespace quistral::commands {
namespace {

constexpr bool needs_no_json_escape(std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}
static_assert(needs_no_json_escape(APP_VERSION));

std::string json_string(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

}  // namespace

Expected<void> Dispatcher::install(std::vector<Command> table) {
  std::set<std::string_view> seen;
  for (const Command& command : table) {
    if (!command.body) return Error{"command " + command.name + " has no body"};
    if (command.name == kGetVersion || !seen.insert(command.name).second) {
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
  if (name == kGetVersion) {
    responder.resolve(json_string(APP_VERSION));
    return true;
  }
  return false;
}

}  // namespace quistral::commands
