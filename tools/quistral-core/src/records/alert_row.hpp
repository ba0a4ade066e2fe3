#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/datetime.hpp"
#include "json/record.hpp"
#include "util/expected.hpp"

namespace quistral {

// The kind of chart event of an alert. JSON value names are the enumerator names.
enum class AlertType : std::uint8_t {
  hod_break,
  lod_break,
  volume_acceleration,
  top_reversal,
  bottom_reversal,
  squeeze,
  micro_squeeze,
};

// "HOD Break", "LOD Break", "Volume Accel", "Top Reversal", "Bottom Reversal", "Squeeze",
// "Micro Squeeze".
std::string_view alert_type_display(AlertType type) noexcept;
// H, L, V, T, B, S, M.
char32_t alert_type_code(AlertType type) noexcept;
// The value name, such as "hod_break".
std::string_view alert_type_name(AlertType type) noexcept;

// Quality tier; A is the highest.
enum class AlertTier : std::uint8_t { A, B, C };
std::string_view alert_tier_name(AlertTier tier) noexcept;

enum class Recommendation : std::uint8_t { TAKE, CAUTION, PASS };
std::string_view recommendation_name(Recommendation r) noexcept;

// One alert as shown in the table, kept in the alert list and written to the cache file.
struct AlertRow {
  LocalDateTime timestamp;
  std::optional<LocalDateTime> bar_timestamp;
  std::string symbol;
  AlertType alert_type = AlertType::hod_break;
  char32_t alert_type_code = U'H';
  std::string alert_type_display;
  double price = 0;
  double move_amount = 0;
  double move_percent = 0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0;
  AlertTier tier = AlertTier::C;
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<UtcDateTime> reverse_split_date;
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  Recommendation recommendation = Recommendation::CAUTION;
  double confidence_score = 0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;
};

// Reads one alert from JSON text: object form or the array form of 41 values.
Expected<AlertRow> deserialize_alert_row(std::string_view text);

// Compact JSON object, keys in declaration order; empty `reversal_signals` and
// `breaking_news_keywords` and the news and break fields from `news_sentiment` on, when none,
// are left out.
std::string serialize_alert_row(const AlertRow& row);

// A compact JSON array of rows, in list order ("[]" when empty).
std::string serialize_alert_rows(const std::vector<AlertRow>& rows);

// An independent deep copy.
AlertRow clone_alert_row(const AlertRow& row);

// Reads the alert cache file's text: one JSON array of rows (object or array form each); one
// unreadable element rejects the whole text.
Expected<std::vector<AlertRow>> deserialize_alert_rows(std::string_view text);

}  // namespace quistral

namespace quistral::json {

template <>
struct EnumMapping<AlertType> {
  static constexpr std::array<std::string_view, 7> names{
      "hod_break",       "lod_break", "volume_acceleration", "top_reversal",
      "bottom_reversal", "squeeze",   "micro_squeeze"};
};

template <>
struct EnumMapping<AlertTier> {
  static constexpr std::array<std::string_view, 3> names{"A", "B", "C"};
};

template <>
struct EnumMapping<Recommendation> {
  static constexpr std::array<std::string_view, 3> names{"TAKE", "CAUTION", "PASS"};
};

template <>
struct Mapping<AlertRow> {
  static RecordDesc describe();
};

}  // namespace quistral::json
