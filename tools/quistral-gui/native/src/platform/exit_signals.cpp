#include "platform/exit_signals.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <iterator>
#include <tuple>
#include <utility>

#include "log/log.hpp"

namespace quistral::platform {

struct ExitSignals::Watch {
  ExitSignals* owner;
  int signal;
  guint source = 0;
};

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

const char* signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "a signal";
  }
}

}  // namespace

int ExitSignals::on_signal(void* data) noexcept {
  auto* watch = static_cast<Watch*>(data);
  // The source goes with this answer; the owner removes the others.
  watch->source = 0;
  watch->owner->received(watch->signal);
  return G_SOURCE_REMOVE;
}

ExitSignals::ExitSignals(std::function<void()> close) : close_(std::move(close)) {
  static_assert(std::size(kSignals) == std::tuple_size_v<decltype(watches_)>);
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    // A signal the process was started with ignored (SIGHUP under nohup, SIGINT for a job a
    // shell started in the background) is the user's choice: it stays ignored, unwatched.
    if (inherited_as_ignored(kSignals[i])) continue;
    watches_[i] = std::make_unique<Watch>(Watch{this, kSignals[i]});
    watches_[i]->source = g_unix_signal_add(kSignals[i], on_signal, watches_[i].get());
  }
}

bool ExitSignals::inherited_as_ignored(int signal) noexcept {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

ExitSignals::~ExitSignals() {
  stop_watching();
}

void ExitSignals::received(int signal) {
  stop_watching();
  log::info(log::kGui, "{} received, closing the window", signal_name(signal));
  if (close_) close_();
}

void ExitSignals::stop_watching() {
  for (auto& watch : watches_) {
    if (!watch) continue;  // ignored from the start, and left so
    if (watch->source != 0) g_source_remove(std::exchange(watch->source, 0));
    // GLib leaves its own handler in place; the default action is what ends the process now.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(watch->signal, &action, nullptr);
  }
}

}  // namespace quistral::platform
