/*
 * Decorates another credential store: its calls run one at a time, in FIFO order, on a thread of
 * its own, while callers wait on a condition variable for no longer than `timeout_`. `mutex_`
 * guards the queue, `stopping_`, each job's `abandoned` flag and each call's outcome. `serve` pops
 * jobs, skips abandoned ones and runs each job with the lock released. A caller that times out
 * marks its job abandoned, and a late result then goes to `late` when one was given.
 */
#include "credentials/timed_store.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

namespace quistral::credentials {

TimedCredentialStore::TimedCredentialStore(std::unique_ptr<CredentialStore> inner,
                                           std::chrono::milliseconds timeout)
    : inner_(std::move(inner)), timeout_(timeout), thread_([this] { serve(); }) {}

TimedCredentialStore::~TimedCredentialStore() {
  // `stopping_` is set first, so `serve` returns at its next check. A job that is running at that
  // moment still finishes before `join` returns.
  abandon_calls();
  thread_.join();
}

void TimedCredentialStore::abandon_calls() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  inner_->abandon_calls();
}

std::string TimedCredentialStore::timeout_text() const {
  // For example, 10000 ms prints as "10" and 2500 ms as "2.5", because `{:g}` drops trailing
  // zeros.
  return fmt::format("the keyring did not answer within {:g} s",
                     std::chrono::duration<double>(timeout_).count());
}

void TimedCredentialStore::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // This is checked before the queue, so jobs still queued at shutdown are dropped unrun.
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (*job.abandoned) continue;
    // The lock is released for the work, so callers can queue jobs and time out while the inner
    // store blocks.
    lock.unlock();
    job.work();
    lock.lock();
  }
}

template <typename Result>
Result TimedCredentialStore::call(std::function<Result()> work, Result on_timeout,
                                  std::function<void(Result)> late) {
  // Shared with the job, which may outlive this call when the store answers late.
  struct Outcome {
    std::optional<Result> value;
  };
  auto outcome = std::make_shared<Outcome>();
  auto abandoned = std::make_shared<bool>(false);
  std::unique_lock lock(mutex_);
  // After shutdown, nothing is queued and the caller gets the time-out result at once.
  if (stopping_) return on_timeout;
  queue_.push_back(
      Job{[this, outcome, abandoned, work = std::move(work), late = std::move(late)]() mutable {
            Result value = work();
            {
              std::lock_guard done(mutex_);
              // This runs under `mutex_`, and so does the caller's setting of `abandoned`. Either
              // the waiting caller gets the value, or the call has already been given up and the
              // value goes to `late`, which is called outside the lock.
              if (!*abandoned) {
                outcome->value = std::move(value);
                changed_.notify_all();
                return;
              }
            }
            if (late) late(std::move(value));
          },
          abandoned});
  changed_.notify_all();
  // The call ends in `on_timeout` when the wait runs out, and also when it is woken by `stopping_`
  // before any value arrived.
  if (!changed_.wait_for(lock, timeout_, [&] { return outcome->value.has_value() || stopping_; }) ||
      !outcome->value) {
    *abandoned = true;
    return on_timeout;
  }
  return std::move(*outcome->value);
}

Expected<void> TimedCredentialStore::check_entry(std::string_view service, std::string_view user) {
  // This runs on the caller's thread, outside the queue and without the time-out.
  return inner_->check_entry(service, user);
}

SecretLookup TimedCredentialStore::read(std::string_view service, std::string_view user,
                                        Unlock unlock) {
  return call<SecretLookup>([this, s = std::string(service), u = std::string(user),
                             unlock] { return inner_->read(s, u, unlock); },
                            SecretLookup{SecretLookup::Status::Failed, {}, timeout_text()});
}

Expected<void> TimedCredentialStore::write_noting_late(std::string_view service,
                                                       std::string_view user,
                                                       std::string_view secret,
                                                       std::function<void()> landed) {
  return call<Expected<void>>([this, s = std::string(service), u = std::string(user),
                               v = std::string(secret)] { return inner_->write(s, u, v); },
                              Error{timeout_text()},
                              [landed = std::move(landed)](Expected<void> written) {
                                // Only a late write that succeeded reaches `landed`.
                                if (written && landed) landed();
                              });
}

void TimedCredentialStore::post(std::function<void(CredentialStore& inner)> work) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(
      Job{[this, work = std::move(work)] { work(*inner_); }, std::make_shared<bool>(false)});
  changed_.notify_all();
}

Expected<void> TimedCredentialStore::write(std::string_view service, std::string_view user,
                                           std::string_view secret) {
  return call<Expected<void>>([this, s = std::string(service), u = std::string(user),
                               v = std::string(secret)] { return inner_->write(s, u, v); },
                              Error{timeout_text()});
}

Expected<void> TimedCredentialStore::remove(std::string_view service, std::string_view user) {
  return call<Expected<void>>(
      [this, s = std::string(service), u = std::string(user)] { return inner_->remove(s, u); },
      Error{timeout_text()});
}

}  // namespace quistral::credentials
