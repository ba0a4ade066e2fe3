#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

namespace quistral::platform {

// Decides what follows the end of the page's web process. The window loads the page again at
// once, so that it shows what the native side holds; but a page that takes its process down as
// soon as it starts would load, end and load again for good, so once the process has ended
// kEndsToStop times within kStopWindow the window stops and leaves the next load to the user.
// Free of GTK: the clock is handed in, and tests drive it.
class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kEndsToStop = 3;
  static constexpr Clock::duration kStopWindow = std::chrono::minutes(1);

  enum class Next {
    Reload,  // load the page again now
    Stop,    // show the window's own message; load again only when the user asks
  };

  explicit PageRestarts(Now now = Clock::now) : now_(std::move(now)) {}

  // The web process has ended; what the window does next. Ends at most kStopWindow apart count
  // as within it.
  Next ended();
  // The user asked for the page again: the ends before count no more.
  void user_reloaded();

 private:
  Now now_;
  // The latest ends, oldest first in the first `count_` places.
  std::array<Clock::time_point, kEndsToStop> ends_{};
  std::size_t count_ = 0;
};

}  // namespace quistral::platform
