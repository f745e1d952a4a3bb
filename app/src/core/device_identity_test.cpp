/*
 * Runs the device identity load against an in-memory credential store and a temporary data folder,
 * and checks the three places an identity shows up: the store entries, the id mirror file and the
 * service's cached copy. The fixture supplies store, folder and log capture, and a service built
 * twice over the same store plays a restart. The tests go through minting, migration from the
 * older plain files, damaged entries and failing stores, and compare the recorded store calls
 * where their order matters. The last test checks the UUID parser by itself.
 */
#include "core/device_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/log.h"
#include "quelvo/platform/keystore/memory_store.h"
#include "quelvo/testing/crash_loop.h"

namespace quelvo::app::core {
namespace {

namespace ks = platform::keystore;
using Op = ks::MemoryCredentialStore::Op;

// RFC 8032 test 1: seed and public key.
constexpr std::string_view kSeedB64 = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
constexpr std::string_view kPubB64 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
// The lower-case hyphenated form is the one the load answers with, so the tests feed other
// spellings of this id and compare with this text.
constexpr std::string_view kId = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";

// Owns a unique folder for one test and deletes it with all its content on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "device-identity-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the template has to
    // be a writable string. The path is copied out before that string goes out of scope.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that is missing or cannot be opened reads as an empty string, so a test that must tell
// absent from empty asks the file system separately.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces earlier content. The temporary stream closes at the end of the statement, so the text
// is in the file on return. The folder must exist already, because opening the stream does not
// create it.
void write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class DeviceIdentityTest : public ::testing::Test {
 protected:
  // The subfolder does not exist until make_data() or a load creates it, so tests that skip
  // make_data() also cover a missing data folder.
  std::filesystem::path data() const { return dir.path() / "data"; }
  // Builds a service with an empty cache over the fixture's store and folder. Calling it again in
  // one test therefore acts as a restart: what was stored remains, what was remembered is gone.
  DeviceIdentityService service() {
    return DeviceIdentityService(store, [this]() -> Result<std::filesystem::path, std::string> { return data(); });
  }
  void make_data() { std::filesystem::create_directories(data()); }

  TempDir dir;
  ks::MemoryCredentialStore store;
  log::Capture capture;
};

// Asks the kernel how many pages of the mirror are still waiting to be written right after the
// load returns. The test does no flushing of its own, so zero has to come from the load. Kernels
// without that query skip the check.
TEST_F(DeviceIdentityTest, TheMirrorIsOnTheDiskWhenTheLoadAnswers) {
  make_data();
  ASSERT_TRUE(device_identity_load_or_mint(store, data()));
  auto pages = testing::unsynced_pages(data() / "device_id.txt");
  if (!pages) GTEST_SKIP() << "this kernel cannot tell what of a file is not yet flushed (cachestat)";
  EXPECT_EQ(*pages, 0u) << "the mirror sits only in the page cache: a power cut can leave it empty";
}

// Covers the first load with nothing stored and no data folder, then a second load on the same
// service.
TEST_F(DeviceIdentityTest, FreshInstallationMintsOnceAndThenServesFromMemory) {
  auto identity = service();
  auto first = identity.device_signing_key_load();
  ASSERT_TRUE(first) << first.error();
  // Both entries are read before anything is written, and the seed is written before the id. A
  // stop between the two writes leaves a seed without an id, which a later load repairs with a new
  // label, as SeedWithoutIdGainsALabelAndKeepsItsKey shows.
  EXPECT_EQ(store.calls(), (std::vector<std::string>{"read device.signingSeed", "read device.id",
                                                     "write device.signingSeed", "write device.id"}));
  EXPECT_TRUE(parse_uuid(first->device_id));
  // 32 hex digits plus 4 hyphens make 36. parse_uuid also takes the shorter unhyphenated form, so
  // the length check is what pins the hyphenated spelling.
  EXPECT_EQ(first->device_id.size(), 36u);
  EXPECT_EQ(store.peek("device.id"), first->device_id);
  EXPECT_EQ(store.peek("device.signingSeed"), first->signing_seed);
  // The public key is the one the seed derives.
  auto seed = base64::decode(first->signing_seed).value();
  ASSERT_EQ(seed.size(), 32u);
  auto pair = crypto::ed25519_key_pair(seed).value();
  EXPECT_EQ(first->pubkey_b64, base64::encode(std::span<const std::uint8_t>(pair.public_key)));
  EXPECT_EQ(read_text(data() / "device_id.txt"), first->device_id);
  EXPECT_TRUE(capture.contains("device-identity: minted new identity device_id=" + first->device_id + " in memory store"));

  // Emptying the record leaves just the calls of the second load to look at.
  store.clear_calls();
  auto second = identity.device_signing_key_load();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->device_id, first->device_id);
  EXPECT_TRUE(store.calls().empty()) << "the second load answers the cached copy";
}

TEST_F(DeviceIdentityTest, IdentitySurvivesARestartUnchanged) {
  auto first = service().device_signing_key_load().value();
  // With the mirror gone, the second load can take the id from the store alone, which shows that
  // the mirror is a copy and not the source.
  std::filesystem::remove(data() / "device_id.txt");
  auto again = service().device_signing_key_load().value();
  EXPECT_EQ(again.device_id, first.device_id);
  EXPECT_EQ(again.pubkey_b64, first.pubkey_b64);
  EXPECT_EQ(read_text(data() / "device_id.txt"), first.device_id) << "the mirror is rewritten on every load";
  EXPECT_TRUE(capture.contains("device-identity: loaded from memory store (device_id=" + first.device_id + ")"));
}

// A store that cannot answer must never be read as "no identity yet".
TEST_F(DeviceIdentityTest, StoreFailuresMintNothing) {
  // Two failure kinds times two entries give four runs. When device.id is the failing entry, the
  // seed has already been read as absent, and still no seed may be written.
  for (auto kind : {ks::StoreFailure::Kind::access_denied, ks::StoreFailure::Kind::platform}) {
    for (std::string_view failing : {"device.signingSeed", "device.id"}) {
      ks::MemoryCredentialStore refusing;
      // Answering a failure makes the store operation fail, and nullopt lets it proceed. The
      // operation is ignored, so reads and writes of the chosen entry fail alike.
      refusing.set_failure_hook([&](Op, std::string_view name) -> std::optional<ks::StoreFailure> {
        if (name == failing) return ks::StoreFailure{kind, "no"};
        return std::nullopt;
      });
      make_data();
      // A usable older key file is present, so a load that took the failure for an empty store
      // would have something to migrate. The checks below want it neither migrated nor deleted,
      // and no mirror written.
      write_text(data() / "device_signing.key", std::string(kSeedB64) + "\n");
      DeviceIdentityService identity(refusing, [this]() -> Result<std::filesystem::path, std::string> { return data(); });
      auto r = identity.device_signing_key_load();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("secure-store: ")) << r.error();
      EXPECT_EQ(refusing.size(), 0u) << failing;
      EXPECT_TRUE(std::filesystem::exists(data() / "device_signing.key"));
      EXPECT_FALSE(std::filesystem::exists(data() / "device_id.txt"));
      EXPECT_EQ(identity.cached_device_id(), std::nullopt);
    }
  }
}

