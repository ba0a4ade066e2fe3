#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/datetime.hpp"
#include "json/record.hpp"
#include "records/alert_row.hpp"
#include "util/expected.hpp"

namespace quistral {

// One row of the REST alert history. Read only; `timestamp` stays text until the conversion.
struct RecentAlertApiResponse {
  std::string alert_id;
  std::string symbol;
  std::string alert_type;
  std::string timestamp;
  double price = 0;
  std::int64_t volume = 0;
  double volume_ratio = 0;
  double percent_move = 0;
  std::optional<std::int64_t> float_shares;
  std::optional<double> market_cap;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> country;
  std::string quality_tier;
  std::optional<std::string> recommendation;
  std::optional<double> confidence;
  std::optional<std::string> company_name;
  std::optional<std::string> data_source;
};

// Reads one row from JSON text: the object form or the array form of 18 values.
Expected<RecentAlertApiResponse> deserialize_recent_alert(std::string_view text);

// Reads the history answer: one JSON array of rows; one unreadable row rejects the whole answer.
Expected<std::vector<RecentAlertApiResponse>> deserialize_recent_alerts(std::string_view text);

// Turns each history row into an alert row, same length and order. The alert time is read from
// the row's timestamp text (RFC 3339, else "year-month-day hour:minute:second[.micros]" as UTC,
// else the current time) and held in the machine's local zone.
std::vector<AlertRow> alert_rows_from_recent(std::vector<RecentAlertApiResponse> rows);

// The same with the source of the current time given.
std::vector<AlertRow> alert_rows_from_recent(std::vector<RecentAlertApiResponse> rows,
                                             const std::function<UtcDateTime()>& now);

}  // namespace quistral

namespace quistral::json {

template <>
struct Mapping<RecentAlertApiResponse> {
  static RecordDesc describe();
};

}  // namespace quistral::json
