#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "credentials/timed_store.hpp"

namespace quistral::credentials {

// How soon a failed read of the stored key is tried again: the first wait, doubled after each
// failure up to the longest.
struct KeyRetry {
  std::chrono::milliseconds first{2'000};
  std::chrono::milliseconds longest{60'000};
};

// Reads the stored API key until the store answers, and hands the answer to `answered`: the key,
// or none when the store holds none or can never give it (the entry cannot be opened, the secret
// is not text). `answered` is called at most once, on the calling coroutine's executor.
//
// No read is given up: one still running when the store's time-out passes is logged as failed
// (the WARN of read_api_key, naming the time-out), and its answer is taken when it comes, however
// late. A read that fails is logged (one WARN for the run) and tried again on the back-off,
// without asking the desktop to unlock the keyring again. `wanted` is asked before each try and
// before an answer is handed over; once it says no, the reading ends quietly.
boost::asio::awaitable<void> read_stored_api_key(
    TimedCredentialStore& store, KeyRetry retry, std::function<bool()> wanted,
    std::function<void(std::optional<std::string>)> answered);

}  // namespace quistral::credentials
