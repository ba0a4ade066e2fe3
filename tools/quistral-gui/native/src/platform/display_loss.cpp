#include "platform/display_loss.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "log/log.hpp"
#include "util/text.hpp"

namespace quistral::platform {
namespace {

// Read by the handler on whatever thread meets the loss; set and cleared on the main thread.
std::atomic<const std::function<void()>*> last_words{nullptr};
std::string display_name;  // written before the handler is installed, never after

#ifdef GDK_WINDOWING_X11
using IoErrorHandler = int (*)(Display*);
IoErrorHandler toolkit_handler = nullptr;

// Xlib calls this when a connection to the X server breaks, on the thread whose call found it
// broken; it must not return (Xlib would end the process itself). A second thread that meets the
// loss meanwhile waits here for the first to end the process.
int on_io_error(Display* /*display*/) {
  static std::atomic<bool> met{false};
  if (met.exchange(true)) {
    for (;;) ::pause();
  }
  // No system error text: Xlib leaves errno as the last call happened to set it.
  log::error(log::kGui,
             "Lost the connection to the display {} (the X server went away or closed it): the "
             "window is gone; saving the alert cache and ending",
             display_name);
  if (const auto* words = last_words.load()) (*words)();
  std::_Exit(1);
}
#endif

}  // namespace

DisplayLoss::DisplayLoss(std::function<void()> words) : last_words_(std::move(words)) {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  display_name = escape_control(gdk_display_get_name(display));
  last_words.store(&last_words_);
  // The toolkit installed its own handler when it opened the display; this one takes its place.
  toolkit_handler = XSetIOErrorHandler(on_io_error);
  watching_ = true;
#endif
}

DisplayLoss::~DisplayLoss() {
  if (!watching_) return;
#ifdef GDK_WINDOWING_X11
  // What `last_words` refers to may go after this; the toolkit's handling comes back.
  XSetIOErrorHandler(toolkit_handler);
  last_words.store(nullptr);
#endif
}

}  // namespace quistral::platform
