#include "settings/settings_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/chrono.h>

#include "credentials/credential_store.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "platform/config_dir.hpp"
#include "settings/durable_file.hpp"
#include "settings/runtime_settings_json.hpp"
#include "util/text.hpp"

namespace quistral {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "settings.json";
constexpr std::string_view kLegacyFeedPath = "/api/ws/alerts";
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kCopySuffix = ".unreadable-";
// A whole record is a few kilobytes; a file far larger is not one, and reading it would hold
// the start-up and the memory for nothing.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos);
  return out;
}

// The file form, with a key from an old file kept in it while it cannot move to the keyring.
std::string file_text(const RuntimeSettings& settings, const std::optional<std::string>& key) {
  std::string text = write_runtime_settings_pretty(settings);
  if (key && text.starts_with("{\n")) {
    std::string line = "  \"api_key\": ";
    json::append_quoted(line, *key);
    line += ",\n";
    text.insert(2, line);
  }
  return text;
}

// Keeps the bytes of a file the next save would replace, beside it under a name of its own. A
// copy of the same bytes from an earlier start is reused, so starts do not pile up copies. The
// bytes are copied and compared a piece at a time: the file may be far larger than a settings
// file should be.
Expected<fs::path> copy_aside(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(kCopySuffix);
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    if (same_content(path, it->path())) return it->path();
  }
  const std::string stamp = fmt::format(
      "{:%Y%m%dT%H%M%SZ}",
      fmt::gmtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  fs::path copy = path;
  copy += std::string(kCopySuffix) + stamp;
  for (int n = 1; fs::exists(fs::symlink_status(copy, ec)); ++n) {
    copy = path;
    copy += fmt::format("{}{}-{}", kCopySuffix, stamp, n);
  }
  if (auto copied = copy_file(path, copy, kFileMode); !copied) return copied.error();
  return copy;
}

enum class KeepCopy { No, Yes };

void warn_unusable(const fs::path& path, std::string_view reason, KeepCopy keep) {
  if (keep == KeepCopy::No) {
    log::warn(log::kGui, "Settings file {} cannot be read ({}); the next save replaces it",
              platform::quoted_path(path), escape_control(reason));
    return;
  }
  auto copy = copy_aside(path);
  if (copy) {
    log::warn(log::kGui, "Settings file {} cannot be used ({}); kept a copy at {}",
              platform::quoted_path(path), escape_control(reason), platform::quoted_path(*copy));
  } else {
    log::warn(log::kGui,
              "Settings file {} cannot be used ({}); no copy could be kept ({}), the next save "
              "replaces it",
              platform::quoted_path(path), escape_control(reason),
              escape_control(copy.error().message));
  }
}

}  // namespace

std::string api_url_from_legacy_websocket_url(std::string_view websocket_url) {
  std::string_view base = websocket_url;
  while (base.ends_with(kLegacyFeedPath)) base.remove_suffix(kLegacyFeedPath.size());
  return replace_all(replace_all(std::string(base), "ws://", "http://"), "wss://", "https://");
}

struct SettingsFile::State {
  explicit State(std::optional<fs::path> dir) : config_dir(std::move(dir)) {}

  const std::optional<fs::path> config_dir;
  std::mutex mutex;  // one save at a time; guards the two below
  // A key read from an old file that is not yet in the credential store.
  std::optional<std::string> legacy_key;
  // The record the file holds, to rewrite it once the legacy key has moved.
  std::optional<RuntimeSettings> file_record;

  std::optional<fs::path> path() const {
    if (!config_dir) return std::nullopt;
    return *config_dir / kFileName;
  }
  Expected<void> write_locked(const RuntimeSettings& settings);
  // The store holds `key` now: the file no longer keeps it, unless a save has already replaced
  // it with another.
  void legacy_key_stored(const std::string& key);
};

SettingsFile::SettingsFile(std::optional<fs::path> config_dir,
                           credentials::CredentialStore& credentials)
    : state_(std::make_shared<State>(std::move(config_dir))), credentials_(credentials) {}

std::optional<fs::path> SettingsFile::settings_path() const {
  return state_->path();
}

std::optional<RuntimeSettings> SettingsFile::load_settings() {
  std::optional<RuntimeSettings> settings = read_settings_file();
  if (settings) settings->api_key = load_api_key();
  return settings;
}

