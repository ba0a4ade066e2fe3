#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/expected.hpp"

namespace quistral::credentials {

// The one entry that holds the user's API key.
inline constexpr std::string_view kCredentialService = "sorrendal-quistral-gui";
inline constexpr std::string_view kCredentialUser = "api-key";
// Longest key stored, counted in UTF-16 code units (2560 bytes in that form).
inline constexpr std::size_t kMaxApiKeyUtf16Units = 1280;

// The outcome of reading one entry: its secret bytes, no such entry, or a store failure.
struct SecretLookup {
  enum class Status { Found, NotFound, Failed };
  Status status = Status::NotFound;
  std::string secret;  // Found: the stored bytes, unchecked
  std::string error;   // Failed: the store's description; never holds the secret
};

// Whether a read may ask the desktop to unlock a locked keyring: a prompt the user answers, or
// dismisses. Only the first read of a run asks; reads tried again later look without asking, so a
// dismissed prompt does not come back again and again.
enum class Unlock { Ask, DontAsk };

// A store of secrets keyed by service and user name. Calls are synchronous and may block (a
// keyring can wait for its unlock prompt), so callers go through TimedCredentialStore and never
// call from the toolkit's main thread; implementations are safe to call from any thread.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Makes calls in progress, and every later call, fail at once: the owner is about to go away.
  virtual void abandon_calls() noexcept {}
  // Checks the names against the store's limits; touches nothing stored.
  virtual Expected<void> check_entry(std::string_view service, std::string_view user) = 0;
  virtual SecretLookup read(std::string_view service, std::string_view user, Unlock unlock) = 0;
  // Writes the secret as text, replacing any secret stored under the same names.
  virtual Expected<void> write(std::string_view service, std::string_view user,
                               std::string_view secret) = 0;
  // As `write`; a store that gives up waiting for a write that still goes on calls `landed` once
  // that write has succeeded after all, on a thread of its own. A store that never gives up
  // never calls it.
  virtual Expected<void> write_noting_late(std::string_view service, std::string_view user,
                                           std::string_view secret, std::function<void()> landed) {
    (void)landed;
    return write(service, user, secret);
  }
  // Removes the entry; removing nothing is not an error.
  virtual Expected<void> remove(std::string_view service, std::string_view user) = 0;
};

// A store in memory, for tests: it can hold any bytes and be made to fail.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Expected<void> check_entry(std::string_view service, std::string_view user) override;
  SecretLookup read(std::string_view service, std::string_view user, Unlock unlock) override;
  Expected<void> write(std::string_view service, std::string_view user,
                       std::string_view secret) override;
  Expected<void> remove(std::string_view service, std::string_view user) override;
  void abandon_calls() noexcept override;

  // Puts bytes in place as another program might have written them.
  void put_raw(std::string_view service, std::string_view user, std::string bytes);
  // The stored bytes, none when there is no entry.
  std::optional<std::string> raw(std::string_view service, std::string_view user) const;
  // Every later operation fails with this description (none: works again). `entry` makes the
  // entry check fail instead, as a store whose limits the names break.
  void fail_operations(std::optional<std::string> error);
  void fail_entry_check(std::optional<std::string> error);
  // While held, operations wait, as a keyring behind an unanswered unlock prompt does, until
  // released or abandoned.
  void hold_operations(bool held);
  // Operations that have started, held ones included.
  int operations_started() const;
  // Reads that were allowed to ask for an unlock, held ones included.
  int reads_asking_to_unlock() const;

 private:
  void wait_while_held(std::unique_lock<std::mutex>& lock);

  using Key = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::optional<std::string> operation_error_;
  std::optional<std::string> entry_error_;
  std::condition_variable released_;
  bool held_ = false;
  bool abandoned_ = false;
  int started_ = 0;
  int asking_ = 0;
};

// The API key's entry in a store: the store and its fixed names, checked against the store.
class ApiKeyEntry {
 public:
  CredentialStore& store() const noexcept { return *store_; }

 private:
  friend Expected<ApiKeyEntry> api_key_entry(CredentialStore& store);
  explicit ApiKeyEntry(CredentialStore& store) : store_(&store) {}
  CredentialStore* store_;
};

// Opens the entry for service `sorrendal-quistral-gui`, user `api-key`.
Expected<ApiKeyEntry> api_key_entry(CredentialStore& store);

// Writes the key; false when the entry cannot be opened, the key is longer than
// kMaxApiKeyUtf16Units UTF-16 code units (or not UTF-8) or the store refuses. Logs nothing.
bool store_api_key(CredentialStore& store, std::string_view key);
// As above; when the store gave up waiting (false) but the write lands later, `landed` is called
// then, on the store's thread.
bool store_api_key(CredentialStore& store, std::string_view key, std::function<void()> landed);

// What the store says about the API key, before anything is logged.
struct StoredKey {
  enum class Status {
    Found,
    NotFound,
    EntryFailed,  // the entry cannot be opened: asking again cannot help
    ReadFailed,   // the store cannot be reached, is locked or failed: it may answer later
    NotText,      // the stored secret is not UTF-8 text: asking again cannot help
  };
  Status status = Status::NotFound;
  std::string key;    // Found
  std::string error;  // EntryFailed, ReadFailed: the store's description, never the secret
};
StoredKey look_up_api_key(CredentialStore& store, Unlock unlock);

// The WARN line a failed look-up gives ("Failed to create keyring entry: {}" or "Failed to read
// API key from keyring: {}"); nothing for Found and NotFound.
void warn_unread_api_key(const StoredKey& looked_up);

// The stored key, or none. No entry: none, silently. A failure to open the entry, to reach the
// store or a secret that is not UTF-8 text: none, with a WARN line that never holds the secret.
// May ask the desktop to unlock the keyring.
std::optional<std::string> read_api_key(CredentialStore& store);

// Removes the stored key; every failure, "nothing stored" included, is ignored silently.
void delete_api_key(CredentialStore& store);

}  // namespace quistral::credentials
