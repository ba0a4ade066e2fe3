// The chart page opener against a stand-in default browser: a desktop entry in a temporary data
// folder, made the https handler by a mimeapps.list in a temporary config folder, whose program
// writes the one argument it received into a file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/uri_launcher.hpp"

namespace quistral {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The XDG folders are read once per process, so the stand-in browser is set up once, before the
// first launch, and stays for every test of this process.
class StandInBrowser : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/quistral-uri-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    received_ = root_ / "received";
    const fs::path recorder = root_ / "record-argument";
    write_file(recorder, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + received_.string() +
                             ".part\" && mv \"" + received_.string() + ".part\" \"" +
                             received_.string() + "\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    write_file(root_ / "data/applications/quistral-stand-in-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" +
                   recorder.string() + " %u\nMimeType=x-scheme-handler/https;\n");
    write_file(
        root_ / "config/mimeapps.list",
        "[Default Applications]\nx-scheme-handler/https=quistral-stand-in-browser.desktop\n");
    fs::create_directories(root_ / "data-dirs");
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "data-dirs").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "config-dirs").c_str(), 1);
    // Keep GIO from looking for a desktop session or a portal.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    setenv("GIO_USE_PORTALS", "0", 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  static const fs::path& received() { return received_; }

 private:
  static inline fs::path root_;
  static inline fs::path received_;
};

const auto* const kStandInBrowser = ::testing::AddGlobalTestEnvironment(new StandInBrowser);

// The stand-in runs as its own process; wait for its file, with a bound for a loaded machine.
std::optional<std::string> wait_for_received() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(StandInBrowser::received(), std::ios::binary);
    if (in) return std::string(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(UriLauncher, OpensTheChartPageWithTheSymbolAsOneEncodedQueryValue) {
  struct Case {
    std::string symbol;
    std::string address;
  };
  const Case cases[] = {
      {"AAPL", "https://www.tradingview.com/chart/?symbol=AAPL"},
      {"BRK.B", "https://www.tradingview.com/chart/?symbol=BRK.B"},
      {"", "https://www.tradingview.com/chart/?symbol="},
      {"A B&c=d#e?f/g", "https://www.tradingview.com/chart/?symbol=A%20B%26c%3Dd%23e%3Ff%2Fg"},
      {"$(touch x); `id` | y",
       "https://www.tradingview.com/chart/?symbol=%24%28touch%20x%29%3B%20%60id%60%20%7C%20y"},
      {"\xC3\x89", "https://www.tradingview.com/chart/?symbol=%C3%89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.symbol);
    EXPECT_EQ(chart_page_address(c.symbol), c.address);
    fs::remove(StandInBrowser::received());
    const auto opened = open_chart_page(c.symbol);
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(wait_for_received(), c.address);
  }
}

TEST(UriLauncher, FailsWithTheSystemsTextWhenNoHandlerExists) {
  // The stand-in handles https only.
  fs::remove(StandInBrowser::received());
  const auto opened = launch_default_for_uri("http://www.tradingview.com/chart/?symbol=AAPL");
  ASSERT_FALSE(opened);
  EXPECT_FALSE(opened.error().message.empty());
  EXPECT_FALSE(fs::exists(StandInBrowser::received()));
}

}  // namespace
}  // namespace quistral
