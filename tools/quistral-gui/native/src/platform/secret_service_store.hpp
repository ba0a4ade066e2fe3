#pragma once

#include <memory>

#include "credentials/credential_store.hpp"

namespace quistral::platform {

// The desktop's Secret Service (GNOME Keyring, KWallet) over D-Bus, through libsecret. A locked
// collection is unlocked through the desktop's prompt; an entry that stays locked reads as a
// failure, not as "no key".
std::unique_ptr<credentials::CredentialStore> make_secret_service_store();

}  // namespace quistral::platform
