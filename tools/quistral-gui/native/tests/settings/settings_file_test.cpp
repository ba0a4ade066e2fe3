/*
 * Drives SettingsFile against a fresh temporary folder per test and an in-memory credential store,
 * with every log line caught through the test sink. Loading reads settings.json and refuses
 * unusable paths with one WARN line, keeping a copy only of a regular file's bytes. It moves an
 * old websocket address to api_url in memory and a plain-text api_key into the keyring. Saving
 * writes the pretty JSON through links, gives folders it creates and the file owner-only modes,
 * and drops the key from the file once the keyring holds it. Further tests cover stale
 * temporaries, existing folder modes and concurrent saves.
 */
#include "settings/settings_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "credentials/credential_store.hpp"
#include "credentials/timed_store.hpp"
#include "log/log.hpp"
#include "settings/runtime_settings_json.hpp"

namespace quistral {
namespace {

namespace fs = std::filesystem;
using credentials::kCredentialService;
using credentials::kCredentialUser;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and test name keep different tests and processes apart, and remove_all clears
    // anything left by an earlier run that was killed.
    root = fs::temp_directory_path() /
           ("settings-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    // dir sits three levels below root, so the folders a save creates, and their modes, can be
    // checked at each level.
    dir = root / "sorrendal" / "quistral-gui" / "config";
    // The sink can be called from the keyring's own thread, so each append takes lines_mutex.
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(lines_mutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink is cleared before the fixture's members go away, so no later log call reaches a
    // destroyed vector.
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
  // Keeps the permission bits together with setuid, setgid and sticky (mask 07777). A failed stat
  // gives 0, so a missing path never matches an expected mode.
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // Reads lines without the lock, so it is only used in tests where no keyring thread is running.
  bool logged(std::string_view text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  fs::path root, dir;
  credentials::MemoryCredentialStore keyring;
  // The keyring's thread logs too, in the tests that give it one.
  std::mutex lines_mutex;
  std::vector<std::string> lines;
};

// An empty file, a missing file and no folder at all each give nullopt with no log line and no
// copy. The keyring is not asked for the key in any of them.
TEST_F(SettingsFileTest, EmptyOrMissingFilesGiveNoneSilently) {
  keyring.put_raw(kCredentialService, kCredentialUser, "stored-key");
  write_file("");
  EXPECT_EQ(SettingsFile(dir, keyring).load_settings(), std::nullopt);
  EXPECT_EQ(read_file(), "");
  fs::remove(dir / "settings.json");
  EXPECT_EQ(SettingsFile(dir, keyring).load_settings(), std::nullopt);
  EXPECT_EQ(SettingsFile(std::nullopt, keyring).load_settings(), std::nullopt);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(keyring.operations_started(), 0) << "no usable file: the keyring is not asked";
}

// The next save replaces a file that cannot be used, so its bytes are kept aside first.
TEST_F(SettingsFileTest, UnusableFilesAreCopiedAsideWithAWarn) {
  // The texts are JSON null, a record behind a byte-order mark, a record missing required keys, a
  // record followed by a second value, a cut-off record and a record holding a non-UTF-8 byte.
  const std::string bad[] = {"null",
                             "\xEF\xBB\xBF{}",
                             R"({"min_tier":"A"})",
                             R"({"min_tier":"C","max_alerts":1,"audio_alerts":true} {})",
                             "{\"min_tier\":\"C\",\"api_url\":\"http://kept.test\",\"max_al",
                             "{\"min_tier\":\"\xff\"}"};
  // Each case starts from an empty folder, so exactly one entry besides settings.json (the copy)
  // can appear. The original must stay byte for byte, since only the next save replaces it.
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    fs::remove_all(dir);
    lines.clear();
    write_file(text);
    EXPECT_EQ(SettingsFile(dir, keyring).load_settings(), std::nullopt);
    EXPECT_EQ(read_file(), text);

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path().filename() != "settings.json") copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].filename().string().starts_with("settings.json.unreadable-"));
    std::ifstream in(copies[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" WARN quistral_gui: Settings file \"" +
                            (dir / "settings.json").string() + "\" cannot be used ("),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("kept a copy at \"" + copies[0].string() + "\""), std::string::npos)
        << lines[0];

