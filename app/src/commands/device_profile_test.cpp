/*
 * Runs the device-profile commands against the machine the tests run on and compares the answers
 * with independent readings of its system files. Signatures are checked by the openssl program,
 * not by the code that made them. Other tests spoil the stored key, make the sidecar summary
 * throw, or fill the blocking pool, to show which failures end a command and which merely leave a
 * part out. The pool test builds its own runtime and application, because it needs a pool of known
 * size.
 */
#include "commands/device_profile.h"

#include <quelvo/base/base64.h>
#include <quelvo/base/log.h>
#include <quelvo/platform/process/spawn.h>

#include <fstream>
#include <future>
#include <latch>
#include <vector>

#include "commands/identity_test_app.h"
#include "context/config.h"
#include "core/device_snapshot.h"

namespace quelvo::app::commands {
namespace {

using testing_support::IdentityAppTest;

class DeviceProfileCommands : public IdentityAppTest {
 protected:
  void SetUp() override {
    IdentityAppTest::SetUp();
    if (IsSkipped()) return;
    bind_device_profile(*dispatcher_);
  }
  // A failed command is recorded as a test failure and gives a default json::Value, so use this
  // for calls that are meant to succeed.
  json::Value answer(const std::string& name, const std::string& args = "{}") {
    shell::Answer a = call(name, args);
    EXPECT_TRUE(a) << text_of(a);
    return a ? std::get<json::Value>(*a) : json::Value();
  }
  // Verifies `signature_b64` over `message` with openssl and the raw key.
  int openssl_verify(const std::string& pubkey_b64, const std::string& message, const std::string& signature_b64) {
    auto key = base64::decode(pubkey_b64);
    auto sig = base64::decode(signature_b64);
    // -1 stands for a check that could not run: bad base64, a key that is not 32 bytes, or openssl
    // not starting. Otherwise the result is openssl's exit value, 0 for a good signature.
    if (!key || !sig || key->size() != 32) return -1;
    // The length is given because the last byte is zero; the constructor without a length would
    // stop there and drop it.
    std::string der("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12);
    der.append(key->begin(), key->end());
    std::ofstream(root_ / "pub.der", std::ios::binary) << der;
    std::ofstream(root_ / "msg", std::ios::binary) << message;
    std::ofstream(root_ / "sig", std::ios::binary).write(reinterpret_cast<const char*>(sig->data()), sig->size());
    platform::process::SpawnRequest req;
    req.exe = "/usr/bin/openssl";
    // With -rawin openssl takes the message itself from the file and not a digest made beforehand.
    req.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", (root_ / "pub.der").string(), "-keyform", "DER",
                "-rawin", "-in", (root_ / "msg").string(), "-sigfile", (root_ / "sig").string()};
    req.env = platform::process::current_environment();
    auto p = platform::process::spawn(req);
    if (!p) return -1;
    auto st = p->wait();
    return st ? st->value : -1;
  }
};

TEST_F(DeviceProfileCommands, CollectAnswersThisMachine) {
  json::Value r = answer("device_profile_collect");
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::uint64_t processors = 0;
  std::optional<std::string> brand;
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.starts_with("processor")) ++processors;
    // The first "model name" line wins, as it repeats for each processor. The text goes through
    // the same normalising as the collector's, so differences in spacing do not fail the
    // comparison.
    if (line.starts_with("model name") && !brand) brand = device_profile::normalize_fact_text(line.substr(line.find(':') + 1));
  }
  const json::Value& hw = *r.find("hardware");
  EXPECT_EQ(hw.find("cores")->as_number().as_u64(), processors);
  // Some machines have no "model name" line, and then there is nothing to compare with.
  if (brand) {
    EXPECT_EQ(hw.find("cpu")->as_string(), *brand);
  }
  EXPECT_TRUE(hw.find("model_id")->is_null());
  const json::Value& platform = *r.find("platform");
  EXPECT_EQ(platform.find("kind")->as_string(), "desktop");
  EXPECT_EQ(platform.find("os")->as_string(), "linux");
  EXPECT_EQ(platform.find("device_type")->as_string(), "desktop");
  EXPECT_EQ(platform.find("arch")->as_string(), "x86_64");
  EXPECT_EQ(platform.find("app_version")->as_string(), std::string(config::kVersion));
  std::ifstream os_release("/etc/os-release");
  std::optional<std::string> version_id;
  for (std::string line; std::getline(os_release, line);) {
    if (line.starts_with("VERSION_ID=")) version_id = line.substr(line.find('=') + 1);
  }
  if (version_id) {
    std::string v = *version_id;
    // os-release allows quotes around the value, so "24.04" with its quotes is cut to the bare
    // 24.04.
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    EXPECT_EQ(platform.find("os_version")->as_string(), v);
  }
  EXPECT_EQ(r.find("platformV1")->find("os")->as_string(), "linux");
  // With lavapipe alone (the CI machine), no GPU is named.
  bool hardware_gpu = false;
  // A software renderer does not count, nor does a GPU without a name. The null checks below run
  // just on machines where neither a hardware GPU nor its name can be expected.
  for (const auto& g : device_profile::list_gpus()) hardware_gpu = hardware_gpu || (!g.software && g.name);
  if (!hardware_gpu) {
    EXPECT_TRUE(hw.find("gpu_name")->is_null());
    EXPECT_TRUE(hw.find("vram_gb")->is_null());
  }
}

