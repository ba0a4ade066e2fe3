#pragma once

#include <memory>

#include "commands/dispatcher.hpp"
#include "platform/shell.hpp"

namespace quistral::app {

// Everything the running application owns: the task runtime, the pool for blocking calls, the
// keyring, the settings file and, after setup, the shared state and the four long-lived tasks.
// Destruction stops and joins both pools before anything their work can reach goes away.
class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The setup step: loads the settings file and the alert cache, creates the shared state,
  // registers the command bodies, titles the window and starts the long-lived tasks. Runs once,
  // on the main thread, before any page command is handled. The keyring is never asked here:
  // the API key is read on the keyring's own thread, and the feeds start once it is known or
  // after a short grace, whichever comes first. A key that comes later (a keyring that answered
  // late, or was locked and then unlocked) is taken when it comes, unless the page has chosen a
  // key meanwhile.
  void setup(const platform::Window& main_window, commands::Dispatcher& dispatcher);

  // After the window has closed: raises the shutdown signal and gives the cache writer, and a
  // key write still on its way into the keyring, up to two seconds together, so the last alerts
  // and the last key of the session are kept.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quistral::app