// Follows a migration from the older plain files. The seed loses its line end, the id is trimmed
// and turned to lower case, and the key file goes away while the id file stays on as the mirror.
TEST_F(DeviceIdentityTest, LegacyFilesMigrateTrimmedAndTheKeyFileGoesOnlyAfterReadBack) {
  make_data();
  write_text(data() / "device_signing.key", std::string(kSeedB64) + "\r\n");
  std::string upper(kId);
  // toupper is defined for unsigned char values and EOF, so the character is converted first; a
  // negative char would be undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  write_text(data() / "device_id.txt", "  " + upper + "\n");

  auto r = service().device_signing_key_load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->device_id, kId);
  EXPECT_EQ(r->pubkey_b64, kPubB64);
  EXPECT_EQ(store.peek("device.signingSeed"), std::string(kSeedB64)) << "stored without the line end";
  EXPECT_EQ(store.peek("device.id"), std::string(kId));
  EXPECT_FALSE(std::filesystem::exists(data() / "device_signing.key"));
  EXPECT_EQ(read_text(data() / "device_id.txt"), kId);
  // The fifth call is the difference from minting: the seed is read once more after both writes,
  // and the key file is deleted on the strength of that read.
  EXPECT_EQ(store.calls(), (std::vector<std::string>{"read device.signingSeed", "read device.id",
                                                     "write device.signingSeed", "write device.id",
                                                     "read device.signingSeed"}));
  EXPECT_TRUE(capture.contains("device-identity: migrated legacy plain-file seed into memory store (device_id=" +
                               std::string(kId) + "); plaintext key file removed"));
}

