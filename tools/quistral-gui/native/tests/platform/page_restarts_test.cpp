/*
 * Checks the rule that decides, each time the web process ends, whether to reload the page or
 * stop. Each case is a list of steps that move an injected clock and then report either an end or
 * a user reload. ended() is expected to return Stop once the latest three ends lie within a
 * minute, the minute's edge included. user_reloaded() is expected to clear the count of ends.
 */
#include "platform/page_restarts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quistral::platform {
namespace {

using namespace std::chrono_literals;
using Next = PageRestarts::Next;

// One step: the clock moves on by `after`, then the web process ends (or the user reloads).
struct Step {
  std::chrono::milliseconds after;
  bool user_reload = false;
  // Only checked for ends; reload steps leave it at this default, which is never compared.
  Next expected = Next::Reload;
};

Step end_after(std::chrono::milliseconds after, Next expected) {
  return {.after = after, .user_reload = false, .expected = expected};
}

Step reload_after(std::chrono::milliseconds after) {
  return {.after = after, .user_reload = true};
}

TEST(PageRestarts, StopsOnlyWhenThreeEndsFallWithinAMinute) {
  struct Case {
    std::string title;
    std::vector<Step> steps;
  };
  // In the sliding case the ends fall at 0 s, 50 s, 70 s and 75 s. At 70 s the span back to 0 s is
  // 70 s, so it reloads. At 75 s the latest three run from 50 s to 75 s, a span of 25 s, so it
  // stops.
  const Case cases[] = {
      {.title = "one end reloads", .steps = {end_after(0ms, Next::Reload)}},
      {.title = "two quick ends reload both times",
       .steps = {end_after(0ms, Next::Reload), end_after(1ms, Next::Reload)}},
      {.title = "the third end within a minute stops",
       .steps = {end_after(0ms, Next::Reload), end_after(1s, Next::Reload),
                 end_after(1s, Next::Stop)}},
      {.title = "three ends at the same instant stop",
       .steps = {end_after(0ms, Next::Reload), end_after(0ms, Next::Reload),
                 end_after(0ms, Next::Stop)}},
      {.title = "exactly a minute from the first still counts",
       .steps = {end_after(0ms, Next::Reload), end_after(30s, Next::Reload),
                 end_after(30s, Next::Stop)}},
      {.title = "a minute and a millisecond does not",
       .steps = {end_after(0ms, Next::Reload), end_after(30s, Next::Reload),
                 end_after(30001ms, Next::Reload)}},
      {.title = "ends spread out reload for ever",
       .steps = {end_after(0ms, Next::Reload), end_after(40s, Next::Reload),
                 end_after(40s, Next::Reload), end_after(40s, Next::Reload),
                 end_after(40s, Next::Reload)}},
      {.title = "an old end drops out: the window slides with the latest three",
       .steps = {end_after(0ms, Next::Reload), end_after(50s, Next::Reload),
                 end_after(20s, Next::Reload), end_after(5s, Next::Stop)}},
      {.title = "the user's reload starts the count afresh",
       .steps = {end_after(0ms, Next::Reload), end_after(1s, Next::Reload),
                 end_after(1s, Next::Stop), reload_after(1s), end_after(1s, Next::Reload),
                 end_after(1s, Next::Reload), end_after(1s, Next::Stop)}},
      {.title = "a reload between two ends also forgets the first",
       .steps = {end_after(0ms, Next::Reload), reload_after(1s), end_after(1s, Next::Reload),
                 end_after(1s, Next::Reload), end_after(1s, Next::Stop)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Each case starts from a fresh clock at its epoch and a fresh counter, so no case carries
    // ends into the next.
    PageRestarts::Clock::time_point now{};  // the injected clock
    PageRestarts restarts([&now] { return now; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      // The clock moves before the event, so `after` is the gap since the previous step, not an
      // absolute time.
      now += step.after;
      if (step.user_reload) {
        restarts.user_reloaded();
      } else {
        EXPECT_EQ(restarts.ended(), step.expected);
      }
    }
  }
}

}  // namespace
}  // namespace quistral::platform