std::optional<RuntimeSettings> SettingsFile::read_settings_file() {
  const auto path = settings_path();
  if (!path) return std::nullopt;
  // A link that no save can write through: the user must hear of it now, not at every save.
  if (const auto problem = link_problem(*path)) {
    log::warn(log::kGui, "Settings file {} {}; no settings can be saved through it",
              platform::quoted_path(*path), *problem);
    return std::nullopt;
  }
  FileContent content = read_regular_file(*path, kMaxFileBytes);
  if (content.error == ENOENT || content.error == ENOTDIR) return std::nullopt;
  if (content.error == EISDIR) {
    // A save renames its file into place, which a folder refuses: nothing replaces it.
    log::warn(log::kGui,
              "Settings file {} cannot be read ({}); no settings can be saved until the folder is "
              "moved away",
              platform::quoted_path(*path), escape_control(read_failure_text(content)));
    return std::nullopt;
  }
  if (!content.read()) {
    warn_unusable(*path, read_failure_text(content),
                  content.too_large ? KeepCopy::Yes : KeepCopy::No);
    return std::nullopt;
  }
  // An empty file holds nothing worth keeping.
  if (content.text.empty()) return std::nullopt;
  if (!is_valid_utf8(content.text)) {
    warn_unusable(*path, "stream did not contain valid UTF-8", KeepCopy::Yes);
    return std::nullopt;
  }
  auto read = read_runtime_settings(content.text);
  if (!read) {
    warn_unusable(*path, read.error().message, KeepCopy::Yes);
    return std::nullopt;
  }
  RuntimeSettings settings = std::move(read).value();

  if (!settings.api_url && !settings.websocket_url.empty()) {
    std::string api_url = api_url_from_legacy_websocket_url(settings.websocket_url);
    log::info(log::kGui, "Migrating legacy websocket_url to api_url: {}", escape_control(api_url));
    settings.api_url = std::move(api_url);
  }

  // An empty key in an old file is dropped; a real one stays in memory and in the file until
  // the credential store has accepted it.
  std::optional<std::string> legacy_key = std::exchange(settings.api_key, std::nullopt);
  if (legacy_key && legacy_key->empty()) legacy_key.reset();
  {
    std::lock_guard lock(state_->mutex);
    state_->legacy_key = legacy_key;
    state_->file_record = clone_runtime_settings(settings);
  }
  settings.api_key = std::move(legacy_key);
  return settings;
}

std::optional<std::string> SettingsFile::load_api_key() {
  std::optional<std::string> legacy_key;
  {
    std::lock_guard lock(state_->mutex);
    legacy_key = state_->legacy_key;
  }
  if (!legacy_key) return credentials::read_api_key(credentials_);
  // A keyring that answers after its time-out still takes the key; the file then follows.
  auto landed = [state = state_, key = *legacy_key] { state->legacy_key_stored(key); };
  if (credentials::store_api_key(credentials_, *legacy_key, std::move(landed))) {
    state_->legacy_key_stored(*legacy_key);
    return legacy_key;
  }
  // The store refused the key, which stays in memory and in the file. The keyring is then read
  // as at any start, so that a keyring the user cannot reach is reported the same way; what it
  // holds does not replace the file's key, the one the user last gave.
  (void)credentials::read_api_key(credentials_);
  return legacy_key;
}

void SettingsFile::State::legacy_key_stored(const std::string& key) {
  std::lock_guard lock(mutex);
  // A save with another key meanwhile has already written the file without this one.
  if (legacy_key != key) return;
  legacy_key.reset();
  if (file_record) (void)write_locked(*file_record);
}

Expected<void> SettingsFile::save_settings(const RuntimeSettings& settings) {
  if (!settings_path()) return Error{"Could not determine config directory"};
  std::lock_guard lock(state_->mutex);
  // A record with another key (or none) replaces the old file's key for good.
  if (state_->legacy_key && settings.api_key != state_->legacy_key) state_->legacy_key.reset();
  return state_->write_locked(settings);
}

Expected<void> SettingsFile::State::write_locked(const RuntimeSettings& settings) {
  const fs::path file = *path();
  if (auto made = create_private_folders(*config_dir); !made) return made;
  if (auto written = replace_file(file, file_text(settings, legacy_key), kFileMode); !written) {
    return written;
  }
  file_record = clone_runtime_settings(settings);
  file_record->api_key.reset();
  log::info(log::kGui, "Settings saved to {}", platform::quoted_path(file));
  return {};
}

void SettingsFile::remove_stale_temporaries() {
  if (const auto path = settings_path()) remove_stale_replacements(*path);
}

}  // namespace quistral
