#include "commands/dispatcher.hpp"

#include <optional>

#include "settings/app_version.hpp"

namespace quistral::commands {
namespace {

constexpr std::string_view kGetVersion = "get_version";

std::optional<std::size_t> command_index(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i] == name) return i;
  }
  return std::nullopt;
}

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

bool Dispatcher::register_body(std::string_view name, CommandBody body) {
  const std::optional<std::size_t> index = command_index(name);
  if (!index || name == kGetVersion) return false;
  bodies_[*index] = std::move(body);
  return true;
}

bool Dispatcher::dispatch(std::string name, std::string args_json,
                          platform::Responder responder) const {
  const std::optional<std::size_t> index = command_index(name);
  if (!index) return false;
  if (name == kGetVersion) {
    responder.resolve(json_string(APP_VERSION));
    return true;
  }
  const CommandBody& body = bodies_[*index];
  if (!body) {
    responder.reject("command " + name + " is not available");
    return true;
  }
  body(std::move(args_json), std::move(responder));
  return true;
}

}  // namespace quistral::commands
