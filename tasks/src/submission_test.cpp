/*
 * Covers the submission path from the manifest's bytes up to a full post against a local test
 * server. The first tests call the building blocks alone: layout and refusals of the manifest, the
 * signature, the timestamp and the shrinking of texts. The SubmitTest cases then fill a real draft
 * on disk, submit it, and look both at what the server received and at whether the draft directory
 * is still there. Together they pin the rule that a draft disappears only when the server holds
 * the submission.
 */
#include "quelvo/tasks/submission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/rfc3339.h"
#include "quelvo/tasks/links.h"
#include "quelvo/testing/jobs_server.h"

namespace quelvo::tasks {
namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kId = "0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b";
const std::string d1(64, '1'), d2(64, '2');

// A valid captured manifest with no files or links, which tests alter one field at a time. The
// nonce uses the base64 characters '+', '/' and '=' to show that they are allowed.
ManifestInput base_input() {
  ManifestInput in;
  in.assignment_id = std::string(kId);
  in.task_id = "task-1";
  in.device_id = "dev-1";
  in.nonce = "n+/=";
  in.submitted_at = "2026-01-02T03:04:05Z";
  return in;
}

TEST(Manifest, LayoutLineByLine) {
  ManifestInput in = base_input();
  in.files = {d1, d2};
  in.links = {"https://x.tld/L"};
  in.answer = "ab_1";
  auto m = submission_manifest_build(in);
  ASSERT_TRUE(m) << m.error();
  // The whole text is compared, since the signature covers every byte, including the final
  // newline.
  EXPECT_EQ(*m, "QUELVO-TASK-SUBMISSION-V3\nassignment_id=" + std::string(kId) +
                    "\ntask_id=task-1\ndevice_id=dev-1\nnonce=n+/=\nsubmitted_at=2026-01-02T03:04:05Z\n"
                    "outcome=captured\nreason=\nfile_count=2\nfile=" +
                    d1 + "\nfile=" + d2 + "\nlink_count=1\nlink=https://x.tld/L\nanswer=ab_1\n");
  in = base_input();
  in.outcome = Outcome::nothing_to_capture;
  in.reason = NothingReason::no_comments;
  // Empty lists still write their counts, and the answer line is present even when blank.
  EXPECT_NE(submission_manifest_build(in)->find("\nreason=no_comments\nfile_count=0\nlink_count=0\nanswer=\n"),
            std::string::npos);
}

TEST(Manifest, Refusals) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(ManifestInput&);
    std::string text;
  };
  const Case cases[] = {
      {[](ManifestInput& i) { i.nonce = "a b"; }, "illegal value for nonce"},
      {[](ManifestInput& i) { i.task_id = "t\n"; }, "illegal value for task_id"},
      {[](ManifestInput& i) { i.reason = NothingReason::link_broken; }, "reason must be empty for outcome=captured"},
      {[](ManifestInput& i) { i.outcome = Outcome::nothing_to_capture; }, "unknown reason"},
      {[](ManifestInput& i) { i.files = {std::string(64, 'A')}; }, "file digest must be lowercase hex sha256"},
      {[](ManifestInput& i) { i.files = {d1, d1}; }, "duplicate file"},
      {[](ManifestInput& i) { i.links = {"https://"}; }, "link must be an https address in printable ASCII"},
      {[](ManifestInput& i) { i.links = {"https://" + std::string(2041, 'a')}; },
       "link must be an https address in printable ASCII"},
      {[](ManifestInput& i) { i.links = {"https://a", "https://a"}; }, "duplicate link"},
      {[](ManifestInput& i) { i.answer = std::string(33, 'a'); }, "answer must be [A-Za-z0-9_-], at most 32 characters"},
      {[](ManifestInput& i) {
         i.outcome = Outcome::nothing_to_capture;
         // The reason has to be set, or the earlier "unknown reason" check would answer before the
         // answer is looked at.
         i.reason = NothingReason::no_new_posts;
         i.answer = "a";
       },
       "answer must be empty for outcome=nothing_to_capture"},
  };
  for (const Case& c : cases) {
    ManifestInput in = base_input();
    c.change(in);
    auto m = submission_manifest_build(in);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error(), c.text);
  }
  // The same limits from the inside: links of 9 and 2048 characters and an answer of 32 all pass.
  ManifestInput edge = base_input();
  edge.links = {"https://a", "https://" + std::string(2040, 'a')};
  edge.answer = std::string(32, 'z');
  EXPECT_TRUE(submission_manifest_build(edge));
}

