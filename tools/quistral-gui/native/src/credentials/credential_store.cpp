/*
 * An in-memory test store keeps its entries under one mutex; its operations can be held, made to
 * fail or abandoned, and it counts what started. The API key helpers all open the entry with
 * `api_key_entry` first, so a failed name check stops them before any read, write or removal. Keys
 * are checked for UTF-8 and length before they are stored, and read keys are checked for UTF-8. A
 * read key is mapped to a `StoredKey` status, which `warn_unread_api_key` logs without the secret.
 */
#include "credentials/credential_store.hpp"

#include "log/log.hpp"
#include "util/text.hpp"

namespace quistral::credentials {
namespace {

// UTF-16 code units of a UTF-8 text: two for code points above U+FFFF, one otherwise.
std::size_t utf16_units(std::string_view utf8) {
  // Only lead bytes are counted: continuation bytes (10xxxxxx) add nothing, and a four-byte lead
  // (0xF0 and up) adds a surrogate pair. For example, "é€𝄞" has 2+3+4 bytes and counts 1+1+2 = 4
  // units. This relies on the text being valid UTF-8, which `store_api_key` checks first.
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) == 0x80) continue;  // continuation byte
    units += u >= 0xF0 ? 2 : 1;
  }
  return units;
}

}  // namespace

Expected<void> MemoryCredentialStore::check_entry(std::string_view, std::string_view) {
  std::lock_guard lock(mutex_);
  if (entry_error_) return Error{*entry_error_};
  return {};
}

// The operation is counted as started before it can block, so a test can see a held call. The wait
// ends when the store is released or abandoned, with the mutex held again.
void MemoryCredentialStore::wait_while_held(std::unique_lock<std::mutex>& lock) {
  ++started_;
  released_.wait(lock, [this] { return !held_ || abandoned_; });
}

SecretLookup MemoryCredentialStore::read(std::string_view service, std::string_view user,
                                         Unlock unlock) {
  std::unique_lock lock(mutex_);
  // A read that asks is counted even if it is then held, abandoned or made to fail.
  if (unlock == Unlock::Ask) ++asking_;
  wait_while_held(lock);
  // Abandonment is checked before the injected error, so an abandoned store answers "abandoned"
  // whatever `fail_operations` set.
  if (abandoned_) return {SecretLookup::Status::Failed, {}, "abandoned"};
  if (operation_error_) return {SecretLookup::Status::Failed, {}, *operation_error_};
  const auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return {SecretLookup::Status::NotFound, {}, {}};
  return {SecretLookup::Status::Found, it->second, {}};
}

Expected<void> MemoryCredentialStore::write(std::string_view service, std::string_view user,
                                            std::string_view secret) {
  std::unique_lock lock(mutex_);
  wait_while_held(lock);
  if (abandoned_) return Error{"abandoned"};
  if (operation_error_) return Error{*operation_error_};
  // Any earlier secret under the same pair of names is replaced.
  entries_[Key(service, user)] = std::string(secret);
  return {};
}

Expected<void> MemoryCredentialStore::remove(std::string_view service, std::string_view user) {
  std::unique_lock lock(mutex_);
  wait_while_held(lock);
  if (abandoned_) return Error{"abandoned"};
  if (operation_error_) return Error{*operation_error_};
  // Erasing a key that is not there changes nothing and still succeeds, as the interface requires.
  entries_.erase(Key(service, user));
  return {};
}

void MemoryCredentialStore::abandon_calls() noexcept {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  released_.notify_all();
}

void MemoryCredentialStore::hold_operations(bool held) {
  std::lock_guard lock(mutex_);
  held_ = held;
  // Releasing wakes every held operation. Holding again affects only operations that begin waiting
  // after this.
  released_.notify_all();
}

int MemoryCredentialStore::operations_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

int MemoryCredentialStore::reads_asking_to_unlock() const {
  std::lock_guard lock(mutex_);
  return asking_;
}

void MemoryCredentialStore::put_raw(std::string_view service, std::string_view user,
                                    std::string bytes) {
  std::lock_guard lock(mutex_);
  entries_[Key(service, user)] = std::move(bytes);
}

