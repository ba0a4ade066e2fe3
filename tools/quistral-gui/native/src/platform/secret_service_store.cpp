#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "platform/credential_store.hpp"
#include "util/text.hpp"

namespace quistral::platform {
namespace {

// Entries are matched by service and user alone, so an entry another program wrote under the
// same names is the same entry.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.sorrendal.quistral.Credential";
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

std::string describe(const char* operation, GError* error) {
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

  SecretLookup read(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    ValuePtr value(secret_password_lookup_binary_sync(api_key_schema(), nullptr, &error, "service",
                                                      s.c_str(), "user", u.c_str(), nullptr));
    if (error != nullptr) {
      SecretLookup failed{SecretLookup::Status::Failed, {}, describe("lookup", error)};
      g_error_free(error);
      return failed;
    }
    if (!value) return {SecretLookup::Status::NotFound, {}, {}};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return {SecretLookup::Status::Found, std::string(bytes, length), {}};
  }

  Expected<void> write(std::string_view service, std::string_view user,
                       std::string_view secret) override {
    const std::string s(service), u(user);
    // The Secret Service replaces only an item with the very same attributes; one written by
    // another program under these names would stay beside ours. Clearing first keeps one entry.
    if (Expected<void> cleared = remove(service, user); !cleared) return cleared;
    ValuePtr value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        api_key_schema(), SECRET_COLLECTION_DEFAULT, "sorrendal Monitor API key", value.get(),
        nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (!stored) {
      Error failed{describe("store", error)};
      g_clear_error(&error);
      return failed;
    }
    return {};
  }

  Expected<void> remove(std::string_view service, std::string_view user) override {
    const std::string s(service), u(user);
    GError* error = nullptr;
    secret_password_clear_sync(api_key_schema(), nullptr, &error, "service", s.c_str(), "user",
                               u.c_str(), nullptr);
    if (error != nullptr) {
      Error failed{describe("clear", error)};
      g_error_free(error);
      return failed;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace quistral::platform
