/*
 * Checks the account purge on real folders, either through the dispatcher or by a direct call with
 * one PurgeFs step replaced to force a failure. The fixture puts a file into each folder, so a
 * wiped folder can be told from an untouched one. The replay log test also follows a store across
 * the purge, from closing to reopening. The last two tests cover the desktop view's address and
 * only borrow the fixture.
 */
#include "commands/account.h"
#include "setup/desktop_view.h"

#include <quelvo/base/atomic_file.h>
#include <quelvo/signed_payload/commands.h>

#include <gtest/gtest.h>

#include "commands/shell_test_app.h"
#include "lib/paths.h"

namespace quelvo::app {
namespace {

using commands::purge_dirs_dedup;
namespace sp = signed_payload;

TEST(PurgeDirsDedup, ComparesComponentsNotText) {
  struct Case {
    const char* first;
    const char* second;
    std::size_t size;
  };
  // "/a/../a/b" counts as a second folder: its components are "/", "a", "..", "a", "b" against
  // "/", "a", "b", since ".." is compared and not resolved.
  const Case cases[] = {
      {"/a/b", "/a/b/", 1}, {"/a/b", "/a/./b", 1}, {"/a/b", "/a/../a/b", 2}, {"/a/b", "/a/c", 2}, {"/a/b", "/a/b", 1},
  };
  for (const auto& c : cases) {
    auto list = purge_dirs_dedup(c.first, c.second);
    EXPECT_EQ(list.size(), c.size) << c.first << " vs " << c.second;
    EXPECT_EQ(list[0], c.first);
  }
}

class AccountPurgeTest : public testing_support::ShellAppTest {
 protected:
  void SetUp() override {
    ShellAppTest::SetUp();
    // A skip in the base set-up only leaves that function, so it has to be checked here before
    // dispatcher_ and the folders are used.
    if (IsSkipped()) return;
    commands::bind_account(*dispatcher_);
    data_ = paths::resolve_data_dir().value();
    local_ = paths::resolve_local_data_dir().value();
    std::filesystem::create_directories(data_ / "bundles/x");
    std::filesystem::create_directories(local_ / "store");
    ASSERT_TRUE(fs::write_atomic(data_ / "bundles/x/index.js", "1"));
    ASSERT_TRUE(fs::write_atomic(local_ / "store/blob", "2"));
  }
  static std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets the lists be compared whole.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::filesystem::path data_, local_;
};

TEST_F(AccountPurgeTest, EmptiesBothFoldersAndTheReplayLogStartsAfresh) {
  // The log has to exist before the hook is added: add_replay_log_purge_hook does nothing without
  // one, and the purge would then remove the database under an open log.
  ASSERT_TRUE(sp::init_signed_payload(app().signed_payload, data_));
  commands::add_replay_log_purge_hook(app());
  auto state = app().signed_payload.get();
  ASSERT_TRUE(sp::record_nonce(*state->replay_log, "before", records::Timestamp{4'000'000'000, 0}));
  // A link inside the data folder to a folder outside it: the link goes, the folder stays.
  const auto outside = root_ / "outside";
  std::filesystem::create_directories(outside);
  ASSERT_TRUE(fs::write_atomic(outside / "keep", "k"));
  std::filesystem::create_directory_symlink(outside, data_ / "link");

  EXPECT_EQ(call_text("account_purge_local"), "null");
  // The reopened log may already have its database here, so both outcomes pass; the bundles and
  // the link must be gone.
  EXPECT_TRUE(names_in(data_).empty() || names_in(data_) == std::vector<std::string>{"tavro_runtime.db"});
  EXPECT_EQ(names_in(local_), std::vector<std::string>{"crash-reports"});
  EXPECT_TRUE(std::filesystem::exists(outside / "keep"));
  EXPECT_TRUE(capture_->has(log::Level::info, "account_purge_local: wiped " + data_.string()));
  EXPECT_TRUE(capture_->has(log::Level::info, "account_purge_local: wiped " + local_.string()));

  // The nonce "before" went with the old database, so the count through the reopened log is 0.
  EXPECT_EQ(sp::signed_payload_replay_log_len(state.get()).value(), 0u);
  ASSERT_TRUE(sp::record_nonce(*state->replay_log, "after", records::Timestamp{4'000'000'000, 0}));
  // What is recorded after the purge outlives the connection, and no journal of the old database is left.
  auto restarted = sp::open_replay_log_at(data_ / "tavro_runtime.db").value();
  // A second connection refuses "after", which shows that it was written to the file now in the
  // folder and not to a removed one still held open.
  EXPECT_EQ(sp::record_nonce(*restarted, "after", records::Timestamp{4'000'000'000, 0}).error(),
            sp::EnvelopeError::replay());
  EXPECT_EQ(sp::replay_log_len(*restarted).value(), 1u);
  EXPECT_EQ(names_in(data_), std::vector<std::string>{"tavro_runtime.db"});
}

TEST_F(AccountPurgeTest, AFailedRemovalLeavesTheSecondFolderAndAnswersItsText) {
  auto fsops = commands::real_purge_fs();
  // The exists step stays real and the data folder is there, so the purge reaches this failure on
  // the first folder and returns before the local one.
  fsops.remove_all = [](const std::filesystem::path&) -> Result<void, std::string> {
    return fail(std::string("Device or resource busy"));
  };
  auto r = commands::account_purge_local(app(), fsops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Device or resource busy");
  EXPECT_TRUE(capture_->has(log::Level::error, "account_purge_local: remove_dir_all(" + data_.string() +
                                                   ") failed: Device or resource busy"));
  EXPECT_TRUE(std::filesystem::exists(local_ / "store/blob"));
  EXPECT_FALSE(capture_->has(log::Level::info, "account_purge_local: wiped " + local_.string()));
}

TEST_F(AccountPurgeTest, AThrowingStepIsABackgroundTaskFailure) {
  auto fsops = commands::real_purge_fs();
  // The exception is caught on the blocking pool; its text "x" is lost and the fixed message
  // becomes the answer.
  fsops.remove_all = [](const std::filesystem::path&) -> Result<void, std::string> { throw std::runtime_error("x"); };
  auto r = commands::account_purge_local(app(), fsops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "background task failed");
}

TEST_F(AccountPurgeTest, MissingFoldersAreCreatedAndReportedWiped) {
  // With nothing present the removal step is skipped, but the creation and the "wiped" log line
  // still happen.
  std::filesystem::remove_all(data_);
  std::filesystem::remove_all(local_);
  EXPECT_EQ(call_text("account_purge_local"), "null");
  EXPECT_TRUE(std::filesystem::is_directory(data_));
  EXPECT_TRUE(std::filesystem::is_directory(local_));
  EXPECT_TRUE(capture_->has(log::Level::info, "account_purge_local: wiped " + data_.string()));
}

TEST_F(AccountPurgeTest, TheDesktopViewHasNoTargetInThisBuild) {
  // Holds only for a build without QUELVO_COMPUTE_URL; the test sets no override.
  EXPECT_EQ(call_text("open_webview_desktop"), "error: " + std::string(commands::kNoComputeUrl));
}

TEST_F(AccountPurgeTest, TheDesktopViewOpensOnlyHttpsOrATestLauncherLoopback) {
  struct Case {
    std::string address;
    std::string answer;  // the address taken, or the error
  };
  const std::string not_https = "QUELVO_COMPUTE_URL is not an https address: ";
  const std::vector<Case> cases = {
      {"https://compute.quelvo.example/desktop", "https://compute.quelvo.example/desktop"},
      {"http://127.0.0.1:8123/page", "http://127.0.0.1:8123/page"},
      {"http://compute.quelvo.example/desktop", not_https + "http://compute.quelvo.example/desktop"},
      {"file:///etc/passwd", not_https + "file:///etc/passwd"},
      {"quelvo-app://localhost/", not_https + "quelvo-app://localhost/"},
      {"", std::string(commands::kNoComputeUrl)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    app().compute_url_override = c.address;
    auto got = desktop::compute_view_address(app());
    // Success and failure share one column: the address if one was accepted, otherwise the error
    // text.
    EXPECT_EQ(got ? *got : got.error(), c.answer);
  }
}

}  // namespace
}  // namespace quelvo::app
