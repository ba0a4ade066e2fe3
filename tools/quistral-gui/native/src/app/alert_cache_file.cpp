#include "app/alert_cache_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "log/log.hpp"
#include "platform/config_dir.hpp"
#include "util/text.hpp"

namespace quistral::app {
namespace {

constexpr std::string_view kCacheFile = "alert_cache.json";

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// The whole file, or the errno of the failure.
std::variant<std::string, int> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::filesystem::path alert_cache_path(const std::optional<std::filesystem::path>& config_dir) {
  return config_dir ? *config_dir / kCacheFile : std::filesystem::path(kCacheFile);
}

std::vector<AlertRow> load_alert_cache(const std::filesystem::path& path) {
  auto read = read_file(path);
  if (const int* error = std::get_if<int>(&read)) {
    // A missing file or folder is the first start, not a failure.
    if (*error != ENOENT && *error != ENOTDIR) {
      log::warn(log::kGui, "Failed to read alert cache {}: {}", platform::quoted_path(path),
                os_error_text(*error));
    }
    return {};
  }
  const std::string& text = std::get<std::string>(read);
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
  log::info(log::kGui, "Loaded {} cached alerts from {}", rows->size(), platform::quoted_path(path));
  return std::move(rows).value();
}

}  // namespace quistral::app
