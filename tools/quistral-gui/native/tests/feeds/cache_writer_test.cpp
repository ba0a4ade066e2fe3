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

class CacheWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("quistral-cache-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    path_ = folder_ / "config" / "alert_cache.json";  // the folder does not exist yet
  }
  void TearDown() override { fs::remove_all(folder_); }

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

  fs::path folder_;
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

// A save that copied the rows before a clear must not put them back after the clear deleted
// the file. The test holds the file lock to stop the save right before its rename.
TEST_F(CacheWriterTest, SaveCopiedBeforeAClearDoesNotBringTheRowsBack) {
  add_rows(3);
  fs::create_directories(path_.parent_path());
  std::unique_lock file(list_->file_mutex);
  bool saved = false;
  asio::co_spawn(
      ctx_,
      [](fs::path p, SharedAlertList l, asio::any_io_executor b,
         bool& done) -> asio::awaitable<void> {
        co_await save_alert_cache(p, l, b);
        done = true;
      }(path_, list_, blocking_.get_executor(), saved),
      asio::detached);
  // The save has its copy and its temporary file, and waits for the file lock.
  ASSERT_TRUE(run_until([&] {
    return std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator{}) ==
           1;
  }));
  bool cleared = false;
  asio::co_spawn(
      ctx_,
      [](fs::path p, SharedAlertList l, asio::any_io_executor b,
         bool& done) -> asio::awaitable<void> {
        auto r = co_await clear_alerts_and_cache(p, l, b);
        EXPECT_TRUE(r.has_value());
        done = true;
      }(path_, list_, blocking_.get_executor(), cleared),
      asio::detached);
  ASSERT_TRUE(run_until([&] { return list_->generation.load() == 1; }));
  file.unlock();
  ASSERT_TRUE(run_until([&] { return saved && cleared; }));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(fs::is_empty(path_.parent_path()));  // no temporary file left behind
  EXPECT_TRUE(list_->rows.lock()->empty());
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
