#pragma once

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "settings/runtime_settings.hpp"
#include "util/expected.hpp"

namespace quistral {

// Reads a record as settings.json or the page holds it; errors carry " at line L column C".
Expected<RuntimeSettings> read_runtime_settings(std::string_view text);

// The 26 written keys, compact: the answer of `get_settings`.
std::string write_runtime_settings(const RuntimeSettings& settings);

// The same keys, two-space indented: the form of settings.json.
std::string write_runtime_settings_pretty(const RuntimeSettings& settings);

}  // namespace quistral

namespace quistral::json {
template <>
struct Mapping<RuntimeSettings> {
  static RecordDesc describe();
};
}  // namespace quistral::json
