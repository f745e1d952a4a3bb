// A bundle staged in .staged, installed by the drain, then verified and run
// by the real quelvo-bundle-host from its installed folder.

#include <gmock/gmock.h>

#include "host_fixture.h"
#include "quelvo/asset_sync/asset_sync.h"

namespace {

using ::testing::HasSubstr;
using host_test::slurp;
namespace fs = std::filesystem;
namespace as = quelvo::asset_sync;

// Builds a signed bundle under root_, drains it through an Installer and gives the installed
// folder to the bundle host program, so signing, installing and verifying are checked against each
// other. stage_and_install answers an empty path unless the drain yields exactly one installed
// bundle, and verify_and_run stops on an empty path. The one signer_ both signs the envelope and
// supplies the installer's verification key.
class InstalledBundleHost : public host_test::HostProgram {
 protected:
  // Stages `folder` under .staged with `script` and the extra capability
  // text, drains it and answers the installed folder.
  fs::path stage_and_install(const std::string& id, const std::string& script, const std::string& extra_caps) {
    const fs::path app_data = root_ / "app-data";
    const fs::path staged = app_data / ".staged" / ("staged-" + id);
    fs::create_directories(staged / "content");
    std::ofstream(staged / "content" / "index.js") << script;

    quelvo::testing::EnvelopeFields f;
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    f.issued_at = now - std::chrono::minutes(1);
    f.expires_at = now + std::chrono::hours(1);
    f.nonce = "nonce-" + id;
    // The hash covers content as it stands now, so index.js has to be complete first;
    // envelope.json, which carries the hash, is written beside content and not inside it.
    f.payload_hash = "sha256:" + as::hash_bundle_content(staged / "content").value();
    // extra_caps is spliced in before the closing brace, so a non-empty value must bring its own
    // leading comma.
    f.capabilities = quelvo::json::parse(R"({"bundle_id":")" + id +
                                         R"(","destination":"scripts","version":"1.0.0","bundle_size_max":1048576)" +
                                         extra_caps + "}")
                         .value();
    std::ofstream(staged / "envelope.json") << signer_.envelope_json(f);

    as::Installer installer;
    installer.bundles_root = app_data / "bundles";
    std::copy(signer_.public_key().begin(), signer_.public_key().end(), installer.verification_key.begin());
    installer.replay_log = quelvo::signed_payload::open_replay_log_at(app_data / "tavro_runtime.db").value();
    installer.manifest_store = as::open_manifest_database(app_data / "tavro_runtime.db").value();
    installer.source = as::LocalBundleSource::create(app_data / ".staged").value();
    auto outcomes = as::install_with_retry(installer);
    EXPECT_TRUE(outcomes) << outcomes.error().text();
    if (!outcomes || outcomes->size() != 1) return {};
    auto* installed = std::get_if<quelvo::records::InstalledBundle>(&(*outcomes)[0].second);
    EXPECT_TRUE(installed) << std::get<as::InstallError>((*outcomes)[0].second).text();
    return installed ? installed->installed_path : fs::path();
  }

  void verify_and_run(const std::string& id, const fs::path& folder) {
    ASSERT_FALSE(folder.empty());
    auto args = run_args(folder);
    // This run must end with 0 while script_ exits with 7, so the code also shows that the script
    // was not started.
    args.push_back("--verify-only");
    Run verify = start(args);
    EXPECT_EQ(finish(verify), 0) << slurp(verify.out) << slurp(verify.err);
    EXPECT_THAT(slurp(verify.out), HasSubstr("BUNDLE_HOST_VERIFIED id=" + id + " "));

    Run run = start(run_args(folder));
    EXPECT_EQ(finish(run), 7) << slurp(run.out) << slurp(run.err);
    EXPECT_THAT(slurp(run.out), HasSubstr("installed script ran"));
    EXPECT_THAT(slurp(run.out), HasSubstr("BUNDLE_HOST_EXIT id=" + id + " code=7\n"));
  }

  const std::string script_ = "console.log('installed script ran'); process.exit(7);";
};

TEST_F(InstalledBundleHost, ANodeScriptInstalledByTheDrainVerifiesAndRuns) {
  const fs::path folder = stage_and_install("fixture.installed", script_, "");
  EXPECT_EQ(folder.parent_path().filename(), "scripts");
  verify_and_run("fixture.installed", folder);
}

// These numbers easily change when JSON is parsed and written again: 5.0 can become 5, 1e21 can be
// spelled out, and 18446744073709551615 (2^64-1) is above the signed 64-bit range and would round
// to ...616 in a double. The bundle host must still accept the envelope after installation.
TEST_F(InstalledBundleHost, FloatsAndLargeIntegersInTheGrantSurviveTheRewrittenEnvelope) {
  const fs::path folder = stage_and_install(
      "fixture.numbers", script_, R"(,"tuning":{"ratio":5.0,"huge":1e21,"count":18446744073709551615})");
  verify_and_run("fixture.numbers", folder);
}

}  // namespace
