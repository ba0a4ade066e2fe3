#include "settings/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "platform/credential_store.hpp"
#include "settings/runtime_settings_json.hpp"

namespace quistral {
namespace {

namespace fs = std::filesystem;
using platform::kCredentialService;
using platform::kCredentialUser;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("settings-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dir = root / "sorrendal" / "quistral-gui" / "config";
    log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    log::set_sink_for_testing(nullptr);
    fs::remove_all(root);
  }
  void write_file(const std::string& text) {
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json", std::ios::binary) << text;
  }
  std::string read_file() {
    std::ifstream in(dir / "settings.json", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  bool logged(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path root, dir;
  platform::MemoryCredentialStore keyring;
  std::vector<std::string> lines;
};

TEST_F(SettingsFileTest, UnusableFilesGiveNoneSilentlyAndStayUntouched) {
  keyring.put_raw(kCredentialService, kCredentialUser, "stored-key");
  const std::string bad[] = {"", "null", "\xEF\xBB\xBF{}", R"({"min_tier":"A"})",
                             R"({"min_tier":"C","max_alerts":1,"audio_alerts":true} {})",
                             "{\"min_tier\":\"C\",\"max_al"};
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    write_file(text);
    SettingsFile file(dir, keyring);
    EXPECT_EQ(file.load_settings(), std::nullopt);
    EXPECT_EQ(read_file(), text);
  }
  fs::remove(dir / "settings.json");
  EXPECT_EQ(SettingsFile(dir, keyring).load_settings(), std::nullopt);
  EXPECT_EQ(SettingsFile(std::nullopt, keyring).load_settings(), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

TEST_F(SettingsFileTest, SaveThenLoadGivesTheRecordWithTheStoredKey) {
  SettingsFile file(dir, keyring);
  RuntimeSettings s;
  s.min_tier = "B";
  s.api_url = "https://example.test";
  s.api_key = "never-in-the-file";
  ASSERT_TRUE(file.save_settings(s));
  EXPECT_EQ(read_file(), write_runtime_settings_pretty(s));
  EXPECT_EQ(read_file().find("never-in-the-file"), std::string::npos);
  EXPECT_TRUE(logged("Settings saved to \"" + (dir / "settings.json").string() + "\""));

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  keyring.put_raw(kCredentialService, kCredentialUser, "from-keyring");
  auto loaded = file.load_settings();
  ASSERT_TRUE(loaded);
  s.api_key = "from-keyring";
  EXPECT_EQ(*loaded, s);
}

TEST_F(SettingsFileTest, SaveWithoutFolderFails) {
  EXPECT_EQ(SettingsFile(std::nullopt, keyring).save_settings({}).error().message,
            "Could not determine config directory");
}

TEST(LegacyAddress, FeedPathAndSchemes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"wss://h.test/api/ws/alerts", "https://h.test"},
      {"ws://h.test:8080/api/ws/alerts", "http://h.test:8080"},
      {"wss://h.test/api/ws/alerts/api/ws/alerts", "https://h.test"},
      {"wss://h.test/api/ws/alerts/", "https://h.test/api/ws/alerts/"},
      {"/api/ws/alerts", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(api_url_from_legacy_websocket_url(c.in), c.out);
  }
}

TEST_F(SettingsFileTest, LegacyAddressMigratesInMemoryOnly) {
  const std::string text =
      R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"websocket_url":"wss://h.test/api/ws/alerts"})";
  write_file(text);
  auto loaded = SettingsFile(dir, keyring).load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_url, std::optional<std::string>("https://h.test"));
  EXPECT_TRUE(logged("Migrating legacy websocket_url to api_url: https://h.test"));
  EXPECT_EQ(read_file(), text);

  write_file(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_url":"",)"
             R"("websocket_url":"wss://h.test/api/ws/alerts"})");
  auto kept = SettingsFile(dir, keyring).load_settings();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->api_url, std::optional<std::string>(""));
}

TEST_F(SettingsFileTest, LegacyKeyMovesToTheKeyringAndLeavesTheFile) {
  write_file(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_key":"plain-key"})");
  auto loaded = SettingsFile(dir, keyring).load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_key, std::optional<std::string>("plain-key"));
  EXPECT_EQ(keyring.raw(kCredentialService, kCredentialUser), "plain-key");
  EXPECT_EQ(read_file().find("plain-key"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("plain-key"), std::string::npos) << l;
}

TEST_F(SettingsFileTest, LegacyKeyStaysInTheFileWhenTheKeyringRefuses) {
  const std::string text =
      R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_key":"plain-key"})";
  write_file(text);
  keyring.fail_operations("no keyring");
  auto loaded = SettingsFile(dir, keyring).load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_key, std::nullopt);
  EXPECT_EQ(read_file(), text);
}

TEST_F(SettingsFileTest, ConcurrentSavesLeaveOneWholeRecord) {
  SettingsFile file(dir, keyring);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&file, t] {
      RuntimeSettings s;
      s.min_tier = std::string(static_cast<std::size_t>(1000 * (t + 1)), 'A');
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(file.save_settings(s));
    });
  }
  for (auto& t : threads) t.join();
  auto back = read_runtime_settings(read_file());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->min_tier.size() % 1000, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quistral