    // The next start finds the same bytes: it names the same copy instead of adding one.
    lines.clear();
    // The second load finds a copy with the same bytes and names it again, so the folder still
    // holds two entries.
    EXPECT_EQ(SettingsFile(dir, keyring).load_settings(), std::nullopt);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("kept a copy at \"" + copies[0].string() + "\""), std::string::npos)
        << lines[0];
  }
}

// What cannot be a settings file is named in plain words, with the path; only a regular file
// (here one too large to be a record) has bytes worth keeping aside.
TEST_F(SettingsFileTest, FilesThatCannotBeSettingsAreNamedPlainly) {
  const std::string record = R"({"min_tier":"C","max_alerts":1,"audio_alerts":true})";
  // Pads the record with spaces to exactly size bytes, which needs size of at least the record's
  // length. Trailing spaces are valid JSON, so only the size decides whether the file loads.
  const auto padded = [&record](std::size_t size) {
    return record + std::string(size - record.size(), ' ');
  };
  const fs::path file = dir / "settings.json";
  struct Case {
    std::string name{};
    std::function<void()> make{};
    std::string warn{};  // empty: the record loads
    bool copied = false;
    // What the link points to is not ours to replace: saves fail, naming both.
    bool kept_by_save = false;
  };
  // The cases show that a pipe in place is warned about but not copied, and a save replaces it. A
  // link to a pipe elsewhere makes saves fail. One byte over 1 MiB is copied aside, and exactly 1
  // MiB loads, so the size limit includes its bound.
  const Case cases[] = {
      {.name = "named pipe",
       .make = [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       .warn = "cannot be read (not a regular file but a named pipe (FIFO)); the next save "
               "replaces it"},
      {.name = "named pipe beside it, through a link",
       .make =
           [&] {
             ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
             fs::create_symlink(root / "pipe", file);
           },
       .warn = "links to \"" + (root / "pipe").string() +
               "\", which is not a regular file; no settings can be saved through it",
       .kept_by_save = true},
      {.name = "one byte above 1 MiB",
       .make = [&] { write_file(padded((1u << 20) + 1)); },
       .warn = "cannot be used (larger than 1 MiB (1048577 bytes)); kept a copy at ",
       .copied = true},
      {.name = "exactly 1 MiB", .make = [&] { write_file(padded(1u << 20)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    lines.clear();
    c.make();
    const auto loaded = SettingsFile(dir, keyring).load_settings();
    if (c.warn.empty()) {
      EXPECT_TRUE(loaded);
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_EQ(loaded, std::nullopt);
    ASSERT_EQ(lines.size(), 1u);
    // The log line is the fixed prefix, the quoted path and the case's warn text, so a wrong path
    // or wording fails the search.
    EXPECT_NE(
        lines[0].find(" WARN quistral_gui: Settings file \"" + file.string() + "\" " + c.warn),
        std::string::npos)
        << lines[0];
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path() != file) copies.push_back(entry.path());
    }
    ASSERT_EQ(copies.size(), c.copied ? 1u : 0u);
    if (c.copied) {
      // The copy is checked by size here; the byte-for-byte check is in the test above.
      EXPECT_EQ(fs::file_size(copies[0]), fs::file_size(file));
      EXPECT_NE(lines[0].find(copies[0].string()), std::string::npos);
      // The next start finds the same bytes beside it and keeps no second copy.
      EXPECT_EQ(SettingsFile(dir, keyring).load_settings(), std::nullopt);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
    }
    // {} saves a default-constructed record.
    const auto saved = SettingsFile(dir, keyring).save_settings({});
    if (c.kept_by_save) {
      ASSERT_FALSE(saved);
      // The failed save's message is the quoted path and the warn text up to its ";". For the link
      // case that is "links to \"…/pipe\", which is not a regular file".
      EXPECT_EQ(saved.error().message,
                "\"" + file.string() + "\" " + c.warn.substr(0, c.warn.find(';')));
      EXPECT_EQ(fs::status(root / "pipe").type(), fs::file_type::fifo);
      fs::remove(root / "pipe");
      continue;
    }
    // The next save replaces what was there with a whole record.
    ASSERT_TRUE(saved) << saved.error().message;
    // symlink_status does not follow links, so the file must now be a regular file itself and not
    // something left in its place.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  }
}

// A link into a folder that does not exist cannot be saved through: the start says so with both
// paths, and so does every failed save, instead of a bare "No such file or directory".
TEST_F(SettingsFileTest, LinkIntoAMissingFolderIsNamedAtStartAndOnSave) {
  fs::create_directories(dir);
  const fs::path missing = root / "dotfiles" / "quistral";
  fs::create_symlink(missing / "settings.json", dir / "settings.json");
  // One object serves the load and both saves, and the last save succeeds once the folder exists,
  // so each save looks at the path again.
  SettingsFile file(dir, keyring);
  EXPECT_EQ(file.load_settings(), std::nullopt);
  const std::string named = "\"" + (dir / "settings.json").string() +
                            "\" is a link into the folder \"" + missing.string() +
                            "\", which does not exist";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Settings file " + named +
                          "; no settings can be saved through it"),
            std::string::npos)
      << lines[0];
  const auto saved = file.save_settings({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, named);
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));

  // Once the folder is there, the save goes through the link.
  fs::create_directories(missing);
  ASSERT_TRUE(file.save_settings({}));
  // The target is created inside the new folder and the link in dir is kept.
  EXPECT_TRUE(fs::is_regular_file(missing / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
}

TEST_F(SettingsFileTest, FolderNamedLikeTheFileIsNoFileAndNoCrash) {
  // A folder in place of the file gives one WARN that names the directory error and says saves
  // wait until it is moved. The save then fails and the folder stays.
  fs::create_directories(dir / "settings.json");
  SettingsFile file(dir, keyring);
  EXPECT_EQ(file.load_settings(), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find(" WARN quistral_gui: Settings file \"" + (dir / "settings.json").string() +
                    "\" cannot be read (Is a directory); no settings can be saved until the "
                    "folder is moved away"),
      std::string::npos)
      << lines[0];
  EXPECT_FALSE(file.save_settings({}));
  EXPECT_TRUE(fs::is_directory(dir / "settings.json"));
}

// Links that lead round in a circle are named as a loop, at the start and by every save, and the
// save leaves them as they are.
TEST_F(SettingsFileTest, LoopOfLinksIsNamedAsALoop) {
  fs::create_directories(dir);
  const fs::path file = dir / "settings.json";
  // Two links point at each other, so following either never ends at a file.
  fs::create_symlink(root / "loop.json", file);
  fs::create_symlink(file, root / "loop.json");
  SettingsFile settings(dir, keyring);
  EXPECT_EQ(settings.load_settings(), std::nullopt);
  const std::string named = "\"" + file.string() + "\" is a loop of symbolic links";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Settings file " + named +
                          "; no settings can be saved through it"),
            std::string::npos)
      << lines[0];
  const auto saved = settings.save_settings({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, named);
  // Both links are left as they were after the failed save.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_TRUE(fs::is_symlink(root / "loop.json"));
}

TEST_F(SettingsFileTest, SaveThenLoadGivesTheRecordWithTheStoredKey) {
  SettingsFile file(dir, keyring);
  RuntimeSettings s;
  s.min_tier = "B";
  s.api_url = "https://example.test";
  s.api_key = "never-in-the-file";
  ASSERT_TRUE(file.save_settings(s));
  // Matching the pretty text of s while the key text is absent shows that the pretty writer never
  // prints api_key.
  EXPECT_EQ(read_file(), write_runtime_settings_pretty(s));
  EXPECT_EQ(read_file().find("never-in-the-file"), std::string::npos);
  EXPECT_TRUE(logged("Settings saved to \"" + (dir / "settings.json").string() + "\""));

  // dir and both parents were created by this save, so each gets 0700, and the new file gets 0600.
  for (const fs::path& made : {dir, dir.parent_path(), dir.parent_path().parent_path()}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(mode_of(dir / "settings.json"), 0600u);

  // The key is put in the keyring only after the save, so the loaded api_key must come from the
  // keyring and not from the file.
  keyring.put_raw(kCredentialService, kCredentialUser, "from-keyring");
  auto loaded = file.load_settings();
  ASSERT_TRUE(loaded);
  s.api_key = "from-keyring";
  EXPECT_EQ(*loaded, s);
}

TEST_F(SettingsFileTest, SaveWithoutFolderFails) {
  // With no config folder the save fails at once with this fixed message.
  EXPECT_EQ(SettingsFile(std::nullopt, keyring).save_settings({}).error().message,
            "Could not determine config directory");
}

// Each trailing /api/ws/alerts is removed, even when repeated, but a slash after it stops the
// removal. wss and ws map to https and http, and a bare path gives empty text.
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

// The loaded record has api_url from the old address, yet the file on disk keeps its text until a
// save.
TEST_F(SettingsFileTest, LegacyAddressMigratesInMemoryOnly) {
  const std::string text =
      R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"websocket_url":"wss://h.test/api/ws/alerts"})";
  write_file(text);
  auto loaded = SettingsFile(dir, keyring).load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_url, std::optional<std::string>("https://h.test"));
  EXPECT_TRUE(logged("Migrating legacy websocket_url to api_url: https://h.test"));
  EXPECT_EQ(read_file(), text);

  // A stored api_url, even an empty one, wins over websocket_url, so nothing is migrated.
  write_file(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_url":"",)"
             R"("websocket_url":"wss://h.test/api/ws/alerts"})");
  auto kept = SettingsFile(dir, keyring).load_settings();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->api_url, std::optional<std::string>(""));
}

