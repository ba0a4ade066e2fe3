#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/record.hpp"
#include "util/expected.hpp"

namespace quistral::commands {

// The page's argument object of one command, parsed once. Each argument is looked up by its
// exact key and read with the record rules of its type; keys a command does not list are ignored.
// Failures name the key, the command and the reason:
// "invalid argument `{key}` for command `{command}`: {reason}".
class CommandArguments {
 public:
  // Argument text that is not JSON leaves nothing to look in: every lookup then fails.
  CommandArguments(std::string_view command, std::string_view args_json);

  // Absent, null or of the wrong type: an error.
  template <typename T>
  Expected<T> required(std::string_view key) const {
    auto found = find(key);
    if (!found) return std::move(found).error();
    if (*found == nullptr) return invalid(key, "missing required key");
    if (json::ops_for<T>().kind == json::Kind::record) {
      T value{};
      if (auto read = read_record(key, json::ops_for<T>(), &value); !read) return read.error();
      return value;
    }
    auto read = json::read_value<T>(**found);
    if (!read) return invalid(key, read.error().message);
    return std::move(read).value();
  }

  // Absent or null: none. A missing argument object counts as one without the key.
  template <typename T>
  Expected<std::optional<T>> optional(std::string_view key) const {
    if (!parsed_ || parsed_->is_null()) return std::optional<T>{};
    auto found = find(key);
    if (!found) return std::move(found).error();
    if (*found == nullptr) return std::optional<T>{};
    auto read = json::read_value<std::optional<T>>(**found);
    if (!read) return invalid(key, read.error().message);
    return std::move(read).value();
  }

 private:
  Expected<const boost::json::value*> find(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reason) const;
  // A parsed value keeps one of two repeated keys and has its own depth limit; a record is read
  // from the argument's text so that its own rules decide.
  Expected<void> read_record(std::string_view key, const json::ValueOps& ops, void* target) const;

  std::string command_;
  std::string text_;
  std::optional<boost::json::value> parsed_;
};

}  // namespace quistral::commands
