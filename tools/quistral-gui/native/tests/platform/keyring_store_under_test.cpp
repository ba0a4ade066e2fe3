#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/secret_service_store.hpp"
#include "store_under_test.hpp"

namespace quistral::credentials::testing {
namespace {

// The Secret Service of the session this binary runs in (keyring-session.sh gives it a fresh,
// unlocked GNOME Keyring). Raw secrets are planted with secret-tool, another program.
class KeyringStoreUnderTest final : public StoreUnderTest {
 public:
  CredentialStore& store() override { return *store_; }

  void plant_raw(const std::string& bytes) override {
    const std::string command = "secret-tool store --label='planted by a test' service " +
                                std::string(kCredentialService) + " user " +
                                std::string(kCredentialUser);
    FILE* pipe = popen(command.c_str(), "w");
    if (pipe == nullptr) throw std::runtime_error("cannot start secret-tool");
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), pipe) == bytes.size();
    if (pclose(pipe) != 0 || !written) throw std::runtime_error("secret-tool store failed");
  }

 private:
  std::unique_ptr<CredentialStore> store_ = platform::make_secret_service_store();
};

}  // namespace

std::unique_ptr<StoreUnderTest> make_store_under_test() {
  return std::make_unique<KeyringStoreUnderTest>();
}

}  // namespace quistral::credentials::testing
