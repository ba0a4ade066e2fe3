/*
 * Gives the shared store tests an in-memory credential store, planting raw bytes directly under
 * the same service and user names the keyring variant uses.
 */
#include "store_under_test.hpp"

namespace quistral::credentials::testing {
namespace {

class MemoryStoreUnderTest final : public StoreUnderTest {
 public:
  CredentialStore& store() override { return store_; }
  void plant_raw(const std::string& bytes) override {
    store_.put_raw(kCredentialService, kCredentialUser, bytes);
  }

 private:
  MemoryCredentialStore store_;
};

}  // namespace

std::unique_ptr<StoreUnderTest> make_store_under_test() {
  return std::make_unique<MemoryStoreUnderTest>();
}

}  // namespace quistral::credentials::testing
