/*
 * Finds the per-user configuration folder from XDG_CONFIG_HOME or HOME, preferring the first, and
 * formats paths for log lines. config_dir only reads the two variables and passes them to
 * config_dir_from.
 */
#include "platform/config_dir.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string_view>

#include "util/text.hpp"

namespace quistral::platform {
namespace {

// A variable counts only when it holds an absolute path; a relative one would make the folder
// depend on the working directory.
bool usable(const char* value) {
  // An empty value also fails, because its first character is the terminator.
  return value != nullptr && value[0] == '/';
}

}  // namespace

std::optional<std::filesystem::path> config_dir_from(const char* xdg_config_home,
                                                     const char* home) {
  std::filesystem::path base;
  if (usable(xdg_config_home)) {
    base = xdg_config_home;
  } else if (usable(home)) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return std::nullopt;
  }
  // Example: with XDG_CONFIG_HOME unset and HOME set to "/home/u", the result is
  // "/home/u/.config/sorrendal/quistral-gui/config".
  return base / "sorrendal" / "quistral-gui" / "config";
}

std::optional<std::filesystem::path> config_dir() {
  return config_dir_from(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string_view s = path.native();
  std::string out = "\"";
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(s);
    if (n == 0) {
      // A byte that starts no valid UTF-8 sequence is written as two lowercase hex digits, so 0xFF
      // appears as \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    const std::string_view ch = s.substr(0, n);
    s.remove_prefix(n);
    if (ch == "\\" || ch == "\"") {
      out += '\\';
      out += ch;
    } else {
      out += escape_control(ch);
    }
  }
  out += '"';
  return out;
}

}  // namespace quistral::platform
