/*
 * Checks ensure_standard_descriptors inside forked children. Closed descriptors 0 to 2 must end up
 * on /dev/null, so the next open lands above stderr, and a descriptor that is already open must
 * keep working. Each body runs in its own child because closing stdin, stdout or stderr would
 * otherwise disturb the test runner.
 */
#include "app/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace quistral::app {
namespace {

// Runs `body` in a child process, whose descriptors the test may close; true when it exited 0.
template <typename Body>
bool in_child(Body body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit with the body's verdict, so it never returns into the test
  // framework or runs exit handlers twice.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Comparing st_rdev with that of /dev/null matches the null device itself, not just any character
// device.
bool is_dev_null(int fd) {
  struct stat st {
  }, null{};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && st.st_rdev == null.st_rdev &&
         S_ISCHR(st.st_mode);
}

TEST(StandardDescriptors, ClosedOnesGetDevNullSoTheNextFileDoesNotTakeThem) {
  struct Case {
    std::string name;
    int closed[3];
    int count;
  } cases[] = {
      {.name = "stdout", .closed = {1}, .count = 1},
      {.name = "stdin and stderr", .closed = {0, 2}, .count = 2},
      {.name = "all three", .closed = {0, 1, 2}, .count = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(in_child([&c] {
      for (int i = 0; i < c.count; ++i) ::close(c.closed[i]);
      if (!ensure_standard_descriptors()) return false;
      for (int i = 0; i < c.count; ++i) {
        if (!is_dev_null(c.closed[i])) return false;
      }
      // With 0, 1 and 2 all filled, the lowest free descriptor this open receives must lie above
      // STDERR_FILENO.
      const int next = ::open("/dev/zero", O_RDONLY);
      return next > STDERR_FILENO;
    }));
  }
}

TEST(StandardDescriptors, OpenOnesAreLeftAlone) {
  EXPECT_TRUE(in_child([] {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0 || ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) return false;
    if (!ensure_standard_descriptors()) return false;
    if (::write(STDOUT_FILENO, "x", 1) != 1) return false;
    char c = 0;
    return ::read(pipe_fds[0], &c, 1) == 1 && c == 'x';
  }));
}

}  // namespace
}  // namespace quistral::app
