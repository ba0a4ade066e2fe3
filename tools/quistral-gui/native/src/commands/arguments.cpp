#include "commands/arguments.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

namespace quistral::commands {

CommandArguments::CommandArguments(std::string_view command, std::string_view args_json)
    : command_(command) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(args_json, ec);
  if (!ec) parsed_ = std::move(value);
}

Expected<const boost::json::value*> CommandArguments::find(std::string_view key) const {
  if (!parsed_ || !parsed_->is_object()) return invalid(key, "expected an object of arguments");
  return parsed_->get_object().if_contains(key);
}

Error CommandArguments::invalid(std::string_view key, std::string_view reason) const {
  return Error{fmt::format("invalid argument `{}` for command `{}`: {}", key, command_, reason)};
}

}  // namespace quistral::commands