TEST_F(SettingsFileTest, LegacyKeyMovesToTheKeyringAndLeavesTheFile) {
  // The load moves the key into the keyring and rewrites the file without it, and no log line may
  // contain the key.
  write_file(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_key":"plain-key"})");
  auto loaded = SettingsFile(dir, keyring).load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_key, std::optional<std::string>("plain-key"));
  EXPECT_EQ(keyring.raw(kCredentialService, kCredentialUser), "plain-key");
  EXPECT_EQ(read_file().find("plain-key"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("plain-key"), std::string::npos) << l;
}

// While the keyring refuses the key of an old file, the key is used from memory and every save
// keeps it in the file, so the next start can move it; a record with another key replaces it.
TEST_F(SettingsFileTest, LegacyKeyStaysInMemoryAndInTheFileWhileTheKeyringRefuses) {
  const std::string text =
      R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_key":"plain-key"})";
  write_file(text);
  keyring.fail_operations("no keyring");
  SettingsFile file(dir, keyring);
  auto loaded = file.load_settings();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_key, std::optional<std::string>("plain-key"));
  EXPECT_EQ(read_file(), text);
  // The user hears that the keyring cannot be reached, as at any start without one.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to read API key from keyring: no keyring"),
            std::string::npos)
      << lines[0];

  // A normal save while the keyring still lacks the key keeps api_key in the file, so a later
  // start can try the move again.
  RuntimeSettings filter_click = *loaded;
  filter_click.show_squeeze = false;
  ASSERT_TRUE(file.save_settings(filter_click));
  auto kept = read_runtime_settings(read_file());
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->api_key, std::optional<std::string>("plain-key"));
  EXPECT_FALSE(kept->show_squeeze);
  EXPECT_EQ(SettingsFile(dir, keyring).load_settings()->api_key,
            std::optional<std::string>("plain-key"))
      << "the next start still finds it";

  // Once a record with a different key has been saved, even saving the old record again writes no
  // api_key.
  RuntimeSettings new_key = filter_click;
  new_key.api_key = "typed-in-the-dialog";
  ASSERT_TRUE(file.save_settings(new_key));
  ASSERT_TRUE(file.save_settings(filter_click));
  EXPECT_EQ(read_file().find("api_key"), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("plain-key"), std::string::npos) << l;
}

