#include "platform/shell.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "platform/event_delivery.hpp"
#include "platform/gobject_ptr.hpp"
#include "platform/page_restarts.hpp"
#include "platform/render_device.hpp"
#include "util/text.hpp"

namespace quistral::platform {

namespace {

using bridge::Responder;

constexpr const char* kMessageHandler = "ipc";
// Replaced in the bridge script by this window's secret, which only the bridge in our own top
// frame knows: a message without it came from elsewhere (another frame, another page).
constexpr std::string_view kTokenPlaceholder = "@BRIDGE_TOKEN@";
// Replaced in the bridge script by the page's list limits, a JSON object inside a quoted text.
constexpr std::string_view kLimitsPlaceholder = "@PAGE_LIMITS@";
constexpr const char* kCommandRefused = "command refused";
constexpr const char* kWindowClosed = "window is closed";
// The two faces of the window's content.
constexpr const char* kShowPage = "page";
constexpr const char* kShowStopped = "stopped";
// The bridge asks for each batch of events with this message and gets the batch as the reply:
// the reply of a message carries the batch to the page at once, when it comes, where a call into
// the page would have to be answered by a fetch first. (A batch handed over as an argument of
// call_async_javascript_function would also leak: WebKitGTK keeps every GVariant argument of
// such a call for good.)
// The bridge's message for the next batch; a name no page command has.
constexpr std::string_view kPullCommand = "@events";
// The longest call id the bridge gives a command; the id names the answer among the events.
constexpr std::size_t kMaxCallId = 64;

using ReplyRef = GRef<WebKitScriptMessageReply, webkit_script_message_reply_ref,
                      webkit_script_message_reply_unref>;
using MainLoopRef = GRef<GMainLoop, g_main_loop_ref, g_main_loop_unref>;

class MainWindow;
using MainTask = std::function<void(MainWindow&)>;

}  // namespace

namespace detail {

// Carries the page's events for the delivery protocol: wake-ups as idle sources of the main
// loop, batches as replies to the bridge's pulls.
class DeliveryPort final : public EventDelivery::Port {
 public:
  explicit DeliveryPort(ShellLink& link) : link_(link) {}
  void wake(std::chrono::milliseconds delay) override;
  void hand_over(std::uint64_t pull, std::string batch) override;

 private:
  ShellLink& link_;
};

// Shared between the window (main thread) and every handle and responder (any thread).
struct ShellLink : std::enable_shared_from_this<ShellLink> {
  std::mutex mutex;
  MainWindow* window = nullptr;  // set while the window is open
  std::deque<MainTask> queue;
  bool drain_scheduled = false;
  // Page events, delivered one batch at a time beside the tasks.
  DeliveryPort port{*this};
  EventDelivery delivery{port};
};

}  // namespace detail

namespace {

using detail::ShellLink;

gboolean drain_link(gpointer data) noexcept;

void delete_link_copy(gpointer data) noexcept {
  delete static_cast<std::shared_ptr<ShellLink>*>(data);
}

// Runs `callback` with the link on the main loop's next idle turn at `priority`, not before
// `delay` has passed.
void call_on_idle(const std::shared_ptr<ShellLink>& link, GSourceFunc callback, gint priority,
                  std::chrono::milliseconds delay = std::chrono::milliseconds{0}) {
  GSource* source = delay.count() > 0 ? g_timeout_source_new(static_cast<guint>(delay.count()))
                                      : g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, callback, new std::shared_ptr<ShellLink>(link), delete_link_copy);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Queues a task for the main thread; false once the window has gone. Tasks run in the order
// they were posted, never inline, so a caller on the main thread keeps the same order.
bool post(const std::shared_ptr<ShellLink>& link, MainTask task) {
  std::lock_guard lock(link->mutex);
  if (link->window == nullptr) return false;
  link->queue.push_back(std::move(task));
  if (!link->drain_scheduled) {
    link->drain_scheduled = true;
    call_on_idle(link, drain_link, G_PRIORITY_DEFAULT);
  }
  return true;
}

struct PendingCall {
  ReplyRef reply;
  GObjectPtr<JSCContext> context;
};

// What the URI scheme handler needs; owned by the web context through its destroy-notify.
struct AssetServer {
  const AssetTable* assets;
  std::string policy;
};

// g_uri_peek_scheme gives the scheme in lower case, or null when there is none.
bool has_scheme(const std::string& uri, std::string_view scheme) {
  const char* peeked = g_uri_peek_scheme(uri.c_str());
  return peeked != nullptr && scheme == peeked;
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  try {
    const auto* server = static_cast<const AssetServer*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedAsset> served =
        serve_asset(*server->assets, path != nullptr ? path : "", server->policy);
    std::string body;
    if (served) body = std::move(served->body);
    const auto size = static_cast<gint64>(body.size());
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GObjectPtr<GInputStream> stream =
        GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), size));
    if (served) {
      webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
      webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
      if (served->content_security_policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    served->content_security_policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response.get(), headers);
      }
    } else {
      webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    }
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  } catch (...) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "asset not served");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

