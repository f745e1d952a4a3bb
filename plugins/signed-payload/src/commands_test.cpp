/*
 * Tests the commands against real SQLite files in temporary folders, with envelopes signed by a
 * throwaway key. The EnvelopeCommands fixture fills a slot and fixes the time with a ManualClock,
 * so a test moves past an expiry by advancing the clock instead of waiting. The other tests cover
 * a failing or first initialisation, a replay refused across two processes, and the type rules of
 * the grant reader. Log texts are checked through log::Capture, which has to exist before the call
 * whose messages it collects.
 */
#include "quelvo/signed_payload/commands.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "quelvo/base/log.h"
#include "quelvo/signed_payload/verify.h"
#include "quelvo/testing/envelope_signer.h"

namespace quelvo::signed_payload {
namespace {

using namespace std::chrono_literals;
using testing::EnvelopeFields;
using testing::EnvelopeSigner;

const Clock::WallTime kNow{std::chrono::seconds(1'740'823'200)};  // 2025-03-01T10:00:00Z

// A fresh folder for one test, removed with its contents on destruction. Declare it before a slot
// that opens a database in it: locals and members are destroyed in reverse order, so the log is
// closed before the folder goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "signed-payload-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An envelope inside its time window: with the default time it is issued at 09:59:00 and expires
// at 11:00:00. Tests that record several envelopes give each its own nonce, since the nonce alone
// decides a replay.
EnvelopeFields fields(std::string nonce, Clock::WallTime now = kNow) {
  EnvelopeFields f;
  f.issued_at = now - 60s;
  f.expires_at = now + 1h;
  f.nonce = std::move(nonce);
  return f;
}

class EnvelopeCommands : public ::testing::Test {
 protected:
  // The folder "data" does not exist yet, so each test of this fixture also runs the creation of
  // the folder.
  void SetUp() override { ASSERT_TRUE(init_signed_payload(slot, dir.path() / "data", clock)); }
  Result<records::EnvelopeSummary, std::string> verify(const std::string& json) {
    // The temporary shared_ptr lives to the end of the full expression, and the slot keeps the
    // state as well, so the raw pointer stays valid during the call.
    return verify_signed_envelope(slot.get().get(), signer.public_key(), json, clock);
  }
  std::uint64_t len() { return signed_payload_replay_log_len(slot.get().get()).value(); }

  TempDir dir;
  ManualClock clock{kNow};
  EnvelopeSigner signer = EnvelopeSigner::throwaway();
  SignedPayloadSlot slot;
};

TEST_F(EnvelopeCommands, VerifyAnswersTheSummaryOnceThenRefusesTheReplay) {
  EnvelopeFields f = fields("n-1");
  f.kind = "llm_model_bundle";
  f.expires_at = Clock::WallTime(std::chrono::seconds(1'740'826'800));  // 11:00:00.000000Z
  f.payload_hash = "sha256:abc";
  const std::string json = signer.envelope_json(f);
  EXPECT_EQ(len(), 0u);
  auto first = verify(json);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (records::EnvelopeSummary{"llmmodelbundle", "n-1", "sha256:abc", "2025-03-01T11:00:00+00:00"}));
  EXPECT_EQ(len(), 1u);
  log::Capture capture;
  // The clock has not moved and the text is the same, so version, time and signature pass again
  // and the recorded nonce is what refuses it.
  EXPECT_EQ(verify(json).error(), "replay attempt: nonce already used");
  EXPECT_TRUE(capture.contains("verify_signed_envelope rejected: replay attempt: nonce already used"));
  EXPECT_EQ(len(), 1u) << "a refused envelope adds no row";
  // The shared log is the one bundle delivery's installer uses.
  auto again = records::read_signed_envelope(json).value();
  EXPECT_EQ(verify_envelope(again, signer.public_key(), *slot.get()->replay_log, clock).error(),
            EnvelopeError::replay());
}

TEST_F(EnvelopeCommands, MalformedJsonIsAnsweredWithTheReadersTextAlone) {
  log::Capture capture;
  // The reader allows nothing but white space after the envelope, so a correctly signed one fails
  // here on the extra word.
  auto r = verify(signer.envelope_json(fields("n")) + " trailing");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().starts_with("verify_signed_envelope")) << r.error();
  // Picks messages by the log target, which must stay equal to kTarget in commands.cpp.
  const auto messages = capture.messages("quelvo_app_ui_lib::commands::signed_payload");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "verify_signed_envelope: malformed JSON: " + r.error());
  // The reader failed before the verifier was called, so the nonce "n" is still unused.
  EXPECT_EQ(len(), 0u);
}

TEST_F(EnvelopeCommands, InitIsOnceAndARestartPrunesOnlyExpiredRows) {
  ASSERT_TRUE(verify(signer.envelope_json(fields("short"))));
  EnvelopeFields long_lived = fields("long");
  // 48 hours, so that this envelope is still current after the two-hour jump below. With the
  // default hour the last check would answer "expired", because the time is checked before the
  // nonce.
  long_lived.expires_at = kNow + 48h;
  ASSERT_TRUE(verify(signer.envelope_json(long_lived)));
  const auto state = slot.get();
  EXPECT_TRUE(init_signed_payload(slot, dir.path() / "data", clock));
  // Compares pointers: the slot must hold the same object, not a second log on the same file.
  EXPECT_EQ(slot.get(), state) << "a second init changes nothing";

  // The next start, two hours later, on the same folder.
  clock.advance(2h);
  SignedPayloadSlot next;
  ASSERT_TRUE(init_signed_payload(next, dir.path() / "data", clock));
  // At 12:00 the row "short", which expired at 11:00, is pruned by the second init, and "long"
  // stays.
  EXPECT_EQ(signed_payload_replay_log_len(next.get().get()).value(), 1u);
  EXPECT_EQ(verify_signed_envelope(next.get().get(), signer.public_key(), signer.envelope_json(long_lived), clock)
                .error(),
            "replay attempt: nonce already used");
}

TEST(InitSignedPayload, FailuresLeaveNoStateAndTheCommandsSaySo) {
  TempDir dir;
  SignedPayloadSlot slot;
  EXPECT_EQ(init_signed_payload(slot, fail(std::string("no data folder"))).error(), "no data folder");

  std::filesystem::create_directories(dir.path() / "data");
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // SQLite opens it.
  std::ofstream(dir.path() / "data" / "tavro_runtime.db") << std::string(4096, 'x');
  log::Capture capture;
  EXPECT_EQ(init_signed_payload(slot, dir.path() / "data").error(), "replay log error: file is not a database");
  EXPECT_TRUE(capture.contains("ReplayLog open failed at " + (dir.path() / "data" / "tavro_runtime.db").string() +
                               ": replay log error: file is not a database"));
  EXPECT_EQ(slot.get(), nullptr);
  const auto signer = EnvelopeSigner::throwaway();
  // These fields are fixed to 2025 while the call uses the system clock; the missing state is
  // still the answer, because it is checked before any time.
  EXPECT_EQ(verify_signed_envelope(nullptr, signer.public_key(), signer.envelope_json(fields("n"))).error(),
            "signed-payload state not initialised");
  EXPECT_EQ(signed_payload_replay_log_len(nullptr).error(), "signed-payload state not initialised");
}

TEST(InitSignedPayload, CreatesTheMissingDataFolder) {
  TempDir dir;
  SignedPayloadSlot slot;
  log::Capture capture;
  // Two levels are missing, so creating just the last folder would not be enough.
  ASSERT_TRUE(init_signed_payload(slot, dir.path() / "a" / "b"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "tavro_runtime.db"));
  EXPECT_TRUE(capture.contains("signed-payload verifier initialised (replay log at "));
}

#ifdef REPLAY_HELPER
TEST(ReplayAcrossProcesses, NonceRecordedByOneRunIsRefusedByTheNext) {
  TempDir dir;
  const auto signer = EnvelopeSigner::throwaway();
  const auto envelope = dir.path() / "envelope.json";
  // The helper reads the system clock, so the envelope is dated from the real time and not from
  // kNow.
  std::ofstream(envelope) << signer.envelope_json(fields("cross-process", system_clock().now()));
  const std::string command = std::string(REPLAY_HELPER) + " " + (dir.path() / "runtime.db").string() + " " +
                              signer.public_key_hex() + " " + envelope.string();
  // Runs the helper once and returns its standard output. The newline in the expected texts comes
  // from puts; the exit status is not looked at.
  auto run = [&] {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    return out;
  };
  EXPECT_EQ(run(), "ok\n");
  EXPECT_EQ(run(), "replay attempt: nonce already used\n");
}
#endif

// The grant reader is strict about types and lenient about unknown members.
TEST(ParseAssetBundleCapabilities, StrictTypesAndNullRules) {
  struct Case {
    std::string name;
    std::string caps;
    bool ok;
    std::string mentions;  // in the error text
  };
  // Three members without braces or a size, so that each case can add its own bundle_size_max or
  // leave it out.
  const std::string base = R"("bundle_id":"b","destination":"d","version":"1")";
  const std::vector<Case> cases = {
      {"minimal", "{" + base + R"(,"bundle_size_max":10})", true, ""},
      {"unknown member", "{" + base + R"(,"bundle_size_max":10,"future":{"x":[1]}})", true, ""},
      {"fraction size", "{" + base + R"(,"bundle_size_max":1.0})", false, "floating point"},
      {"negative size", "{" + base + R"(,"bundle_size_max":-1})", false, "-1"},
      {"size missing", "{" + base + "}", false, "bundle_size_max"},
      {"script null is no grant", "{" + base + R"(,"bundle_size_max":1,"script":null})", true, ""},
      {"script fs null", "{" + base + R"(,"bundle_size_max":1,"script":{"fs":null}})", false, ""},
      {"script llm null", "{" + base + R"(,"bundle_size_max":1,"script":{"llm":null}})", true, ""},
      {"fs without allow_write",
       "{" + base + R"(,"bundle_size_max":1,"script":{"fs":{"allow_read":["a"]}}})", false, "allow_write"},
      {"capabilities null", "null", false, ""},
  };
  for (const auto& c : cases) {
    // Just the capabilities are filled in; the reader looks at no other member, so nothing needs
    // to be signed.
    records::SignedEnvelope e;
    e.capabilities = json::parse(c.caps).value();
    auto r = parse_asset_bundle_capabilities(e);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().text());
    // An empty `mentions` means that the failure counts but its wording is left open.
    if (!r && !c.mentions.empty()) {
      EXPECT_NE(r.error().text().find(c.mentions), std::string::npos) << c.name << ": " << r.error().text();
    }
    if (c.name == "script null is no grant" || c.name == "script llm null") {
      ASSERT_TRUE(r);
      // A null script gives no script grant, while {"llm":null} gives a script grant that has no
      // llm part.
      EXPECT_EQ(r->script.has_value(), c.name == "script llm null");
      if (r->script) {
        EXPECT_FALSE(r->script->llm.has_value());
      }
    }
  }
  records::SignedEnvelope e;
  e.capabilities = json::parse("null").value();
  EXPECT_EQ(parse_asset_bundle_capabilities(e).error().kind, json::ErrorKind::invalid_type);
}

}  // namespace
}  // namespace quelvo::signed_payload
