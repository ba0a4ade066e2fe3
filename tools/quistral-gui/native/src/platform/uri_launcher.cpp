/*
 * Builds the chart page address for a symbol and hands any address to GIO's default handler for
 * its scheme. open_chart_page simply chains the two, and failures come back as an Expected error
 * carrying GLib's message when one is given.
 */
#include "platform/uri_launcher.hpp"

#include <gio/gio.h>

#include <memory>

#include "rest/percent_encoding.hpp"

namespace quistral {

namespace {

struct ErrorDeleter {
  void operator()(GError* error) const noexcept { g_error_free(error); }
};

}  // namespace

std::string chart_page_address(std::string_view symbol) {
  std::string address = "https://";
  address += kChartPageHost;
  address += "/chart/?symbol=";
  address += percent_encode(symbol);
  return address;
}

Expected<void> launch_default_for_uri(const std::string& uri) {
  GError* raw_error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw_error);
  // Owned before the result is checked, so the GError is freed on success and failure alike.
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (launched) return {};
  return Error{error && error->message ? error->message : "Could not open the address"};
}

Expected<void> open_chart_page(std::string_view symbol) {
  return launch_default_for_uri(chart_page_address(symbol));
}

}  // namespace quistral
