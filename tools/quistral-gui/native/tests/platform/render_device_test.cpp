/*
 * Checks has_render_node and paint_without_compositing against temporary directories of plain
 * files named like device nodes, which FakeDri creates and deletes again when it goes out of
 * scope. The first test runs a table of node sets and modes through has_render_node. The second
 * shows that either WebKit compositing variable, once set, makes paint_without_compositing answer
 * false, even with no render node present.
 */
#include "platform/render_device.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace quistral::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for /dev/dri: plain files with the names of device nodes and the given modes.
class FakeDri {
 public:
  struct Node {
    const char* name;
    fs::perms mode;
  };

  explicit FakeDri(const std::vector<Node>& nodes) {
    char pattern[] = "/tmp/quistral-dri-XXXXXX";
    // mkdtemp fills in the six X's of pattern in place and creates a directory only its owner can
    // enter; dir_ copies the name before pattern goes out of scope.
    dir_ = ::mkdtemp(pattern);
    for (const Node& node : nodes) {
      // Writes one NUL byte so the node exists as a regular file; the temporary stream closes at
      // the end of the statement, before its mode is changed.
      std::ofstream(dir_ / node.name).put('\0');
      fs::permissions(dir_ / node.name, node.mode);
    }
  }
  ~FakeDri() { fs::remove_all(dir_); }
  // Copies are deleted so that only one object ever removes the directory.
  FakeDri(const FakeDri&) = delete;
  FakeDri& operator=(const FakeDri&) = delete;

  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

constexpr fs::perms kReadWrite = fs::perms::owner_read | fs::perms::owner_write;

TEST(RenderDevice, FindsAnOpenableRenderNode) {
  struct Case {
    const char* name;
    std::vector<FakeDri::Node> nodes;
    bool expected;
  };
  const Case cases[] = {
      {"no devices", {}, false},
      {"a render node", {{"card0", kReadWrite}, {"renderD128", kReadWrite}}, true},
      {"only a display card", {{"card0", kReadWrite}, {"card1", kReadWrite}}, false},
      {"read-only render node", {{"renderD128", fs::perms::owner_read}}, false},
      {"the second node opens",
       {{"renderD128", fs::perms::none}, {"renderD129", kReadWrite}},
       true},
      {"names that only look alike",
       {{"renderD", kReadWrite}, {"renderD12a", kReadWrite}, {"xrenderD128", kReadWrite}},
       false},
  };
  // Root opens files whatever their mode, so the mode cases only hold for another user.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool mode_case = false;
    // Any node without read-write makes a mode case, e.g. a read-only renderD128 or a renderD128
    // with no permissions at all.
    for (const auto& node : c.nodes) mode_case |= node.mode != kReadWrite;
    if (root && mode_case) continue;
    const FakeDri dri(c.nodes);
    EXPECT_EQ(has_render_node(dri.path()), c.expected);
  }
  // A directory that does not exist counts as having no render node.
  EXPECT_FALSE(has_render_node("/nonexistent/dri"));
}

TEST(RenderDevice, WebKitVariablesDecideFirst) {
  const FakeDri without_gpu({});
  const FakeDri with_gpu({{"renderD128", kReadWrite}});
  ASSERT_EQ(unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE"), 0);
  ASSERT_EQ(unsetenv("WEBKIT_FORCE_COMPOSITING_MODE"), 0);
  // With both variables unset, the answer follows has_render_node: no render node means painting
  // without compositing.
  EXPECT_TRUE(paint_without_compositing(without_gpu.path()));
  EXPECT_FALSE(paint_without_compositing(with_gpu.path()));
  for (const char* variable :
       {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE"}) {
    SCOPED_TRACE(variable);
    ASSERT_EQ(setenv(variable, "1", 1), 0);
    EXPECT_FALSE(paint_without_compositing(without_gpu.path()));
    ASSERT_EQ(unsetenv(variable), 0);
  }
}

}  // namespace
}  // namespace quistral::platform