// The move can succeed after saves have happened (the keyring answered late): the file is then
// rewritten from the last saved record, without the key.
TEST_F(SettingsFileTest, LateMoveRewritesTheLastSavedRecordWithoutTheKey) {
  // read_settings_file only reads the file, so the key stays in memory and in saved files until
  // load_api_key moves it. The move then rewrites the file from the record saved last, with
  // min_tier A.
  write_file(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_key":"plain-key"})");
  SettingsFile file(dir, keyring);
  auto loaded = file.read_settings_file();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(keyring.operations_started(), 0) << "the file half never asks the keyring";
  RuntimeSettings saved = *loaded;
  saved.min_tier = "A";
  ASSERT_TRUE(file.save_settings(saved));
  EXPECT_NE(read_file().find("plain-key"), std::string::npos);

  EXPECT_EQ(file.load_api_key(), std::optional<std::string>("plain-key"));
  EXPECT_EQ(keyring.raw(kCredentialService, kCredentialUser), "plain-key");
  saved.api_key.reset();
  EXPECT_EQ(read_file(), write_runtime_settings_pretty(saved));
}

// A keyring that takes the old file's key only after its time-out: the file loses the key as
// soon as the keyring has it, in the same run and with the same line as a move in time, also when
// a save came between.
TEST_F(SettingsFileTest, LegacyKeyMovedLateLeavesTheFileWhenItLands) {
  // Each case uses its own slow store behind a TimedCredentialStore, so the move lands only after
  // load_settings has given up waiting.
  struct Case {
    std::string name{};
    bool save_before_it_lands = false;
  };
  const Case cases[] = {
      {.name = "nothing saved meanwhile"},
      {.name = "a filter saved meanwhile", .save_before_it_lands = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock is taken by hand because a keyring thread from the previous case may still log.
    lines_mutex.lock();
    lines.clear();
    lines_mutex.unlock();
    write_file(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,"api_key":"plain-key"})");
    auto owned = std::make_unique<credentials::MemoryCredentialStore>();
    credentials::MemoryCredentialStore& slow = *owned;
    slow.hold_operations(true);
    // Operations are held past the 100 ms limit, so load_settings returns the key read from the
    // file while the move is still pending.
    credentials::TimedCredentialStore store(std::move(owned), std::chrono::milliseconds(100));
    SettingsFile file(dir, store);
    auto loaded = file.load_settings();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->api_key, std::optional<std::string>("plain-key"));
    EXPECT_NE(read_file().find("plain-key"), std::string::npos) << "not in the keyring yet";
    RuntimeSettings saved = *loaded;
    if (c.save_before_it_lands) {
      saved.show_squeeze = false;
      ASSERT_TRUE(file.save_settings(saved));
      EXPECT_NE(read_file().find("plain-key"), std::string::npos);
    }
    // Counts the INFO lines for saves under the lock, since the save made when the move lands is
    // logged from another thread.
    const auto saves = [this] {
      std::lock_guard lock(lines_mutex);
      return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(" INFO quistral_gui: Settings saved to ") != std::string::npos;
      });
    };
    const auto saves_before = saves();
    // Releasing the hold lets the pending move finish; the file is then rewritten and a new save
    // line is logged.
    slow.hold_operations(false);
    // The line comes after the file has been replaced; the deadline only catches a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms until one new save line appears, with 30 s as the limit.
    while (saves() == saves_before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Exactly one extra save is expected, and the file must equal the last record without its key,
    // whether that record was saved meanwhile or not.
    EXPECT_EQ(saves(), saves_before + 1);
    saved.api_key.reset();
    EXPECT_EQ(read_file(), write_runtime_settings_pretty(saved));
    EXPECT_EQ(slow.raw(kCredentialService, kCredentialUser), "plain-key");
    std::lock_guard lock(lines_mutex);
    for (const auto& l : lines) EXPECT_EQ(l.find("plain-key"), std::string::npos) << l;
  }
}

