#pragma once

// Private to the platform layer: includes GLib headers, so no public header may include it.

#include <glib-object.h>

#include <utility>

namespace quistral::platform {

// Owns one reference of a reference-counted GLib-style object. Move-only: the reference moves
// with it and is dropped exactly once.
template <typename T, T* (*RefFn)(T*), void (*UnrefFn)(T*)>
class GRef {
 public:
  GRef() noexcept = default;
  GRef(std::nullptr_t) noexcept {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.ptr_, nullptr));
    return *this;
  }
  ~GRef() { reset(); }

  // Takes over a reference the caller already owns (a "transfer full" return value).
  static GRef adopt(T* ptr) noexcept {
    GRef r;
    r.ptr_ = ptr;
    return r;
  }
  // Adds a reference of its own to a borrowed pointer ("transfer none").
  static GRef share(T* ptr) noexcept { return adopt(ptr != nullptr ? RefFn(ptr) : nullptr); }

  T* get() const noexcept { return ptr_; }
  T* operator->() const noexcept { return ptr_; }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  T* release() noexcept { return std::exchange(ptr_, nullptr); }
  void reset(T* ptr = nullptr) noexcept {
    if (T* old = std::exchange(ptr_, ptr)) UnrefFn(old);
  }

 private:
  T* ptr_ = nullptr;
};

namespace detail {
template <typename T>
T* object_ref(T* p) {
  return static_cast<T*>(g_object_ref(p));
}
template <typename T>
void object_unref(T* p) {
  g_object_unref(p);
}
}  // namespace detail

template <typename T>
using GObjectPtr = GRef<T, detail::object_ref<T>, detail::object_unref<T>>;

// Frees a g_malloc'ed value (strings from GLib and its libraries) when it goes out of scope.
template <typename T>
struct GFreeDeleter {
  void operator()(T* p) const noexcept { g_free(p); }
};

// A handler connected to an instance, disconnected when this goes. It holds a reference of its
// own on the instance for as long as the handler may be connected: a widget that its container
// destroys and frees (a button in a box, when the window closes) would otherwise leave the
// disconnect to read freed memory, which GLib reports as an instance with a NULL class.
class SignalConnection {
 public:
  SignalConnection() noexcept = default;
  // Takes `id` of a handler just connected to `instance`, a GObject.
  SignalConnection(gpointer instance, gulong id) noexcept
      : instance_(instance != nullptr ? G_OBJECT(g_object_ref(instance)) : nullptr), id_(id) {}
  SignalConnection(const SignalConnection&) = delete;
  SignalConnection& operator=(const SignalConnection&) = delete;
  SignalConnection(SignalConnection&& o) noexcept
      : instance_(std::exchange(o.instance_, nullptr)), id_(std::exchange(o.id_, 0)) {}
  SignalConnection& operator=(SignalConnection&& o) noexcept {
    if (this != &o) {
      disconnect();
      instance_ = std::exchange(o.instance_, nullptr);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  ~SignalConnection() { disconnect(); }

  // Disposing an instance (gtk_widget_destroy) removes its handlers itself; only a handler that
  // is still connected is disconnected here. The instance is still allocated either way: the
  // reference held here keeps it so until the end of this call.
  void disconnect() noexcept {
    GObject* instance = std::exchange(instance_, nullptr);
    const gulong id = std::exchange(id_, 0);
    if (instance == nullptr) return;
    if (id != 0 && g_signal_handler_is_connected(instance, id)) {
      g_signal_handler_disconnect(instance, id);
    }
    g_object_unref(instance);
  }

 private:
  GObject* instance_ = nullptr;
  gulong id_ = 0;
};

}  // namespace quistral::platform
