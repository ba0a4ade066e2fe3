/*
 * Installs a GLib structured log writer that turns each GLib record into one logger line: the
 * level comes from the record's flags, the target from its GLIB_DOMAIN field ("glib" when it has
 * none) and the text from its MESSAGE field, both escaped. log_through_glib goes the other way: it
 * maps our level to a GLib flag and emits a structured record, so that a test sees it come back
 * through write_record. Records below the logger's enabled level are dropped but still reported as
 * handled, so GLib prints nothing of its own for them.
 */
#include "platform/library_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>

#include "util/text.hpp"

namespace quistral::platform {
namespace {

// Flags may carry several bits, and the most severe one present wins: CRITICAL counts as Error,
// MESSAGE as Info, and DEBUG or no level bit at all as Debug.
log::Level level_of(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  return log::Level::Debug;
}

// Error goes out as CRITICAL because G_LOG_LEVEL_ERROR is always fatal in GLib; Trace goes out as
// DEBUG and so reads back as Debug.
GLogLevelFlags flags_of(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return G_LOG_LEVEL_CRITICAL;
    case log::Level::Warn:
      return G_LOG_LEVEL_WARNING;
    case log::Level::Info:
      return G_LOG_LEVEL_INFO;
    case log::Level::Debug:
    case log::Level::Trace:
      return G_LOG_LEVEL_DEBUG;
  }
  // Reached only for a value outside the enumeration.
  return G_LOG_LEVEL_DEBUG;
}

std::string_view field_text(const GLogField& field) {
  // A length of -1 marks NUL-terminated text, as GLib's log fields define; a null value gives
  // empty text.
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write_record(GLogLevelFlags flags, const GLogField* fields, gsize count,
                              gpointer) noexcept {
  const log::Level level = level_of(flags);
  if (!log::enabled(level)) return G_LOG_WRITER_HANDLED;
  try {
    std::string_view domain = "glib";
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      // A GLIB_DOMAIN field with a null value keeps "glib"; when a key repeats, the last field
      // wins.
      if (key == "GLIB_DOMAIN" && fields[i].value != nullptr) domain = field_text(fields[i]);
      if (key == "MESSAGE") message = field_text(fields[i]);
    }
    // Library text may hold line breaks; escaped, a record stays one line.
    log::write(level, escape_control(domain), escape_control(message));
  } catch (...) {
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void forward_library_logs() {
  // GLib accepts a writer function only once per process, so repeated calls must not reach it.
  static std::once_flag once;
  std::call_once(once, [] { g_log_set_writer_func(write_record, nullptr, nullptr); });
}

void log_through_glib(std::string_view domain, log::Level level, std::string_view message) {
  // Copies are needed because the fields are read as NUL-terminated text (length -1), which a
  // string_view does not promise.
  const std::string d(domain);
  const std::string m(message);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", d.c_str(), -1},
      {"MESSAGE", m.c_str(), -1},
  };
  g_log_structured_array(flags_of(level), fields, G_N_ELEMENTS(fields));
}

}  // namespace quistral::platform
