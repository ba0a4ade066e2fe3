#pragma once

#include "commands/dispatcher.hpp"
#include "platform/shell.hpp"

namespace quistral::app {

// The whole life of the process: logger, banner, application context (on a thread with an
// 8 MiB stack), then the shell's window and event loop on the calling (main) thread. Ends the
// process when the window has closed (status 0) or with status 101 on a fatal start-up error.
[[noreturn]] void start_application();

}  // namespace quistral::app
