// Reading the stored key until the keyring answers, against the memory store made to stall,
// fail and recover. Every wait is for an event (a log line, a read started, the reading's end);
// the deadlines only catch a hang.
#include "credentials/key_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "runtime/worker_pool.hpp"

namespace quistral::credentials {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kHang = 30s;
constexpr std::string_view kTimedOut =
    " WARN quistral_gui: Failed to read API key from keyring: the keyring did not answer within "
    "0.2 s";

class KeyReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_sink_for_testing([this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
  }
  void TearDown() override {
    inner.hold_operations(false);
    // The reading must be over before the store and the log sink go.
    if (finished.valid()) {
      EXPECT_EQ(finished.wait_for(kHang), std::future_status::ready);
    }
    store.reset();
    log::set_sink_for_testing(nullptr);
  }

  // The store's time-out is short only where the test holds the store past it; elsewhere a slow
  // machine must not turn a prompt answer into a late one.
  void start(std::chrono::milliseconds timeout = kHang) {
    if (!store) store.emplace(std::move(owned), timeout);
    auto on_answer = [this](std::optional<std::string> key) {
      ++answers;
      answer.set_value(std::move(key));
    };
    finished = boost::asio::co_spawn(
        pool.make_strand(),
        read_stored_api_key(
            *store, KeyRetry{10ms, 40ms}, [this] { return wanted.load(); }, std::move(on_answer)),
        boost::asio::use_future);
  }

  // Waits until `done` holds; false when it did not within the hang deadline.
  template <typename Done>
  static bool eventually(Done done) {
    const auto deadline = Clock::now() + kHang;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }
  bool logged_line(std::string_view text) {
    for (const auto& line : logged()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::optional<std::string> taken() {
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(kHang), std::future_status::ready);
    return future.get();
  }

  std::unique_ptr<MemoryCredentialStore> owned = std::make_unique<MemoryCredentialStore>();
  MemoryCredentialStore& inner = *owned;
  std::optional<TimedCredentialStore> store;
  runtime::WorkerPool pool{1};
  std::atomic<bool> wanted{true};
  std::atomic<int> answers{0};
  std::promise<std::optional<std::string>> answer;
  std::future<void> finished;
  std::mutex mutex;
  std::vector<std::string> lines;
};

TEST_F(KeyReaderTest, AnAnswerInTimeIsHandedOverQuietly) {
  inner.put_raw(kCredentialService, kCredentialUser, "stored-key");
  start();
  EXPECT_EQ(taken(), "stored-key");
  ASSERT_EQ(finished.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(inner.reads_asking_to_unlock(), 1) << "the first read may ask to unlock";
}

TEST_F(KeyReaderTest, NoStoredKeyIsNoneAndTheEnd) {
  start();
  EXPECT_EQ(taken(), std::nullopt);
  ASSERT_EQ(finished.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(inner.operations_started(), 1);
  EXPECT_TRUE(logged().empty());
}

// The read outlives its time-out: the user is told, and the key is taken when the keyring
// answers, from that same read.
TEST_F(KeyReaderTest, ALateAnswerIsTakenWhenItComes) {
  inner.put_raw(kCredentialService, kCredentialUser, "late-key");
  inner.hold_operations(true);
  start(200ms);
  ASSERT_TRUE(eventually([this] { return logged_line(kTimedOut); }));
  EXPECT_EQ(answers, 0);
  inner.hold_operations(false);
  EXPECT_EQ(taken(), "late-key");
  ASSERT_EQ(finished.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(inner.operations_started(), 1);
  EXPECT_EQ(logged().size(), 1u);
}

// A keyring that fails (locked, or not there yet) is asked again and again, without another
// unlock prompt and without another WARN, until it gives the key.
TEST_F(KeyReaderTest, FailedReadsAreTriedAgainUntilTheKeyringAnswers) {
  inner.put_raw(kCredentialService, kCredentialUser, "unlocked-key");
  inner.fail_operations("the keyring collection holding the key is locked");
  start();
  ASSERT_TRUE(eventually([this] { return inner.operations_started() >= 4; }));
  EXPECT_EQ(answers, 0);
  inner.fail_operations(std::nullopt);
  EXPECT_EQ(taken(), "unlocked-key");
  ASSERT_EQ(finished.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(inner.reads_asking_to_unlock(), 1);
  const auto warned = logged();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" WARN quistral_gui: Failed to read API key from keyring: the keyring "
                           "collection holding the key is locked"),
            std::string::npos)
      << warned[0];
}

// Once the page has chosen a key, the stored one no longer matters: a late answer is not handed
// over, and a failing keyring is not asked again.
TEST_F(KeyReaderTest, ThePagesChoiceEndsTheReading) {
  inner.put_raw(kCredentialService, kCredentialUser, "stored-key");
  inner.hold_operations(true);
  start(200ms);
  ASSERT_TRUE(eventually([this] { return logged_line(kTimedOut); }));
  wanted = false;
  inner.hold_operations(false);
  ASSERT_EQ(finished.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(answers, 0);

  wanted = true;
  inner.fail_operations("locked");
  answer = {};
  start();
  ASSERT_TRUE(eventually([this] { return inner.operations_started() >= 3; }));
  wanted = false;
  ASSERT_EQ(finished.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(answers, 0);
}

// Asking again cannot help an entry that cannot be opened or a secret that is not text: none at
// once, with the WARN read_api_key gives.
TEST_F(KeyReaderTest, LastingFailuresAreNoneWithTheirWarn) {
  struct Case {
    std::string name{};
    std::function<void()> make{};
    std::string warn{};
  };
  const Case cases[] = {
      {.name = "entry cannot be opened",
       .make = [this] { inner.fail_entry_check("names too long"); },
       .warn = " WARN quistral_gui: Failed to create keyring entry: names too long"},
      {.name = "secret is not text",
       .make = [this] { inner.put_raw(kCredentialService, kCredentialUser, "\xff\xfe"); },
       .warn = " WARN quistral_gui: Failed to read API key from keyring: the stored secret is not "
               "valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      lines.clear();
    }
    answer = {};
    c.make();
    const int before = inner.operations_started();
    start();
    EXPECT_EQ(taken(), std::nullopt);
    ASSERT_EQ(finished.wait_for(kHang), std::future_status::ready);
    EXPECT_LE(inner.operations_started(), before + 1);
    const auto warned = logged();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find(c.warn), std::string::npos) << warned[0];
    inner.fail_entry_check(std::nullopt);
  }
}

// The tasks end (the application quits, its io_context goes) while a read is still out in a
// keyring past its time-out; the keyring answers afterwards, or just as they end. The answer's
// wake-up must not touch the waiting task's strand or context, which are gone or going.
TEST_F(KeyReaderTest, AnAnswerAfterTheTasksEndedTouchesNothingOfTheirs) {
  struct Case {
    std::string name{};
    bool answer_while_ending = false;
  };
  const Case cases[] = {
      {.name = "the keyring answers after the tasks have ended"},
      {.name = "the keyring answers as the tasks end", .answer_while_ending = true},
  };
  inner.put_raw(kCredentialService, kCredentialUser, "late-key");
  store.emplace(std::move(owned), 200ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      lines.clear();
    }
    inner.hold_operations(true);
    auto tasks = std::make_unique<runtime::WorkerPool>(2);
    auto handed = std::make_shared<std::atomic<int>>(0);
    boost::asio::co_spawn(tasks->make_strand(),
                          read_stored_api_key(
                              *store, KeyRetry{10ms, 40ms}, [] { return true; },
                              [handed](std::optional<std::string>) { ++*handed; }),
                          boost::asio::detached);
    // Past its time-out the reading waits for nothing but the keyring's answer.
    ASSERT_TRUE(eventually([this] { return logged_line(kTimedOut); }));
    std::thread answering;
    if (c.answer_while_ending) answering = std::thread([this] { inner.hold_operations(false); });
    tasks.reset();
    if (answering.joinable()) answering.join();
    inner.hold_operations(false);
    // The store runs its work in order: once this has run, the answer has been delivered.
    std::promise<void> delivered;
    store->post([&delivered](CredentialStore&) { delivered.set_value(); });
    ASSERT_EQ(delivered.get_future().wait_for(kHang), std::future_status::ready);
    EXPECT_LE(handed->load(), 1);
  }
}

}  // namespace
}  // namespace quistral::credentials
