/*
 * Looks in a DRI directory for a render node this process may read and write, and from that
 * decides whether WebKit should paint without compositing.
 */
#include "platform/render_device.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

namespace quistral::platform {

namespace {

bool is_render_node_name(const std::string& name) {
  // "renderD128" matches; "renderD" alone (no digit) and "renderD12a" do not.
  constexpr std::string_view kPrefix = "renderD";
  return name.size() > kPrefix.size() && name.starts_with(kPrefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool has_render_node(const std::filesystem::path& dri) {
  std::error_code error;
  // With an error code, a missing or unreadable directory, or a failed step, ends the scan with
  // false instead of throwing.
  std::filesystem::directory_iterator entries(dri, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (is_render_node_name(entries->path().filename().string()) &&
        ::access(entries->path().c_str(), R_OK | W_OK) == 0) {
      return true;
    }
  }
  return false;
}

bool paint_without_compositing(const std::filesystem::path& dri) {
  // Either variable, set to any value, leaves the choice to WebKit.
  if (std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") != nullptr ||
      std::getenv("WEBKIT_FORCE_COMPOSITING_MODE") != nullptr) {
    return false;
  }
  return !has_render_node(dri);
}

}  // namespace quistral::platform
