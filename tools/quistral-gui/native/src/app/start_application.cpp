#include "app/start_application.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_context.hpp"
#include "app/application.hpp"
#include "log/log.hpp"
#include "platform/display_loss.hpp"
#include "platform/exit_signals.hpp"
#include "platform/library_log.hpp"

namespace quistral::app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::_Exit(101);
}

struct ContextJob {
  std::optional<platform::AppContext> context;
  std::string error;
};

void* build_context(void* arg) noexcept {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = app_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

// Builds the context on a thread of its own with a large stack and waits for it.
platform::AppContext context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) fatal("unable to create thread with 8MiB stack");
  const bool created = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                       pthread_create(&thread, &attr, build_context, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) fatal("creating the application context failed: " + job.error);
  return std::move(*job.context);
}

}  // namespace

int start_application() {
  // A peer closing a socket must end that connection only, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (!log::install()) fatal("Unable to install global subscriber");
  platform::forward_library_logs();
  log::info(log::kGui, "Starting Quistral GUI v2 - WebSocket mode");

  platform::AppContext context = context_on_large_stack();
  // A termination signal closes the window, and the end below runs as after the close button.
  std::optional<platform::Window> main_window;
  bool close_asked = false;
  platform::ExitSignals exit_signals([&main_window, &close_asked] {
    if (main_window) {
      (void)main_window->close();
    } else {
      close_asked = true;
    }
  });
  // Destroyed in reverse order: the application, whose pools run the command bodies, goes
  // before the dispatcher that holds them.
  commands::Dispatcher dispatcher;
  Application application;

  auto shell = platform::Shell::create(
      std::move(context),
      [&application, &dispatcher, &main_window, &close_asked](const platform::Window& window) {
        main_window = window;
        application.setup(window, dispatcher);
        if (close_asked) (void)window.close();
      },
      [&dispatcher](std::string name, std::string args, bridge::Responder responder) {
        return dispatcher.dispatch(std::move(name), std::move(args), std::move(responder));
      });
  if (!shell) fatal("error while running the application: " + shell.error().message);
  // A display that goes away ends the process inside the main loop; the alerts held are saved
  // there, as on the way out below.
  platform::DisplayLoss display_loss([&application] { application.shutdown(); });
  try {
    (*shell)->run();
  } catch (const std::exception& e) {
    fatal(std::string("error while running the application: ") + e.what());
  }
  shell->reset();
  application.shutdown();
  return EXIT_SUCCESS;
}

}  // namespace quistral::app
