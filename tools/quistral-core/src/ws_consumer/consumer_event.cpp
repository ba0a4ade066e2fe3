/*
 * Turns one alert feed text into what the client does with it. A text that does not parse is
 * logged at WARN with the reader's error and the whole text, both escaped, and yields nothing to
 * do. A parsed message is mapped by alternative, and each DEBUG line goes through the client's own
 * MessageLog.
 */
#include "ws_consumer/consumer_event.hpp"

#include "records/server_message.hpp"
#include "util/text.hpp"

namespace quistral {

AlertFeedMessage to_consumer_event(std::string_view text, const MessageLog& lines) {
  auto message = parse_server_message(text);
  if (!message) {
    log::line(log::Level::Warn, lines.target, lines.unreadable,
              escape_control(message.error().message), escape_control(text));
    return std::monostate{};
  }
  return std::visit(
      [&lines](auto& content) -> AlertFeedMessage {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, AlertRow>) {
          return ConsumerEvent(std::move(content));
        } else if constexpr (std::is_same_v<T, NewsContext>) {
          log::line(log::Level::Debug, lines.target, lines.news_context,
                    escape_control(content.symbol));
          return ConsumerEvent(std::move(content));
        } else if constexpr (std::is_same_v<T, FeedStatus>) {
          log::line(log::Level::Debug, lines.target, lines.status, content.connected);
          // A Status envelope is reported as the same connected or disconnected event a connection
          // cycle gives.
          if (content.connected) return ConsumerEvent(ConsumerConnected{});
          return ConsumerEvent(ConsumerDisconnected{});
        } else {
          // Every alternative not matched above becomes a ping to answer.
          return FeedPing{};
        }
      },
      *message);
}

}  // namespace quistral
