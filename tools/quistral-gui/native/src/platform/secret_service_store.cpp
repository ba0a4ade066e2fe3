/*
 * Backs the credential store with libsecret's blocking calls. Each entry is keyed by "service" and
 * "user" attributes under one schema, so search also finds items that other programs wrote under
 * those names. read takes the first unlocked item whose secret loads; write stores first and then
 * deletes matching items of another schema; remove clears by the same attributes. Every blocking
 * call shares one GCancellable, so abandon_calls makes the waiting call and every later one fail.
 */
#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/gobject_ptr.hpp"
#include "util/text.hpp"

namespace quistral::platform {
namespace {

using credentials::CredentialStore;
using credentials::SecretLookup;

constexpr const char* kSchemaName = "com.sorrendal.quistral.Credential";

// Entries are matched by service and user alone, so an entry another program wrote under the
// same names is the same entry.
const SecretSchema* api_key_schema() {
  // Built once, as a function-local static; the zeroed attribute slots after the second one end
  // libsecret's attribute list.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kSchemaName;
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0].name = "service";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "user";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

struct ValueUnref {
  void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// A list of items from a search, each holding a reference.
struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Owns the GError a libsecret call filled in.
struct ErrorSlot {
  GError* error = nullptr;
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { g_clear_error(&error); }
  // Clears any earlier error first, because GLib requires a GError** to point to null; this lets
  // one slot serve several calls in a row.
  GError** out() noexcept {
    g_clear_error(&error);
    return &error;
  }
};

std::string describe(const char* operation, const GError* error) {
  // Example: describe("store", nullptr) gives "Secret Service store failed"; when there is an
  // error message, it follows after ": ".
  std::string text = std::string("Secret Service ") + operation + " failed";
  if (error != nullptr && error->message != nullptr) {
    text += ": ";
    text += error->message;
  }
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Expected<void> check_entry(std::string_view service, std::string_view user) override {
    // Attribute values travel as D-Bus strings: UTF-8 without NUL.
    for (std::string_view name : {service, user}) {
      if (name.empty() || !is_valid_utf8(name) || name.find('\0') != std::string_view::npos) {
        return Error{"entry names must be non-empty UTF-8 text"};
      }
    }
    return {};
  }

  SecretLookup read(std::string_view service, std::string_view user,
                    credentials::Unlock unlock) override {
    ErrorSlot error;
    ItemList found;
    // Unlocking shows the desktop's prompt for a locked keyring; the call then waits for the
    // user's answer, however long that takes.
    const int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS |
                      (unlock == credentials::Unlock::Ask ? SECRET_SEARCH_UNLOCK : 0);
    if (!search(service, user, flags, found, error)) {
      return {SecretLookup::Status::Failed, {}, describe("lookup", error.error)};
    }
    bool locked = false;
    for (GList* l = found.items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      // Null when the secret did not load; the value is unreferenced when it leaves scope.
      ValuePtr value(secret_item_get_secret(item));
      if (!value) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(value.get(), &length);
      // The length comes from the value, so a secret holding NUL bytes stays whole.
      return {SecretLookup::Status::Found, std::string(bytes, length), {}};
    }
    // Precedence: an unlocked secret beats a locked item, and a locked item beats having none.
    if (locked) {
      return {SecretLookup::Status::Failed, {}, "the keyring collection holding the key is locked"};
    }
    return {SecretLookup::Status::NotFound, {}, {}};
  }

  Expected<void> write(std::string_view service, std::string_view user,
                       std::string_view secret) override {
    const std::string s(service), u(user);
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    ErrorSlot error;
    // The new secret goes in first: when the store refuses it, the old one is still there.
    const gboolean stored = secret_password_store_binary_sync(
        api_key_schema(), SECRET_COLLECTION_DEFAULT, "sorrendal Monitor API key", value.get(),
        cancellable_.get(), error.out(), "service", s.c_str(), "user", u.c_str(), nullptr);
    if (!stored) return Error{describe("store", error.error)};
    // The Secret Service replaces only an item with the very same attributes; one written by
    // another program under these names would stay beside ours and might be read first.
    ItemList found;
    // This search neither loads secrets nor unlocks anything; it only lists the items to check.
    // The error slot is reused here.
    if (!search(service, user, SECRET_SEARCH_ALL, found, error)) {
      return Error{describe("lookup", error.error)};
    }
    for (GList* l = found.items; l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      // Keeps items whose xdg:schema attribute names this schema; every other match is deleted.
      if (is_ours(item)) continue;
      // Stops at the first failed delete. The new secret is already stored, and the remaining
      // duplicates stay.
      if (!secret_item_delete_sync(item, cancellable_.get(), error.out())) {
        return Error{describe("clear", error.error)};
      }
    }
    return {};
  }

  Expected<void> remove(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    ErrorSlot error;
    // The return value only tells whether anything was removed, so failure is judged by the error:
    // removing an entry that is not there succeeds.
    secret_password_clear_sync(api_key_schema(), cancellable_.get(), error.out(), "service",
                               s.c_str(), "user", u.c_str(), nullptr);
    if (error.error != nullptr) return Error{describe("clear", error.error)};
    return {};
  }

  // Cancellation lasts: this call, and every call that follows, fails as cancelled. GCancellable
  // may be cancelled from any thread.
  void abandon_calls() noexcept override { g_cancellable_cancel(cancellable_.get()); }

 private:
  bool search(std::string_view service, std::string_view user, int flags, ItemList& found,
              ErrorSlot& error) {
    // Adopted, because secret_service_get_sync returns a reference the caller owns; it is null on
    // failure, with the error set.
    GObjectPtr<SecretService> bus = GObjectPtr<SecretService>::adopt(
        secret_service_get_sync(SECRET_SERVICE_NONE, cancellable_.get(), error.out()));
    if (!bus) return false;
    const std::string s(service), u(user);
    HashPtr attributes(secret_attributes_build(api_key_schema(), "service", s.c_str(), "user",
                                               u.c_str(), nullptr));
    // No match also gives a null list, so success is judged by the error rather than by the list.
    found.items = secret_service_search_sync(bus.get(), api_key_schema(), attributes.get(),
                                             static_cast<SecretSearchFlags>(flags),
                                             cancellable_.get(), error.out());
    return error.error == nullptr;
  }

  static bool is_ours(SecretItem* item) {
    // The item hands out its own table of attributes, and it is unreferenced on return.
    HashPtr attributes(secret_item_get_attributes(item));
    const auto* schema =
        static_cast<const char*>(g_hash_table_lookup(attributes.get(), "xdg:schema"));
    return schema != nullptr && std::strcmp(schema, kSchemaName) == 0;
  }

  // Created once with the store and shared by each of its calls.
  GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace quistral::platform