// Matching takes the word exactly as written, with no trimming and no folding of case.
TEST(Reasons, ExactWordsOnly) {
  EXPECT_EQ(nothing_reason_parse("post_private"), NothingReason::post_private);
  EXPECT_EQ(nothing_reason_parse("Post_private"), std::nullopt);
  EXPECT_EQ(nothing_reason_parse(" post_private"), std::nullopt);
}

TEST(Signature, VerifiesOverExactBytes) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  auto pair = crypto::ed25519_key_pair(seed);
  std::string m = "QUELVO-TASK-SUBMISSION-V3\n";
  std::string sig = manifest_sign(m, seed);
  // An Ed25519 signature is 64 bytes, which base64 with padding turns into 88 characters.
  EXPECT_EQ(sig.size(), 88u);
  auto raw = base64::decode(sig);
  ASSERT_TRUE(raw);
  EXPECT_TRUE(crypto::ed25519_verify(pair->public_key, crypto::bytes_of(m), *raw));
  // Dropping just the final newline must break verification, so a manifest cannot be trimmed on
  // its way to the server.
  EXPECT_FALSE(crypto::ed25519_verify(pair->public_key, crypto::bytes_of(m.substr(0, m.size() - 1)), *raw));
  // Whole seconds and a "Z" make 20 characters, as in 2026-01-02T03:04:05Z.
  EXPECT_EQ(utc_timestamp().size(), 20u);
}

