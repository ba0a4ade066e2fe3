#pragma once

#include "json/record.hpp"

namespace quistral {

// Content of the `Status` variant of the three feed envelopes.
struct FeedStatus {
  bool connected = false;
  friend bool operator==(const FeedStatus&, const FeedStatus&) = default;
};

// The `Ping` variant of the three feed envelopes: no content.
struct FeedPing {
  friend bool operator==(const FeedPing&, const FeedPing&) = default;
};

}  // namespace quistral

namespace quistral::json {

template <>
struct Mapping<FeedStatus> {
  static RecordDesc describe() {
    return record<FeedStatus>("FeedStatus", {field<&FeedStatus::connected>("connected")});
  }
};

}  // namespace quistral::json
