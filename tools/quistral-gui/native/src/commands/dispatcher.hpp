#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/responder.hpp"
#include "util/expected.hpp"

namespace quistral::commands {

// The body of one command. It is called on the main thread with the page's JSON argument text
// and the responder, must return at once (lasting work goes to the task runtime) and answers
// through the responder exactly once, from any thread.
using CommandBody = std::function<void(std::string args_json, bridge::Responder responder)>;

// One row of the application's command table.
struct Command {
  std::string name;
  CommandBody body;
};

// Maps the page's command names to their bodies. The table is installed by the application on
// the main thread during the setup step, before the page's first command; dispatch runs on the
// main thread too.
class Dispatcher {
 public:
  // Takes the whole table, in the order the names are to be compared. Fails, keeping the table
  // it had, when a row has no body or a name repeats.
  Expected<void> install(std::vector<Command> table);

  // The shell's command hook. A name of the table: hands the call to its body, true. Any other
  // name (compared exactly: case, length and bytes): false, without answering.
  bool dispatch(std::string name, std::string args_json, bridge::Responder responder) const;

 private:
  std::vector<Command> table_;
};

}  // namespace quistral::commands
