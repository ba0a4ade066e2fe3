/*
 * Turns alert enums into display text, one-letter codes and JSON value names by indexing fixed
 * tables with the enumerator's numeric value, and reads and writes alert rows as JSON. Every read
 * and write goes through the json library, which is driven by the field list that
 * `Mapping<AlertRow>::describe` returns. That list fixes the key order, which keys may be missing
 * on read, and which are left out on write.
 */
#include "records/alert_row.hpp"

namespace quistral {

namespace {

// Indexed by the AlertType value, so the order must match the enumerator order. For example,
// squeeze is 5 and maps to "Squeeze"; reordering either list would mislabel alerts.
constexpr std::array<std::string_view, 7> kAlertTypeDisplay{
    "HOD Break",       "LOD Break", "Volume Accel", "Top Reversal",
    "Bottom Reversal", "Squeeze",   "Micro Squeeze"};
// Same order as the enum: micro_squeeze, value 6, gives U'M'.
constexpr std::array<char32_t, 7> kAlertTypeCode{U'H', U'L', U'V', U'T', U'B', U'S', U'M'};

}  // namespace

std::string_view alert_type_display(AlertType type) noexcept {
  return kAlertTypeDisplay[static_cast<std::size_t>(type)];
}

char32_t alert_type_code(AlertType type) noexcept {
  return kAlertTypeCode[static_cast<std::size_t>(type)];
}

std::string_view alert_type_name(AlertType type) noexcept {
  // Uses the same name table the JSON mapping reads and writes, so these strings always match the
  // stored enum values.
  return json::EnumMapping<AlertType>::names[static_cast<std::size_t>(type)];
}

std::string_view alert_tier_name(AlertTier tier) noexcept {
  return json::EnumMapping<AlertTier>::names[static_cast<std::size_t>(tier)];
}

std::string_view recommendation_name(Recommendation r) noexcept {
  return json::EnumMapping<Recommendation>::names[static_cast<std::size_t>(r)];
}

Expected<AlertRow> deserialize_alert_row(std::string_view text) {
  return json::read<AlertRow>(text);
}

std::string serialize_alert_row(const AlertRow& row) {
  return json::write(row);
}

std::string serialize_alert_rows(const std::vector<AlertRow>& rows) {
  return json::write(rows);
}

// A plain copy is deep here because every AlertRow member is a value type (strings, vectors,
// optionals), so nothing is shared with the source.
AlertRow clone_alert_row(const AlertRow& row) {
  return row;
}

Expected<std::vector<AlertRow>> deserialize_alert_rows(std::string_view text) {
  return json::read<std::vector<AlertRow>>(text);
}

}  // namespace quistral

namespace quistral::json {

// The order of these 41 entries sets both the key order on write and the positions in the array
// form on read. Moving or inserting a field changes the cache format. `optional` entries may be
// absent on read. `omit_if_empty` and `omit_if_none` drop empty vectors and unset values on write.
RecordDesc Mapping<AlertRow>::describe() {
  using R = AlertRow;
  return record<R>(
      "AlertRow",
      {
          field<&R::timestamp>("timestamp"),
          field<&R::bar_timestamp>("bar_timestamp", optional),
          field<&R::symbol>("symbol"),
          field<&R::alert_type>("alert_type"),
          field<&R::alert_type_code>("alert_type_code"),
          field<&R::alert_type_display>("alert_type_display"),
          field<&R::price>("price"),
          field<&R::move_amount>("move_amount"),
          field<&R::move_percent>("move_percent"),
          field<&R::volume>("volume"),
          field<&R::volume_display>("volume_display"),
          field<&R::volume_ratio>("volume_ratio"),
          field<&R::tier>("tier"),
          field<&R::tier_display>("tier_display"),
          field<&R::details>("details"),
          field<&R::country>("country", optional),
          field<&R::float_display>("float_display", optional),
          field<&R::float_shares>("float_shares", optional),
          field<&R::short_percent>("short_percent", optional),
          field<&R::reverse_split_date>("reverse_split_date", optional),
          field<&R::market_cap_display>("market_cap_display", optional),
          field<&R::company_name>("company_name", optional),
          field<&R::sector>("sector", optional),
          field<&R::industry>("industry", optional),
          field<&R::data_source>("data_source", optional),
          field<&R::recommendation>("recommendation"),
          field<&R::confidence_score>("confidence_score"),
          field<&R::historical_win_rate>("historical_win_rate", optional),
          field<&R::sample_size>("sample_size", optional),
          field<&R::reasoning>("reasoning"),
          field<&R::reversal_signals>("reversal_signals", defaulted(), omit_if_empty),
          field<&R::breaking_news_keywords>("breaking_news_keywords", defaulted(), omit_if_empty),
          field<&R::has_breaking_news>("has_breaking_news", defaulted()),
          field<&R::news_sentiment>("news_sentiment", optional, omit_if_none),
          field<&R::latest_news_ts>("latest_news_ts", optional, omit_if_none),
          field<&R::news_headline>("news_headline", optional, omit_if_none),
          field<&R::subscription_type>("subscription_type", optional, omit_if_none),
          field<&R::break_count>("break_count", optional, omit_if_none),
          field<&R::acceleration_ratio>("acceleration_ratio", optional, omit_if_none),
          field<&R::break_velocity>("break_velocity", optional, omit_if_none),
          field<&R::move_from_close>("move_from_close", optional, omit_if_none),
      });
}

}  // namespace quistral::json
