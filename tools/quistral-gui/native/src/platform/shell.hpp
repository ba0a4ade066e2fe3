#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/responder.hpp"
#include "platform/asset_table.hpp"
#include "platform/event_queue.hpp"
#include "util/expected.hpp"

namespace quistral::platform {

// The one window the application opens. Sizes are logical pixels.
struct WindowSettings {
  std::string label;  // "main"
  std::string title;  // title at creation
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string page;  // asset path loaded at start, e.g. "index.html"
};

// What the shell is built from: identity, the window, the policy and the embedded front end.
struct AppContext {
  std::string product_name;
  std::string package_version;
  std::string identifier;
  std::string package_name;
  WindowSettings window;
  // Sent with every HTML answer, with a `script-src` holding 'self' and the page's script hashes.
  std::string content_security_policy;
  const AssetTable* assets = nullptr;  // must outlive the shell
  // A JSON object the bridge hands the page beside its token, as `ipc_bridge.limits`; empty: {}.
  std::string page_limits_json;
  // The window's icon as PNG bytes; empty: the toolkit's default. Must outlive the shell.
  std::string_view window_icon_png;
};

namespace detail {
struct ShellLink;
}

// Handle to the main window, cheap to copy and safe to use from any thread. Every operation
// except emit is handed to the GTK main thread and carried out there in the order the calls were
// made (across all operations of all copies); success means the request was handed over. Once
// the window has gone every operation fails with "window is closed" (emit drops silently).
class Window {
 public:
  Expected<void> set_title(std::string title) const;
  Expected<void> set_always_on_top(bool enabled) const;
  // The same request as the title bar's close button; closing the window ends Shell::run.
  Expected<void> close() const;
  Expected<void> open_devtools() const;
  // Sends a named event with a compact JSON payload to the page's `listen` handlers. Events
  // reach the page in the order of the emit calls (across all copies), among the answers that
  // took their place beside them (bridge::Responder::take_place), in batches: one batch is with
  // the page at a time, and it takes the next at its first frame after the last, so a busy page
  // gets one batch per frame with everything emitted meanwhile. Nothing is dropped while the
  // page lives, however long it is busy; events emitted while no page of ours is shown are
  // (EventDelivery). Their order against the other operations is not kept. `keep_latest`, the
  // fold key, the seal and the superseded limit as in bridge::PageEvent; the page's handlers of a
  // name are told how many events of it were left out before the batch's entries. A name or payload
  // that is not UTF-8 drops the event, as does a payload above EventDelivery::kMaxPayloadBytes
  // (with a WARN line); the outcome is not reported. Safe under the caller's own locks: the
  // delivery's lock is a leaf.
  void emit(bridge::PageEvent event) const;

 private:
  friend class Shell;
  explicit Window(std::shared_ptr<detail::ShellLink> link) : link_(std::move(link)) {}
  std::shared_ptr<detail::ShellLink> link_;
};

// The desktop shell: a GTK window holding a WebKitGTK view that shows the embedded front end
// under its own URI scheme, with the `ipc_bridge` object (invoke, listen) placed in the page.
//
// Page commands go to the command hook on the main thread as (name, JSON argument text,
// responder). The hook returns true when it takes the command, and then answers through the
// responder exactly once, at once or later from any thread; a responder dropped unanswered
// fails the page's call with `dropped_answer_text`. It returns false, without answering, for a
// name it does not know: the shell then fails the call with "unknown command: {name}". The hook
// must return quickly: the window does nothing else meanwhile.
//
// When the page's web process ends (a crash, a kill, out of memory) the window says why in a WARN
// line and loads the page again at once, as a new page that reads the state it shows through its
// commands. After PageRestarts::kEndsToStop ends within PageRestarts::kStopWindow it shows a plain
// message of its own with a Reload button instead, rather than loading a failing page for ever.
class Shell {
 public:
  // Called once on the main thread after the window exists and its page has started loading,
  // before any page command is handled.
  using SetupHook = std::function<void(const Window& main_window)>;
  using CommandHook =
      std::function<bool(std::string name, std::string args_json, bridge::Responder responder)>;

  // Initialises GTK; fails with a description when there is no display to open.
  static Expected<std::unique_ptr<Shell>> create(AppContext context, SetupHook setup,
                                                 CommandHook commands);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Creates the window, loads the page, calls the setup hook and runs the GTK main loop until
  // the window has been closed. Call once, on the thread that created the shell.
  void run();

 private:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The URI scheme the page is served under, and the address of a page path under it.
inline constexpr std::string_view kPageScheme = "quistral";
std::string page_uri(std::string_view page_path);

// Whether the page may navigate to `uri`: only addresses under its own scheme.
bool page_may_navigate_to(std::string_view uri);
// Whether a new-window request for `uri` goes to the default browser: valid http and https
// addresses only; every other new-window request is refused.
bool opens_in_browser(std::string_view uri);

}  // namespace quistral::platform
