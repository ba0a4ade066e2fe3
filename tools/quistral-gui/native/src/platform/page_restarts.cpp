/*
 * Keeps the latest kEndsToStop end times, oldest first, in a sliding window.
 */
#include "platform/page_restarts.hpp"

#include <algorithm>

namespace quistral::platform {

PageRestarts::Next PageRestarts::ended() {
  const Clock::time_point at = now_();
  if (count_ == ends_.size()) {
    std::rotate(ends_.begin(), ends_.begin() + 1, ends_.end());
    --count_;
  }
  ends_[count_++] = at;
  // Example: ends at 0 s, 20 s and 60 s span exactly one minute, so the third gives Stop.
  if (count_ == kEndsToStop && at - ends_.front() <= kStopWindow) return Next::Stop;
  return Next::Reload;
}

void PageRestarts::user_reloaded() {
  count_ = 0;
}

}  // namespace quistral::platform
