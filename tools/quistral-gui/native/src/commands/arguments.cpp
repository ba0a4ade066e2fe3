/*
 * Parses a command's argument text once and keeps the text as well. Plain values are read from the
 * parsed tree, while records are re-read from the raw text. Every failure becomes an error naming
 * the key, the command and the reason.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

#include <boost/json/parse.hpp>

namespace quistral::commands {

CommandArguments::CommandArguments(std::string_view command, std::string_view args_json)
    : command_(command), text_(args_json) {
  // Deep enough for any argument a record accepts (they refuse a 128th level themselves) and for
  // deeper values under keys they skip.
  boost::json::parse_options options;
  // Text nested deeper than this fails to parse, which leaves `parsed_` empty and makes every
  // lookup fail.
  options.max_depth = 1000;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(args_json, ec, {}, options);
  if (!ec) parsed_ = std::move(value);
}

Expected<const boost::json::value*> CommandArguments::find(std::string_view key) const {
  if (!parsed_ || !parsed_->is_object()) return invalid(key, "expected an object of arguments");
  // An absent key gives a null pointer, not an error; `required` and `optional` each decide what
  // that means.
  return parsed_->get_object().if_contains(key);
}

Expected<void> CommandArguments::read_record(std::string_view key, const json::ValueOps& ops,
                                             void* target) const {
  auto read = json::detail::read_member(text_, key, ops, target);
  if (!read) return invalid(key, read.error().message);
  return {};
}

Error CommandArguments::invalid(std::string_view key, std::string_view reason) const {
  return Error{fmt::format("invalid argument `{}` for command `{}`: {}", key, command_, reason)};
}

}  // namespace quistral::commands
