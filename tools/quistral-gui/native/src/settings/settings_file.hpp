#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "settings/runtime_settings.hpp"
#include "util/expected.hpp"

namespace quistral {

namespace platform {
class CredentialStore;
}

// An older settings file named the alert feed address; the REST base is that address without
// its feed path and with the WebSocket schemes turned back into HTTP ones.
std::string api_url_from_legacy_websocket_url(std::string_view websocket_url);

// `settings.json` in the configuration folder: loading with the legacy migrations, and saving
// one whole record at a time.
class SettingsFile {
 public:
  // `config_dir` none: the folder cannot be determined, so there is no settings path.
  SettingsFile(std::optional<std::filesystem::path> config_dir,
               platform::CredentialStore& credentials);

  std::optional<std::filesystem::path> settings_path() const;

  // The stored record with its API key from the credential store; none, silently, when there is
  // no usable file.
  std::optional<RuntimeSettings> load_settings();

  // Writes the whole file through a temporary file renamed over it, so a reader never sees half a
  // record and concurrent saves leave the last one whole. The folder is created 0700, the file
  // 0600.
  Expected<void> save_settings(const RuntimeSettings& settings);

 private:
  std::optional<std::filesystem::path> config_dir_;
  platform::CredentialStore& credentials_;
  std::mutex save_mutex_;
};

}  // namespace quistral
