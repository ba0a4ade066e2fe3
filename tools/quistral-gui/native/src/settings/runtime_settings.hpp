#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/page_limits.hpp"

namespace quistral {

// Host of the built-in default server; the REST base and the QUIC address both derive from it.
inline constexpr std::string_view kDefaultServerHost = "alerts.sorrendal.trade";

std::string default_protocol();
std::string default_quic_url();
std::string default_alert_sound();
std::string default_float_color_scheme();
std::string default_volume_color_scheme();

// The one settings record: read from and written to settings.json, exchanged with the page and
// held behind the settings lock. `websocket_url` and `api_key` are read but never written.
struct RuntimeSettings {
  std::string websocket_url;
  std::optional<std::string> api_key;
  std::string min_tier = "C";
  std::uint64_t max_alerts = kDefaultMaxAlerts;
  bool audio_alerts = true;
  bool show_hod_break = true;
  bool show_lod_break = true;
  bool show_volume_accel = true;
  bool show_top_reversal = true;
  bool show_bottom_reversal = true;
  bool show_squeeze = true;
  bool show_tier_a = true;
  bool show_tier_b = true;
  bool show_tier_c = true;
  std::string float_color_scheme = default_float_color_scheme();
  std::string volume_color_scheme = default_volume_color_scheme();
  std::string alert_sound = default_alert_sound();
  std::uint8_t sound_volume = 30;
  std::optional<std::string> api_url;
  std::optional<std::uint32_t> bottom_panes_height;
  std::optional<float> pattern_pane_ratio;
  bool filter_news_by_symbol = true;
  bool filter_patterns_by_symbol = true;
  std::int64_t max_float_filter = 0;
  std::int64_t startup_alerts_limit = 50;
  std::int64_t startup_news_limit = 20;
  std::string protocol = default_protocol();
  std::string quic_url = default_quic_url();
  // Last, so that files in the positional array form keep their meaning.
  bool show_micro_squeeze = true;

  friend bool operator==(const RuntimeSettings&, const RuntimeSettings&) = default;
};

// A default-constructed record is the built-in record used when there is no usable file.
inline RuntimeSettings clone_runtime_settings(const RuntimeSettings& s) {
  return s;
}

}  // namespace quistral
