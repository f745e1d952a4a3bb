/*
 * Runs resolve_entry and load_bundle against real files in a temporary folder. EntryResolution
 * builds a bundle with scripts, a subfolder and links that lead inside and outside, then checks
 * which entry names resolve. Loading adds a signer on top of that tree and writes envelope.json
 * into it, so load_bundle can be taken through each stage. Its tests depend on the replay log: a
 * nonce accepted once is refused the next time the same log is used.
 */
#include "quelvo/bundle_spec/bundle_loader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "quelvo/testing/envelope_signer.h"

namespace quelvo::bundle_spec {
namespace {

namespace fs = std::filesystem;

class EntryResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quelvo-entry-XXXXXX";
    root_ = fs::path(::mkdtemp(tmpl));
    content_ = root_ / "bundle" / "content";
    fs::create_directories(content_ / "sub" / "dir");
    std::ofstream(content_ / "index.js") << "";
    std::ofstream(content_ / "sub" / "x.js") << "";
    std::ofstream(root_ / "outside.js") << "";
    // The two links differ only in their target: link.js leaves the content folder and must be
    // refused, while inner-link.js stays inside and must resolve.
    fs::create_symlink(root_ / "outside.js", content_ / "link.js");
    fs::create_symlink(content_ / "index.js", content_ / "inner-link.js");
  }
  // remove_all deletes the links themselves and does not follow them.
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_, content_;
};

TEST_F(EntryResolution, Table) {
  struct Case {
    std::string entry;
    BundleLoadError::Kind kind;  // not_runnable / entry_not_found, or read for "resolves"
    std::string text;            // empty: resolves
  };
  const std::string escapes = " escapes the bundle's content directory";
  // The paths in the messages differ by case. For missing.js canonicalisation fails, so the joined
  // path is shown; sub exists but is a folder, so its canonical path is shown. The last name
  // contains two dots but is a single component other than "..", so it gets past the parent check
  // and is simply not found.
  const std::vector<Case> cases = {
      {"index.js", {}, ""},
      {"sub/x.js", {}, ""},
      {"inner-link.js", {}, ""},
      {"../x.js", BundleLoadError::Kind::not_runnable, "bundle is not runnable: entry \"../x.js\"" + escapes},
      {"sub/../index.js", BundleLoadError::Kind::not_runnable,
       "bundle is not runnable: entry \"sub/../index.js\"" + escapes},
      {(root_ / "outside.js").string(), BundleLoadError::Kind::not_runnable,
       "bundle is not runnable: entry \"" + (root_ / "outside.js").string() + "\"" + escapes},
      {"link.js", BundleLoadError::Kind::not_runnable,
       "bundle is not runnable: entry \"link.js\" resolves outside the bundle's content directory"},
      {"missing.js", BundleLoadError::Kind::entry_not_found,
       "entry script not found: " + (content_ / "missing.js").string()},
      {"sub", BundleLoadError::Kind::entry_not_found,
       "entry script not found: " + fs::canonical(content_ / "sub").string()},
      {" ", BundleLoadError::Kind::entry_not_found, "entry script not found: " + (content_ / " ").string()},
      {"q\"\\..", BundleLoadError::Kind::entry_not_found, "entry script not found: " + (content_ / "q\"\\..").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = resolve_entry(content_, c.entry);
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // The returned path has its links resolved, so inner-link.js comes back as index.js.
      EXPECT_EQ(*r, fs::canonical(content_ / c.entry));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// The folder is the same one on disk, but its spelling holds a "..", and the parent check looks at
// the whole joined path.
TEST_F(EntryResolution, FolderNamedWithAParentStepIsRefused) {
  auto r = resolve_entry(root_ / "bundle" / ".." / "bundle" / "content", "index.js");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "bundle is not runnable: entry \"index.js\" escapes the bundle's content directory");
}

class Loading : public EntryResolution {
 protected:
  std::string write_envelope(json::Value caps, std::string nonce = "n-1") {
    testing::EnvelopeFields f;
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    // Issuing a minute in the past and expiring an hour ahead keeps the current time well within
    // the validity window while the test runs.
    f.issued_at = now - std::chrono::minutes(1);
    f.expires_at = now + std::chrono::hours(1);
    f.nonce = std::move(nonce);
    f.capabilities = std::move(caps);
    // Opening the stream truncates the file, so a later call in the same test replaces the earlier
    // envelope.
    std::ofstream(root_ / "bundle" / "envelope.json") << signer_.envelope_json(f);
    return f.nonce;
  }
  // Holds the fields a bundle's capabilities need to parse; a test adds to them or, to provoke a
  // shape error, builds its own smaller object.
  static json::Value caps(std::string id) {
    return json::Value::object()
        .set("bundle_id", json::Value::from_string(std::move(id)))
        .set("destination", json::Value::from_string("scripts"))
        .set("version", json::Value::from_string("1"))
        .set("bundle_size_max", json::Value::from_u64(10));
  }
  // The same signer signs the envelope and supplies the public key for the load, and each test
  // gets its own because the fixture is built anew.
  testing::EnvelopeSigner signer_ = testing::EnvelopeSigner::throwaway();
};

TEST_F(Loading, LoadsOnceAndRecordsTheNonce) {
  write_envelope(caps("b.one").set("privileged", json::Value::from_bool(true)));
  auto log = signed_payload::open_replay_log().value();
  auto loaded = load_bundle(root_ / "bundle", signer_.public_key(), *log);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->script_id, "b.one");
  EXPECT_EQ(loaded->entry, fs::canonical(content_ / "index.js"));
  EXPECT_TRUE(is_privileged(*loaded));
  EXPECT_FALSE(loaded->session);
  // Nothing on disk has changed since the first load; the nonce n-1 in the log is what causes the
  // refusal.
  auto again = load_bundle(root_ / "bundle", signer_.public_key(), *log);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "envelope rejected: replay attempt: nonce already used");
}

// The log is shared by all the loads here, so each signed envelope needs a fresh nonce. With a
// repeated one the replay refusal would come first and hide the check being tested.
TEST_F(Loading, RefusalsCarryTheirPrefixes) {
  auto log = signed_payload::open_replay_log().value();
  auto load = [&] { return load_bundle(root_ / "bundle", signer_.public_key(), *log); };

  // SetUp creates no envelope.json, so the first load fails at reading.
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, BundleLoadError::Kind::read);

  std::ofstream(root_ / "bundle" / "envelope.json") << "{}";
  auto malformed = load();
  ASSERT_FALSE(malformed);
  EXPECT_TRUE(malformed.error().text().starts_with("envelope.json is malformed: ")) << malformed.error().text();

  write_envelope(caps("   "), "n-2");
  auto blank = load();
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "bundle is not runnable: bundle_id is empty");

  write_envelope(caps("b").set("entry", json::Value::from_string("")), "n-3");
  auto empty_entry = load();
  ASSERT_FALSE(empty_entry);
  EXPECT_EQ(empty_entry.error().text(), "bundle is not runnable: entry is empty");

  // The signature is good, but destination, version and bundle_size_max are absent, so the refusal
  // comes from reading the capabilities.
  write_envelope(json::Value::object().set("bundle_id", json::Value::from_string("b")), "n-4");
  auto shape = load();
  ASSERT_FALSE(shape);
  EXPECT_TRUE(shape.error().text().starts_with("bundle is not runnable: capabilities are not bundle-shaped: "))
      << shape.error().text();
}

}  // namespace
}  // namespace quelvo::bundle_spec
