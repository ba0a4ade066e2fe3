#pragma once

#include <string_view>

#include "platform/shell.hpp"

namespace quistral::app {

inline constexpr std::string_view kProductName = "sorrendal Monitor";
inline constexpr std::string_view kIdentifier = "com.sorrendal.quistral";
inline constexpr std::string_view kPackageName = "quistral-gui";
// The configured policy; the shell adds `script-src` with the page's script hashes.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;";

// The window's icon (icons/32x32.png), built into the executable.
std::string_view window_icon_png();

// The application context: identity, the window `main` and the embedded front end. Built once,
// on the start-up thread with the large stack.
platform::AppContext app_context();

}  // namespace quistral::app
