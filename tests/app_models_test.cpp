// The model commands end to end: the fixture program boots with the test
// signer's key, its page starts a download run against the model-hub
// stand-in and follows it to the end; restarted, the program hands the
// installed model to a bundle in its session; then quelvo-llm-sidecar, given
// the models folder, loads the downloaded model by its id and generates.
//
//   app_models_test <quelvo-app-fixture> <quelvo-llm-sidecar> <tiny.gguf> <quelvo-bundle-host>
//   (under scripts/headless)
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/crypto.h"
#include "quelvo/llm_bridge/llm_bridge.h"
#include "quelvo/platform/process/fd.h"
#include "quelvo/platform/process/spawn.h"
#include "quelvo/testing/model_hub.h"
#include "quelvo/testing/model_manifest.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace proc = quelvo::platform::process;
namespace bridge = quelvo::llm_bridge;

// Set from the command line in main before the tests run.
std::string g_fixture, g_sidecar, g_model, g_bundle_host;

// A file that does not exist yet reads as an empty string, which lets the waiting loops below poll
// for output before the program has created it.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A signed node-script bundle in <staging>/<id>, as the local source takes it.
void stage_bundle(const quelvo::testing::EnvelopeSigner& signer, const fs::path& staging, const std::string& id,
                  const std::string& script, const quelvo::json::Value& extra_caps) {
  const fs::path dir = staging / id;
  fs::create_directories(dir / "content");
  // The temporary stream closes at the end of the statement, so the script is on disk before the
  // content hash is taken below.
  std::ofstream(dir / "content" / "index.js", std::ios::binary) << script;
  auto caps = quelvo::json::Value::object()
                  .set("bundle_id", quelvo::json::Value::from_string(id))
                  .set("destination", quelvo::json::Value::from_string("scripts"))
                  .set("version", quelvo::json::Value::from_string("1.0.0"))
                  .set("bundle_size_max", quelvo::json::Value::from_u64(1 << 20));
  for (const auto& m : extra_caps.members()) caps.set(m.key, m.value);
  quelvo::testing::EnvelopeFields f;
  // Issued a minute back, to tolerate a small clock difference, and valid for an hour, well past
  // the two 150-second limits on the program runs.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  f.issued_at = now - std::chrono::minutes(1);
  f.expires_at = now + std::chrono::hours(1);
  f.nonce = "models-" + id;
  // The hash covers the content folder; the envelope is written beside that folder, so it does not
  // alter what was hashed.
  f.payload_hash = "sha256:" + quelvo::asset_sync::hash_bundle_content(dir / "content").value();
  f.capabilities = std::move(caps);
  std::ofstream(dir / "envelope.json", std::ios::binary) << signer.envelope_json(f);
}

std::string page_line(const std::string& out, std::string_view start) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    // The log may put its own prefix before the marker, so the search is not tied to the line's
    // start. The marker is 16 characters long: for start "cuda " a line ending in "fixture: models
    // cuda ok=true" gives "cuda ok=true". The first match wins, and no match gives a text that
    // shows up in the failed comparison.
    if (auto at = l.find("fixture: models "); at != std::string::npos && l.compare(at + 16, start.size(), start) == 0)
      return l.substr(at + 16);
  }
  return "<no line: " + std::string(start) + ">";
}

