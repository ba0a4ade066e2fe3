// Reads arbitrary bytes as settings.json; a record that reads must survive a round trip through
// the indented file form and the compact form the page receives.
#include <cstdint>
#include <string_view>

#include "round_trip.hpp"
#include "settings/runtime_settings_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = quistral::read_runtime_settings(text);
  if (!settings) return 0;
  quistral::fuzz::check_round_trip(*settings, quistral::read_runtime_settings,
                                   quistral::write_runtime_settings_pretty);
  quistral::fuzz::check_round_trip(*settings, quistral::read_runtime_settings,
                                   quistral::write_runtime_settings);
  return 0;
}
