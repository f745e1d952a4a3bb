/*
 * Drives the secrets functions directly against an in-memory store, without a dispatcher or an
 * App. The cases cover exact round trips and their log lines, the refusal of the device identity's
 * entries, the store's size limits and error texts, and exceptions thrown inside the store.
 * Failures are injected through the store's hook, so no OS keystore is needed.
 */
#include "commands/secrets.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "quelvo/base/log.h"
#include "quelvo/platform/keystore/memory_store.h"

namespace quelvo::app::commands {
namespace {

namespace ks = platform::keystore;
constexpr std::string_view kTarget = "quelvo_app_ui_lib::commands::secrets";

TEST(SecretsCommands, RoundTripExactlyAndLogNamesNeverValues) {
  ks::MemoryCredentialStore store;
  // Reads are logged at debug level, so the threshold has to drop for their lines to reach the
  // capture.
  log::set_threshold(log::Level::debug);
  log::Capture capture;
  EXPECT_EQ(secrets_get(store, "api.key").value(), std::nullopt);
  // The spaces around the value show that nothing trims it on the way in or out.
  ASSERT_TRUE(secrets_set(store, "api.key", "  s3cret  "));
  EXPECT_EQ(secrets_get(store, "api.key").value(), std::optional<std::string>("  s3cret  "));
  ASSERT_TRUE(secrets_delete(store, "api.key"));
  EXPECT_TRUE(secrets_delete(store, "api.key")) << "deleting twice is fine";
  // Four kinds of step, five lines: absent read, store, present read and two deletes. The second
  // delete logs the same line as the first.
  EXPECT_EQ(capture.messages(kTarget),
            (std::vector<std::string>{"secrets: read 'api.key' from memory store (present=false)",
                                      "secrets: stored 'api.key' in memory store",
                                      "secrets: read 'api.key' from memory store (present=true)",
                                      "secrets: deleted 'api.key'", "secrets: deleted 'api.key'"}));
  EXPECT_FALSE(capture.contains("s3cret"));
  // Set back to info because the threshold belongs to the log, not to this capture, and would
  // carry over into later tests.
  log::set_threshold(log::Level::info);
}

TEST(SecretsCommands, DeviceIdentityEntriesAreRefused) {
  ks::MemoryCredentialStore store;
  // Placed with put rather than secrets_set, which would refuse these names.
  store.put("device.signingSeed", "seed");
  store.put("device.id", "id");
  for (std::string_view key : {"device.signingSeed", "device.id"}) {
    const std::string name(key);
    auto get = secrets_get(store, key);
    ASSERT_FALSE(get) << key;
    EXPECT_EQ(get.error(), "secure-store: keystore operation refused: get: '" + name +
                               "' is reserved for the device identity");
    auto set = secrets_set(store, key, "x");
    ASSERT_FALSE(set);
    EXPECT_NE(set.error().find("set: '" + name + "'"), std::string::npos) << set.error();
    auto del = secrets_delete(store, key);
    ASSERT_FALSE(del);
    EXPECT_NE(del.error().find("delete: '" + name + "'"), std::string::npos) << del.error();
  }
  // No call was recorded, so the refusals came before any store access; the seed below is still
  // the one put there.
  EXPECT_TRUE(store.calls().empty());
  EXPECT_EQ(store.peek("device.signingSeed"), std::optional<std::string>("seed"));
  // Native callers still reach every entry.
  EXPECT_TRUE(store_secret(store, "compute.refreshToken", "rt"));
}

TEST(SecretsCommands, StoreFailuresAndLimitsAnswerTheStoreMessage) {
  ks::MemoryCredentialStore store;
  // The two sizes sit on either side of the limit: 1280 bytes are stored, 1281 are refused in the
  // set step.
  EXPECT_TRUE(secrets_set(store, "v", std::string(1280, 'x')));
  auto over = secrets_set(store, "v", std::string(1281, 'x'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().starts_with("secure-store: keystore operation failed: set: ")) << over.error();
  // An overlong name already fails while the entry is opened, hence "open:" and not "get:" in the
  // message.
  auto long_name = secrets_get(store, std::string(514, 'n'));
  ASSERT_FALSE(long_name);
  EXPECT_TRUE(long_name.error().starts_with("secure-store: keystore operation failed: open: ")) << long_name.error();

  // The byte 0xC3 starts a two-byte UTF-8 sequence, but 0x28 is not a continuation byte, so the
  // value is malformed.
  store.put("corrupt", "\xc3\x28");
  EXPECT_EQ(secrets_get(store, "corrupt").error(),
            "secure-store: keystore operation failed: get: stored value is not valid UTF-8 (item corrupt)");

  // The hook ignores the operation and the name, so from here on it fails whatever it is asked
  // about.
  store.set_failure_hook([](ks::MemoryCredentialStore::Op, std::string_view) -> std::optional<ks::StoreFailure> {
    return ks::StoreFailure{ks::StoreFailure::Kind::access_denied, "collection is locked"};
  });
  auto denied = secrets_get(store, "v");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().starts_with("secure-store: the OS keystore refused access (get: collection is locked)"))
      << denied.error();
}

TEST(SecretsCommands, AFailureInsideTheStoreBecomesAnAnswer) {
  ks::MemoryCredentialStore store;
  // Throws instead of returning a StoreFailure, which takes the catch path of run_store_task
  // rather than its error path.
  store.set_failure_hook([](ks::MemoryCredentialStore::Op, std::string_view) -> std::optional<ks::StoreFailure> {
    throw std::runtime_error("backend crashed");
  });
  EXPECT_EQ(secrets_set(store, "k", "v").error(), "secure-store task panicked: backend crashed");
  EXPECT_EQ(secrets_get(store, "k").error(), "secure-store task panicked: backend crashed");
}

}  // namespace
}  // namespace quelvo::app::commands
