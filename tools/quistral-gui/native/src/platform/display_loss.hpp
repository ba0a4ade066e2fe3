#pragma once

#include <functional>

namespace quistral::platform {

// The window's display can go away under the process: the X server ends (a logout, a crashed
// session) or the window is killed with xkill. The toolkit then ends the process from inside its
// main loop, so nothing that runs after the loop (the final save among it) would run. While an
// object of this class lives, such a loss logs one ERROR line saying so, runs `last_words` on the
// thread that met the loss and ends the process with status 1: the session did not end normally.
// `last_words` must bound its own time and must not call the toolkit, whose connection is gone.
// Only the X11 display is watched; on another display the toolkit's own handling stays.
class DisplayLoss {
 public:
  explicit DisplayLoss(std::function<void()> last_words);
  ~DisplayLoss();
  DisplayLoss(const DisplayLoss&) = delete;
  DisplayLoss& operator=(const DisplayLoss&) = delete;

 private:
  std::function<void()> last_words_;
  bool watching_ = false;
};

}  // namespace quistral::platform