// Makes the check after the write fail in two ways, by a seed that has vanished and by one that
// has changed. Either way the load must fail and the key file must keep its content, since it may
// be the last good copy of the seed.
TEST_F(DeviceIdentityTest, MigrationKeepsTheKeyFileWhenTheReadBackDiffers) {
  struct Case {
    std::string name;
    std::optional<std::string> read_back;
    std::string described;
  };
  for (const Case& c : {Case{"lost", std::nullopt, "nothing"}, Case{"changed", "other", "a different value"}}) {
    ks::MemoryCredentialStore lossy;
    int seed_reads = 0;
    // The name is tested first, so the counter moves on seed reads alone. Read 1 is the look-up
    // before the migration and passes through what the store holds, here nothing. Read 2 is the
    // check after the write and gets the case's value, for example "other", which the error
    // describes as a different value.
    lossy.set_read_hook([&](std::string_view name, std::optional<std::string> held) -> std::optional<std::string> {
      if (name == "device.signingSeed" && ++seed_reads == 2) return c.read_back;
      return held;
    });
    make_data();
    write_text(data() / "device_signing.key", kSeedB64);
    DeviceIdentityService identity(lossy, [this]() -> Result<std::filesystem::path, std::string> { return data(); });
    auto r = identity.device_signing_key_load();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(),
              "device-identity: migration verification failed — wrote the seed to memory store but read back " +
                  c.described +
                  ". Refusing to delete the plaintext key file; the identity is intact on disk. Resolve the keystore "
                  "problem and retry.");
    EXPECT_EQ(read_text(data() / "device_signing.key"), kSeedB64) << c.name;
  }
}

// Trimming " \n\t " leaves nothing, so the load mints a new seed as if there were no key file. The
// file stays byte for byte as it was, since nothing was migrated from it.
TEST_F(DeviceIdentityTest, WhiteSpaceKeyFileCountsAsAbsentAndIsLeftAlone) {
  make_data();
  write_text(data() / "device_signing.key", " \n\t ");
  auto r = service().device_signing_key_load();
  ASSERT_TRUE(r);
  EXPECT_NE(r->pubkey_b64, kPubB64);
  EXPECT_EQ(read_text(data() / "device_signing.key"), " \n\t ");
}

// The public key comes from the seed alone, so a missing id costs a new label but not the key. The
// label is written back to the store, so later loads find it.
TEST_F(DeviceIdentityTest, SeedWithoutIdGainsALabelAndKeepsItsKey) {
  store.put("device.signingSeed", std::string(kSeedB64));
  auto r = service().device_signing_key_load();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pubkey_b64, kPubB64);
  EXPECT_EQ(store.peek("device.id"), r->device_id);
  EXPECT_TRUE(capture.contains("device-identity: keystore held a seed but no device_id — minted label " +
                               r->device_id + " (identity itself is unchanged)"));
}

// Accepted spellings are plain hex, braces with surrounding blanks, and the urn prefix, in either
// letter case. The last case has the right length and hyphens but ends in g, which is no hex
// digit. A damaged id gives an error and is not replaced by a new one.
TEST_F(DeviceIdentityTest, StoredIdFormsAndFaults) {
  struct Case {
    std::string stored;
    std::string answer;  // the id, or the error's beginning
    bool ok;
  };
  const Case cases[] = {
      {"3F2B8C1E9A4D4E6F8B7A1C2D3E4F5A6B", std::string(kId), true},
      {" {3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b} ", std::string(kId), true},
      {"urn:uuid:3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", std::string(kId), true},
      {"not-a-uuid", "keystore device.id corrupt: ", false},
      {"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6g", "keystore device.id corrupt: ", false},
  };
  for (const auto& c : cases) {
    ks::MemoryCredentialStore s;
    s.put("device.signingSeed", std::string(kSeedB64));
    s.put("device.id", c.stored);
    DeviceIdentityService identity(s, [this]() -> Result<std::filesystem::path, std::string> { return data(); });
    auto r = identity.device_signing_key_load();
    ASSERT_EQ(r.has_value(), c.ok) << c.stored;
    if (c.ok) {
      EXPECT_EQ(r->device_id, c.answer);
    } else {
      EXPECT_TRUE(r.error().starts_with(c.answer)) << r.error();
    }
    // Normalising affects the answer, not the store: the upper-case unhyphenated entry is still
    // there in that form after a load that answered in lower case.
    EXPECT_EQ(s.peek("device.id"), c.stored) << "the stored entry is never rewritten";
  }
}

