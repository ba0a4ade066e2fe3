#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "quic_consumer/protocol.hpp"

namespace quistral::quic_consumer::testing {

// Runs one coroutine to its end on a private loop.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> work) {
  // Through an optional, because the spawn machinery wants a default-constructible result.
  auto wrapped = [](boost::asio::awaitable<T> w) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(w);
  };
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, wrapped(std::move(work)), boost::asio::use_future);
  io.run();
  return std::move(*result.get());
}

inline void run_awaitable(boost::asio::awaitable<void> work) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  result.get();
}

// A stream whose bytes are known up front; past them it fails like a stream that ended.
class FakeStream final : public StreamReader {
 public:
  explicit FakeStream(std::string bytes, std::string end_error = "stream finished early")
      : bytes_(std::move(bytes)), end_error_(std::move(end_error)) {}

  boost::asio::awaitable<Expected<std::string>> read_exact(std::size_t n) override {
    if (bytes_.size() - pos_ < n) {
      pos_ = bytes_.size();
      co_return Error{end_error_};
    }
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    co_return out;
  }

  std::size_t consumed() const { return pos_; }

 private:
  std::string bytes_;
  std::string end_error_;
  std::size_t pos_ = 0;
};

// Collects the client's log lines while alive; lines may come from another thread.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink_for_testing([this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
      }
      changed_.notify_all();
    });
  }
  ~LogCapture() { log::set_sink_for_testing(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The message part of every line of the QUIC client's target, in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_locked();
  }

  // Whole lines, level and target included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(messages_locked()); });
  }

 private:
  std::vector<std::string> messages_locked() const {
    std::vector<std::string> out;
    const std::string marker = std::string(log::kQuicConsumer) + ": ";
    for (const auto& line : lines_) {
      const auto at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

inline std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
}

}  // namespace quistral::quic_consumer::testing
