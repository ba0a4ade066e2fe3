#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "feed_test_support.hpp"
#include "feeds/alert_cache_writer.hpp"

namespace quistral {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::alert_row;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file a save of the list's present rows writes.
std::string read_file_after_rows(const SharedAlertList& list) {
  std::vector<AlertRow> rows;
  for (const auto& row : *list->rows.lock()) rows.push_back(clone_alert_row(row));
  return serialize_alert_rows(rows);
}

// A folder of the test's own, which does not exist yet.
fs::path test_folder() {
  return fs::temp_directory_path() /
         ("quistral-cache-" + std::to_string(::getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// The cache writer on a single-threaded context that the test steps, its file work on a pool.
class CacheWriterRig {
 public:
  explicit CacheWriterRig(fs::path path) : path_(std::move(path)) {}

  void add_rows(int n) {
    auto rows = list_->rows.lock();
    for (int i = 0; i < n; ++i) rows->push_front(alert_row("S" + std::to_string(i)));
  }

  void start(std::chrono::milliseconds delay) {
    CacheWriterOptions options;
    options.delay = delay;
    options.on_saved = [this] { ++saves_; };
    options.on_finished = [this] { finished_ = true; };
    asio::co_spawn(ctx_,
                   run_alert_cache_writer(path_, std::move(shutdown_rx_), notify_, list_,
                                          blocking_.get_executor(), options),
                   asio::detached);
    step();
  }

  void step() {
    for (;;) {
      ctx_.restart();
      if (ctx_.poll() == 0) return;
    }
  }
  bool run_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      ctx_.restart();
      ctx_.run_for(5ms);
    }
    return true;
  }

  fs::path path_;
  asio::io_context ctx_;
  asio::thread_pool blocking_{1};
  SharedAlertList list_ = std::make_shared<AlertList>();
  SharedNotify notify_ = std::make_shared<runtime::Notify>();
  std::pair<runtime::SignalSender, runtime::SignalReceiver> shutdown_ = runtime::make_watch(false);
  runtime::SignalSender& shutdown_tx_ = shutdown_.first;
  runtime::SignalReceiver shutdown_rx_ = shutdown_.second;
  std::atomic<int> saves_{0};
  std::atomic<bool> finished_{false};
};

class CacheWriterTest : public ::testing::Test, protected CacheWriterRig {
 protected:
  CacheWriterTest() : CacheWriterRig(test_folder() / "config" / "alert_cache.json") {}
  void SetUp() override { fs::remove_all(folder_); }
  void TearDown() override { fs::remove_all(folder_); }

  const fs::path folder_ = test_folder();
};

TEST_F(CacheWriterTest, OneAlertGivesOneWriteAfterTheDelayInANewFolder) {
  testing::LogCapture logs;
  start(50ms);
  add_rows(1);
  notify_->notify_one();
  ASSERT_TRUE(run_until([&] { return saves_ == 1; }));
  EXPECT_EQ(read_file(path_), serialize_alert_rows({alert_row("S0")}));
  shutdown_tx_.send(true);
  ASSERT_TRUE(run_until([&] { return finished_.load(); }));
  EXPECT_EQ(saves_, 2);  // no write beyond the one for the alert and the final flush
  EXPECT_EQ(logs.count("INFO quistral_gui: Alert cache writer: final flush on shutdown"), 1u);
  EXPECT_EQ(logs.count("WARN"), 0u);
}

TEST_F(CacheWriterTest, BurstDuringTheWaitCostsOneMoreWriteOnly) {
  start(50ms);
  add_rows(1);
  notify_->notify_one();  // wakes the waiting writer
  notify_->notify_one();  // the writer is not waiting: stored
  notify_->notify_one();  // adds nothing
  ASSERT_TRUE(run_until([&] { return saves_ == 2; }));
  shutdown_tx_.send(true);
  ASSERT_TRUE(run_until([&] { return finished_.load(); }));
  EXPECT_EQ(saves_, 3);
}

TEST_F(CacheWriterTest, WritesTheHundredNewestRows) {
  add_rows(250);
  asio::co_spawn(ctx_, save_alert_cache(path_, list_, blocking_.get_executor()), asio::detached);
  ASSERT_TRUE(run_until([&] { return fs::exists(path_); }));
  auto rows = deserialize_alert_rows(read_file(path_));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 100u);
  EXPECT_EQ(rows->front().symbol, "S249");
  EXPECT_EQ(rows->back().symbol, "S150");
}

TEST_F(CacheWriterTest, ShutdownDuringTheWaitFlushesAtOnce) {
  start(1h);
  add_rows(2);
  notify_->notify_one();
  step();
  shutdown_tx_.send(true);
  ASSERT_TRUE(run_until([&] { return finished_.load(); }));
  EXPECT_EQ(saves_, 1);
  auto rows = deserialize_alert_rows(read_file(path_));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 2u);
}

