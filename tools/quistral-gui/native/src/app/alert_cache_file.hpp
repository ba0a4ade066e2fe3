#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "records/alert_row.hpp"

namespace quistral::app {

// `alert_cache.json` in the configuration folder, or the bare name in the working directory when
// there is no folder.
std::filesystem::path alert_cache_path(const std::optional<std::filesystem::path>& config_dir);

// The rows to start with: none, silently, when the file does not exist; none with a WARN line
// when it cannot be read or is not one whole array of alert rows (one bad row discards all).
std::vector<AlertRow> load_alert_cache(const std::filesystem::path& path);

}  // namespace quistral::app