void delete_asset_server(gpointer data) noexcept {
  delete static_cast<AssetServer*>(data);
}

// Reads a string property of the bridge's message object, whole (a NUL inside stays); none when
// absent or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  GObjectPtr<JSCValue> value =
      GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!value || !jsc_value_is_string(value.get())) return std::nullopt;
  GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
  if (bytes == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data != nullptr ? data : "", data != nullptr ? size : 0);
  g_bytes_unref(bytes);
  return text;
}

// A JavaScript string holding `text` whole, NUL bytes included; bytes that are not UTF-8
// become U+FFFD rather than emptying the string.
GObjectPtr<JSCValue> js_string(JSCContext* context, std::string_view text) {
  const std::string clean = to_valid_utf8(std::string(text));
  GBytes* bytes = g_bytes_new(clean.data(), clean.size());
  GObjectPtr<JSCValue> value =
      GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, bytes));
  g_bytes_unref(bytes);
  return value;
}

// Answers a page call with a result (a JSON text) or an error text. Errors travel as an object
// {error: text} rather than as the reply's error message, which would end at the first NUL.
void reply_to(WebKitScriptMessageReply* reply, JSCContext* context, Responder::Outcome outcome,
              std::string_view text) {
  GObjectPtr<JSCValue> value = js_string(context, text);
  if (outcome == Responder::Outcome::Result) {
    webkit_script_message_reply_return_value(reply, value.get());
    return;
  }
  GObjectPtr<JSCValue> envelope =
      GObjectPtr<JSCValue>::adopt(jsc_value_new_object(context, nullptr, nullptr));
  jsc_value_object_set_property(envelope.get(), "error", value.get());
  webkit_script_message_reply_return_value(reply, envelope.get());
}

// Tells the bridge that the call's answer comes among the events: {queued: true}.
void reply_queued(WebKitScriptMessageReply* reply, JSCContext* context) {
  GObjectPtr<JSCValue> envelope =
      GObjectPtr<JSCValue>::adopt(jsc_value_new_object(context, nullptr, nullptr));
  GObjectPtr<JSCValue> yes = GObjectPtr<JSCValue>::adopt(jsc_value_new_boolean(context, TRUE));
  jsc_value_object_set_property(envelope.get(), "queued", yes.get());
  webkit_script_message_reply_return_value(reply, envelope.get());
}

// A call id as the bridge makes them: short, of letters, digits, ':' and '-'.
bool valid_call_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCallId) return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Answers the bridge's pull with a batch. The batch text is UTF-8 without NUL bytes by
// construction (the event queue takes nothing else), so it goes to JavaScriptCore without the
// cleaning copy of js_string: a batch can be megabytes.
void reply_with_batch(WebKitScriptMessageReply* reply, JSCContext* context, std::string batch) {
  auto* text = new std::string(std::move(batch));
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer t) { delete static_cast<std::string*>(t); }, text);
  GObjectPtr<JSCValue> value =
      GObjectPtr<JSCValue>::adopt(jsc_value_new_string_from_bytes(context, bytes));
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(reply, value.get());
}