TEST_F(DeviceProfileCommands, SignedBodyVerifiesWithTheDeviceKey) {
  json::Value identity = answer("device_get_identity");
  json::Value r = answer("device_profile_signed", R"({"workerId":"  w-7 \u3000"})");
  ASSERT_TRUE(r.find("body")->is_string());
  EXPECT_TRUE(r.find("signError")->is_null());
  const std::string body = r.find("body")->as_string();
  auto parsed = json::parse(body);
  ASSERT_TRUE(parsed);
  const json::Value& obs = *parsed->find("observation");
  EXPECT_EQ(obs.find("worker_id")->as_string(), "w-7");
  EXPECT_EQ(obs.find("runtime")->as_string(), "native");
  EXPECT_EQ(obs.find("llm_runtime"), nullptr) << "no sidecar";
  EXPECT_EQ(obs.find("nonce")->as_string().size(), 24u);
  const std::string sig = parsed->find("signature_b64")->as_string();
  // 88 characters ending in "==" are 22 groups of four, the last holding a single byte: 21 * 3 + 1
  // = 64 bytes of signature.
  EXPECT_EQ(sig.size(), 88u);
  EXPECT_TRUE(sig.ends_with("=="));
  // The observation's text in the body is byte for byte what was signed.
  const std::string prefix = "{\"observation\":";
  const std::string suffix = ",\"signature_b64\":\"" + sig + "\"}";
  ASSERT_TRUE(body.starts_with(prefix) && body.ends_with(suffix));
  // The text is cut out of the body instead of being written again from the parsed value, because
  // a different member order or spacing would change the signed bytes.
  std::string obs_text = body.substr(prefix.size(), body.size() - prefix.size() - suffix.size());
  std::string pubkey = identity.find("pubkeyB64")->as_string();
  // The signature covers the version line, a line feed and then the observation. The check without
  // that line must fail; as the first check has shown that key, signature and openssl work, the
  // second result comes from the message.
  EXPECT_EQ(openssl_verify(pubkey, "quelvo-device-profile-v1\n" + obs_text, sig), 0);
  EXPECT_NE(openssl_verify(pubkey, obs_text, sig), 0);

  // "w-7" is what the first call's id became after trimming, so the worker id is not what makes
  // the two bodies differ.
  json::Value again = answer("device_profile_signed", R"({"workerId":"w-7"})");
  EXPECT_NE(again.find("body")->as_string(), body) << "a new nonce each call";
}

TEST_F(DeviceProfileCommands, WorkerIdAndRuntimeSummary) {
  EXPECT_EQ(call_text("device_profile_signed", R"({"workerId":" \t\u00a0 "})"), "error: device-profile: no worker id");
  app().seams().sidecar_runtime_summary = [](App&) {
    device_profile::LlmRuntimeSummary s;
    s.gpus = "none";
    return std::optional(s);
  };
  json::Value r = answer("device_profile_signed", R"({"workerId":"w"})");
  auto parsed = json::parse(r.find("body")->as_string());
  ASSERT_TRUE(parsed);
  // Members of the summary that were not set are left out of the observation rather than written
  // as null.
  EXPECT_EQ(json::write_sorted(*parsed->find("observation")->find("llm_runtime")), R"({"gpus":"none"})");
  // Replaces the hook with one that throws, which run_blocking_task turns into an error the
  // command ignores.
  app().seams().sidecar_runtime_summary = [](App&) -> std::optional<device_profile::LlmRuntimeSummary> {
    throw std::runtime_error("sidecar gone");
  };
  r = answer("device_profile_signed", R"({"workerId":"w"})");
  parsed = json::parse(r.find("body")->as_string());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("observation")->find("llm_runtime"), nullptr) << "a failed summary only leaves it out";
}

