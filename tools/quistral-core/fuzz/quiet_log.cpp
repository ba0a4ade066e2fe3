// Linked into every fuzz target. The code under test logs as it does in the application (a WARN
// for each message it refuses, say); at thousands of inputs a second that would bury the run's
// result. Here the lines are counted instead of written, and the count is reported once, on
// standard error, when the run ends.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/log.hpp"

namespace {

std::atomic<std::uint64_t> g_lines{0};

void report_count() {
  std::fprintf(stderr, "Log lines of the code under test: %llu (counted, not written)\n",
               static_cast<unsigned long long>(g_lines.load()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quistral::log::set_sink_for_testing(
      [](std::string_view) { g_lines.fetch_add(1, std::memory_order_relaxed); });
  std::atexit(report_count);
  return 0;
}
