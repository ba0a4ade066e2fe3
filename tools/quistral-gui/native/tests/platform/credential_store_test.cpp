/*
 * Tests read_api_key, store_api_key and delete_api_key against failing stores: a
 * MemoryCredentialStore with injected failures, and a Secret Service store created without a D-Bus
 * session. In each case only the read writes a WARN line. The store call returns false and the
 * delete logs nothing, and an entry that could not be opened keeps its old value.
 */
#include "credentials/credential_store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "platform/secret_service_store.hpp"

namespace quistral::credentials {
namespace {

// Captures every log line into `lines` for one test, then restores the default sink.
class CredentialFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { log::set_sink_for_testing(nullptr); }
  std::vector<std::string> lines;
};

TEST_F(CredentialFailures, EntryThatCannotBeOpenedWarnsOnReadOnly) {
  MemoryCredentialStore store;
  store.put_raw(kCredentialService, kCredentialUser, "kept");
  // Opening the entry now fails with this message, which the read logs after "Failed to create
  // keyring entry: ".
  store.fail_entry_check("name too long for the store");

  EXPECT_EQ(read_api_key(store), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to create keyring entry: name too long "
                          "for the store"),
            std::string::npos)
      << lines[0];

  EXPECT_FALSE(store_api_key(store, "new"));
  delete_api_key(store);
  EXPECT_EQ(lines.size(), 1u) << "store and delete stay silent";
  EXPECT_EQ(store.raw(kCredentialService, kCredentialUser), "kept");
}

TEST_F(CredentialFailures, UnreachableStoreWarnsOnReadAndIsSilentOtherwise) {
  MemoryCredentialStore store;
  // The newline in the store's message must appear in the log as backslash and n, so a store error
  // cannot start a log line of its own.
  store.fail_operations("no access to the store\n(forged line)");
  EXPECT_EQ(read_api_key(store), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to read API key from keyring: no access "
                          "to the store\\n(forged line)"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(store_api_key(store, "k"));
  delete_api_key(store);
  EXPECT_EQ(lines.size(), 1u);
}

// A lone 0xff byte is not UTF-8, so the call fails before any entry is written.
TEST_F(CredentialFailures, KeysThatAreNotUtf8AreNotStored) {
  MemoryCredentialStore store;
  EXPECT_FALSE(store_api_key(store, "\xff"));
  EXPECT_EQ(store.raw(kCredentialService, kCredentialUser), std::nullopt);
}

// Without a D-Bus session there is no Secret Service: the read warns and gives none, the
// store refuses, and nothing blocks or crashes.
TEST_F(CredentialFailures, SecretServiceWithoutSessionBus) {
  // The process id in the directory name keeps concurrent runs from sharing one runtime directory.
  const std::filesystem::path runtime =
      std::filesystem::temp_directory_path() / ("quistral-no-bus-" + std::to_string(getpid()));
  std::filesystem::create_directories(runtime);
  // With no bus address, no display and an empty runtime directory, the store has no session bus
  // to reach.
  ASSERT_EQ(unsetenv("DBUS_SESSION_BUS_ADDRESS"), 0);
  ASSERT_EQ(unsetenv("DISPLAY"), 0);
  ASSERT_EQ(unsetenv("WAYLAND_DISPLAY"), 0);
  ASSERT_EQ(setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);

  std::unique_ptr<CredentialStore> store = platform::make_secret_service_store();
  EXPECT_EQ(read_api_key(*store), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to read API key from keyring: "),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(store_api_key(*store, "k"));
  delete_api_key(*store);
  EXPECT_EQ(lines.size(), 1u);
  std::filesystem::remove_all(runtime);
}

}  // namespace
}  // namespace quistral::credentials
