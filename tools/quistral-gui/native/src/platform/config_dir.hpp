#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quistral::platform {

// The application's per-user configuration folder: $XDG_CONFIG_HOME (or $HOME/.config), then
// sorrendal/quistral-gui/config. None when neither variable holds an absolute path. Nothing is
// created.
std::optional<std::filesystem::path> config_dir();

// The same rule over given values (null for an unset variable).
std::optional<std::filesystem::path> config_dir_from(const char* xdg_config_home, const char* home);

// A path for a log line: between double quotes, a backslash before every backslash and double
// quote, control characters as escape sequences and bytes that are not UTF-8 as \xNN.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace quistral::platform