TEST(ModelsInTheWindow, ADownloadedModelReachesABundleAfterARestartAndLoadsInTheSidecar) {
  // A random name keeps runs apart; the folder is removed at the end only if nothing failed.
  const fs::path work = fs::temp_directory_path() / ("quelvo-models-e2e-" + *quelvo::crypto::random_uuid_v4());
  const fs::path data = work / "data" / "com.quelvo.app";
  fs::create_directories(data);
  fs::create_directories(work / "system-lib");

  auto hub = quelvo::testing::ModelHub::start();
  ASSERT_TRUE(hub) << hub.error();
  const std::string model = read_all(g_model);
  // read_all is silent about a wrong path, so an empty model is caught here, before it could make
  // the later size and content checks meaningless.
  ASSERT_FALSE(model.empty());
  quelvo::testing::ManifestModel tiny{"tiny", "quelvo-test/tiny", "0123456789abcdef0123456789abcdef01234567",
                                      "tiny.gguf", model, std::string("Tiny llama")};
  (*hub)->add_file(tiny.repo, tiny.revision, tiny.filename, tiny.content);
  // A fixed seed gives the same key on each run. It signs both the manifest and the bundle, and
  // its public half goes to both starts of the fixture.
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 31;
  auto signer = quelvo::testing::EnvelopeSigner::from_seed(seed);
  std::ofstream(data / "model-manifest.json")
      << quelvo::testing::manifest_envelope_json(
             signer, quelvo::testing::manifest_fields(quelvo::testing::manifest_capabilities({tiny})), 2);

  const fs::path out = work / "stdout", err = work / "stderr", exit_file = work / "exit-now";
  // The environment puts the program's data, state and config under the work folder. The timeout
  // ends a hung run with a failing exit code, which also releases the wait below.
  const std::string cmd = "XDG_DATA_HOME=" + (work / "data").string() + " XDG_STATE_HOME=" + (work / "state").string() +
                          " XDG_CONFIG_HOME=" + (work / "config").string() + " ProgramData=" + (work / "pd").string() +
                          " QUELVO_MODEL_ENDPOINT=" + (*hub)->endpoint() + " QUELVO_SYSTEM_LIB_DIR=" +
                          (work / "system-lib").string() + " timeout 150 " + g_fixture +
                          " --verification-key=" + signer.public_key_hex() +
                          " --scenario=models --exit-when=" + exit_file.string() + " --exit-when-ready=0 >" +
                          out.string() + " 2>" + err.string();
  std::atomic<int> rc{-1};
  // std::system blocks until the program ends, so it runs on its own thread, and rc stays -1
  // meanwhile. Keep ASSERT macros out of the stretch up to join: they return from the test, and
  // destroying a joinable thread terminates the process.
  std::thread app([&] { rc = std::system(cmd.c_str()); });
  // The page's run and the payload thread's line, then the page may exit.
  while (read_all(out).find("fixture: models done") == std::string::npos ||
         read_all(out).find("no NVIDIA driver; staying on Vulkan") == std::string::npos) {
    // If the program ends early its lines will not come, so the wait stops and the checks below
    // report it.
    if (rc != -1) break;
    std::this_thread::sleep_for(50ms);
  }
  // The file named by --exit-when must exist before join, or join would wait for the timeout.
  std::ofstream(exit_file) << "";
  app.join();
  // The page's lines come through the log, on standard output.
  const std::string log = read_all(out), page = log;
  SCOPED_TRACE(log + read_all(err));
  ASSERT_EQ(rc.load(), 0);

  // Set up at its boot step: after the resume decision (step 16).
  const auto init_at = log.find("model weights initialised at " + (data / "models").string());
  // Both lines are in one log, so their positions give their order in time.
  const auto resume_at = log.find("boot resume: ");
  ASSERT_NE(init_at, std::string::npos);
  ASSERT_NE(resume_at, std::string::npos);
  EXPECT_LT(resume_at, init_at);
  EXPECT_THAT(log, HasSubstr("model weights: using mirror " + (*hub)->endpoint()));

  EXPECT_EQ(page_line(page, "cuda "), "cuda ok=true value=null");
  // The whole JSON text is compared, so a change in key order or in a null field fails here too.
  EXPECT_EQ(page_line(page, "status before "),
            R"(status before ok=true value={"running":false,"current_model":null,"current_downloaded":0,)"
            R"("current_total":0,"completed":[],"error":null,"error_code":null,"error_retryable":false})");
  EXPECT_EQ(page_line(page, "start "), "start ok=true value=null");
  const std::string size = std::to_string(model.size());
  EXPECT_EQ(page_line(page, "status after "),
            R"(status after ok=true value={"running":false,"current_model":null,"current_downloaded":)" + size +
                R"(,"current_total":)" + size +
                R"(,"completed":["tiny"],"error":null,"error_code":null,"error_retryable":false})");
  EXPECT_THAT(page_line(page, "overview "), HasSubstr(R"("manifest_present":true)"));
  // The layout is models, then id, revision and file name; the sidecar is later given the models
  // folder and the id alone.
  const fs::path installed = data / "models" / "tiny" / tiny.revision / "tiny.gguf";
  ASSERT_EQ(read_all(installed), model);

  // Restarted with the model on disk: the boot's registry lists it, and a
  // bundle the boot starts finds it in its session.
  {
    const fs::path host_dir = work / "state" / "com.quelvo.app" / "data" / "bundle-host" / "models.probe";
    // Made before the program starts, because fs::canonical throws on a path that does not exist.
    // The resolved path goes into the bundle's read and write permissions.
    fs::create_directories(host_dir);
    const std::string hd = fs::canonical(host_dir).string();
    std::ofstream(data / "bundle_session.json") << R"({"workerId":"w-models"})";
    // The script writes different texts for a missing session and missing models, so a failure
    // shows which it was. Such a text is a valid JSON string: it parses below but fails the
    // is_array check. The interval keeps the bundle running.
    stage_bundle(signer, data / ".staged", "models.probe",
                 "const s = __quelvo.session;\n"
                 "require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/models.json',"
                 " JSON.stringify(s ? s.models === undefined ? 'no models' : s.models : 'no session'));\n"
                 "setInterval(() => {}, 1000);\n",
                 quelvo::json::parse(R"({"auto_start":true,"privileged":true,"script":{"fs":{"allow_read":[")" + hd +
                                     R"("],"allow_write":[")" + hd + R"("]}}})")
                     .value());
    const fs::path out2 = work / "stdout-2", exit2 = work / "exit-2";
    // The same data and state folders as the first run, so the installed model is found again. No
    // model endpoint is given this time, and standard error joins standard output in one log.
    const std::string again = "XDG_DATA_HOME=" + (work / "data").string() + " XDG_STATE_HOME=" +
                              (work / "state").string() + " XDG_CONFIG_HOME=" + (work / "config").string() +
                              " ProgramData=" + (work / "pd").string() + " QUELVO_BUNDLE_HOST_EXE=" + g_bundle_host +
                              " QUELVO_SYSTEM_LIB_DIR=" + (work / "system-lib").string() + " timeout 150 " +
                              g_fixture + " --verification-key=" + signer.public_key_hex() +
                              " --scenario=steps --exit-when=" + exit2.string() + " >" + out2.string() + " 2>&1";
    std::atomic<int> rc2{-1};
    std::thread second([&] { rc2 = std::system(again.c_str()); });
    // This file is the signal that the bundle ran. The wait also ends when the program exits, so
    // an early failure does not hang the test.
    const fs::path seen = host_dir / "models.json";
    while (read_all(seen).empty() && rc2 == -1) std::this_thread::sleep_for(50ms);
    std::ofstream(exit2) << "";
    second.join();
    const std::string log2 = read_all(out2);
    SCOPED_TRACE(log2);
    EXPECT_EQ(rc2.load(), 0);
    EXPECT_THAT(log2, HasSubstr("[models] session registry (1/1 on disk, changed=true): tiny (generate)"));
    EXPECT_THAT(log2, HasSubstr("autostart: started 'models.probe'"));
    auto models = quelvo::json::parse(read_all(seen));
    ASSERT_TRUE(models) << read_all(seen);
    ASSERT_TRUE(models->is_array()) << read_all(seen);
    ASSERT_EQ(models->items().size(), 1u) << read_all(seen);
    const auto& entry = models->items()[0];
    ASSERT_NE(entry.find("id"), nullptr);
    EXPECT_EQ(entry.find("id")->as_string(), "tiny");
    EXPECT_EQ(entry.find("filename")->as_string(), "tiny.gguf");
    EXPECT_EQ(entry.find("revision")->as_string(), tiny.revision);
  }

  // The sidecar reads the same layout.
  auto in = proc::make_pipe();
  // `in` feeds the sidecar's standard input and `so` carries its standard output back.
  auto so = proc::make_pipe();
  ASSERT_TRUE(in && so);
  proc::SpawnRequest req;
  req.exe = g_sidecar;
  // Port 0 lets the system pick a free port, which is why the address has to be read from the
  // output.
  req.argv = {g_sidecar, "--models-dir", (data / "models").string(), "--port", "0"};
  req.env = proc::current_environment();
  req.fds = {{0, in->read.get()}, {1, so->write.get()}, {2, STDERR_FILENO}};
  auto sidecar = proc::spawn(req);
  ASSERT_TRUE(sidecar) << sidecar.error().message();
  // The parent drops its copies of the child's ends. With the write end still open here, reading
  // would never reach end of file after the sidecar dies.
  in->read.reset();
  so->write.reset();
  const std::string token = "models-e2e-token";
  // The sidecar gets the token as a line on its input, and the client below is built with the same
  // one. The pipe then stays open, since closing it ends the sidecar.
  ASSERT_EQ(::write(in->write.get(), (token + "\n").data(), token.size() + 1), static_cast<ssize_t>(token.size() + 1));
  // Lifecycle lines until the one that names the address.
  std::string announced, listening;
  // A read may bring part of a line or several. From "A\nSIDECAR_LIS" the loop takes A and keeps
  // the rest until the next read completes it.
  while (listening.empty()) {
    if (auto lf = announced.find('\n'); lf != std::string::npos) {
      std::string l = announced.substr(0, lf);
      announced.erase(0, lf + 1);
      if (l.starts_with("SIDECAR_LISTENING ")) listening = l.substr(18);
      continue;
    }
    pollfd p{so->read.get(), POLLIN, 0};
    // The 60 seconds apply to each wait for output, not to the whole start.
    ASSERT_GT(::poll(&p, 1, 60'000), 0) << announced;
    char b[512];
    ssize_t n = ::read(so->read.get(), b, sizeof b);
    // Zero means the sidecar closed its output before naming an address.
    ASSERT_GT(n, 0) << announced;
    announced.append(b, static_cast<std::size_t>(n));
  }
  auto address = bridge::check_sidecar_addr(listening);
  ASSERT_TRUE(address) << address.error().text();
  auto client = bridge::llm_bridge_new(*address, token);
  // Loaded by the manifest id rather than a file path, and before generating, which names the same
  // id.
  auto loaded = bridge::llm_bridge_call(client, bridge::op::Load{"tiny"}, {});
  ASSERT_TRUE(loaded) << loaded.error().text();
  // A call that succeeds can still bring back another kind of frame, so the kind is checked apart
  // from the call.
  ASSERT_TRUE(std::holds_alternative<bridge::ResultFrame>(*loaded));
  bridge::GenerateRequest g;
  g.request_id = "g-1";
  g.model_id = "tiny";
  g.prompt = "Hello";
  // Four tokens keep the run short. The test checks that a text field exists, not what it says.
  g.max_tokens = 4;
  g.seed = 7;
  auto generated = bridge::llm_bridge_call(client, g, {});
  ASSERT_TRUE(generated) << generated.error().text();
  ASSERT_TRUE(std::holds_alternative<bridge::ResultFrame>(*generated))
      << quelvo::json::write(bridge::frame_to_json(*generated));
  EXPECT_TRUE(std::get<bridge::ResultFrame>(*generated).value.find("text") != nullptr)
      << quelvo::json::write(bridge::frame_to_json(*generated));
  in->write.reset();  // the sidecar ends with its standard input
  (void)sidecar->wait();

  std::error_code ec;
  // After a failure the folder stays for a look at the logs. The error code overload keeps a
  // failed cleanup from throwing.
  if (!HasFailure()) fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv, so the count covers the program
  // name and four paths.
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s <quelvo-app-fixture> <quelvo-llm-sidecar> <tiny.gguf> <quelvo-bundle-host>\n",
                 argv[0]);
    return 2;
  }
  g_fixture = argv[1];
  g_sidecar = argv[2];
  g_model = argv[3];
  g_bundle_host = argv[4];
  return RUN_ALL_TESTS();
}
