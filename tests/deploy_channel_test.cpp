// The deploy channel end to end: the backend's stand-in as its own program
// deploys a bundle; the websocket source hands it to the real installer;
// the real quelvo-bundle-host verifies what was installed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/fd_lines.h"
#include "quelvo/platform/process/fd.h"
#include "quelvo/platform/process/spawn.h"
#include "quelvo/signed_payload/replay_log.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
using namespace quelvo;
using namespace std::chrono_literals;

constexpr const char* kDeviceId = "0b7e0d4c-93a1-4f2e-b6c5-5d1e2f3a4b6c";

// Gives a repeatable key seed: seed(3) is 3, 8, 13 up to 158 and seed(11) is 11, 16, 21 up to 166,
// so the device and signing keys differ.
std::array<std::uint8_t, 32> seed(std::uint8_t base) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(base + 5 * i);
  return s;
}

struct StandIn {
  proc::Process process;
  proc::UniqueFd stdin_write;
  proc::UniqueFd stdout_read;
  std::unique_ptr<fdio::LineReader> lines;
  std::string ws_url;

  // The next line that starts with `prefix`, waiting at most `limit`.
  std::optional<std::string> line_with(std::string_view prefix, std::chrono::seconds limit = 30s) {
    // One deadline covers the whole search, so skipped lines do not extend the wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    // Lines that do not match are consumed, so callers must ask for lines in the order in which
    // they are printed.
    while (lines->read_line(line, deadline) == fdio::ReadStatus::line) {
      if (line.starts_with(prefix)) return line;
    }
    return std::nullopt;
  }
};

struct EndToEnd : ::testing::Test {
  fs::path root;
  std::array<std::uint8_t, 32> device_seed = seed(3), signing_seed = seed(11);

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "deploy-e2e-XXXXXX").native();
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "bundle");
    std::ofstream(root / "bundle" / "index.js") << "console.log('deployed');\n";
    std::ofstream(root / "bundle" / "lib.js") << "module.exports = 1;\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string hex_public(const std::array<std::uint8_t, 32>& s) {
    auto kp = crypto::ed25519_key_pair(s).value();
    return hex::encode(std::span<const std::uint8_t>(kp.public_key));
  }

  StandIn start_standin(bool redeploy) {
    auto in = proc::make_pipe().value();
    auto out = proc::make_pipe().value();
    proc::SpawnRequest req;
    req.exe = DEPLOY_STANDIN_EXE;
    req.argv = {req.exe, "--device-key-hex=" + hex_public(device_seed), std::string("--device-id=") + kDeviceId,
                "--bundle-dir=" + (root / "bundle").string(),
                "--seed-hex=" + hex::encode(std::span<const std::uint8_t>(signing_seed)),
                "--ca-out=" + (root / "ca.pem").string()};
    if (redeploy) req.argv.push_back("--redeploy");
    req.env = {"PATH=/usr/bin:/bin"};
    req.fds = {{0, in.read.get()}, {1, out.write.get()}, {2, 2}};
    StandIn s;
    s.process = proc::spawn(req).value();
    in.read.reset();
    out.write.reset();
    s.stdin_write = std::move(in.write);
    s.stdout_read = std::move(out.read);
    s.lines = std::make_unique<fdio::LineReader>(s.stdout_read.get());
    auto ready = s.line_with("ready ");
    EXPECT_TRUE(ready);
    if (ready) {
      s.ws_url = ready->substr(6);
      while (!s.ws_url.empty() && s.ws_url.back() == '\n') s.ws_url.pop_back();
    }
    return s;
  }

  asset_sync::WsSourceConfig config(const std::string& ws_url) {
    asset_sync::WsSourceConfig c;
    c.ws_url = ws_url;
    c.staging_dir = root / "data" / ".staged-ws";
    c.device_id = kDeviceId;
    c.device_signing_key_b64 = base64::encode(std::span<const std::uint8_t>(device_seed));
    c.bearer = "person-token";
    c.app_platform = "linux";
    c.ca_file = (root / "ca.pem").string();
    return c;
  }

  std::unique_ptr<asset_sync::Installer> installer(std::shared_ptr<asset_sync::BundleSource> source) {
    auto inst = std::make_unique<asset_sync::Installer>();
    inst->bundles_root = root / "data" / "bundles";
    auto kp = crypto::ed25519_key_pair(signing_seed).value();
    std::copy(kp.public_key.begin(), kp.public_key.end(), inst->verification_key.begin());
    inst->replay_log = signed_payload::ReplayLog::open((root / "replay.db").string()).value();
    inst->manifest_store = asset_sync::open_manifest_database(root / "runtime.db").value();
    inst->source = std::move(source);
    return inst;
  }

  // Drains until one outcome comes (the deploy arrives on the worker's thread).
  std::vector<asset_sync::DrainOutcome> drain_one(asset_sync::Installer& inst) {
    // An empty drain means that nothing has arrived yet; 300 rounds with 100 ms pauses wait about
    // 30 s plus the drains' own time. An error ends the loop at once with an empty list, which
    // fails the caller's size check.
    for (int i = 0; i < 300; ++i) {
      auto r = asset_sync::install_with_retry(inst);
      EXPECT_TRUE(r) << (r ? "" : r.error().text());
      if (!r || !r->empty()) return r ? *r : std::vector<asset_sync::DrainOutcome>{};
      std::this_thread::sleep_for(100ms);
    }
    return {};
  }
};

