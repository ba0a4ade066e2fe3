#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/runtime_settings.hpp"
#include "util/expected.hpp"

namespace quistral {

namespace credentials {
class CredentialStore;
}

// An older settings file named the alert feed address; the REST base is that address without
// its feed path and with the WebSocket schemes turned back into HTTP ones.
std::string api_url_from_legacy_websocket_url(std::string_view websocket_url);

// `settings.json` in the configuration folder: loading with the legacy migrations, and saving
// one whole record at a time. Safe to use from several threads.
class SettingsFile {
 public:
  // `config_dir` none: the folder cannot be determined, so there is no settings path.
  SettingsFile(std::optional<std::filesystem::path> config_dir,
               credentials::CredentialStore& credentials);

  std::optional<std::filesystem::path> settings_path() const;

  // Both halves below, one after the other: the stored record with its API key.
  std::optional<RuntimeSettings> load_settings();

  // The file half, which never touches the keyring: the stored record, its `api_key` holding a
  // key left in an old file (none otherwise). None when there is no usable file; a file that
  // exists but cannot be used is first copied aside, with a WARN naming the copy, since the
  // next save replaces it.
  std::optional<RuntimeSettings> read_settings_file();

  // The keyring half, to run off the main thread: moves a key left in the file into the
  // credential store and rewrites the file without it, or reads the stored key. While the move
  // fails the old file's key is the answer (the keyring is still read, for the WARN that tells the
  // user when it cannot be), and later saves keep it in the file so the next start can try again.
  // A move that the store reports late (it answered after its time-out) rewrites the file when it
  // lands, as one in time does, also after this object has gone.
  std::optional<std::string> load_api_key();

  // Writes the whole file through a synced temporary file renamed over it, so the file always
  // holds one whole record, the last one saved. A symbolic link is written through to its
  // target, whose mode is kept; a new file is 0600 in folders created 0700.
  Expected<void> save_settings(const RuntimeSettings& settings);

  // Removes the temporary files of a save that a killed process left behind.
  void remove_stale_temporaries();

 private:
  // Shared with a late move of the old file's key, which may land after this object has gone.
  struct State;
  std::shared_ptr<State> state_;
  credentials::CredentialStore& credentials_;
};

}  // namespace quistral
