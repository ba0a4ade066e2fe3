/*
 * Connects the settings record to the generic JSON record layer. The three functions pass text or
 * a record to json::read, json::write or json::write_pretty, and these take the key names,
 * defaults and write rules from the description that describe builds. The description lists the
 * fields in the same order in which RuntimeSettings declares them.
 */
#include "settings/runtime_settings_json.hpp"

namespace quistral {

Expected<RuntimeSettings> read_runtime_settings(std::string_view text) {
  return json::read<RuntimeSettings>(text);
}

std::string write_runtime_settings(const RuntimeSettings& settings) {
  return json::write(settings);
}

std::string write_runtime_settings_pretty(const RuntimeSettings& settings) {
  return json::write_pretty(settings);
}

}  // namespace quistral

namespace quistral::json {

// Every field after the three required ones may be missing from the end of the array form.
RecordDesc Mapping<RuntimeSettings>::describe() {
  using R = RuntimeSettings;
  // min_tier, max_alerts and audio_alerts carry no default, unlike the fields after them.
  // websocket_url and api_key are marked never_written, so they are accepted when read but left
  // out of every write. Each default repeats the struct's own initialiser, in most cases by
  // calling the same default_ function. A key missing from the text therefore reads as a
  // default-constructed record would hold it; for example, sound_volume becomes 30 and
  // startup_alerts_limit becomes 50.
  return record<R>(
      "RuntimeSettings",
      {
          field<&R::websocket_url>("websocket_url", defaulted(std::string()), never_written),
          field<&R::api_key>("api_key", optional_tail, never_written),
          field<&R::min_tier>("min_tier"),
          field<&R::max_alerts>("max_alerts"),
          field<&R::audio_alerts>("audio_alerts"),
          field<&R::show_hod_break>("show_hod_break", defaulted(true)),
          field<&R::show_lod_break>("show_lod_break", defaulted(true)),
          field<&R::show_volume_accel>("show_volume_accel", defaulted(true)),
          field<&R::show_top_reversal>("show_top_reversal", defaulted(true)),
          field<&R::show_bottom_reversal>("show_bottom_reversal", defaulted(true)),
          field<&R::show_squeeze>("show_squeeze", defaulted(true)),
          field<&R::show_tier_a>("show_tier_a", defaulted(true)),
          field<&R::show_tier_b>("show_tier_b", defaulted(true)),
          field<&R::show_tier_c>("show_tier_c", defaulted(true)),
          field<&R::float_color_scheme>("float_color_scheme",
                                        defaulted(default_float_color_scheme())),
          field<&R::volume_color_scheme>("volume_color_scheme",
                                         defaulted(default_volume_color_scheme())),
          field<&R::alert_sound>("alert_sound", defaulted(default_alert_sound())),
          field<&R::sound_volume>("sound_volume", defaulted(std::uint8_t{30})),
          field<&R::api_url>("api_url", optional_tail),
          field<&R::bottom_panes_height>("bottom_panes_height", optional_tail),
          field<&R::pattern_pane_ratio>("pattern_pane_ratio", optional_tail),
          field<&R::filter_news_by_symbol>("filter_news_by_symbol", defaulted(true)),
          field<&R::filter_patterns_by_symbol>("filter_patterns_by_symbol", defaulted(true)),
          field<&R::max_float_filter>("max_float_filter", defaulted(std::int64_t{0})),
          field<&R::startup_alerts_limit>("startup_alerts_limit", defaulted(std::int64_t{50})),
          field<&R::startup_news_limit>("startup_news_limit", defaulted(std::int64_t{20})),
          field<&R::protocol>("protocol", defaulted(default_protocol())),
          field<&R::quic_url>("quic_url", defaulted(default_quic_url())),
          field<&R::show_micro_squeeze>("show_micro_squeeze", defaulted(true)),
      });
}

}  // namespace quistral::json
