#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "credentials/credential_store.hpp"

namespace quistral::credentials {

// How long one keyring call may take before its caller gives up.
inline constexpr std::chrono::milliseconds kKeyringTimeout{10'000};

// Runs every call of another store on one thread of its own, in the order they came, and waits
// at most the time-out for it. A store that does not answer (a keyring behind an unlock prompt, a
// Secret Service that never replies) then costs each caller the time-out and a clear error, never
// more; calls whose caller gave up while they were still queued are skipped. Destruction abandons
// what still runs and joins the thread.
class TimedCredentialStore final : public CredentialStore {
 public:
  TimedCredentialStore(std::unique_ptr<CredentialStore> inner, std::chrono::milliseconds timeout);
  TimedCredentialStore(const TimedCredentialStore&) = delete;
  TimedCredentialStore& operator=(const TimedCredentialStore&) = delete;
  ~TimedCredentialStore() override;

  // No call into the store: the names are checked against its limits only.
  Expected<void> check_entry(std::string_view service, std::string_view user) override;
  SecretLookup read(std::string_view service, std::string_view user, Unlock unlock) override;
  Expected<void> write(std::string_view service, std::string_view user,
                       std::string_view secret) override;
  // A write still running at the time-out goes on, and `landed` learns of its success.
  Expected<void> write_noting_late(std::string_view service, std::string_view user,
                                   std::string_view secret, std::function<void()> landed) override;
  Expected<void> remove(std::string_view service, std::string_view user) override;
  void abandon_calls() noexcept override;

  // Queues `work` behind every call queued before it, with nobody waiting for it: it runs on the
  // store's thread however long the store takes, and is dropped unrun only once the store is
  // abandoned. What it does with the store's answer, and when, is its own affair.
  void post(std::function<void(CredentialStore& inner)> work);

  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  // "the keyring did not answer within N s"
  std::string timeout_text() const;

 private:
  struct Job {
    std::function<void()> work;
    std::shared_ptr<bool> abandoned;  // guarded by mutex_
  };
  // `late`, when given, gets the result of a call that ran on after its caller gave up.
  template <typename Result>
  Result call(std::function<Result()> work, Result on_timeout,
              std::function<void(Result)> late = {});
  void serve();

  std::unique_ptr<CredentialStore> inner_;
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace quistral::credentials