std::optional<std::string> MemoryCredentialStore::raw(std::string_view service,
                                                      std::string_view user) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key(service, user));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// This covers read, write and remove, but not `check_entry`, which has its own switch.
void MemoryCredentialStore::fail_operations(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  operation_error_ = std::move(error);
}

void MemoryCredentialStore::fail_entry_check(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  entry_error_ = std::move(error);
}

Expected<ApiKeyEntry> api_key_entry(CredentialStore& store) {
  Expected<void> checked = store.check_entry(kCredentialService, kCredentialUser);
  if (!checked) return checked.error();
  return ApiKeyEntry(store);
}

bool store_api_key(CredentialStore& store, std::string_view key) {
  return store_api_key(store, key, {});
}

bool store_api_key(CredentialStore& store, std::string_view key, std::function<void()> landed) {
  Expected<ApiKeyEntry> entry = api_key_entry(store);
  if (!entry) return false;
  // The length limit counts UTF-16 units, not bytes. For example, 640 four-byte characters make
  // 1280 units and pass, while 641 make 1282 and are refused.
  if (!is_valid_utf8(key) || utf16_units(key) > kMaxApiKeyUtf16Units) return false;
  // Without a `landed` callback the plain write is used. A store that does not override
  // `write_noting_late` also ends up in `write`.
  if (!landed)
    return static_cast<bool>(entry->store().write(kCredentialService, kCredentialUser, key));
  return static_cast<bool>(entry->store().write_noting_late(kCredentialService, kCredentialUser,
                                                            key, std::move(landed)));
}

StoredKey look_up_api_key(CredentialStore& store, Unlock unlock) {
  Expected<ApiKeyEntry> entry = api_key_entry(store);
  if (!entry) return {StoredKey::Status::EntryFailed, {}, entry.error().message};
  SecretLookup found = entry->store().read(kCredentialService, kCredentialUser, unlock);
  switch (found.status) {
    case SecretLookup::Status::NotFound:
      return {StoredKey::Status::NotFound, {}, {}};
    case SecretLookup::Status::Failed:
      return {StoredKey::Status::ReadFailed, {}, std::move(found.error)};
    case SecretLookup::Status::Found:
      break;
  }
  // Only a Found lookup gets here. Bytes that are not UTF-8 give NotText with no error text, and
  // the bytes are dropped.
  if (!is_valid_utf8(found.secret)) return {StoredKey::Status::NotText, {}, {}};
  return {StoredKey::Status::Found, std::move(found.secret), {}};
}

void warn_unread_api_key(const StoredKey& looked_up) {
  switch (looked_up.status) {
    case StoredKey::Status::Found:
    case StoredKey::Status::NotFound:
      return;
    case StoredKey::Status::EntryFailed:
      log::warn(log::kGui, "Failed to create keyring entry: {}", escape_control(looked_up.error));
      return;
    case StoredKey::Status::ReadFailed:
      log::warn(log::kGui, "Failed to read API key from keyring: {}",
                escape_control(looked_up.error));
      return;
    case StoredKey::Status::NotText:
      // NotText has no description from the store, so a fixed reason is logged instead.
      log::warn(log::kGui, "Failed to read API key from keyring: {}",
                "the stored secret is not valid UTF-8 text");
      return;
  }
}

std::optional<std::string> read_api_key(CredentialStore& store) {
  // This always allows an unlock prompt. A later, quieter try calls `look_up_api_key` with
  // `DontAsk`.
  StoredKey looked_up = look_up_api_key(store, Unlock::Ask);
  warn_unread_api_key(looked_up);
  if (looked_up.status != StoredKey::Status::Found) return std::nullopt;
  return std::move(looked_up.key);
}

void delete_api_key(CredentialStore& store) {
  Expected<ApiKeyEntry> entry = api_key_entry(store);
  if (!entry) return;
  (void)entry->store().remove(kCredentialService, kCredentialUser);
}

}  // namespace quistral::credentials
