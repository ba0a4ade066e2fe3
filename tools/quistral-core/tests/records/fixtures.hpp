#pragma once

#include <gtest/gtest.h>

#include <string>

#include "json/datetime.hpp"

namespace quistral::testing {

// The 17 required keys of an alert, compact, without the braces.
inline const std::string kRequiredAlertKeys =
    R"("timestamp":"2026-02-26T14:30:05Z","symbol":"ABC","alert_type":"squeeze",)"
    R"("alert_type_code":"H","alert_type_display":"Squeeze","price":1.5,"move_amount":0.25,)"
    R"("move_percent":3.0,"volume":1234567,"volume_display":"1.2M","volume_ratio":2.5,"tier":"A",)"
    R"("tier_display":"A","details":"d","recommendation":"TAKE","confidence_score":0.75,"reasoning":["r1"])";

// Runs a test with the machine's zone fixed at a constant offset.
class FixedZone : public ::testing::Test {
 protected:
  void SetUp() override {
    set_zone_for_testing([](std::int64_t) { return -5 * 3600; });
  }
  void TearDown() override { set_zone_for_testing({}); }
};

}  // namespace quistral::testing