TEST_F(DeviceProfileCommands, UnreadableKeyGivesTheOldShapeAndTheReason) {
  // Mint the key, then spoil it in the store; a new process's identity reads it.
  (void)answer("device_get_identity");
  ASSERT_TRUE(platform::keystore::keystore_set(*credentials_, "device.signingSeed", "not base64 !"));
  // The second App shares the fixture's runtime, store and context but gets its own identity
  // service, so it has to read the spoiled seed from the credentials.
  App restarted(shell(), runtime_, store_, context_);
  restarted.device_identity.fill(std::make_shared<core::DeviceIdentityService>(
      *credentials_, [this]() -> Result<std::filesystem::path, std::string> { return paths_data(); }));
  // The capture starts after the key was minted, so the count of one warning below belongs to the
  // signing call alone.
  log::Capture logs;
  auto r = device_profile_signed(restarted, "w");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->body);
  ASSERT_TRUE(r->sign_error);
  auto warnings = logs.messages(kDeviceProfileTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "device-profile: not signed (" + *r->sign_error + "); the old shape only");
  // The old shape comes with it whenever the facts allow one.
  auto facts = device_profile_collect_task(restarted);
  ASSERT_TRUE(facts);
  // Both sides come from make_legacy_profile, so the test holds whether or not this machine's
  // facts allow the old shape.
  EXPECT_EQ(r->legacy.has_value(), records::make_legacy_profile(facts->hardware).has_value());
  // Through the dispatcher the answer has all three members.
  json::Value written = *json::parse(records::write_signed_device_profile(*r));
  EXPECT_TRUE(written.find("body")->is_null());
  EXPECT_EQ(written.find("signError")->as_string(), *r->sign_error);
  // Tests for presence, not for a value: the member must be written even when there is no old
  // shape to put in it.
  EXPECT_NE(written.find("legacy"), nullptr);
}

TEST_F(DeviceProfileCommands, ThrowingTasksAreCaughtAtTheirBoundary) {
  // The test thread is outside the pool, so the exception is caught on a pool thread and its text
  // comes back through the promise.
  auto r = run_blocking_task(runtime_, [] { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "boom");
  EXPECT_TRUE(run_blocking_task(runtime_, [] {}));
}

// More device readings at once than the blocking pool has threads: each
// command body and the boot's native reading hold a pool thread while they
// read, and every one of them is answered.
TEST(DeviceReadingsOnAFullPool, MoreCallsThanThreadsAreAllAnswered) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display for the shell: run under scripts/headless";
  // Static, so the shell is made once and lives until the process ends, longer than the App below
  // that refers to it.
  static auto shell = shell::Shell::create(shell::Shell::Options{});
  if (!shell) GTEST_SKIP() << "no display for the shell: " << shell.error();
  // Two blocking threads against eight jobs: three rounds of two commands, and two native
  // readings. If a job on the pool queued its inner task and waited for it, both threads could
  // wait on work that no thread is left to run.
  Runtime runtime(1, 2);
  Context context;
  App app(**shell, runtime, std::make_shared<shell::SettingsStore>("/nonexistent/store.json"), context);
  Dispatcher dispatcher(runtime, &app);
  bind_device_profile(dispatcher);

  // Both threads are held until every call is queued, so the calls meet a
  // full pool and take its threads before any inner work could.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::latch held(2);
  for (int i = 0; i < 2; ++i)
    runtime.spawn_blocking([&held, gate] {
      held.count_down();
      gate.wait();
    });
  // From here on both threads are known to be occupied, so whatever is queued next has to wait for
  // the gate.
  held.wait();

  std::vector<std::future<shell::Answer>> answers;
  for (int i = 0; i < 3; ++i) {
    for (const char* name : {"device_profile_collect", "device_profile_signed"}) {
      auto done = std::make_shared<std::promise<shell::Answer>>();
      answers.push_back(done->get_future());
      // Both commands get the same arguments; device_profile_collect does not read the worker id.
      shell::Invocation inv{name, *json::parse(R"({"workerId":"w-1"})"), "main", std::string(shell::kOrigin)};
      shell::Responder responder([done](shell::Answer a) { done->set_value(std::move(a)); });
      ASSERT_TRUE(dispatcher.invoke(std::move(inv), responder)) << name;
    }
  }
  std::vector<std::shared_ptr<core::DeviceSnapshotState>> snapshots;
  std::vector<std::future<void>> readings;
  for (int i = 0; i < 2; ++i) {
    auto state = snapshots.emplace_back(std::make_shared<core::DeviceSnapshotState>());
    auto done = std::make_shared<std::promise<void>>();
    readings.push_back(done->get_future());
    runtime.spawn_blocking([&app, state, done] {
      // Passes the commands' own collector, which then runs on a pool thread and takes the inline
      // branch of run_blocking_task.
      core::read_native_device_snapshot(app, *state, device_profile_collect_task);
      done->set_value();
    });
  }
  release.set_value();

  for (auto& a : answers) {
    // get() has no time limit, so a pool that blocks itself shows up as a test that does not end.
    shell::Answer answer = a.get();
    EXPECT_TRUE(answer) << (answer ? "" : json::write(answer.error()));
  }
  for (auto& r : readings) r.get();
  for (const auto& s : snapshots) EXPECT_TRUE(s->ready());
}

}  // namespace
}  // namespace quelvo::app::commands
