#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "credentials/timed_store.hpp"

namespace quistral::credentials {

// The page's changes to the stored API key. Each is written on the credential store's thread in
// the order it was made, so the last one wins, and nobody waits for it: a keyring that answers
// late never holds up a settings save. A write the store refuses changes nothing and is not
// reported, as when the save waited for it.
class ApiKeyWriter {
 public:
  explicit ApiKeyWriter(TimedCredentialStore& store);

  void store(std::string key);
  void remove();

  // Whether the page has stored or removed a key in this run: its choice then wins over a key
  // that the store hands over late.
  bool page_chose_key() const noexcept;

  // Waits at most `limit` for the changes made so far to be written; false when time ran out.
  bool wait_until_written(std::chrono::milliseconds limit);

 private:
  struct Pending;
  void post(std::function<void(CredentialStore&)> write);

  TimedCredentialStore& store_;
  std::atomic<bool> chosen_{false};
  // Shared with the queued writes, which may outlive this object.
  std::shared_ptr<Pending> pending_;
};

}  // namespace quistral::credentials
