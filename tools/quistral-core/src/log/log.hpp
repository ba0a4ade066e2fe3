#pragma once

#include <functional>
#include <string_view>

#include <fmt/format.h>

namespace quistral::log {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kGui = "quistral_gui";
inline constexpr std::string_view kQuicConsumer = "quistral_core::quic_consumer";
inline constexpr std::string_view kWsConsumer = "quistral_core::ws_consumer";

// Installs the process-wide logger: standard output, colours unless NO_COLOR holds a non-empty
// valid UTF-8 value. Returns false when a logger was already installed.
bool install();

// Redirects finished lines (without the trailing newline) for tests; an empty function restores
// standard output. Colours are decided by `colour`.
void set_sink_for_testing(std::function<void(std::string_view line)> sink, bool colour = false);

// Whether a record of this level is written at all: ERROR, WARN and INFO are, DEBUG and TRACE not.
constexpr bool enabled(Level level) noexcept {
  return level <= Level::Info;
}

// Colours are on unless the variable is present, valid UTF-8 and not empty.
bool colours_for_no_color(const char* no_color_value) noexcept;

// Formats one line exactly as written, without the trailing newline.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour);

void write(Level level, std::string_view target, std::string_view message) noexcept;

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
  if (!enabled(level)) return;
  try {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // A log line never fails its caller.
  }
}

// A format kept in a table (one text per feed, say), checked against its argument types where the
// table is written: `Format<std::string> connecting = "Connecting to {}";`. Write it with `line`.
template <typename... Args>
using Format = fmt::format_string<const Args&...>;

template <typename... Args>
void line(Level level, std::string_view target, Format<Args...> format,
          const Args&... args) noexcept {
  log(level, target, format, args...);
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) noexcept {
  log(Level::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) noexcept {
  log(Level::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) noexcept {
  log(Level::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) noexcept {
  log(Level::Debug, target, f, std::forward<Args>(a)...);
}

}  // namespace quistral::log
