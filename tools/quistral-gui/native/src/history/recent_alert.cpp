/*
 * Turns rows from the recent-alerts API into AlertRow records. JSON text becomes
 * RecentAlertApiResponse through the json Mapping at the end of the file. alert_rows_from_recent
 * then maps each response through convert, which reads the text fields into enums with fallbacks,
 * formats the display strings and defaults absent fields. The clock is a parameter, so the time
 * given to an unreadable timestamp can be fixed in tests.
 */
#include "history/recent_alert.hpp"

#include <array>
#include <utility>

#include "history/display_format.hpp"

namespace quistral {
namespace {

// Any text that names no alert type is taken as a high-of-day break.
AlertType alert_type_from_text(std::string_view text) {
  // An index into names is taken as the enum value, so the mapping's order must match AlertType's;
  // the first equal name wins.
  const auto& names = json::EnumMapping<AlertType>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<AlertType>(i);
  }
  return AlertType::hod_break;
}

// The tier text is compared after upper-casing. Under the full Unicode case mapping only "a"
// and "A" become "A" (and likewise for B), and no longer text shrinks to one letter, so the
// comparison needs no case tables.
AlertTier tier_from_text(std::string_view text) {
  if (text == "A" || text == "a") return AlertTier::A;
  if (text == "B" || text == "b") return AlertTier::B;
  // Anything else, including empty or longer text, becomes C.
  return AlertTier::C;
}

Recommendation recommendation_from_text(const std::optional<std::string>& text) {
  // Exact, case-sensitive match: "take" or an absent value yields CAUTION.
  if (text == "TAKE") return Recommendation::TAKE;
  if (text == "PASS") return Recommendation::PASS;
  return Recommendation::CAUTION;
}

UtcDateTime alert_time(std::string_view text, const std::function<UtcDateTime()>& now) {
  // Strict RFC 3339 first, then a plain UTC text with microseconds; text that neither parser
  // accepts takes now().
  if (auto exact = parse_rfc3339_strict(text)) return *exact;
  if (auto plain = parse_naive_utc_micros(text)) return *plain;
  return now();
}

AlertRow convert(RecentAlertApiResponse&& row, const std::function<UtcDateTime()>& now) {
  AlertRow alert;
  // Parsed as UTC, then stored in local time.
  alert.timestamp = to_local(alert_time(row.timestamp, now));
  alert.symbol = std::move(row.symbol);
  alert.alert_type = alert_type_from_text(row.alert_type);
  alert.alert_type_code = alert_type_code(alert.alert_type);
  alert.alert_type_display = std::string(alert_type_display(alert.alert_type));
  alert.price = row.price;
  // The API row has only a percent move, so the amount is zero.
  alert.move_amount = 0.0;
  alert.move_percent = row.percent_move;
  alert.volume = row.volume;
  // Volume uses the compact form and float the short one: 2,500,000,000 shows as "2500.0M" for
  // volume but "2.5B" for float.
  alert.volume_display = format_count_compact(row.volume);
  alert.volume_ratio = row.volume_ratio;
  alert.tier = tier_from_text(row.quality_tier);
  alert.tier_display = std::string(alert_tier_name(alert.tier));
  alert.country = std::move(row.country);
  // Display texts are set only when the value is present; a market cap of 1.5e9 gives "$1.5B".
  if (row.float_shares) alert.float_display = format_count_short(*row.float_shares);
  alert.float_shares = row.float_shares;
  if (row.market_cap) alert.market_cap_display = format_dollars_short(*row.market_cap);
  alert.company_name = std::move(row.company_name);
  alert.sector = std::move(row.sector);
  alert.industry = std::move(row.industry);
  // An absent data source becomes "historical" and an absent confidence becomes 0.0.
  alert.data_source = row.data_source ? std::move(*row.data_source) : std::string("historical");
  alert.recommendation = recommendation_from_text(row.recommendation);
  alert.confidence_score = row.confidence.value_or(0.0);
  return alert;
}

}  // namespace

Expected<RecentAlertApiResponse> deserialize_recent_alert(std::string_view text) {
  return json::read<RecentAlertApiResponse>(text);
}

Expected<std::vector<RecentAlertApiResponse>> deserialize_recent_alerts(std::string_view text) {
  return json::read<std::vector<RecentAlertApiResponse>>(text);
}

std::vector<AlertRow> alert_rows_from_recent(std::vector<RecentAlertApiResponse> rows) {
  // The default clock is utc_now.
  return alert_rows_from_recent(std::move(rows), [] { return utc_now(); });
}

std::vector<AlertRow> alert_rows_from_recent(std::vector<RecentAlertApiResponse> rows,
                                             const std::function<UtcDateTime()>& now) {
  std::vector<AlertRow> alerts;
  // Rows are taken by value because convert moves their strings out.
  alerts.reserve(rows.size());
  for (auto& row : rows) alerts.push_back(convert(std::move(row), now));
  return alerts;
}

}  // namespace quistral

namespace quistral::json {

RecordDesc Mapping<RecentAlertApiResponse>::describe() {
  using R = RecentAlertApiResponse;
  // Each JSON key matches its member's name; the fields marked optional are the ones a row may
  // leave out.
  return record<R>("RecentAlertApiResponse",
                   {
                       field<&R::alert_id>("alert_id"),
                       field<&R::symbol>("symbol"),
                       field<&R::alert_type>("alert_type"),
                       field<&R::timestamp>("timestamp"),
                       field<&R::price>("price"),
                       field<&R::volume>("volume"),
                       field<&R::volume_ratio>("volume_ratio"),
                       field<&R::percent_move>("percent_move"),
                       field<&R::float_shares>("float_shares", optional),
                       field<&R::market_cap>("market_cap", optional),
                       field<&R::sector>("sector", optional),
                       field<&R::industry>("industry", optional),
                       field<&R::country>("country", optional),
                       field<&R::quality_tier>("quality_tier"),
                       field<&R::recommendation>("recommendation", optional),
                       field<&R::confidence>("confidence", optional),
                       field<&R::company_name>("company_name", optional),
                       field<&R::data_source>("data_source", optional),
                   });
}

}  // namespace quistral::json