// The limits' JSON as it may stand inside the bridge's single-quoted text: quotes and
// backslashes escaped, line ends written out.
std::string limits_text(std::string_view json) {
  if (json.empty()) return "{}";
  std::string out;
  for (const char c : json) {
    if (c == '\\' || c == '\'') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string new_bridge_token() {
  std::random_device source;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", source());
  return token;
}

// Takes a new widget's floating reference as our own; its container then adds another.
template <typename T>
GObjectPtr<T> owned_widget(T* widget) {
  g_object_ref_sink(widget);
  return GObjectPtr<T>::adopt(widget);
}

// A page that applies a batch in every frame leaves WebKit's collector no idle time: rows that
// went out of view and the text of each batch pile up while a burst lasts (one minute at 1,000
// alerts a second took the web process from 40 to over 200 MB), and its allocator keeps the pages
// of that peak long after. Told the footprint to expect, WebKit checks it every few seconds and,
// past a share of it, collects and hands free memory back. It never ends the page for its size.
constexpr unsigned kWebMemoryLimitMb = 300;
constexpr double kWebMemoryConservativeShare = 0.3;
constexpr double kWebMemoryStrictShare = 0.5;
constexpr double kWebMemoryPollSeconds = 2.0;

GObjectPtr<WebKitWebContext> new_web_context() {
  const std::unique_ptr<WebKitMemoryPressureSettings,
                        decltype(&webkit_memory_pressure_settings_free)>
      pressure(webkit_memory_pressure_settings_new(), webkit_memory_pressure_settings_free);
  webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure.get(),
                                                             kWebMemoryConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), kWebMemoryStrictShare);
  webkit_memory_pressure_settings_set_kill_threshold(pressure.get(), 0);
  webkit_memory_pressure_settings_set_poll_interval(pressure.get(), kWebMemoryPollSeconds);
  return GObjectPtr<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure.get(), nullptr)));
}

