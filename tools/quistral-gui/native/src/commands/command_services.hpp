#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "commands/app_state.hpp"
#include "rest/rest_client.hpp"
#include "runtime/turn.hpp"
#include "util/expected.hpp"

namespace quistral {

class SettingsFile;
namespace credentials {
class ApiKeyWriter;
}

// What the page's window commands act on; the desktop shell implements it.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual Expected<void> set_always_on_top(bool enabled) = 0;
  virtual Expected<void> close() = 0;
  virtual void open_devtools() = 0;
};

// Everything a command body works with besides its arguments.
struct CommandServices {
  std::shared_ptr<const AppState> state;
  std::shared_ptr<WindowControl> window;
  // The page's events: a change of the alert list's cap is told there (none in some tests).
  std::shared_ptr<EventSink> page;
  boost::asio::any_io_executor tasks;     // the runtime that also runs the feeds
  boost::asio::any_io_executor blocking;  // keyring, files and the browser launcher; never HTTP
  SettingsFile* settings_file = nullptr;
  credentials::ApiKeyWriter* api_key_writer = nullptr;
  RestClientOptions rest{};
  std::function<Expected<void>(std::string_view symbol)> open_chart_page;
  // Changes to the settings, and what the feeds are told of them, one whole change at a time in
  // the order they arrive: `update_settings`, `reconnect` and a late stored key take it.
  std::shared_ptr<runtime::Turn> settings_turn = std::make_shared<runtime::Turn>();
};

}  // namespace quistral
