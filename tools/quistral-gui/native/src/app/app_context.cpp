/*
 * Builds the shell's start-up context. Identity comes from the constants. The main window starts
 * at 1200 by 800, shrinks to at least 900 by 400 and opens index.html. The context also carries
 * the content security policy, the embedded assets, the page limits and the window icon.
 */
#include "app/app_context.hpp"

#include "settings/app_version.hpp"
#include "settings/page_limits.hpp"

namespace quistral::app {

platform::AppContext app_context() {
  platform::AppContext context;
  context.product_name = std::string(kProductName);
  context.package_version = std::string(kPackageVersion);
  context.identifier = std::string(kIdentifier);
  context.package_name = std::string(kPackageName);
  context.window.label = "main";
  context.window.title = std::string(kProductName);
  context.window.width = 1200;
  context.window.height = 800;
  context.window.min_width = 900;
  context.window.min_height = 400;
  context.window.page = "index.html";
  context.content_security_policy = std::string(kContentSecurityPolicy);
  context.assets = &platform::embedded_assets();
  context.page_limits_json = page_limits_json();
  context.window_icon_png = window_icon_png();
  return context;
}

}  // namespace quistral::app