// The window and its web view; lives on the main thread only.
class MainWindow {
 public:
  MainWindow(const AppContext& context, Shell::CommandHook& commands,
             std::shared_ptr<ShellLink> link)
      : commands_(commands),
        link_(std::move(link)),
        loop_(MainLoopRef::adopt(g_main_loop_new(nullptr, FALSE))) {
    web_context_ = new_web_context();
    webkit_web_context_register_uri_scheme(
        web_context_.get(), std::string(kPageScheme).c_str(), serve_request,
        new AssetServer{context.assets, context.content_security_policy}, delete_asset_server);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kPageScheme).c_str());

    content_ = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    message_signal_ = SignalConnection(
        content_.get(), g_signal_connect(content_.get(), "script-message-with-reply-received::ipc",
                                         G_CALLBACK(on_script_message), this));
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content_.get(), kMessageHandler, nullptr);
    const std::string own_pages = std::string(kPageScheme) + "://*/*";
    const char* allow[] = {own_pages.c_str(), nullptr};
    std::string bridge(context.assets->shell_script());
    if (const auto at = bridge.find(kTokenPlaceholder); at != std::string::npos) {
      bridge.replace(at, kTokenPlaceholder.size(), token_);
    }
    if (const auto at = bridge.find(kLimitsPlaceholder); at != std::string::npos) {
      bridge.replace(at, kLimitsPlaceholder.size(), limits_text(context.page_limits_json));
    }
    WebKitUserScript* script =
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    // Alert sounds start from feed events, without a user gesture.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    if (paint_without_compositing()) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    view_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "user-content-manager",
        content_.get(), "settings", settings, "website-policies", policies, nullptr))));
    g_object_unref(settings);
    g_object_unref(policies);
    policy_signal_ = SignalConnection(
        view_.get(),
        g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this));
    load_signal_ = SignalConnection(
        view_.get(), g_signal_connect(view_.get(), "load-changed", G_CALLBACK(on_load), this));
    terminated_signal_ = SignalConnection(
        view_.get(), g_signal_connect(view_.get(), "web-process-terminated",
                                      G_CALLBACK(on_web_process_terminated), this));

    // The page is dark throughout, but the toolkit draws the open list of a choice field and the
    // web view's own controls; its dark variant keeps them in the page's look.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    window_ = GObjectPtr<GtkWindow>::share(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    gtk_window_set_title(window_.get(), context.window.title.c_str());
    gtk_window_set_default_size(window_.get(), context.window.width, context.window.height);
    GdkGeometry geometry{};
    geometry.min_width = context.window.min_width;
    geometry.min_height = context.window.min_height;
    gtk_window_set_geometry_hints(window_.get(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    set_icon(context.window_icon_png);
    // The page, or in its place our own message once its web process keeps ending.
    stack_ = owned_widget(GTK_STACK(gtk_stack_new()));
    gtk_stack_add_named(stack_.get(), GTK_WIDGET(view_.get()), kShowPage);
    gtk_stack_add_named(stack_.get(), build_stopped_message(), kShowStopped);
    gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(stack_.get()));
    destroy_signal_ = SignalConnection(
        window_.get(), g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this));
  }

  ~MainWindow() {
    message_signal_.disconnect();
    policy_signal_.disconnect();
    load_signal_.disconnect();
    terminated_signal_.disconnect();
    reload_signal_.disconnect();
    destroy_signal_.disconnect();
    calls_.clear();
    pulls_.clear();
    if (!closed_) gtk_widget_destroy(GTK_WIDGET(window_.get()));
    webkit_user_content_manager_unregister_script_message_handler(content_.get(), kMessageHandler);
  }

  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show(const std::string& page) {
    page_ = page;
    webkit_web_view_load_uri(view_.get(), page_uri(page_).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_.get()));
  }

  // Loads the page afresh in place of whatever the window shows; it starts as at the first load
  // and reads the state it shows through its commands.
  void load_page() {
    gtk_stack_set_visible_child_name(stack_.get(), kShowPage);
    webkit_web_view_load_uri(view_.get(), page_uri(page_).c_str());
    gtk_widget_grab_focus(GTK_WIDGET(view_.get()));
  }

  // Our own message in place of the page, with the one way out: Reload, which has the focus so
  // that Enter takes it.
  void show_stopped(const std::string& why) {
    const std::string text = fmt::format(
        "The page stopped: its web process ended {} times within a minute (last time: {}).\n"
        "Alerts are still being received; Reload shows them.",
        PageRestarts::kEndsToStop, why);
    gtk_label_set_text(stopped_label_.get(), text.c_str());
    gtk_stack_set_visible_child_name(stack_.get(), kShowStopped);
    gtk_widget_grab_focus(GTK_WIDGET(reload_button_.get()));
  }

  void run_loop() {
    if (!closed_) g_main_loop_run(loop_.get());
  }

  bool closed() const noexcept { return closed_; }

  void set_icon(std::string_view png) {
    if (png.empty()) return;
    auto loader =
        GObjectPtr<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return;
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    // A loader is always closed, also after a failed write.
    const bool read = gdk_pixbuf_loader_close(loader.get(), nullptr) && written;
    GdkPixbuf* pixbuf = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
    if (pixbuf != nullptr) {
      gtk_window_set_icon(window_.get(), pixbuf);
    } else {
      log::warn(log::kGui, "The window icon could not be read");
    }
  }

  void set_title(const std::string& title) { gtk_window_set_title(window_.get(), title.c_str()); }
  void set_always_on_top(bool enabled) { gtk_window_set_keep_above(window_.get(), enabled); }
  void close() { gtk_window_close(window_.get()); }
  void open_devtools() { webkit_web_inspector_show(webkit_web_view_get_inspector(view_.get())); }

  void answer(std::uint64_t id, Responder::Outcome outcome, const std::string& text) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) return;  // already answered (an unknown command) or page gone
    PendingCall call = std::move(it->second);
    calls_.erase(it);
    reply_to(call.reply.get(), call.context.get(), outcome, text);
  }

  // The call's answer has taken its place among the events.
  void answer_queued(std::uint64_t id) {
    const auto it = calls_.find(id);
    if (it == calls_.end()) return;
    PendingCall call = std::move(it->second);
    calls_.erase(it);
    reply_queued(call.reply.get(), call.context.get());
  }

  // Answers the bridge's pull `id` with a batch.
  void hand_over(std::uint64_t id, std::string batch) {
    const auto it = pulls_.find(id);
    if (it == pulls_.end()) return;  // its page has gone
    PendingCall call = std::move(it->second);
    pulls_.erase(it);
    reply_with_batch(call.reply.get(), call.context.get(), std::move(batch));
  }

 private:
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) noexcept {
    try {
      static_cast<MainWindow*>(self)->handle_command(message, reply);
    } catch (...) {
      // Only allocation can fail here; the call gets an answer all the same.
      webkit_script_message_reply_return_error_message(reply, "internal error");
    }
    return TRUE;
  }

  // Commands come only from our bridge in the main frame, while that frame shows our own page.
  bool from_own_page(JSCValue* message) const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    if (uri == nullptr || !page_may_navigate_to(uri)) return false;
    const std::optional<std::string> token = string_property(message, "token");
    return token && *token == token_;
  }

  void handle_command(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(message);
    if (!jsc_value_is_object(message) || !from_own_page(message)) {
      reply_to(reply, context, Responder::Outcome::Error, kCommandRefused);
      return;
    }
    std::optional<std::string> name = string_property(message, "command");
    if (name && *name == kPullCommand) {
      const std::uint64_t pull = next_call_id_++;
      pulls_.emplace(pull,
                     PendingCall{ReplyRef::share(reply), GObjectPtr<JSCContext>::share(context)});
      const std::optional<std::string> document = string_property(message, "document");
      if (!document || !link_->delivery.pull(pull, *document)) {
        // A document that was replaced, or a pull that names none: its bridge stops asking.
        pulls_.erase(pull);
        reply_to(reply, context, Responder::Outcome::Error, kCommandRefused);
      }
      return;
    }
    std::optional<std::string> args = string_property(message, "args");
    if (!name || !args) {
      reply_to(reply, context, Responder::Outcome::Error, "malformed command message");
      return;
    }
    const std::uint64_t id = next_call_id_++;
    calls_.emplace(id, PendingCall{ReplyRef::share(reply), GObjectPtr<JSCContext>::share(context)});
    Responder::Sink reply_sink = [link = link_, id](Responder::Outcome outcome, std::string text) {
      post(link,
           [id, outcome, text = std::move(text)](MainWindow& w) { w.answer(id, outcome, text); });
    };
    // The answer can take its place among the events under the name the bridge gave the call.
    // A call of a document that was replaced is answered directly, never among the events of
    // the document served.
    Responder::Placer placer;
    if (std::optional<std::string> call = string_property(message, "call");
        call && valid_call_id(*call) &&
        link_->delivery.document_spoke(EventDelivery::document_of(*call))) {
      placer = [link = link_, id, call = std::move(*call)]() -> Responder::Sink {
        const std::uint64_t place = link->delivery.reserve_answer(call);
        if (place == 0) return {};
        post(link, [id](MainWindow& w) { w.answer_queued(id); });
        return [link, place](Responder::Outcome outcome, std::string text) {
          link->delivery.fill_answer(place, outcome == Responder::Outcome::Result, std::move(text));
        };
      };
    }
    Responder responder(*name, std::move(reply_sink), std::move(placer));
    bool accepted = true;
    try {
      accepted = commands_(*name, std::move(*args), std::move(responder));
    } catch (const std::exception& e) {
      // The responder went with the unwinding, so the page is answered already.
      log::error(log::kGui, "Command {} failed: {}", escape_control(*name), e.what());
    } catch (...) {
      log::error(log::kGui, "Command {} failed", escape_control(*name));
    }
    if (!accepted) answer(id, Responder::Outcome::Error, "unknown command: " + *name);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) noexcept {
    try {
      if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
          type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
      }
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* raw_uri =
          webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const std::string uri = raw_uri != nullptr ? raw_uri : "";
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        if (page_may_navigate_to(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      webkit_policy_decision_ignore(decision);
      if (opens_in_browser(uri)) {
        // Handed to the desktop's default handler directly, never through a command shell.
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
          log::warn(log::kGui, "Failed to open {} in the browser: {}", escape_control(uri),
                    error != nullptr ? error->message : "unknown error");
          g_clear_error(&error);
        }
      }
      return TRUE;
    } catch (...) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }

  // A document of our own is served from its first message on (EventDelivery), whenever WebKit
  // reports its commit; an address of another kind lets go of what was held.
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) noexcept {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    bool ours = false;
    try {
      ours = uri != nullptr && page_may_navigate_to(uri);
    } catch (...) {
      // Out of memory for the address: taken as not ours, so nothing is held for it.
    }
    if (!ours) static_cast<MainWindow*>(self)->link_->delivery.page_gone();
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer self) noexcept {
    try {
      static_cast<MainWindow*>(self)->web_process_ended(reason);
    } catch (...) {
      // Only allocation can fail here; the window stays as it is.
    }
  }

  // WebKit reports a process killed by a signal (kill -9, the kernel's out-of-memory killer) as
  // a crash: it does not tell the two apart, and neither can we.
  void web_process_ended(WebKitWebProcessTerminationReason reason) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED ? "it crashed or was killed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "it ran out of memory"
                          : "it was ended by the shell";
    link_->delivery.page_gone();
    // Their replies would go to the process that has gone.
    calls_.clear();
    pulls_.clear();
    if (closed_) return;
    const PageRestarts::Next next = restarts_.ended();
    if (next == PageRestarts::Next::Reload) {
      log::warn(log::kGui, "The page's web process ended ({}); loading the page again", why);
    } else {
      log::warn(log::kGui,
                "The page's web process ended ({}), {} times within a minute; the window shows a "
                "Reload button instead of loading the page again",
                why, PageRestarts::kEndsToStop);
    }
    // Out of the signal handler, after what WebKit still does for the ended process.
    post(link_, [next, why = std::string(why)](MainWindow& w) {
      if (next == PageRestarts::Next::Reload) {
        w.load_page();
      } else {
        w.show_stopped(why);
      }
    });
  }

  GtkWidget* build_stopped_message() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    stopped_label_ = owned_widget(GTK_LABEL(gtk_label_new(nullptr)));
    gtk_label_set_line_wrap(stopped_label_.get(), TRUE);
    gtk_label_set_justify(stopped_label_.get(), GTK_JUSTIFY_CENTER);
    gtk_label_set_max_width_chars(stopped_label_.get(), 60);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(stopped_label_.get()), FALSE, FALSE, 0);
    reload_button_ = owned_widget(GTK_BUTTON(gtk_button_new_with_label("Reload")));
    gtk_widget_set_halign(GTK_WIDGET(reload_button_.get()), GTK_ALIGN_CENTER);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(reload_button_.get()), FALSE, FALSE, 0);
    reload_signal_ = SignalConnection(
        reload_button_.get(),
        g_signal_connect(reload_button_.get(), "clicked", G_CALLBACK(on_reload_clicked), this));
    return box;
  }

  static void on_reload_clicked(GtkButton*, gpointer self) noexcept {
    auto* w = static_cast<MainWindow*>(self);
    log::info(log::kGui, "Loading the page again at the user's request");
    w->restarts_.user_reloaded();
    try {
      w->load_page();
    } catch (...) {
      // Out of memory for the address: the message stays, and the button can be pressed again.
    }
  }

  static void on_destroy(GtkWidget*, gpointer self) noexcept {
    auto* w = static_cast<MainWindow*>(self);
    w->closed_ = true;
    {
      std::lock_guard lock(w->link_->mutex);
      w->link_->window = nullptr;
    }
    w->link_->delivery.page_gone();
    if (g_main_loop_is_running(w->loop_.get())) g_main_loop_quit(w->loop_.get());
  }

  Shell::CommandHook& commands_;
  std::shared_ptr<ShellLink> link_;
  const std::string token_ = new_bridge_token();
  MainLoopRef loop_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GObjectPtr<WebKitWebView> view_;
  GObjectPtr<GtkWindow> window_;
  SignalConnection message_signal_;
  SignalConnection policy_signal_;
  SignalConnection load_signal_;
  SignalConnection terminated_signal_;
  SignalConnection reload_signal_;
  SignalConnection destroy_signal_;
  // Their containers hold them too; the references here keep them allocated until the window
  // object goes, also after the window's close has destroyed them.
  GObjectPtr<GtkStack> stack_;
  GObjectPtr<GtkLabel> stopped_label_;
  GObjectPtr<GtkButton> reload_button_;
  std::string page_;
  PageRestarts restarts_;
  std::unordered_map<std::uint64_t, PendingCall> calls_;
  // The bridge's pulls the delivery has not answered yet.
  std::unordered_map<std::uint64_t, PendingCall> pulls_;
  std::uint64_t next_call_id_ = 1;
  bool closed_ = false;
};

