/*
 * Checks manifest reading from file to validated entries, and the entry rules on their own. The
 * ManifestFiles tests sign envelopes with a test key, write them to a temporary folder and read
 * them back through parse_model_manifest, so the signature, hash, parsing and validation steps all
 * run. The ValidateModelManifest tests build the structs directly and need neither files nor keys.
 * Most expectations compare error texts, so rewording a message in the manifest code means
 * changing the tables here too.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "quelvo/model_fetch/model_fetch.h"
#include "quelvo/testing/model_manifest.h"

namespace quelvo::model_fetch {
namespace {

namespace stdfs = std::filesystem;
using testing::EnvelopeSigner;
using testing::ManifestModel;

// Exactly 40 hex digits, the length validation demands of a revision.
const char kRev[] = "0123456789abcdef0123456789abcdef01234567";

// Gives each test its own folder and signer. A test builds capabilities, passes them through
// envelope(), stores the text with write() and reads it with parse(), which checks against the
// public key of that same signer.
class ManifestFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. An earlier process may have had the
    // same id, so the folder is emptied before it is made.
    dir_ = stdfs::temp_directory_path() / ("manifest-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  stdfs::path write(const std::string& name, const std::string& text) {
    stdfs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the path is returned. Writing to a name again replaces its content, which lets the
    // loops below reuse "m.json".
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  // Passes no clock, so the default of parse_model_manifest applies and the envelopes must be
  // valid at the time of the run.
  Result<std::optional<ModelManifest>, std::string> parse(const stdfs::path& p,
                                                          std::optional<stdfs::path> fallback = std::nullopt) {
    return parse_model_manifest(p, fallback, signer_.public_key());
  }
  std::string envelope(const json::Value& caps, int indent = 0) {
    return testing::manifest_envelope_json(signer_, testing::manifest_fields(caps), indent);
  }
  // The fifth value is the model's content, not its hash: "abc" leads to the size of 3 checked
  // below. The pair covers a label with a non-ASCII character, a missing label, and spaces and a
  // colon in names.
  static json::Value two_models() {
    return testing::manifest_capabilities(
        {ManifestModel{"tiny", "quelvo-test/tiny", kRev, "tiny.gguf", "abc", std::string("Tiny café")},
         ManifestModel{"other", "owner with space/name x", kRev, "other: file.gguf", "defg", std::nullopt}});
  }

  EnvelopeSigner signer_ = EnvelopeSigner::throwaway();
  stdfs::path dir_;
};

TEST_F(ManifestFiles, ValidManifestReadsTheSameWhateverItsLayout) {
  json::Value caps = two_models();
  std::string compact = envelope(caps);
  // The same capabilities, re-indented, members reordered and the non-ASCII
  // character escaped: the canonical text and so the hash do not change.
  std::string indented = envelope(caps, 4);
  std::string escaped = compact;
  // Five bytes are replaced because é takes two in UTF-8. The new text spells it as a
  // six-character JSON escape, which parses to the same string.
  escaped.replace(escaped.find("caf\xc3\xa9"), 5, "caf\\u00e9");
  json::Value reordered_caps = json::Value::object()
                                   .set("models", *caps.find("models"))
                                   .set("manifest_version", json::Value::from_u64(1));
  auto fields = testing::manifest_fields(reordered_caps);
  // The hash comes from the capabilities in their first order while the envelope carries the
  // swapped one. Reading succeeds only if the canonical text puts members in an order of its own.
  fields.payload_hash = testing::capabilities_hash(caps);
  std::string reordered = testing::manifest_envelope_json(signer_, fields);

  for (const std::string& text : {compact, indented, escaped, reordered}) {
    auto m = parse(write("m.json", text));
    ASSERT_TRUE(m) << m.error();
    ASSERT_TRUE(*m);
    ASSERT_EQ((*m)->models.size(), 2u);
    EXPECT_EQ((*m)->models[0].label, "Tiny café");
    EXPECT_EQ((*m)->models[1].repo, "owner with space/name x");
    EXPECT_FALSE((*m)->models[1].label);
    EXPECT_EQ((*m)->models[0].size_bytes, 3u);
  }
  // The same file verifies on every read: each opens its own replay log.
  auto p = write("m.json", compact);
  EXPECT_TRUE(parse(p));
  EXPECT_TRUE(parse(p));
}

TEST_F(ManifestFiles, EnvelopeAndBodyFailures) {
  json::Value caps = two_models();
  // Edits the fields before signing, so the signature matches the edited envelope and the failure
  // comes from the check a case is aimed at.
  auto with = [&](auto edit) {
    auto f = testing::manifest_fields(caps);
    edit(f);
    return testing::manifest_envelope_json(signer_, f);
  };
  // Signs a body written as raw JSON and recomputes its hash. Without the new hash these cases
  // would all stop at the payload_hash comparison and not reach the body checks.
  auto body = [&](const std::string& json_text) {
    auto v = json::parse(json_text);
    EXPECT_TRUE(v);
    return with([&](testing::EnvelopeFields& f) {
      f.capabilities = *v;
      f.payload_hash = testing::capabilities_hash(*v);
    });
  };
  const std::string hash = testing::capabilities_hash(caps);
  std::string upper = hash;
  // Starts at 7 to skip "sha256:", so only the digits change case.
  for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Left without its closing brace so that a case can add members, such as a label, before closing
  // it. The negative size case drops the final 1 and appends -1.
  const std::string entry = std::string(R"({"model_id":"a","repo":"o/n","revision":")") + kRev +
                            R"(","filename":"f","sha256":")" + std::string(64, 'a') + R"(","size_bytes":1)";

  struct Case {
    const char* name;
    std::string text;
    // Empty means the manifest must be accepted, except in the "bad signature" case, which the
    // loop handles by itself.
    std::string want;  // the whole text, or its beginning when `prefix`
    // Set where the end of the message varies, as with the expiry time, or is detail the case does
    // not pin.
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"another kind", with([](auto& f) { f.kind = "asset_bundle"; }),
       "manifest: expected an llm_model_bundle envelope, got AssetBundle"},
      {"expired", with([](auto& f) {
         // Issue moves back one hour further than expiry, so the whole window shifts into the past
         // without its ends crossing.
         f.issued_at -= std::chrono::hours(48);
         f.expires_at -= std::chrono::hours(47);
       }),
       "manifest: envelope rejected: envelope expired at ", true},
      {"bad signature", with([&](auto& f) { f.nonce = "other"; }).replace(0, 0, ""), "", false},
      {"hash in capitals", with([&](auto& f) { f.payload_hash = upper; }),
       "manifest: payload_hash mismatch: envelope said " + upper + ", manifest hashes to " + hash},
      {"hash without prefix", with([&](auto& f) { f.payload_hash = hash.substr(7); }),
       "manifest: payload_hash mismatch: envelope said " + hash.substr(7) + ", manifest hashes to " + hash},
      {"version 2", body(R"({"manifest_version":2,"models":[)" + entry + "}]}"),
       "manifest: unsupported manifest_version 2 (expected 1)"},
      {"version 1.0", body(R"({"manifest_version":1.0,"models":[)" + entry + "}]}"),
       "manifest: malformed manifest body: invalid type: floating point `1.0`", true},
      {"no models member", body(R"({"manifest_version":1})"),
       "manifest: malformed manifest body: missing field `models`"},
      {"label of the wrong type", body(R"({"manifest_version":1,"models":[)" + entry + R"(,"label":5}]})"),
       "manifest: malformed manifest body: invalid type: integer `5`", true},
      {"empty list", body(R"({"manifest_version":1,"models":[]})"), "manifest: manifest lists no models"},
      {"entry as an array, label null",
       body(std::string(R"({"manifest_version":1,"models":[["a","o/n",")") + kRev + R"(","f",")" +
            std::string(64, 'A') + R"(",7,null]]})"),
       ""},
      {"negative size", body(R"({"manifest_version":1,"models":[)" + entry.substr(0, entry.size() - 1) + "-1}]}"),
       "manifest: malformed manifest body: invalid value", true},
      {"byte-order mark", "\xef\xbb\xbf" + with([](auto&) {}), "malformed manifest envelope: ", true},
      {"not UTF-8", with([](auto& f) { f.nonce = "n"; }).insert(1, "\xff"), "read manifest: ", true},
  };
  for (const Case& c : cases) {
    auto m = parse(write("m.json", c.text));
    if (std::string(c.name) == "bad signature") {
      // The signature covers the nonce; change it after signing.
      std::string t = with([](auto&) {});
      // Both nonces are 16 characters long, so the envelope stays well formed and differs from the
      // signed one in a single digit. Going through with() would sign the new nonce and the
      // envelope would pass.
      t.replace(t.find("manifest-nonce-1"), 16, "manifest-nonce-2");
      m = parse(write("m.json", t));
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), "manifest: envelope rejected: invalid Ed25519 signature");
      continue;
    }
    if (c.want.empty()) {
      EXPECT_TRUE(m && *m) << c.name << ": " << (m ? "" : m.error());
      continue;
    }
    // An assertion, not an expectation, because the checks below read m.error(), which exists only
    // on failure.
    ASSERT_FALSE(m) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(m.error().starts_with(c.want)) << c.name << ": " << m.error();
    } else {
      EXPECT_EQ(m.error(), c.want) << c.name;
    }
  }
}

// Covers the choice between the two paths: the fallback counts only while the primary is absent,
// and whichever file is chosen gives the final answer, good or bad.
TEST_F(ManifestFiles, PrimaryDecidesOnceItExists) {
  const std::string good = envelope(two_models());
  auto fallback = write("packaged.json", good);
  // Neither place: no manifest, no error.
  auto none = parse(dir_ / "absent.json");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A missing primary reads the fallback.
  auto from_fallback = parse(dir_ / "absent.json", fallback);
  ASSERT_TRUE(from_fallback && *from_fallback);
  // A bad primary is the answer, although the fallback is good.
  auto bad = write("operator.json", "{");
  auto refused = parse(bad, fallback);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("malformed manifest envelope: ")) << refused.error();
  // A missing fallback is read, and its failure is the answer.
  auto gone = parse(dir_ / "absent.json", dir_ / "also-absent.json");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("read manifest: ")) << gone.error();
}

// An entry that passes every rule, so a case that changes one field fails for that field alone.
// The values follow the member order of ModelEntry.
ModelEntry entry(std::string id = "m") {
  return ModelEntry{std::move(id), "owner/name", kRev, "model.gguf", std::string(64, 'a'), 10, std::nullopt};
}

TEST(ValidateModelManifest, EntryChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(ModelEntry&)> edit;
    std::string want;  // empty: accepted
  };
  const std::string rev_text = "revision must be a 40-char commit SHA";
  // Rows that break two fields at once pin the order of the checks. The NUL row gives explicit
  // lengths because a plain literal would end at the NUL: 17 characters of "unsafe model_id: "
  // plus 3 of the id make 20.
  const std::vector<Case> cases = {
      {"plain", [](ModelEntry&) {}, ""},
      {"capital hex", [](ModelEntry& e) { e.sha256 = std::string(64, 'F'); e.revision = std::string(40, 'A'); }, ""},
      {"filename with a colon and spaces", [](ModelEntry& e) { e.filename = "a: b.gguf"; }, ""},
      {"repo with spaces", [](ModelEntry& e) { e.repo = "my owner/my name"; }, ""},
      {"empty id", [](ModelEntry& e) { e.model_id = ""; }, "unsafe model_id: "},
      {"id with a slash", [](ModelEntry& e) { e.model_id = "a/b"; }, "unsafe model_id: a/b"},
      {"id with a dot first", [](ModelEntry& e) { e.model_id = ".m"; }, "unsafe model_id: .m"},
      {"id with NUL", [](ModelEntry& e) { e.model_id = std::string("a\0b", 3); }, std::string("unsafe model_id: a\0b", 20)},
      {"filename empty", [](ModelEntry& e) { e.filename = ""; }, "unsafe filename: "},
      {"filename with a backslash", [](ModelEntry& e) { e.filename = "a\\b"; }, "unsafe filename: a\\b"},
      {"filename with two dots inside", [](ModelEntry& e) { e.filename = "a..b"; }, "unsafe filename: a..b"},
      {"id checked before filename", [](ModelEntry& e) { e.model_id = "/"; e.filename = "/"; }, "unsafe model_id: /"},
      {"repo with two slashes", [](ModelEntry& e) { e.repo = "a/b/c"; }, "repo must be exactly `owner/name`: a/b/c"},
      {"repo with a leading slash", [](ModelEntry& e) { e.repo = "/ab"; }, "repo must be exactly `owner/name`: /ab"},
      {"repo with a trailing slash", [](ModelEntry& e) { e.repo = "ab/"; }, "repo must be exactly `owner/name`: ab/"},
      {"repo without a slash", [](ModelEntry& e) { e.repo = "ab"; }, "repo must be exactly `owner/name`: ab"},
      {"repo with dots", [](ModelEntry& e) { e.repo = "a/..b"; }, "repo must be exactly `owner/name`: a/..b"},
      {"repo with a query", [](ModelEntry& e) { e.repo = "a/b?x"; }, "repo must be exactly `owner/name`: a/b?x"},
      {"repo with a fragment", [](ModelEntry& e) { e.repo = "a/#b"; }, "repo must be exactly `owner/name`: a/#b"},
      {"repo with a backslash", [](ModelEntry& e) { e.repo = "a\\/b"; }, "repo must be exactly `owner/name`: a\\/b"},
      {"short revision", [](ModelEntry& e) { e.revision = "abc"; }, rev_text},
      {"revision not hex", [](ModelEntry& e) { e.revision = std::string(39, 'a') + "g"; }, rev_text},
      {"sha256 63 digits", [](ModelEntry& e) { e.sha256 = std::string(63, 'a'); },
       "sha256 must be 64 hex chars, got " + std::string(63, 'a')},
      {"zero size", [](ModelEntry& e) { e.size_bytes = 0; }, "size_bytes must be non-zero for m"},
      {"revision checked before sha256", [](ModelEntry& e) { e.revision = "x"; e.sha256 = "y"; }, rev_text},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so an edit does not carry over to the next.
    ModelManifest m{1, {entry()}};
    c.edit(m.models[0]);
    auto r = validate_model_manifest(m);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else if (c.want == rev_text) {
      ASSERT_FALSE(r) << c.name;
      // The revision message has an explanation in its middle, so only its start and the quoted
      // value at its end are compared.
      EXPECT_TRUE(r.error().starts_with(rev_text)) << c.name;
      EXPECT_TRUE(r.error().ends_with("; got " + m.models[0].revision)) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.want) << c.name;
    }
  }
}

TEST(ValidateModelManifest, DuplicatesAndTheFirstBadEntry) {
  // The second entry differs only in case and is accepted; the third repeats the first and is the
  // one reported.
  ModelManifest dup{1, {entry("a"), entry("A"), entry("a")}};
  EXPECT_EQ(validate_model_manifest(dup).error(), "duplicate model_id a");
  ModelManifest two_bad{1, {entry("ok"), entry(".x"), entry("y/z")}};
  // Both later entries are bad, and the answer names the earlier one, which shows that checking
  // stops there.
  EXPECT_EQ(validate_model_manifest(two_bad).error(), "unsafe model_id: .x");
  // This manifest also has an empty list, so the message shows that the version is checked first.
  EXPECT_EQ(validate_model_manifest(ModelManifest{2, {}}).error(), "unsupported manifest_version 2 (expected 1)");
}

}  // namespace
}  // namespace quelvo::model_fetch
