// The reference window of socket_to_screen.py and alert_soak.py --bare: a bare WebKitGTK 4.1
// window showing bare_window.html, which reads the alert feed at FEED itself, puts each alert's
// rows on top of one plain table holding as many alerts as --rows says, and marks the rows of a
// news context's symbol in place.
//
// It is set up as the application sets up its own web view, so that only the way from the socket
// to the table differs: the same window size, developer extras on (the remote inspector reads the
// page through them) and the same hardware-acceleration policy, decided by the application's own
// rule. It is built with the project and starts no interpreter, so that its launch time and memory
// are those of a WebKitGTK window and nothing else.
//
// With --flash each alert's rows flash as the application's new rows do, with the application's
// own style sheet and script for it: the window then also does the work the flash costs, which
// tells that cost apart from the rest.

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/gobject_ptr.hpp"
#include "platform/render_device.hpp"

namespace {

using quistral::platform::GFreeDeleter;
using quistral::platform::GObjectPtr;

constexpr const char* kUsage =
    "usage: bare-window FEED [--max-alerts N] [--rows N] [--user-script FILE] [--flash]\n";
constexpr const char* kTitle = "bare alert table";
constexpr int kWidth = 1200;
constexpr int kHeight = 800;

struct Options {
  std::string feed;
  long max_alerts = 5000;
  long rows = 12;
  std::string user_script;
  bool flash = false;
};

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<long> parse_count(std::string_view text) {
  char* end = nullptr;
  const std::string copy(text);
  const long value = std::strtol(copy.c_str(), &end, 10);
  if (copy.empty() || *end != '\0' || value <= 0) return std::nullopt;
  return value;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--flash") {
      options.flash = true;
    } else if (arg == "--user-script" && has_value) {
      options.user_script = argv[++i];
    } else if ((arg == "--max-alerts" || arg == "--rows") && has_value) {
      const auto count = parse_count(argv[++i]);
      if (!count) return std::nullopt;
      (arg == "--rows" ? options.rows : options.max_alerts) = *count;
    } else if (!arg.starts_with("-") && options.feed.empty()) {
      options.feed = arg;
    } else {
      return std::nullopt;
    }
  }
  if (options.feed.empty()) return std::nullopt;
  return options;
}

// The application's flash of a new row: its style sheet, and its steps' module as a plain script
// (the module imports nothing; only its exports become plain declarations).
struct Flash {
  std::string style;
  std::string script;
};

std::optional<Flash> app_flash(const std::string& app_src) {
  auto style = read_file(app_src + "/styles/flash.css");
  auto module = read_file(app_src + "/flash.js");
  if (!style || !module) return std::nullopt;
  const std::regex import_line(R"((^|\n)\s*import\b)");
  if (std::regex_search(*module, import_line) || module->find("startFlash") == std::string::npos) {
    return std::nullopt;
  }
  const std::regex export_word(R"((^|\n)export )");
  return Flash{std::move(*style), std::regex_replace(*module, export_word, "$1")};
}

void add_script(WebKitUserContentManager* content, const std::string& source,
                WebKitUserScriptInjectionTime when) {
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, when, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

std::string page_uri(const Options& options) {
  const std::string path = std::string(QUISTRAL_SOAK_DIR) + "/bare_window.html";
  std::unique_ptr<char, GFreeDeleter<char>> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  std::unique_ptr<char, GFreeDeleter<char>> feed(
      g_uri_escape_string(options.feed.c_str(), nullptr, FALSE));
  std::string query = std::string("?feed=") + feed.get() +
                      "&max=" + std::to_string(options.max_alerts) +
                      "&rows=" + std::to_string(options.rows);
  if (options.flash) query += "&flash=1";
  return std::string(uri.get()) + query;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  gtk_init(&argc, &argv);

  auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  if (!options->user_script.empty()) {
    const auto script = read_file(options->user_script);
    if (!script) {
      std::fprintf(stderr, "bare-window: cannot read %s\n", options->user_script.c_str());
      return 1;
    }
    add_script(content.get(), *script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);
  }
  if (options->flash) {
    const auto flash = app_flash(QUISTRAL_APP_SRC_DIR);
    if (!flash) {
      std::fprintf(stderr, "bare-window: %s/flash.js no longer reads as a plain script\n",
                   QUISTRAL_APP_SRC_DIR);
      return 1;
    }
    WebKitUserStyleSheet* sheet =
        webkit_user_style_sheet_new(flash->style.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_STYLE_LEVEL_AUTHOR, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(content.get(), sheet);
    webkit_user_style_sheet_unref(sheet);
    add_script(content.get(), flash->script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
  }

  auto settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
  if (quistral::platform::paint_without_compositing()) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                            content.get(), "settings", settings.get(), nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_uri(*options).c_str());
  gtk_main();
  return 0;
}