gboolean drain_link(gpointer data) noexcept {
  const std::shared_ptr<ShellLink>& link = *static_cast<std::shared_ptr<ShellLink>*>(data);
  std::deque<MainTask> tasks;
  MainWindow* window = nullptr;
  {
    std::lock_guard lock(link->mutex);
    tasks.swap(link->queue);
    link->drain_scheduled = false;
    window = link->window;
  }
  for (MainTask& task : tasks) {
    // A task may close the window; the ones after it are then dropped.
    if (window == nullptr || window->closed()) break;
    try {
      task(*window);
    } catch (...) {
      // Tasks only call into GTK and WebKit; nothing here can report a failure further.
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean deliver_on_idle(gpointer data) noexcept {
  try {
    (*static_cast<std::shared_ptr<ShellLink>*>(data))->delivery.deliver();
  } catch (...) {
    // Nothing may cross into GLib; the delivery has handled what it could.
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

namespace detail {

void DeliveryPort::wake(std::chrono::milliseconds delay) {
  // Idle priority, below the main loop's own work: events emitted together travel together.
  call_on_idle(link_.shared_from_this(), deliver_on_idle, G_PRIORITY_DEFAULT_IDLE, delay);
}

void DeliveryPort::hand_over(std::uint64_t pull, std::string batch) {
  MainWindow* window = nullptr;
  {
    std::lock_guard lock(link_.mutex);
    window = link_.window;
  }
  // Without a window the page is gone, and the delivery is told so by the window's end.
  if (window == nullptr || window->closed()) return;
  window->hand_over(pull, std::move(batch));
}

}  // namespace detail

bool page_may_navigate_to(std::string_view uri) {
  return has_scheme(std::string(uri), kPageScheme);
}

bool opens_in_browser(std::string_view uri) {
  const std::string text(uri);
  return (has_scheme(text, "http") || has_scheme(text, "https")) &&
         g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

std::string page_uri(std::string_view page_path) {
  while (!page_path.empty() && page_path.front() == '/') page_path.remove_prefix(1);
  return std::string(kPageScheme) + "://localhost/" + std::string(page_path);
}

Expected<void> Window::set_title(std::string title) const {
  if (!is_valid_utf8(title)) return Error{"window title is not valid UTF-8"};
  if (!post(link_, [t = std::move(title)](MainWindow& w) { w.set_title(t); })) {
    return Error{kWindowClosed};
  }
  return {};
}

Expected<void> Window::set_always_on_top(bool enabled) const {
  if (!post(link_, [enabled](MainWindow& w) { w.set_always_on_top(enabled); })) {
    return Error{kWindowClosed};
  }
  return {};
}

Expected<void> Window::close() const {
  if (!post(link_, [](MainWindow& w) { w.close(); })) return Error{kWindowClosed};
  return {};
}

Expected<void> Window::open_devtools() const {
  if (!post(link_, [](MainWindow& w) { w.open_devtools(); })) return Error{kWindowClosed};
  return {};
}

void Window::emit(bridge::PageEvent event) const {
  link_->delivery.emit(std::move(event));
}

struct Shell::Impl {
  AppContext context;
  SetupHook setup;
  CommandHook commands;
  std::shared_ptr<ShellLink> link = std::make_shared<ShellLink>();
  bool ran = false;
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

Expected<std::unique_ptr<Shell>> Shell::create(AppContext context, SetupHook setup,
                                               CommandHook commands) {
  if (context.assets == nullptr) return Error{"no front-end assets"};
  // Process-wide names, set once: they name the window class and the web view's data folders.
  static std::once_flag names;
  std::call_once(names, [&] {
    g_set_prgname(context.package_name.c_str());
    g_set_application_name(context.product_name.c_str());
  });
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Error{std::string("cannot open display ") +
                 (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)")};
  }
  auto impl = std::make_unique<Impl>();
  impl->context = std::move(context);
  impl->setup = std::move(setup);
  impl->commands = std::move(commands);
  return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

void Shell::run() {
  if (impl_->ran) return;
  impl_->ran = true;
  auto window = std::make_unique<MainWindow>(impl_->context, impl_->commands, impl_->link);
  // Detaches the handles before the window goes, also when the setup hook throws.
  struct Detach {
    ShellLink& link;
    ~Detach() {
      link.delivery.page_gone();
      std::deque<MainTask> dropped;
      std::lock_guard lock(link.mutex);
      link.window = nullptr;
      dropped.swap(link.queue);
    }
  } detach{*impl_->link};
  {
    std::lock_guard lock(impl_->link->mutex);
    impl_->link->window = window.get();
  }
  window->show(impl_->context.window.page);
  if (impl_->setup) impl_->setup(Window(impl_->link));
  window->run_loop();
}

}  // namespace quistral::platform
