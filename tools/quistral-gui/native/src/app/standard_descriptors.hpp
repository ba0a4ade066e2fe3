#pragma once

namespace quistral::app {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed. A process started with, say,
// standard output closed would otherwise hand descriptor 1 to the first file or socket it opens
// (the display connection), and every log line would be written into that. Call it first, before
// anything opens a descriptor. Returns false when /dev/null cannot be opened.
bool ensure_standard_descriptors() noexcept;

}  // namespace quistral::app
