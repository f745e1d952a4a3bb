// Runs against the Secret Service of the session bus. Each run uses a service
// name of its own, so it never sees or changes the application's entries.
#include "quelvo/platform/keystore/secret_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace quelvo::platform::keystore {
namespace {

// Two random numbers make it very unlikely that runs share a name, and the prefix differs from the
// application's own service name.
std::string unique_service() {
  std::random_device rd;
  return "com.quelvo.app.test-" + std::to_string(rd()) + std::to_string(rd());
}

// googletest builds a new fixture for each test, so each gets its own service name and starts with
// no entries. Skipping in SetUp keeps the test body from running.
class SecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "no session bus: run under scripts/headless";
    }
  }
  // Must be declared before store, which is built from it: members are initialised in declaration
  // order.
  std::string service = unique_service();
  SecretServiceStore store{service};
};

TEST_F(SecretService, SecretsRoundTripThroughTheService) {
  // No value here also shows that the service answered, since an unreachable one gives an error.
  EXPECT_EQ(keystore_get(store, "never.written").value(), std::nullopt);

  // The outer spaces catch trimming, and the characters of three and four bytes catch damage to
  // the encoding.
  const std::string value = "  compute refresh token é€😀 ";
  ASSERT_TRUE(keystore_set(store, "compute.refreshToken", value)) << "is an unlocked Secret Service running?";
  EXPECT_EQ(keystore_get(store, "compute.refreshToken").value(), std::optional<std::string>(value));

  // If this added a second item, the next read would find two matches and fail instead of
  // returning "second".
  ASSERT_TRUE(keystore_set(store, "compute.refreshToken", "second"));
  EXPECT_EQ(keystore_get(store, "compute.refreshToken").value(), std::optional<std::string>("second"))
      << "a write replaces, it does not add a second item";

  // Another store object (as after a restart) sees the same entry; another
  // service does not.
  SecretServiceStore again(service);
  EXPECT_EQ(keystore_get(again, "compute.refreshToken").value(), std::optional<std::string>("second"));
  SecretServiceStore other(unique_service());
  // Same account name, but the service attribute differs, so nothing matches.
  EXPECT_EQ(keystore_get(other, "compute.refreshToken").value(), std::nullopt);

  ASSERT_TRUE(keystore_delete(store, "compute.refreshToken"));
  EXPECT_EQ(keystore_get(store, "compute.refreshToken").value(), std::nullopt);
  // The entry is already gone; clearing nothing without an error counts as success.
  EXPECT_TRUE(keystore_delete(store, "compute.refreshToken"));
}

// The two ends of the allowed range: zero units, and exactly the limit, as each 'z' is one unit.
TEST_F(SecretService, EmptyAndLongestValuesAreKept) {
  ASSERT_TRUE(keystore_set(store, "empty", ""));
  EXPECT_EQ(keystore_get(store, "empty").value(), std::optional<std::string>(""));
  const std::string longest(kMaxValueUtf16Units, 'z');
  ASSERT_TRUE(keystore_set(store, "longest", longest));
  EXPECT_EQ(keystore_get(store, "longest").value(), std::optional<std::string>(longest));
  // Removes the items, which would otherwise stay in the user's default collection after the run.
  EXPECT_TRUE(keystore_delete(store, "empty"));
  EXPECT_TRUE(keystore_delete(store, "longest"));
}

// Run with DBUS_SESSION_BUS_ADDRESS naming a socket that does not exist.
TEST(NoSecretService, EveryOperationFailsAndNothingReadsAsAbsent) {
  // Runs only when asked for through the variable, because with a working bus these operations
  // would succeed. It does not use the fixture, so the bus address check there does not apply.
  if (std::getenv("QUELVO_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "needs a bus address that leads nowhere";
  SecretServiceStore store(unique_service());
  auto got = keystore_get(store, "device.signingSeed");
  ASSERT_FALSE(got) << "an unreachable store must not answer 'absent'";
  // Failing to connect is a platform failure, not a refusal, so the kind is failed and not
  // access_denied.
  EXPECT_EQ(got.error().kind, KeystoreError::Kind::failed);
  EXPECT_TRUE(got.error().text.starts_with("get: platform failure: ")) << got.error().text;
  auto set = keystore_set(store, "device.signingSeed", "x");
  ASSERT_FALSE(set);
  // The name and value pass the checks made beforehand, so this prefix shows that the failure came
  // from the store.
  EXPECT_TRUE(set.error().text.starts_with("set: platform failure: ")) << set.error().text;
  // A delete accepts a missing entry but must still fail when the service can't be asked.
  auto del = keystore_delete(store, "device.signingSeed");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().text.starts_with("delete: platform failure: ")) << del.error().text;
}

}  // namespace
}  // namespace quelvo::platform::keystore
