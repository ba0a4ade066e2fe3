// Keyring faults against a real GNOME Keyring (keyring-session.sh): each test locks the login
// collection or stops the daemon, so each runs in a session of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "credentials/api_key_writer.hpp"
#include "credentials/key_reader.hpp"
#include "credentials/timed_store.hpp"
#include "log/log.hpp"
#include "platform/secret_service_store.hpp"
#include "runtime/worker_pool.hpp"

namespace quistral::credentials {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 5s;
// Only catches a hang: every wait below is for an event.
constexpr auto kHang = 60s;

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

void unlock_login_collection() {
  run("/usr/bin/python3 " QUISTRAL_KEYRING_UNLOCK);
}

// The daemon as a keyring that hangs: stopped, its callers wait, and continued, it answers them.
void signal_keyring(int signal) {
  const char* pid = std::getenv("QUISTRAL_KEYRING_PID");
  ASSERT_NE(pid, nullptr) << "run through keyring-session.sh";
  ASSERT_EQ(::kill(static_cast<pid_t>(std::atoll(pid)), signal), 0);
}

class KeyringFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    signal_keyring(SIGCONT);
    if (reading.valid()) {
      EXPECT_EQ(reading.wait_for(kHang), std::future_status::ready);
    }
    log::set_sink_for_testing(nullptr);
  }

  // Reads the stored key as the application does at start, on a task of its own.
  std::future<std::optional<std::string>> read_until_answered() {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    reading = boost::asio::co_spawn(
        pool.make_strand(),
        read_stored_api_key(
            store, KeyRetry{200ms, 1s}, [] { return true; },
            [answer](std::optional<std::string> key) { answer->set_value(std::move(key)); }),
        boost::asio::use_future);
    return future;
  }

  bool logged(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
          if (line.find(text) != std::string::npos) return true;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  TimedCredentialStore store{platform::make_secret_service_store(), kTimeout};
  runtime::WorkerPool pool{1};
  std::future<void> reading;
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A key behind a locked collection is there but out of reach: the user must hear of it.
TEST_F(KeyringFaults, LockedCollectionIsAWarnNotNoKey) {
  ASSERT_TRUE(store_api_key(store, "behind-the-lock"));
  lock_login_collection();
  EXPECT_EQ(read_api_key(store), std::nullopt);
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to read API key from keyring: "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("behind-the-lock"), std::string::npos);
}

// Locked with no prompt to show: the read fails at once and is tried again, quietly, until the
// collection is unlocked another way; then the key comes.
TEST_F(KeyringFaults, LockedThenUnlockedCollectionGivesTheKey) {
  ASSERT_TRUE(store_api_key(store, "behind-the-lock"));
  lock_login_collection();
  auto answer = read_until_answered();
  ASSERT_TRUE(
      logged(" WARN quistral_gui: Failed to read API key from keyring: the keyring "
             "collection holding the key is locked"));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  unlock_login_collection();
  ASSERT_EQ(answer.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(answer.get(), "behind-the-lock");
  std::lock_guard lock(mutex);
  EXPECT_EQ(lines.size(), 1u) << "one WARN for all the tries";
}

// A daemon stopped past the time-out: the read is reported as failed, yet its answer is taken
// when the daemon goes on.
TEST_F(KeyringFaults, StoppedKeyringsLateAnswerIsTaken) {
  ASSERT_TRUE(store_api_key(store, "late-key"));
  signal_keyring(SIGSTOP);
  auto answer = read_until_answered();
  ASSERT_TRUE(
      logged(" WARN quistral_gui: Failed to read API key from keyring: the keyring did "
             "not answer within 5 s"));
  EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
  signal_keyring(SIGCONT);
  ASSERT_EQ(answer.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(answer.get(), "late-key");
}

// Key writes made while the daemon is stopped return at once and land in order once it goes on:
// the last key given is the one stored.
TEST_F(KeyringFaults, WritesWhileStoppedLandInOrder) {
  ASSERT_TRUE(store_api_key(store, "before"));
  ApiKeyWriter writer(store);
  signal_keyring(SIGSTOP);
  writer.store("first");
  writer.remove();
  writer.store("last");
  EXPECT_FALSE(writer.wait_until_written(0s));
  signal_keyring(SIGCONT);
  ASSERT_TRUE(writer.wait_until_written(kHang));
  EXPECT_EQ(read_api_key(store), "last");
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
