// Reads arbitrary bytes as what a QUIC alert feed server sends: the reply line on the control
// stream, then one framed message on a one-way stream, whose payload goes to the message reader
// as in the client.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "quic_consumer/protocol.hpp"
#include "records/server_message.hpp"

namespace {

namespace asio = boost::asio;
using quistral::Expected;
namespace quic = quistral::quic_consumer;

// A stream over the input bytes; reading past their end fails like a stream that ended early.
class MemoryStream : public quic::StreamReader {
 public:
  explicit MemoryStream(std::string_view bytes) : rest_(bytes) {}
  asio::awaitable<Expected<std::string>> read_exact(std::size_t n) override {
    if (n > rest_.size()) {
      rest_ = {};
      co_return quistral::Error{"stream ended"};
    }
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    co_return out;
  }

 private:
  std::string_view rest_;
};

asio::awaitable<void> exercise(std::string_view bytes) {
  MemoryStream control(bytes);
  auto reply = co_await quic::read_line(control);
  std::string_view after_line;
  if (reply) {
    if (reply->size() > quic::kMaxReplyBytes || reply->find('\n') != std::string::npos ||
        quic::utf8_error(*reply)) {
      std::abort();
    }
    if (quic::reply_accepted(*reply) != (reply->find("\"ok\"") != std::string::npos)) std::abort();
    after_line = bytes.substr(reply->size() + 1);
  }

  MemoryStream stream(after_line);
  auto message = co_await quic::read_stream_message(stream);
  if (!message) co_return;
  if (after_line.size() < 4) std::abort();
  const auto* p = reinterpret_cast<const unsigned char*>(after_line.data());
  const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                               (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (message->size() != length || length > quic::kMaxMessageBytes ||
      after_line.substr(4, length) != *message || quic::utf8_error(*message)) {
    std::abort();
  }
  (void)quistral::parse_server_message(*message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  asio::co_spawn(io, exercise(std::string_view(reinterpret_cast<const char*>(data), size)),
                 asio::detached);
  io.run();
  return 0;
}
