#pragma once

#include <string_view>

namespace quistral {

// The build version shown in the window title and answered by `get_version`.
inline constexpr std::string_view APP_VERSION = "0.9.9 (56efa0b3)";
// The package version carried by the application configuration.
inline constexpr std::string_view kPackageVersion = "0.9.0";

}  // namespace quistral
