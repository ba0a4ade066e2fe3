#include "settings/settings_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "log/log.hpp"
#include "platform/config_dir.hpp"
#include "platform/credential_store.hpp"
#include "settings/runtime_settings_json.hpp"
#include "util/text.hpp"

namespace quistral {
namespace {

constexpr std::string_view kFileName = "settings.json";
constexpr std::string_view kLegacyFeedPath = "/api/ws/alerts";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  return out;
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// Creates every missing folder on the way, the last one private to the user.
Expected<void> create_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Error{ec.message()};
  ::chmod(folder.c_str(), 0700);
  return {};
}

Expected<void> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  std::string temp_template = (path.parent_path() / ".settings.json.XXXXXX").string();
  const int fd = ::mkstemp(temp_template.data());
  if (fd < 0) return Error{errno_text(errno)};
  const std::filesystem::path temp = temp_template;
  ::fchmod(fd, 0600);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return Error{errno_text(error)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Error{errno_text(error)};
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return Error{errno_text(error)};
  }
  return {};
}

}  // namespace

std::string api_url_from_legacy_websocket_url(std::string_view websocket_url) {
  std::string_view base = websocket_url;
  while (base.ends_with(kLegacyFeedPath)) base.remove_suffix(kLegacyFeedPath.size());
  return replace_all(replace_all(std::string(base), "ws://", "http://"), "wss://", "https://");
}

SettingsFile::SettingsFile(std::optional<std::filesystem::path> config_dir,
                           platform::CredentialStore& credentials)
    : config_dir_(std::move(config_dir)), credentials_(credentials) {}

std::optional<std::filesystem::path> SettingsFile::settings_path() const {
  if (!config_dir_) return std::nullopt;
  return *config_dir_ / kFileName;
}

std::optional<RuntimeSettings> SettingsFile::load_settings() {
  const auto path = settings_path();
  if (!path) return std::nullopt;
  const auto text = read_whole_file(*path);
  if (!text) return std::nullopt;
  auto read = read_runtime_settings(*text);
  if (!read) return std::nullopt;
  RuntimeSettings settings = std::move(read).value();

  if (!settings.api_url && !settings.websocket_url.empty()) {
    std::string api_url = api_url_from_legacy_websocket_url(settings.websocket_url);
    log::info(log::kGui, "Migrating legacy websocket_url to api_url: {}", api_url);
    settings.api_url = std::move(api_url);
  }

  // A key left in an old file moves into the credential store; the file keeps it until the
  // store has accepted it, so a failed store never loses the key.
  std::optional<std::string> legacy_key = std::exchange(settings.api_key, std::nullopt);
  if (legacy_key && !legacy_key->empty() && platform::store_api_key(credentials_, *legacy_key)) {
    (void)save_settings(settings);
  }

  settings.api_key = platform::read_api_key(credentials_);
  return settings;
}

Expected<void> SettingsFile::save_settings(const RuntimeSettings& settings) {
  const auto path = settings_path();
  if (!path) return Error{"Could not determine config directory"};
  const std::string text = write_runtime_settings_pretty(settings);
  {
    std::lock_guard lock(save_mutex_);
    if (auto made = create_folder(*config_dir_); !made) return made;
    if (auto written = write_file_atomically(*path, text); !written) return written;
  }
  log::info(log::kGui, "Settings saved to {}", platform::quoted_path(*path));
  return {};
}

}  // namespace quistral
