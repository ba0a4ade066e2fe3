#pragma once

#include <algorithm>
#include <future>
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

// Collects log lines (message part only) while alive.
class LogCapture {
 public:
  LogCapture() {
    log::set_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogCapture() { log::set_sink_for_testing(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines that end with " <target>: <message>", as the message part.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string marker = std::string(log::kQuicConsumer) + ": ";
    for (const auto& line : lines_) {
      const auto at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }
  std::vector<std::string> levels_and_messages() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

}  // namespace quistral::quic_consumer::testing
