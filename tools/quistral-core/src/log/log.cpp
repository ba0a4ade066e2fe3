/*
 * Formats each log record as a UTC timestamp with microseconds, a five-character level label
 * (optionally wrapped in ANSI colour), the target and the message, and writes it to standard
 * output or to a test sink. All state lives in one function-local Logger, and its mutex makes
 * changes to the colour or sink and each write take turns, so lines from different threads do not
 * interleave. install reads NO_COLOR only on its first call, guarded by an atomic flag.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "util/text.hpp"

namespace quistral::log {
namespace {

struct Logger {
  std::mutex mutex;
  std::function<void(std::string_view)> sink;
  bool colour = true;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::atomic<bool> installed{false};

// Every label is five characters wide ("ERROR", " WARN") so the targets after it line up.
std::string_view label(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "";
}

std::string_view colour_code(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

// A single write may take fewer bytes than asked, so the loop keeps the rest and retries when
// interrupted by a signal (EINTR).
void write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no standard output, or it closed: the line is discarded
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

bool colours_for_no_color(const char* value) noexcept {
  // An absent or empty NO_COLOR keeps colours on; a non-empty valid UTF-8 value turns them off;
  // invalid UTF-8 keeps them on.
  if (value == nullptr || *value == '\0') return true;
  return !is_valid_utf8(value);
}

bool install() {
  // exchange sets the flag and reports its old value in one step, so a second call returns false
  // without rereading NO_COLOR.
  if (installed.exchange(true)) return false;
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  l.colour = colours_for_no_color(std::getenv("NO_COLOR"));
  return true;
}

void set_sink_for_testing(std::function<void(std::string_view)> sink, bool colour) {
  auto& l = logger();
  std::lock_guard lock(l.mutex);
  l.sink = std::move(sink);
  l.colour = colour;
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        bool colour) {
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds and the microsecond remainder come from one reading: micros 5'000'042 gives
  // seconds 5 and the fraction ".000042".
  const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros % 1'000'000);
  if (colour) {
    line += colour_code(level);
    line += label(level);
    // The reset code ends the colour right after the label, so the target and message print
    // uncoloured.
    line += "\x1b[0m";
  } else {
    line += label(level);
  }
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  return line;
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  // DEBUG and TRACE return here before taking the lock or formatting anything.
  if (!enabled(level)) return;
  try {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    std::string line = format_line(level, target, message, l.colour);
    // A sink gets the line without a newline; the newline is added only for standard output.
    if (l.sink) {
      l.sink(line);
      return;
    }
    line += '\n';
    write_all(STDOUT_FILENO, line);
  } catch (...) {
  }
}

}  // namespace quistral::log
