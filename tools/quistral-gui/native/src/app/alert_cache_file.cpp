/*
 * Finds and loads the alert rows the application starts with. alert_cache_path places the fixed
 * file name in the configuration folder. load_alert_cache reads the file, checks that it is UTF-8
 * and deserializes it into rows. Any failure yields an empty vector with a warning, except a
 * missing file or folder, which yields one silently.
 */
#include "app/alert_cache_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.hpp"
#include "platform/config_dir.hpp"
#include "settings/durable_file.hpp"
#include "util/text.hpp"

namespace quistral::app {
namespace {

constexpr std::string_view kCacheFile = "alert_cache.json";

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

}  // namespace

std::filesystem::path alert_cache_path(const std::optional<std::filesystem::path>& config_dir) {
  // With no folder the path stays relative, so it resolves against the working directory; with
  // "/cfg" it is "/cfg/alert_cache.json".
  return config_dir ? *config_dir / kCacheFile : std::filesystem::path(kCacheFile);
}

std::vector<AlertRow> load_alert_cache(const std::filesystem::path& path) {
  const FileContent read = read_regular_file(path);
  if (!read.read()) {
    // A missing file or folder is the first start, not a failure.
    if (read.error != ENOENT && read.error != ENOTDIR) {
      log::warn(log::kGui, "Failed to read alert cache {}: {}", platform::quoted_path(path),
                read.error != 0 ? os_error_text(read.error) : read.refusal);
    }
    return {};
  }
  const std::string& text = read.text;
  // This runs before deserializing, so invalid bytes get a warning of their own.
  if (!is_valid_utf8(text)) {
    log::warn(log::kGui, "Failed to read alert cache {}: {}", platform::quoted_path(path),
              "stream did not contain valid UTF-8");
    return {};
  }
  auto rows = deserialize_alert_rows(text);
  if (!rows) {
    log::warn(log::kGui, "Corrupt alert cache at {}: {}", platform::quoted_path(path),
              rows.error().message);
    return {};
  }
  log::info(log::kGui, "Loaded {} cached alerts from {}", rows->size(),
            platform::quoted_path(path));
  return std::move(rows).value();
}

}  // namespace quistral::app