// The stamp says UTC whatever zone the process runs in: a local-time stamp
// with a "Z" would be hours off.
TEST(UtcTimestamp, IsUtcInAnyLocalZone) {
  const char* old_tz = std::getenv("TZ");
  // Copied before setenv runs, because changing the variable may invalidate the pointer getenv
  // returned. Afterwards old_tz serves only to tell an unset variable from an empty one.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  ::setenv("TZ", "QLV-11", 1);
  ::tzset();
  // In POSIX notation "QLV-11" lies 11 hours ahead of UTC, so a local-time stamp would miss the
  // one-hour bound below by far.
  const std::string stamp = utc_timestamp();
  const auto now = std::chrono::system_clock::now();
  // The zone is restored before the first check, so a failing ASSERT that returns early cannot
  // leak it into other tests.
  if (old_tz != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_EQ(stamp.size(), 20u) << stamp;
  EXPECT_TRUE(stamp.ends_with('Z')) << stamp;
  auto parsed = rfc3339::parse(stamp);
  ASSERT_TRUE(parsed) << stamp;
  // The stamp drops fractions of a second and is taken slightly before now, so the difference is
  // small but rarely zero; the bound is wide because only a zone error matters.
  const auto off = std::chrono::abs(now - rfc3339::to_time_point(*parsed));
  EXPECT_LT(off, std::chrono::hours(1)) << stamp;
}

SubmittedText text_of(std::size_t chars) {
  SubmittedText t;
  t.sha256 = d1;
  t.text = std::string(chars, 'x');
  return t;
}

TEST(Budget, HalvesTheLongestLaterFirstThenDrops) {
  // Two equal texts exceed the budget together, and halving one is enough. The tie goes to the
  // later one, leaving 300,000 and 150,000 characters and the truncated mark only on the second.
  std::optional<std::vector<SubmittedText>> texts = std::vector{text_of(300'000), text_of(300'000)};
  texts_fit_budget(texts, 100);
  ASSERT_TRUE(texts);
  EXPECT_EQ((*texts)[0].text.size(), 300'000u);
  EXPECT_EQ((*texts)[1].text.size(), 150'000u);
  EXPECT_FALSE((*texts)[0].truncated);
  EXPECT_TRUE((*texts)[1].truncated);

  std::optional<std::vector<SubmittedText>> small = std::vector{text_of(5)};
  // base_size already equals the whole budget, so even a list of emptied texts goes over it.
  texts_fit_budget(small, kSubmitBodyBudget);  // never fits: 5 -> 2 -> 1 -> 0, then dropped
  EXPECT_FALSE(small);

  std::optional<std::vector<SubmittedText>> multibyte = std::vector{text_of(0)};
  std::string chars;
  for (int i = 0; i < 31; ++i) chars += "ą";  // 31 characters, 62 bytes
  (*multibyte)[0].text = chars;
  // The limit is worked out from the expected result, truncated mark included, so the halved list
  // fits to the byte while the full one does not.
  std::vector<SubmittedText> halved = *multibyte;
  halved[0].text = chars.substr(0, 30);
  halved[0].truncated = true;
  // Room for exactly the once-halved list.
  texts_fit_budget(multibyte, kSubmitBodyBudget - 9 - write_submitted_texts(halved).size());
  ASSERT_TRUE(multibyte);
  EXPECT_EQ((*multibyte)[0].text, chars.substr(0, 30));  // 15 whole characters
}

// Gives each test an empty drafts root, a local server and a device identity. The public key is
// derived from the signing key, so the server can verify what task_submit signs.
struct SubmitTest : ::testing::Test {
  void SetUp() override {
    root = fsys::temp_directory_path() / ("quelvo-submit-" + *crypto::random_uuid_v4());
    drafts = std::make_unique<Drafts>(root);
    server = std::move(*testing::JobsServer::start("tok"));
    identity.signing_key[0] = 42;
    auto pair = crypto::ed25519_key_pair(identity.signing_key);
    identity.device_id = "7d1f0a6e-0000-4000-8000-000000000001";
    identity.device_pubkey_b64 = base64::encode(std::span<const std::uint8_t>(pair->public_key));
  }
  void TearDown() override { fsys::remove_all(root); }
  TasksClient client() { return *TasksClient::create(server->base_url(), "tok", {"1.0", "linux"}); }
  // The reason is filled in only for nothing_to_capture, because the manifest refuses it for
  // captured and requires it otherwise.
  SubmitRequest request(Outcome o = Outcome::captured) {
    SubmitRequest r;
    r.assignment_id = std::string(kId);
    r.task_id = "task-9";
    r.nonce = "bm9uY2U=";
    r.outcome = o;
    if (o == Outcome::nothing_to_capture) r.reason = NothingReason::profile_private;
    return r;
  }
  // Three images that differ in their last byte, plus a link and an answer, so each test can see
  // which parts of the draft reach the manifest.
  void fill_draft() {
    for (std::string tail : {"a", "b", "c"})
      ASSERT_TRUE(draft_file_add(*drafts, kId, std::string("\x89PNG\r\n\x1a\n", 8) + tail, std::nullopt));
    ASSERT_TRUE(draft_links_write(*drafts, kId, {"https://x.tld/p"}));
    ASSERT_TRUE(draft_answer_write(*drafts, kId, "yes"));
  }
  fsys::path root;
  std::unique_ptr<Drafts> drafts;
  std::unique_ptr<testing::JobsServer> server;
  SubmitIdentity identity;
};

TEST_F(SubmitTest, CapturedIsVerifiedByTheServerAndClearsTheDraft) {
  fill_draft();
  auto files = *draft_files_list(*drafts, kId);
  RecognizedText t = recognized_text_new("tess", {}, 12, {"en"}, 10, 10, "linux 6.1");
  t.text = "hello";
  // Only the second of the three files gets a text, so the single item sent below also shows that
  // texts are matched by digest and not by position.
  ASSERT_TRUE(draft_text_store(*drafts, kId, files[1].sha256, t));

  auto out = task_submit(client(), *drafts, identity, request());
  ASSERT_TRUE(out) << error_text(out.error());
  EXPECT_FALSE(out->already_submitted);
  ASSERT_TRUE(out->reply);
  auto subs = server->submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_TRUE(subs[0].signature_valid);
  EXPECT_EQ(subs[0].device_pubkey_b64, identity.device_pubkey_b64);
  EXPECT_NE(subs[0].manifest.find("file_count=3\n"), std::string::npos);
  EXPECT_NE(subs[0].manifest.find("link=https://x.tld/p\nanswer=yes\n"), std::string::npos);
  ASSERT_TRUE(subs[0].texts);
  ASSERT_EQ(subs[0].texts->items().size(), 1u);
  // The submitted form leaves out the lines and the image size kept in the stored record, and
  // carries no truncated key for a text sent whole.
  EXPECT_EQ(json::write(subs[0].texts->items()[0]),
            R"({"sha256":")" + files[1].sha256 + R"(","engine":"tess","text":"hello","ms":12,"langs":["en"],"os":"linux 6.1"})");
  // The whole assignment directory is gone, not just the images.
  EXPECT_FALSE(fsys::exists(root / std::string(kId)));
}

TEST_F(SubmitTest, NothingToCaptureWithoutFilesSendsNoTexts) {
  fill_draft();
  SubmitRequest r = request(Outcome::nothing_to_capture);
  r.without_files = true;
  ASSERT_TRUE(task_submit(client(), *drafts, identity, r));
  auto s = server->submissions().at(0);
  EXPECT_TRUE(s.signature_valid);
  EXPECT_NE(s.manifest.find("reason=profile_private\nfile_count=0\nlink_count=0\nanswer=\n"), std::string::npos);
  // With no files in the manifest the texts are not sent at all, whereas the next test, with files
  // but no recognized text, sends an empty list.
  EXPECT_FALSE(s.texts);
}

TEST_F(SubmitTest, NothingToCaptureWithFilesKeepsFilesButNotLinks) {
  fill_draft();
  ASSERT_TRUE(task_submit(client(), *drafts, identity, request(Outcome::nothing_to_capture)));
  auto s = server->submissions().at(0);
  EXPECT_NE(s.manifest.find("file_count=3\n"), std::string::npos);
  // The draft does hold a link and an answer, but neither is read for this outcome.
  EXPECT_NE(s.manifest.find("link_count=0\nanswer=\n"), std::string::npos);
  ASSERT_TRUE(s.texts);
  EXPECT_TRUE(s.texts->items().empty());
}

TEST_F(SubmitTest, FailuresKeepTheDraftAndAlreadySubmittedClearsIt) {
  fill_draft();
  SubmitRequest bad = request();
  bad.reason = NothingReason::no_comments;
  auto refused = task_submit(client(), *drafts, identity, bad);
  EXPECT_EQ(refused.error().message, "manifest: reason must be empty for outcome=captured");
  bad = request();
  bad.nonce = "a b";
  EXPECT_EQ(task_submit(client(), *drafts, identity, bad).error().message, "manifest: illegal value for nonce");
  // Both refusals came from building the manifest, so nothing has reached the server.
  EXPECT_TRUE(server->requests().empty());

  // Queued replies stand in for the server's own answer to the next request. The 503 must leave
  // the draft behind, because the next submission in this test is built from it.
  server->enqueue({.status = 503});
  EXPECT_EQ(task_submit(client(), *drafts, identity, request()).error().code, "HTTP_503");
  EXPECT_TRUE(fsys::exists(root / std::string(kId) / "draft.json"));

  // The status alone does not decide; task_submit looks for the code ALREADY_SUBMITTED in the
  // error, then reports success without a reply and clears the draft.
  server->enqueue({.status = 409, .body = R"({"error":{"code":"ALREADY_SUBMITTED","message":"dup"}})"});
  auto again = task_submit(client(), *drafts, identity, request());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->already_submitted);
  EXPECT_FALSE(again->reply);
  EXPECT_FALSE(fsys::exists(root / std::string(kId)));
}

TEST_F(SubmitTest, TamperedSignatureIsRefusedByTheServer) {
  fill_draft();
  identity.signing_key[0] = 43;  // no longer the key behind device_pubkey_b64
  auto out = task_submit(client(), *drafts, identity, request());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "BAD_SIGNATURE");
  EXPECT_FALSE(server->submissions().at(0).signature_valid);
  // A refused signature is an ordinary failure, so the draft stays.
  EXPECT_TRUE(fsys::exists(root / std::string(kId)));
}

}  // namespace
}  // namespace quelvo::tasks
