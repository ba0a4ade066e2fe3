// Keyring faults against a real GNOME Keyring (keyring-session.sh): each test locks the login
// collection for good, so each runs in a session of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "credentials/timed_store.hpp"
#include "log/log.hpp"
#include "platform/secret_service_store.hpp"

namespace quistral::credentials {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 5s;

// Runs another program with `input` on its standard input.
void run(const std::string& command, const std::string& input = {}) {
  FILE* pipe = popen(command.c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), pipe), input.size());
  ASSERT_EQ(pclose(pipe), 0) << command;
}

// Unlocking again would take the desktop's prompt, which a session without display cannot show.
void lock_login_collection() {
  run("dbus-send --session --dest=org.freedesktop.secrets --print-reply=literal "
      "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
      "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null");
}

class KeyringFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { log::set_sink_for_testing(nullptr); }

  TimedCredentialStore store{platform::make_secret_service_store(), kTimeout};
  std::vector<std::string> lines;
};

// A key behind a locked collection is there but out of reach: the user must hear of it.
TEST_F(KeyringFaults, LockedCollectionIsAWarnNotNoKey) {
  ASSERT_TRUE(store_api_key(store, "behind-the-lock"));
  lock_login_collection();
  EXPECT_EQ(read_api_key(store), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to read API key from keyring: "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("behind-the-lock"), std::string::npos);
}

// The default collection is locked, so the new key cannot be written; the old key, in the
// always open session collection, must survive the attempt.
TEST_F(KeyringFaults, RefusedStoreKeepsTheOldKey) {
  run("secret-tool store --label=old --collection=/org/freedesktop/secrets/collection/session "
      "service " +
          std::string(kCredentialService) + " user " + std::string(kCredentialUser),
      "old-key");
  lock_login_collection();
  EXPECT_FALSE(store_api_key(store, "new-key"));
  EXPECT_EQ(read_api_key(store), "old-key");
}

}  // namespace
}  // namespace quistral::credentials
