#pragma once

#include <array>
#include <functional>
#include <memory>

namespace quistral::platform {

// SIGTERM, SIGINT and SIGHUP (a session's logout, a service manager, Ctrl+C in a terminal) end
// the application as closing its window does: the first of them calls `close` on the main
// thread, from its main loop, and gives every one of them back its default action, so that a
// second signal ends the process at once. A signal that the process inherited as ignored (nohup,
// a background job) is left ignored and never closes the window. Held for the life of the
// process; only a signal that arrives while the main loop runs is seen (later ones wait, unseen,
// for the bounded end).
class ExitSignals {
 public:
  explicit ExitSignals(std::function<void()> close);
  ~ExitSignals();
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

 private:
  struct Watch;
  // A GLib source callback: the watch of the signal that came.
  static int on_signal(void* watch) noexcept;
  // Whether the process was started with `signal` ignored.
  static bool inherited_as_ignored(int signal) noexcept;
  void received(int signal);
  void stop_watching();

  std::function<void()> close_;
  // SIGTERM, SIGINT, SIGHUP; none for a signal inherited as ignored.
  std::array<std::unique_ptr<Watch>, 3> watches_;
};

}  // namespace quistral::platform
