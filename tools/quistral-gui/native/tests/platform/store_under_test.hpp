#pragma once

#include <memory>
#include <string>

#include "credentials/credential_store.hpp"

namespace quistral::credentials::testing {

// One credential store implementation as the shared API key cases see it.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual CredentialStore& store() = 0;
  // Puts bytes into the API key's entry the way another program would write them.
  virtual void plant_raw(const std::string& bytes) = 0;
};

// Defined once per test binary: the in-memory store, or the Secret Service.
std::unique_ptr<StoreUnderTest> make_store_under_test();

}  // namespace quistral::credentials::testing
