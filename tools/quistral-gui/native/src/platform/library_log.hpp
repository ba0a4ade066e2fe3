#pragma once

#include <string_view>

#include "log/log.hpp"

namespace quistral::platform {

// Routes the log records of GLib and the libraries built on it (GTK, WebKitGTK, libsecret) into
// our logger: target = the record's log domain, the same level limit, one line per record.
// Install once, right after the logger; later calls do nothing.
void forward_library_logs();

// Sends one record through GLib's logging as a library would (for tests of the forwarding).
void log_through_glib(std::string_view domain, log::Level level, std::string_view message);

}  // namespace quistral::platform
