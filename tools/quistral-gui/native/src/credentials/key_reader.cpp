/*
 * Runs each lookup of the stored API key as a job on the timed store's thread and waits for it in
 * a coroutine, first no longer than the store's time-out and then with no bound. The job stores
 * its answer in a shared Attempt under the mutex before notifying, so a take after either wake-up
 * finds the answer or can still wait for the notification. A ReadFailed answer is retried after a
 * doubling pause; every other status ends the coroutine with at most one call of `answered`, and
 * only while `wanted` still holds.
 */
#include "credentials/key_reader.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/notify.hpp"
#include "runtime/select.hpp"

namespace quistral::credentials {
namespace {

namespace asio = boost::asio;

// One read on the store's thread, and its answer for the waiting coroutine. The answer is in
// place before the notification, so whoever sees no answer can still wait for the notification.
struct Attempt {
  std::mutex mutex;
  std::optional<StoredKey> answer;
  runtime::Notify done;

  std::optional<StoredKey> take() {
    std::lock_guard lock(mutex);
    return std::exchange(answer, std::nullopt);
  }
};

}  // namespace

asio::awaitable<void> read_stored_api_key(
    TimedCredentialStore& store, KeyRetry retry, std::function<bool()> wanted,
    std::function<void(std::optional<std::string>)> answered) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool warned = false;
  Unlock unlock = Unlock::Ask;
  std::chrono::milliseconds pause = retry.first;
  for (;;) {
    if (!wanted()) co_return;
    // A fresh Attempt for each try, owned jointly with the job, so the job can write its answer
    // even after this coroutine has moved on.
    auto attempt = std::make_shared<Attempt>();
    store.post([attempt, unlock](CredentialStore& inner) {
      StoredKey answer = look_up_api_key(inner, unlock);
      {
        std::lock_guard lock(attempt->mutex);
        attempt->answer = std::move(answer);
      }
      attempt->done.notify_one();
    });
    timer.expires_after(store.timeout());
    co_await runtime::wait_any(attempt->done.async_wait(asio::deferred),
                               timer.async_wait(asio::deferred));
    std::optional<StoredKey> answer = attempt->take();
    // Empty only when the time-out won the race: the job is still running and nothing is given up.
    if (!answer) {
      // `warned` is shared with the ReadFailed case below, so a run logs at most one of these
      // warnings.
      if (!std::exchange(warned, true)) {
        warn_unread_api_key({StoredKey::Status::ReadFailed, {}, store.timeout_text()});
      }
      co_await attempt->done.async_wait(asio::use_awaitable);
      // The notification comes only after the answer is stored, so the answer is present here.
      answer = attempt->take();
    }

    switch (answer->status) {
      case StoredKey::Status::Found:
        if (wanted()) answered(std::move(answer->key));
        co_return;
      case StoredKey::Status::NotFound:
        if (wanted()) answered(std::nullopt);
        co_return;
      case StoredKey::Status::EntryFailed:
      case StoredKey::Status::NotText:
        warn_unread_api_key(*answer);
        if (wanted()) answered(std::nullopt);
        co_return;
      case StoredKey::Status::ReadFailed:
        if (!std::exchange(warned, true)) warn_unread_api_key(*answer);
        break;
    }
    // The user may have dismissed the unlock prompt: later tries only look.
    unlock = Unlock::DontAsk;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    // With the defaults the pauses are 2, 4, 8, 16 and 32 s, then 60 s from there on, because 64 s
    // is capped at `longest`.
    pause = std::min(pause * 2, retry.longest);
  }
}

}  // namespace quistral::credentials