// The writer alone follows a clear, at once and whatever it was waiting for: the file goes when
// the list is still empty, or holds what arrived since; a pending save still writes afterwards.
TEST_F(CacheWriterTest, ClearIsFollowedAtOnceByRemovalOrRewrite) {
  struct Case {
    const char* name;
    bool save_pending;  // a wake-up's wait is running when the clear comes
    int rows_since;     // alerts delivered between the clear and the writer's turn
  };
  const Case cases[] = {
      {.name = "idle, nothing since", .save_pending = false, .rows_since = 0},
      {.name = "idle, rows since", .save_pending = false, .rows_since = 2},
      {.name = "waiting, nothing since", .save_pending = true, .rows_since = 0},
      {.name = "waiting, rows since", .save_pending = true, .rows_since = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    fs::create_directories(path_.parent_path());
    std::ofstream(path_) << "rows from before the clear";
    CacheWriterRig writer(path_);  // a fresh writer for each case, on the same path
    writer.add_rows(5);
    writer.start(1h);
    if (c.save_pending) {
      writer.notify_->notify_one();
      writer.step();
    }
    writer.list_->clear();
    writer.add_rows(c.rows_since);  // before the writer's turn comes
    const std::string expected = read_file_after_rows(writer.list_);
    ASSERT_TRUE(writer.run_until([&] {
      if (c.rows_since == 0) return !fs::exists(path_);
      return fs::exists(path_) && read_file(path_) == expected;
    }));
    EXPECT_EQ(writer.saves_, 0) << "a clear is no save of its own";
    EXPECT_EQ(logs.count("WARN"), 0u);
    // The save that was pending (or the final flush) writes the list as it is now.
    writer.shutdown_tx_.send(true);
    ASSERT_TRUE(writer.run_until([&] { return writer.finished_.load(); }));
    EXPECT_EQ(read_file(path_), read_file_after_rows(writer.list_));
    fs::remove_all(folder_);
  }
}

// A save that copied the rows before a clear never puts them on disk: its write, held back here
// until the clear has happened, is dropped before it replaces the file.
TEST_F(CacheWriterTest, SaveCopiedBeforeAClearNeverLands) {
  add_rows(3);
  fs::create_directories(path_.parent_path());
  asio::io_context held_back;  // the blocking work waits here until the test runs it
  bool saved = false;
  asio::co_spawn(
      ctx_,
      [](fs::path p, SharedAlertList l, asio::any_io_executor b,
         bool& done) -> asio::awaitable<void> {
        co_await save_alert_cache(p, l, b);
        done = true;
      }(path_, list_, held_back.get_executor(), saved),
      asio::detached);
  step();  // the copy is taken, the write waits
  list_->clear();
  held_back.run();
  ASSERT_TRUE(run_until([&] { return saved; }));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::is_empty(path_.parent_path()));  // no temporary file left behind
  // A save copied after the clear writes.
  add_rows(1);
  held_back.restart();
  saved = false;
  asio::co_spawn(
      ctx_,
      [](fs::path p, SharedAlertList l, asio::any_io_executor b,
         bool& done) -> asio::awaitable<void> {
        co_await save_alert_cache(p, l, b);
        done = true;
      }(path_, list_, held_back.get_executor(), saved),
      asio::detached);
  step();
  held_back.run();
  ASSERT_TRUE(run_until([&] { return saved; }));
  EXPECT_EQ(read_file(path_), serialize_alert_rows({alert_row("S0")}));
}

TEST_F(CacheWriterTest, UnwritablePathIsAWarningAndTheWriterGoesOn) {
  testing::LogCapture logs;
  fs::create_directories(folder_);
  std::ofstream(folder_ / "config") << "a file where the folder should be";
  start(10ms);
  add_rows(1);
  notify_->notify_one();
  ASSERT_TRUE(run_until([&] { return saves_ == 1; }));
  EXPECT_EQ(logs.count("WARN quistral_gui: Failed to write alert cache: "), 1u);
  notify_->notify_one();
  ASSERT_TRUE(run_until([&] { return saves_ == 2; }));
  EXPECT_EQ(logs.count("WARN quistral_gui: Failed to write alert cache: "), 2u);
}

}  // namespace
}  // namespace quistral
