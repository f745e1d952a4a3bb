// The device identity over the real Secret Service of the session bus (run
// under scripts/headless). Each test keeps its entries under a service name
// of its own and removes them afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "core/device_identity.h"
#include "quelvo/platform/keystore/secret_service.h"

namespace quelvo::app::core {
namespace {

namespace ks = platform::keystore;

// The entries land in the real keyring of the session, so the random name keeps them apart from
// those of other runs.
std::string unique_service() {
  std::random_device rd;
  return "com.quelvo.app.identity-test-" + std::to_string(rd()) + std::to_string(rd());
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "identity-keyring-XXXXXX").string();
    // mkdtemp creates the folder and fills in the X's inside `tmpl`; the path is copied from that
    // buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The lambda owns a copy of the path, so the resolver does not depend on the argument's lifetime.
DataDirResolver resolver(const std::filesystem::path& dir) {
  return [dir]() -> Result<std::filesystem::path, std::string> { return dir; };
}

class SecretServiceIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. QUELVO_EXPECT_NO_BUS selects the other
    // test below, so one run covers either this group or that one.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr || std::getenv("QUELVO_EXPECT_NO_BUS") != nullptr) {
      GTEST_SKIP() << "needs a session bus with a Secret Service: run under scripts/headless";
    }
  }
  // GoogleTest calls this after a failed body and after a skip too. The results are dropped
  // because there may be no entry to delete, or no service to ask.
  void TearDown() override {
    ks::SecretServiceStore store(service);
    (void)ks::keystore_delete(store, kSeedEntry);
    (void)ks::keystore_delete(store, kDeviceIdEntry);
  }
  // GoogleTest builds a new fixture object for each test, so each gets its own service name and
  // folder.
  std::string service = unique_service();
  TempDir dir;
};

TEST_F(SecretServiceIdentity, MintedIdentitySurvivesARestart) {
  ks::SecretServiceStore store(service);
  DeviceIdentityService first(store, resolver(dir.path()));
  auto minted = first.device_signing_key_load();
  ASSERT_TRUE(minted) << minted.error();

  // A new process: a new store object and a new cache.
  ks::SecretServiceStore reopened(service);
  DeviceIdentityService second(reopened, resolver(dir.path()));
  auto loaded = second.device_signing_key_load();
  ASSERT_TRUE(loaded) << loaded.error();
  // An equal id and public key show that the second service loaded the stored seed instead of
  // minting another.
  EXPECT_EQ(loaded->device_id, minted->device_id);
  EXPECT_EQ(loaded->pubkey_b64, minted->pubkey_b64);
  EXPECT_EQ(ks::keystore_get(reopened, kDeviceIdEntry).value(), minted->device_id);
}

TEST_F(SecretServiceIdentity, MigrationMovesTheSeedIntoTheServiceAndRemovesTheKeyFile) {
  const std::string seed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
  // The file ends in a newline and the stored entry must not: the last check compares it with the
  // bare seed.
  std::ofstream(dir.path() / kLegacyKeyFile) << seed << "\n";
  ks::SecretServiceStore store(service);
  DeviceIdentityService identity(store, resolver(dir.path()));
  auto r = identity.device_signing_key_load();
  ASSERT_TRUE(r) << r.error();
  // The public key that belongs to the fixed seed above, so the derivation is checked along with
  // the move.
  EXPECT_EQ(r->pubkey_b64, "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kLegacyKeyFile));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kDeviceIdFile));
  // Read through another store object, so the answer does not come from state held by the first.
  ks::SecretServiceStore fresh(service);
  EXPECT_EQ(ks::keystore_get(fresh, kSeedEntry).value(), seed);
}

// Run with DBUS_SESSION_BUS_ADDRESS naming a socket that does not exist.
TEST(DeviceIdentityWithoutSecretService, NothingIsMintedAndTheKeyFileStays) {
  if (std::getenv("QUELVO_EXPECT_NO_BUS") == nullptr) GTEST_SKIP() << "needs a bus address that leads nowhere";
  TempDir dir;
  std::ofstream(dir.path() / kLegacyKeyFile) << "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
  ks::SecretServiceStore store(unique_service());
  DeviceIdentityService identity(store, resolver(dir.path()));
  auto r = identity.device_signing_key_load();
  ASSERT_FALSE(r);
  // The message names "get" because reading the seed entry is the first store access; the load
  // ends there, before it looks at the key file.
  EXPECT_TRUE(r.error().starts_with("secure-store: keystore operation failed: get: platform failure: ")) << r.error();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / kLegacyKeyFile));
  // The mirror is written only after the store has answered, so a failed load leaves none, and
  // cached_device_id has neither cache nor file to answer from.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kDeviceIdFile));
  EXPECT_EQ(identity.cached_device_id(), std::nullopt);
}

}  // namespace
}  // namespace quelvo::app::core
