#include "credentials/timed_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace quistral::credentials {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 300ms;

// A keyring that stops answering: the memory store with its operations held.
class TimedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { log::set_sink_for_testing(nullptr); }

  MemoryCredentialStore& inner() { return *inner_; }

  std::unique_ptr<MemoryCredentialStore> owned = std::make_unique<MemoryCredentialStore>();
  MemoryCredentialStore* inner_ = owned.get();
  TimedCredentialStore timed{std::move(owned), kTimeout};
  std::vector<std::string> lines;
};

TEST_F(TimedStoreTest, AnsweringStorePassesThrough) {
  ASSERT_TRUE(store_api_key(timed, "k1"));
  EXPECT_EQ(read_api_key(timed), "k1");
  delete_api_key(timed);
  EXPECT_EQ(read_api_key(timed), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

TEST_F(TimedStoreTest, SilentStoreCostsTheTimeOutAndAClearError) {
  ASSERT_TRUE(store_api_key(timed, "old"));
  inner().hold_operations(true);

  const auto started = Clock::now();
  EXPECT_EQ(read_api_key(timed), std::nullopt);
  // Calls queued behind the silent one give up on their own time-out as well.
  EXPECT_FALSE(store_api_key(timed, "new"));
  delete_api_key(timed);
  // Each call gives up on its own time-out: none waits for the held one, which never ends. The
  // upper bound only catches a wait that does not end.
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 3 * kTimeout - 30ms);
  EXPECT_LT(took, 3 * kTimeout + 30s);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to read API key from keyring: the keyring "
                          "did not answer within 0.3 s"),
            std::string::npos)
      << lines[0];

  // Work its caller gave up on never runs later: the old key stays, as the failed store said.
  inner().hold_operations(false);
  EXPECT_EQ(read_api_key(timed), "old");
  EXPECT_EQ(inner().raw(kCredentialService, kCredentialUser), "old");
  EXPECT_EQ(inner().operations_started(), 3) << "the held read, the first store, the last read";
}

TEST_F(TimedStoreTest, DestructionDoesNotWaitForASilentStore) {
  auto inner_store = std::make_unique<MemoryCredentialStore>();
  MemoryCredentialStore& held = *inner_store;
  held.hold_operations(true);
  auto store = std::make_unique<TimedCredentialStore>(std::move(inner_store), 60s);
  std::thread caller([&store] { EXPECT_FALSE(store_api_key(*store, "k")); });
  // The call must be inside the held store before the owner goes away.
  while (held.operations_started() == 0) std::this_thread::yield();
  const auto started = Clock::now();
  store->abandon_calls();
  caller.join();
  store.reset();
  EXPECT_LT(Clock::now() - started, 5s);
}

}  // namespace
}  // namespace quistral::credentials
