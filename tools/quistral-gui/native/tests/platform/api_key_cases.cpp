// The API key operations against one store implementation; compiled into the in-memory test
// binary and into the one that runs against a real GNOME Keyring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "credentials/credential_store.hpp"
#include "log/log.hpp"
#include "store_under_test.hpp"

namespace quistral::credentials {
namespace {

// Concatenates `times` copies of `piece`, so the byte length is piece.size() * times; a four-byte
// piece adds four bytes but two UTF-16 units per copy.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Every test starts and ends with no key in the store under test, and captures all log output in
// `lines` so that successful operations can be checked to log nothing.
class ApiKeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    subject = testing::make_store_under_test();
    // Clears a key left by an earlier run, which matters when the store is a real keyring that
    // outlives the process.
    delete_api_key(store());
    log::set_sink_for_testing([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override {
    // The sink lambda captures `this`, so it is removed before the fixture goes away.
    log::set_sink_for_testing(nullptr);
    delete_api_key(store());
  }
  CredentialStore& store() { return subject->store(); }

  std::unique_ptr<testing::StoreUnderTest> subject;
  std::vector<std::string> lines;
};

TEST_F(ApiKeyStore, MissingEntryReadsAsNoneWithoutALogLine) {
  EXPECT_EQ(read_api_key(store()), std::nullopt);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ApiKeyStore, StoredKeysReadBackUnchanged) {
  const std::string keys[] = {"sk-live-0123456789abcdef", "schl\xC3\xBCssel \xF0\x9F\x94\x91 \"q\"",
                              " spaces kept ", "\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(store_api_key(store(), key));
    EXPECT_EQ(read_api_key(store()), key);
  }
  EXPECT_TRUE(lines.empty());
}

// The limit is measured in UTF-16 code units rather than bytes or code points: 'a' counts one unit
// and each four-byte character counts two.
TEST_F(ApiKeyStore, LengthLimitCountsUtf16CodeUnits) {
  const std::string ascii_limit = repeat("a", kMaxApiKeyUtf16Units);
  ASSERT_TRUE(store_api_key(store(), ascii_limit));
  EXPECT_EQ(read_api_key(store()), ascii_limit);

  // Characters above U+FFFF take two units each: 640 of them fill the limit exactly.
  const std::string astral_limit = repeat("\xF0\x9F\x94\x91", kMaxApiKeyUtf16Units / 2);
  ASSERT_TRUE(store_api_key(store(), astral_limit));
  EXPECT_EQ(read_api_key(store()), astral_limit);

  // kMaxApiKeyUtf16Units - 1 units of 'a' plus one two-unit character is one unit over, although
  // the code-point count equals the limit exactly.
  const std::string one_over = repeat("a", kMaxApiKeyUtf16Units - 1) + "\xF0\x9F\x94\x91";
  EXPECT_FALSE(store_api_key(store(), one_over));
  EXPECT_FALSE(store_api_key(store(), repeat("a", kMaxApiKeyUtf16Units + 1)));
  EXPECT_EQ(read_api_key(store()), astral_limit) << "a refused key leaves the previous one";
  EXPECT_TRUE(lines.empty());
}

TEST_F(ApiKeyStore, DeleteIsSilentAndLeavesNothing) {
  delete_api_key(store());
  ASSERT_TRUE(store_api_key(store(), "k1"));
  delete_api_key(store());
  EXPECT_EQ(read_api_key(store()), std::nullopt);
  delete_api_key(store());
  EXPECT_TRUE(lines.empty());
}

// plant_raw writes bytes straight into the entry, skipping the UTF-8 check that store_api_key
// applies.
TEST_F(ApiKeyStore, SecretThatIsNotUtf8ReadsAsNoneWithWarn) {
  subject->plant_raw(
      "\xff\xfe"
      "abc");
  EXPECT_EQ(read_api_key(store()), std::nullopt);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quistral_gui: Failed to read API key from keyring: "),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("abc"), std::string::npos) << "the secret never reaches the log";
}

// An empty secret is a present key, not a missing one: the read gives an engaged optional holding
// "".
TEST_F(ApiKeyStore, ZeroByteSecretIsAPresentEmptyKey) {
  subject->plant_raw("");
  EXPECT_EQ(read_api_key(store()), std::optional<std::string>(""));
  EXPECT_TRUE(lines.empty());
}

// A planted entry sits where store_api_key writes, so storing replaces it instead of adding a
// second entry.
TEST_F(ApiKeyStore, EntryWrittenByAnotherProgramIsTheSameEntry) {
  subject->plant_raw("from-elsewhere");
  EXPECT_EQ(read_api_key(store()), "from-elsewhere");
  ASSERT_TRUE(store_api_key(store(), "ours"));
  EXPECT_EQ(read_api_key(store()), "ours");
}

}  // namespace
}  // namespace quistral::credentials