// Checks that bad seeds and an unknown data folder come back as error texts, and that nothing is
// minted in their place.
TEST_F(DeviceIdentityTest, UnusableSeedsAndFoldersAreAnsweredAsTexts) {
  struct Case {
    std::string seed;
    std::string error;
  };
  // The first seed is the valid one without its closing "=", which the decoder refuses. The second
  // decodes, but 4 base64 characters carry 3 bytes, hence "got 3" where 32 are needed.
  const Case cases[] = {
      {"nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A", "device_signing.key corrupt base64: "},
      {"AAAA", "device_signing.key must be 32 bytes, got 3"},
  };
  for (const auto& c : cases) {
    ks::MemoryCredentialStore s;
    s.put("device.signingSeed", c.seed);
    s.put("device.id", std::string(kId));
    DeviceIdentityService identity(s, [this]() -> Result<std::filesystem::path, std::string> { return data(); });
    auto r = identity.device_signing_key_load();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    // The signers' accessor reports the same failure with a prefix of its own in front of the
    // load's text.
    EXPECT_EQ(identity.device_signing_seed().error(), "device identity: " + r.error());
  }
  // When the folder cannot be resolved, the load hands on the resolver's text unchanged, while
  // cached_device_id answers none instead of an error. The store stays empty, so no identity is
  // minted without a folder for its mirror.
  DeviceIdentityService unresolved(store, []() -> Result<std::filesystem::path, std::string> {
    return fail(std::string("no home folder"));
  });
  EXPECT_EQ(unresolved.device_signing_key_load().error(), "no home folder");
  EXPECT_EQ(unresolved.cached_device_id(), std::nullopt);
  EXPECT_EQ(store.size(), 0u);
}

// The load hands out the seed as base64 text, whereas signers get raw bytes. Encoding those bytes
// again must give the stored text.
TEST_F(DeviceIdentityTest, SeedForSignersIsTheDecodedSeed) {
  store.put("device.signingSeed", std::string(kSeedB64));
  store.put("device.id", std::string(kId));
  auto seed = service().device_signing_seed();
  ASSERT_TRUE(seed) << seed.error();
  EXPECT_EQ(base64::encode(std::span<const std::uint8_t>(*seed)), kSeedB64);
}

// Before a load, the id comes from the mirror file, parsed and normalised, without touching the
// store. The first miss is not remembered: the same service finds the id once the file exists.
TEST_F(DeviceIdentityTest, CachedDeviceIdReadsTheMirrorBeforeAnyLoad) {
  auto identity = service();
  EXPECT_EQ(identity.cached_device_id(), std::nullopt);
  make_data();
  write_text(data() / "device_id.txt", "3F2B8C1E9A4D4E6F8B7A1C2D3E4F5A6B\n");
  EXPECT_EQ(identity.cached_device_id(), std::string(kId));
  EXPECT_TRUE(store.calls().empty());
}

TEST_F(DeviceIdentityTest, ConcurrentFirstLoadsMakeOneIdentity) {
  auto identity = service();
  // The vector has its full size before the threads start, so each thread writes its own element
  // and nothing is reallocated under them. The elements are read after the joins.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = identity.device_signing_key_load().value().device_id; });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  const auto calls = store.calls();
  // Equal ids alone could hide a second mint that overwrote the first, so the seed writes are
  // counted as well.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "write device.signingSeed"), 1);
}

// The four accepted spellings all format to the same lower-case hyphenated text. The refused ones
// are an empty text, one digit too few, a plus sign in place of a hyphen, a brace left open, and a
// hyphen moved by one place with the total length still 36.
TEST(Uuid, ParsesTheAcceptedFormsAndRefusesTheRest) {
  for (std::string_view ok : {"3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b", "3F2B8C1E9A4D4E6F8B7A1C2D3E4F5A6B",
                              "{3f2b8c1e9a4d4e6f8b7a1c2d3e4f5a6b}", "urn:uuid:3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B"}) {
    auto u = parse_uuid(ok);
    ASSERT_TRUE(u) << ok;
    EXPECT_EQ(format_uuid(*u), kId);
  }
  for (std::string_view bad : {"", "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6", "3f2b8c1e+9a4d-4e6f-8b7a-1c2d3e4f5a6b",
                               "{3f2b8c1e9a4d4e6f8b7a1c2d3e4f5a6b", "3f2b8c1e-9a4d-4e6f-8b7a1-c2d3e4f5a6b"}) {
    EXPECT_FALSE(parse_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace quelvo::app::core
