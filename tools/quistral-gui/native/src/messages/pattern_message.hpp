#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"
#include "records/feed_status.hpp"
#include "util/expected.hpp"

namespace quistral {

// One chart-pattern alert: pattern-feed payload and payload of "new-pattern". `tier` and
// `timestamp` are free text, passed through unchanged.
struct PatternAlertMessage {
  std::string symbol;
  std::string pattern_type;
  std::string direction;
  double entry_price = 0;
  std::optional<double> stop_loss;
  std::optional<double> target;
  std::string tier;
  double confidence = 0;
  std::string timestamp;
  std::optional<std::string> timeframe;
  std::optional<std::string> notes;
};

// The pattern feed's envelope; alternatives in variant order: Pattern, Status, Ping.
using PatternServerMessage = std::variant<PatternAlertMessage, FeedStatus, FeedPing>;

// Reads the text of one pattern feed frame.
Expected<PatternServerMessage> parse_pattern_server_message(std::string_view text);

// Reads one pattern alert from the whole text (object, or array of 9 to 11 values).
Expected<PatternAlertMessage> deserialize_pattern_alert_message(std::string_view text);

// Compact JSON object with all 11 keys; none and non-finite floats as null.
std::string serialize_pattern_alert_message(const PatternAlertMessage& pattern);

}  // namespace quistral

namespace quistral::json {

template <>
struct Mapping<PatternAlertMessage> {
  static RecordDesc describe();
};

}  // namespace quistral::json