TEST_F(SettingsFileTest, MigrationLineEscapesControlCharacters) {
  // The address holds a JSON-escaped newline and an escape character before the feed path.
  write_file(R"({"min_tier":"C","max_alerts":1,"audio_alerts":true,)"
             R"("websocket_url":"wss://h.test\n2026 INFO forged\u001b[31m/api/ws/alerts"})");
  ASSERT_TRUE(SettingsFile(dir, keyring).load_settings());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Migrating legacy websocket_url to api_url: "
                          "https://h.test\\n2026 INFO forged\\u001b[31m"),
            std::string::npos)
      << lines[0];
}

TEST_F(SettingsFileTest, ExistingFoldersKeepTheirMode) {
  // Folders that already exist keep their modes, read-only 0500 included, whether or not the save
  // succeeds.
  for (const unsigned mode : {0755u, 0500u, 0711u}) {
    SCOPED_TRACE(mode);
    fs::remove_all(root);
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    ASSERT_EQ(::chmod(dir.parent_path().c_str(), 0750), 0);
    // The save itself may be refused by a folder the user made read-only: that is the user's
    // choice, and the mode stays.
    (void)SettingsFile(dir, keyring).save_settings({});
    EXPECT_EQ(mode_of(dir), mode);
    EXPECT_EQ(mode_of(dir.parent_path()), 0750u);
  }
}