TEST_F(EndToEnd, ADeployedBundleInstallsAndVerifiesInTheBundleHost) {
  auto standin = start_standin(/*redeploy=*/true);
  ASSERT_FALSE(standin.ws_url.empty());
  auto source = asset_sync::start_ws_source(config(standin.ws_url)).value();
  auto inst = installer(source);

  auto first = drain_one(*inst);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<records::InstalledBundle>(first[0].second))
      << std::get<asset_sync::InstallError>(first[0].second).text();
  EXPECT_EQ(first[0].first, kDeviceId);

  auto installed = standin.line_with(R"(frame {"type":"BUNDLE_INSTALLED")");
  ASSERT_TRUE(installed);
  EXPECT_NE(installed->find(std::string(R"("bundle_id":")") + kDeviceId + R"(","envelope_nonce":"deploy-)"),
            std::string::npos)
      << *installed;

  // The bundle host verifies the installed folder with the signing key.
  auto dir = asset_sync::bundle_install_dir(inst->bundles_root, kDeviceId, records::BundleKind::node_script).value();
  auto out = proc::make_pipe().value();
  proc::SpawnRequest host;
  host.exe = BUNDLE_HOST_EXE;
  host.argv = {host.exe, "--verify-only", "--bundle", dir.string(), "--pubkey-hex", hex_public(signing_seed)};
  host.env = {"HOME=" + root.string()};
  host.fds = {{1, out.write.get()}};
  auto p = proc::spawn(host).value();
  out.write.reset();
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out.read.get(), buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  auto st = p.wait().value();
  EXPECT_EQ(st.kind, proc::ExitStatus::Kind::exited);
  EXPECT_EQ(st.value, 0) << text;
  EXPECT_NE(text.find(std::string("BUNDLE_HOST_VERIFIED id=") + kDeviceId), std::string::npos) << text;

  // The same envelope deployed again (its answer lost, as after a kill) is
  // installed: answered with its row, never a replay refusal.
  auto second = drain_one(*inst);
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<records::InstalledBundle>(second[0].second))
      << std::get<asset_sync::InstallError>(second[0].second).text();
  EXPECT_EQ(std::get<records::InstalledBundle>(second[0].second).envelope_nonce,
            std::get<records::InstalledBundle>(first[0].second).envelope_nonce);
  auto outcome = standin.line_with(R"(frame {"type":"BUNDLE_)");
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->starts_with(R"(frame {"type":"BUNDLE_INSTALLED")")) << *outcome;

  asset_sync::stop_ws_source(*source);
  EXPECT_EQ(asset_sync::ws_state_snapshot(*source), asset_sync::WsState::stopped());
}

}  // namespace
