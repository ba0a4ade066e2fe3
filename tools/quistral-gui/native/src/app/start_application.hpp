#pragma once

#include "commands/dispatcher.hpp"
#include "platform/shell.hpp"

namespace quistral::app {

// The whole life of the process: logger, banner, application context (on a thread with an
// 8 MiB stack), then the shell's window and event loop on the calling (main) thread. Returns the
// exit status 0 once the window has closed and everything has been stopped and joined; a fatal
// start-up error ends the process with status 101.
int start_application();

}  // namespace quistral::app
