/*
 * Checks at compile time that the build version string is exactly 16 characters long.
 */
#include "settings/app_version.hpp"

static_assert(quistral::APP_VERSION.size() == 16);