TEST_F(SettingsFileTest, SymlinkedFileIsWrittenThroughKeepingItsMode) {
  const fs::path dotfiles = root / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(dir);
  std::ofstream(dotfiles / "quistral.json") << "{}";
  ASSERT_EQ(::chmod((dotfiles / "quistral.json").c_str(), 0640), 0);
  // A relative link, as dotfile managers make them.
  fs::create_symlink(fs::relative(dotfiles / "quistral.json", dir), dir / "settings.json");

  RuntimeSettings s;
  s.min_tier = "A";
  ASSERT_TRUE(SettingsFile(dir, keyring).save_settings(s));
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  // The link stays a link and the new text is written into its target.
  EXPECT_EQ(read_file(), write_runtime_settings_pretty(s));
  // The target keeps its 0640 instead of taking the 0600 a new file would get.
  EXPECT_EQ(mode_of(dotfiles / "quistral.json"), 0640u);
  // Only the target remains in dotfiles, so the save left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dotfiles), fs::directory_iterator()), 1);
}

TEST_F(SettingsFileTest, StaleTemporaryFilesAreRemoved) {
  fs::create_directories(dir);
  const std::string left_by_a_kill = ".settings.json.Ab3xZ9";
  // Only a dot, then settings.json., then exactly six letters or digits counts as a temporary.
  // Names without the dot, with five or seven characters, with a hyphen, or unrelated files must
  // all stay.
  const std::string others[] = {"settings.json.Ab3xZ9", ".settings.json.Ab3xZ",
                                ".settings.json.Ab3xZ90", ".settings.json.Ab-xZ9", "notes.txt"};
  std::ofstream(dir / left_by_a_kill) << "{";
  for (const auto& name : others) std::ofstream(dir / name) << "mine";
  SettingsFile(dir, keyring).remove_stale_temporaries();
  EXPECT_FALSE(fs::exists(dir / left_by_a_kill));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir / name)) << name;
}

TEST_F(SettingsFileTest, ConcurrentSavesLeaveOneWholeRecord) {
  SettingsFile file(dir, keyring);
  std::vector<std::thread> threads;
  // Eight threads each save 20 times, each with a min_tier of its own length (1000·(t+1)).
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
  // A length that is a multiple of 1000 means the final file is one thread's whole record and not
  // a mix. Only settings.json remains, so no temporary was left behind.
  EXPECT_EQ(back->min_tier.size() % 1000, 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quistral
