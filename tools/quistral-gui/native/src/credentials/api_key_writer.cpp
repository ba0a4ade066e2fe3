/*
 * The page's key writes and removals are queued on the timed store. Writes that have not finished
 * are counted in a shared `Pending`, so that a caller can wait, up to a limit, until all of them
 * are done.
 */
#include "credentials/api_key_writer.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quistral::credentials {

struct ApiKeyWriter::Pending {
  std::mutex mutex;
  std::condition_variable written;
  int count = 0;
};

ApiKeyWriter::ApiKeyWriter(TimedCredentialStore& store)
    : store_(store), pending_(std::make_shared<Pending>()) {}

void ApiKeyWriter::store(std::string key) {
  post([key = std::move(key)](CredentialStore& inner) { (void)store_api_key(inner, key); });
}

void ApiKeyWriter::remove() {
  post([](CredentialStore& inner) { delete_api_key(inner); });
}

bool ApiKeyWriter::page_chose_key() const noexcept {
  return chosen_.load();
}

void ApiKeyWriter::post(std::function<void(CredentialStore&)> write) {
  // `chosen_` is set before the write is queued, so `page_chose_key` is already true while the
  // write still waits its turn.
  chosen_ = true;
  {
    std::lock_guard lock(pending_->mutex);
    ++pending_->count;
  }
  store_.post([pending = pending_, write = std::move(write)](CredentialStore& inner) {
    write(inner);
    // The count drops after the write has run, whether the store accepted it or not. Every waiter
    // is then woken to check again for zero.
    std::lock_guard lock(pending->mutex);
    --pending->count;
    pending->written.notify_all();
  });
}

bool ApiKeyWriter::wait_until_written(std::chrono::milliseconds limit) {
  std::unique_lock lock(pending_->mutex);
  return pending_->written.wait_for(lock, limit, [this] { return pending_->count == 0; });
}

}  // namespace quistral::credentials
