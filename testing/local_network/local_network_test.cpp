// The program as its users see it: started with a page port and a state
// folder, it prints one line with every address, writes the keys, answers its
// control endpoint, and ends cleanly on SIGTERM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/http.h"
#include "quelvo/base/json.h"
#include "quelvo/platform/process/fd.h"
#include "quelvo/platform/process/spawn.h"
#include "quelvo/signed_payload/replay_log.h"
#include "quelvo/store_holder/holder.h"
#include "quelvo/store_holder/ops.h"
#include "quelvo/store_holder/outbox.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
namespace json = quelvo::json;
namespace http = quelvo::http;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Started {
  proc::Process process;
  std::string line;    // the first line of standard output, without its end
  std::string stderr;  // what it wrote there until the line (or its end)
};

// Runs the program and reads its first line (or everything, if it ends first).
Started start(const std::vector<std::string>& args, const fs::path& work) {
  Started s;
  auto out = proc::make_pipe();
  EXPECT_TRUE(out);
  const fs::path err = work / "stderr";
  proc::SpawnRequest req;
  req.exe = QUELVO_LOCAL_NETWORK;
  req.argv = {req.exe};
  req.argv.insert(req.argv.end(), args.begin(), args.end());
  req.env = proc::current_environment();
  std::FILE* e = std::fopen(err.c_str(), "w");
  req.fds = {{1, out->write.get()}, {2, ::fileno(e)}};
  auto p = proc::spawn(req);
  std::fclose(e);
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return s;
  s.process = std::move(*p);
  out->write.reset();
  std::string got;
  for (;;) {
    if (auto nl = got.find('\n'); nl != std::string::npos) {
      s.line = got.substr(0, nl);
      break;
    }
    pollfd pf{out->read.get(), POLLIN, 0};
    if (::poll(&pf, 1, 120'000) <= 0) break;
    char b[4096];
    ssize_t n = ::read(out->read.get(), b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<std::size_t>(n));
  }
  s.stderr = read_all(err);
  return s;
}

http::Response call(const std::string& method, const std::string& url, const std::string& body = {}) {
  http::Request r;
  r.method = method;
  r.url = url;
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  r.body = body;
  auto got = http::Client().send(std::move(r));
  EXPECT_TRUE(got) << method << " " << url << ": " << (got ? "" : got.error().message);
  return got ? *got : http::Response{};
}

class LocalNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = fs::temp_directory_path() / ("quelvo-local-network-" + *quelvo::crypto::random_uuid_v4());
    fs::create_directories(work_);
  }
  void TearDown() override {
    if (net_.process.valid() && !net_.process.try_wait()) {
      (void)net_.process.signal(SIGKILL);
      (void)net_.process.wait();
    }
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(work_, ec);
  }

  // Starts it and parses the line. The page port is the program's own pick:
  // one picked here and handed over could be taken by any other test's
  // listener before the program binds it.
  json::Value start_network(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--page-port=0", "--state-dir=" + (work_ / "state").string()};
    args.insert(args.end(), more.begin(), more.end());
    net_ = start(args, work_);
    auto v = json::parse(net_.line);
    EXPECT_TRUE(v && v->is_object()) << net_.line << "\n" << net_.stderr;
    if (!v || !v->is_object()) return json::Value::object();
    const std::string page = text(*v, "page");
    const std::string origin = "http://127.0.0.1:";
    EXPECT_TRUE(page.starts_with(origin)) << page;
    if (page.starts_with(origin)) page_port_ = static_cast<std::uint16_t>(std::stoul(page.substr(origin.size())));
    EXPECT_NE(page_port_, 0) << page;
    return *v;
  }
  static std::string text(const json::Value& v, std::string_view key) {
    const json::Value* f = v.find(key);
    return f && f->is_string() ? f->as_string() : "<no " + std::string(key) + ">";
  }

  fs::path work_;
  std::uint16_t page_port_ = 0;
  Started net_;
};

TEST_F(LocalNetwork, PrintsEveryAddressWritesTheKeysAndStopsCleanlyOnSigterm) {
  const json::Value line = start_network();
  const fs::path state = work_ / "state";

  // The services the build holds are at the page's origin; the channel is
  // where the app derives it from the deployment backend.
  const std::string page = "http://127.0.0.1:" + std::to_string(page_port_);
  for (const char* key : {"page", "deploymentBackend", "apiService", "authManager", "taskBroker"})
    EXPECT_EQ(text(line, key), page) << key;
  EXPECT_EQ(text(line, "deployChannel"), "ws://127.0.0.1:" + std::to_string(page_port_) + "/node/ws");
  EXPECT_THAT(text(line, "jobsServer"), StartsWith("https://jobs.local.test:"));
  for (const char* key : {"control", "storageGateway", "modelHub", "releasesHost", "updaterEndpoint"})
    EXPECT_THAT(text(line, key), StartsWith("http://127.0.0.1:")) << key;
  EXPECT_EQ(text(line, "storageToken"), text(line, "entityToken"));
  // The page's token exchange hands out the same entity token.
  EXPECT_THAT(call("POST", text(line, "page") + "/token/generate", "{}").body, HasSubstr(text(line, "entityToken")));
  EXPECT_EQ(text(line, "stateDir"), state.string());
  const json::Value* account = line.find("account");
  ASSERT_TRUE(account && account->is_object());
  for (const char* key : {"email", "password", "pairingCode"}) EXPECT_FALSE(text(*account, key).empty()) << key;

  // The files the app is pointed at hold what the line says.
  EXPECT_EQ(text(line, "caFile"), (state / "ca.pem").string());
  EXPECT_THAT(read_all(state / "ca.pem"), HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(text(line, "bundleKey").size(), 64u);
  EXPECT_EQ(read_all(state / "bundle-key.hex"), text(line, "bundleKey") + "\n");
  EXPECT_EQ(text(line, "updaterKeyFile"), (state / "updater-key.pub").string());
  EXPECT_THAT(read_all(state / "updater-key.pub"), HasSubstr("minisign public key"));

  // The jobs server answers over TLS with the certificate in ca.pem.
  http::ClientOptions tls;
  tls.ca_file = text(line, "caFile");
  tls.loopback_hosts = {"jobs.local.test"};
  http::Request tasks;
  tasks.url = text(line, "jobsServer") + "/v1/tasks";
  tasks.headers = {{"Authorization", "Bearer " + text(line, "jobsToken")}};
  auto listed = http::Client(tls).send(tasks);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->status, 200) << listed->body;

  EXPECT_EQ(call("GET", text(line, "control") + "/health").status, 200);
  // The node's health probe of the deployment backend, at the page's origin.
  EXPECT_EQ(call("GET", text(line, "deploymentBackend") + "/health").status, 200);
  auto unknown = call("POST", text(line, "control") + "/no-such-thing", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr(R"("error":)"));
  // Nothing to deploy to, nothing to replay, before a device registered.
  auto early = call("POST", text(line, "control") + "/deploy",
                    R"({"bundleId":"5d0c7a52-1f4e-4b8a-9c3d-2e6f7a8b9c0d","script":"1"})");
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(call("POST", text(line, "control") + "/replay-last-deploy").status, 409);

  ASSERT_TRUE(net_.process.signal(SIGTERM));
  auto status = net_.process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, proc::ExitStatus::exited(0)) << read_all(work_ / "stderr");
}

// The records so far, once one of `kind` is among them (or after a while without).
json::Value records_with(const std::string& control, std::string_view kind) {
  for (int i = 0; i < 300; ++i) {
    auto got = json::parse(call("GET", control + "/records").body);
    if (got && got->is_array())
      for (const auto& r : got->items())
        if (const json::Value* k = r.find("kind"); k && k->is_string() && k->as_string() == kind) return *got;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return json::Value::array();
}

std::vector<json::Value> of_kind(const json::Value& records, std::string_view kind) {
  std::vector<json::Value> out;
  for (const auto& r : records.items())
    if (const json::Value* k = r.find("kind"); k && k->is_string() && k->as_string() == kind) out.push_back(r);
  return out;
}

// The node's own channel and installer against the front door: the
// registration teaches the network the key the challenge is checked with.
TEST_F(LocalNetwork, DeploysASignedBundleToTheRegisteredDeviceAndRecordsTheAnswers) {
  namespace as = quelvo::asset_sync;
  namespace sp = quelvo::signed_payload;
  // Only what the control endpoint deploys: no operator's push at sign-in.
  const json::Value line = start_network({"--no-main-script"});
  EXPECT_EQ(json::write(*line.find("mainScript")), "null");
  const std::string control = text(line, "control");
  const std::string device_id = "0b7e0d4c-93a1-4f2e-b6c5-5d1e2f3a4b6c";
  const std::string bundle_id = "5d0c7a52-1f4e-4b8a-9c3d-2e6f7a8b9c0d";
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 9;
  auto key = quelvo::crypto::ed25519_key_pair(seed).value();
  auto registered = call("POST", text(line, "deploymentBackend") + "/device/register",
                         R"({"device_id":")" + device_id + R"(","kind":"Desktop","pubkey_b64":")" +
                             quelvo::base64::encode(std::span<const std::uint8_t>(key.public_key)) + R"("})");
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_THAT(registered.body, HasSubstr(device_id));

  sp::BundleVerificationKey bundle_key{};
  auto key_bytes = quelvo::hex::decode(text(line, "bundleKey"), 32);
  ASSERT_TRUE(key_bytes);
  std::copy(key_bytes->begin(), key_bytes->end(), bundle_key.begin());
  std::shared_ptr<sp::ReplayLog> replay = sp::open_replay_log_at(work_ / "replay.db").value();
  std::mutex ops_mu;
  std::vector<as::LifecycleOp> ops;
  as::WsSourceConfig c;
  c.ws_url = text(line, "deployChannel");
  c.staging_dir = work_ / "data" / ".staged-ws";
  c.device_id = device_id;
  c.device_signing_key_b64 = quelvo::base64::encode(std::span<const std::uint8_t>(seed));
  c.bearer = text(line, "jobsToken");
  c.app_platform = "linux";
  c.ca_file = text(line, "caFile");
  c.envelope_verifier = {bundle_key, replay, nullptr};
  c.on_lifecycle_op = [&](as::LifecycleOp op) {
    std::lock_guard lock(ops_mu);
    ops.push_back(std::move(op));
  };
  auto source = as::start_ws_source(c).value();
  as::Installer inst;
  inst.bundles_root = work_ / "data" / "bundles";
  inst.verification_key = bundle_key;
  inst.replay_log = replay;
  inst.manifest_store = as::open_manifest_database(work_ / "runtime.db").value();
  inst.source = source;
  auto drain_one = [&] {
    for (int i = 0; i < 300; ++i) {
      auto r = as::install_with_retry(inst);
      if (!r || !r->empty()) return r ? *r : std::vector<as::DrainOutcome>{};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::vector<as::DrainOutcome>{};
  };

  auto authed = of_kind(records_with(control, "channel-auth"), "channel-auth");
  ASSERT_EQ(authed.size(), 1u);
  EXPECT_EQ(json::write(*authed[0].find("verified")), "true");

  const std::string script = "console.log('deployed by the local network');\n";
  auto deployed =
      call("POST", control + "/deploy",
           R"({"bundleId":")" + bundle_id + R"(","kind":"NodeScript","version":"2.0.0","script":)" +
               json::quote(script) + R"(,"manifest":{"auto_start":true,"bundle_id":"local__node-manager"}})");
  ASSERT_EQ(deployed.status, 200) << deployed.body;
  const std::string nonce = text(*json::parse(deployed.body), "nonce");
  auto first = drain_one();
  ASSERT_EQ(first.size(), 1u);
  auto* installed = std::get_if<quelvo::records::InstalledBundle>(&first[0].second);
  ASSERT_TRUE(installed) << std::get<as::InstallError>(first[0].second).text();
  EXPECT_EQ(read_all(installed->installed_path / "content" / "index.js"), script);
  // Installed under the capabilities' id, the node-manager's form.
  EXPECT_EQ(installed->installed_path.filename(), "local__node-manager");
  EXPECT_THAT(read_all(installed->installed_path / "envelope.json"), HasSubstr(R"("auto_start": true)"));
  EXPECT_EQ(of_kind(records_with(control, "bundle-download"), "bundle-download").size(), 1u);
  auto answers = of_kind(records_with(control, "installed"), "installed");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(text(*answers[0].find("frame"), "envelope_nonce"), nonce);
  EXPECT_EQ(text(*answers[0].find("frame"), "bundle_id"), bundle_id);

  // The same envelope again (its answer lost, as after a kill) is installed:
  // the node answers BUNDLE_INSTALLED again, never a replay refusal.
  ASSERT_EQ(call("POST", control + "/replay-last-deploy").status, 200);
  auto second = drain_one();
  ASSERT_EQ(second.size(), 1u);
  auto* again = std::get_if<quelvo::records::InstalledBundle>(&second[0].second);
  ASSERT_TRUE(again) << std::get<as::InstallError>(second[0].second).text();
  EXPECT_EQ(again->envelope_nonce, nonce);
  for (int i = 0; i < 300 && answers.size() < 2; ++i) {
    answers = of_kind(records_with(control, "installed"), "installed");
    if (answers.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(text(*answers[1].find("frame"), "envelope_nonce"), nonce);
  EXPECT_TRUE(of_kind(records_with(control, "installed"), "install-failed").empty());

  // A remote stop, signed with the same key, reaches the node's hook for the
  // script the node runs.
  ASSERT_EQ(call("POST", control + "/remote-stop", "{}").status, 200);
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lock(ops_mu);
      if (!ops.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  {
    std::lock_guard lock(ops_mu);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].kind, as::LifecycleOp::Kind::script_stop);
    EXPECT_EQ(ops[0].bundle_id, bundle_id);
    EXPECT_EQ(ops[0].script_id, "local__node-manager");
  }

  struct Refusal {
    const char* path;
    std::string body;
    const char* says;
  };
  const Refusal refusals[] = {
      {"/deploy", R"({"bundleId":"not-a-uuid","script":"1"})", "bundleId must be a UUID"},
      {"/deploy", R"({"bundleId":")" + bundle_id + R"(","kind":"WebApp","script":"1"})", "only NodeScript"},
      {"/deploy", R"({"bundleId":")" + bundle_id + R"("})", "script"},
      {"/lifecycle", R"({"op":"pause","bundleId":"x"})", "op must be"},
      {"/lifecycle", "[1]", "not a JSON object"},
  };
  for (const auto& r : refusals) {
    auto got = call("POST", control + r.path, r.body);
    EXPECT_EQ(got.status, 400) << r.path << " " << r.body;
    EXPECT_THAT(got.body, HasSubstr(r.says));
  }
  as::stop_ws_source(*source);

  // Every record is in the file too, one line each.
  std::istringstream lines(read_all(work_ / "state" / "records.jsonl"));
  std::size_t n = 0;
  for (std::string l; std::getline(lines, l); ++n) EXPECT_TRUE(json::parse(l)) << l;
  EXPECT_EQ(n, json::parse(call("GET", control + "/records").body)->items().size());
}

// The operator's push at a device's sign-in: the main node script, signed
// with the network's key. A node that took the frame on a connection it then
// replaced, without answering, gets it again on the next one (the node drops
// what a stopped connection staged); a later connection gets none, nor does
// the first pairing. Each pairing spends its code, a fresh one is handed
// out; pairing again, after a log-out that wiped the script, signs the
// device in again and the script is pushed once more.
TEST_F(LocalNetwork, PushesTheMainScriptAtEachSignInAndAgainWhenTheConnectionEndedUnanswered) {
  namespace as = quelvo::asset_sync;
  namespace sp = quelvo::signed_payload;
  std::ofstream(work_ / "tiny.gguf") << "GGUF: the hub serves any bytes";
  const json::Value line = start_network({"--model=" + (work_ / "tiny.gguf").string()});
  const std::string control = text(line, "control");
  const json::Value* main = line.find("mainScript");
  ASSERT_TRUE(main && main->is_object()) << net_.line;
  EXPECT_EQ(text(*main, "scriptId"), "main__node-manager");
  const std::string device_id = "1c9e0d4c-93a1-4f2e-b6c5-5d1e2f3a4b6d";
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 11;
  auto key = quelvo::crypto::ed25519_key_pair(seed).value();
  ASSERT_EQ(call("POST", text(line, "deploymentBackend") + "/device/register",
                 R"({"device_id":")" + device_id + R"(","kind":"Desktop","pubkey_b64":")" +
                     quelvo::base64::encode(std::span<const std::uint8_t>(key.public_key)) + R"("})")
                .status,
            200);
  sp::BundleVerificationKey bundle_key{};
  auto key_bytes = quelvo::hex::decode(text(line, "bundleKey"), 32);
  ASSERT_TRUE(key_bytes);
  std::copy(key_bytes->begin(), key_bytes->end(), bundle_key.begin());
  std::shared_ptr<sp::ReplayLog> replay = sp::open_replay_log_at(work_ / "replay.db").value();
  auto dial = [&](const std::string& staging) {
    as::WsSourceConfig c;
    c.ws_url = text(line, "deployChannel");
    c.staging_dir = work_ / "data" / staging;
    c.device_id = device_id;
    c.device_signing_key_b64 = quelvo::base64::encode(std::span<const std::uint8_t>(seed));
    c.bearer = text(line, "jobsToken");
    c.app_platform = "linux";
    c.ca_file = text(line, "caFile");
    c.envelope_verifier = {bundle_key, replay, nullptr};
    return as::start_ws_source(c).value();
  };
  auto count = [&](std::string_view kind) {
    auto now = json::parse(call("GET", control + "/records").body);
    return now && now->is_array() ? of_kind(*now, kind).size() : 0u;
  };
  auto until = [&](std::string_view kind, std::size_t n) {
    for (int i = 0; i < 300 && count(kind) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return count(kind) >= n;
  };

  // The first connection takes the frame (it fetches the archive), then goes
  // without installing it: as the node's does when the page configures the
  // backend again right after the sign-in.
  auto first = dial(".staged-a");
  ASSERT_TRUE(until("bundle-download", 1));
  auto deploys = of_kind(records_with(control, "deploy"), "deploy");
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(text(deploys[0], "by"), "operator");
  EXPECT_EQ(text(deploys[0], "bundleId"), text(*main, "bundleId"));
  as::stop_ws_source(*first);
  ASSERT_TRUE(until("resend", 1));

  auto second = dial(".staged-b");
  as::Installer inst;
  inst.bundles_root = work_ / "data" / "bundles";
  inst.verification_key = bundle_key;
  inst.replay_log = replay;
  inst.manifest_store = as::open_manifest_database(work_ / "runtime.db").value();
  inst.source = second;
  std::vector<as::DrainOutcome> drained;
  for (int i = 0; i < 300 && drained.empty(); ++i) {
    auto r = as::install_with_retry(inst);
    if (r) drained = *r;
    if (drained.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(drained.size(), 1u);
  auto* installed = std::get_if<quelvo::records::InstalledBundle>(&drained[0].second);
  ASSERT_TRUE(installed) << std::get<as::InstallError>(drained[0].second).text();
  EXPECT_EQ(installed->installed_path.filename(), "main__node-manager");
  const fs::path content = installed->installed_path / "content";
  EXPECT_EQ(read_all(content / "index.js"), read_all(text(*main, "file")));
  // Its plan: the hub's model, a store proof of the unit the gateway holds,
  // and no scrape without a page beside loopback.
  auto plan = json::parse(read_all(content / "operator.json"));
  ASSERT_TRUE(plan) << read_all(content / "operator.json");
  EXPECT_EQ(text(*plan, "model"), "tiny");
  EXPECT_EQ(json::write(*plan->find("scrape")), "null");
  EXPECT_THAT(text(*plan, "scrapeSkipped"), HasSubstr("--scrape-address"));
  const auto challenges = of_kind(records_with(control, "challenge"), "challenge");
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(text(*plan->find("store"), "cid"), text(challenges[0], "cid"));
  const std::string envelope = read_all(installed->installed_path / "envelope.json");
  EXPECT_THAT(envelope, HasSubstr(R"("allowed_models")"));
  EXPECT_THAT(envelope, Not(HasSubstr(R"("scrape")")));
  ASSERT_TRUE(until("installed", 1));
  as::stop_ws_source(*second);

  // A later connection of the same device: no second push.
  ASSERT_TRUE(until("channel-auth", 2));
  auto third = dial(".staged-c");
  ASSERT_TRUE(until("channel-auth", 3));
  as::stop_ws_source(*third);
  EXPECT_EQ(count("deploy"), 1u);
  EXPECT_EQ(count("installed"), 1u);

  // Pairing: a code paired once is refused from then on, the fresh one (in
  // the state folder and on the pairing page) pairs.
  const std::string page = text(line, "page");
  auto pair_with = [&](const std::string& code) {
    return call("POST", page + "/labeler/pair", R"({"pairingCode":")" + code + R"("})").status;
  };
  const std::string first_code = text(*line.find("account"), "pairingCode");
  const fs::path code_file = text(line, "pairingCodeFile");
  EXPECT_EQ(read_all(code_file), first_code + "\n");
  // The first pairing: the device keeps the script it took before.
  EXPECT_EQ(pair_with(first_code), 200);
  EXPECT_EQ(pair_with(first_code), 400);
  std::string fresh = read_all(code_file);
  ASSERT_TRUE(fresh.ends_with("\n"));
  fresh.pop_back();
  EXPECT_NE(fresh, first_code);
  EXPECT_THAT(call("GET", page + "/desktop-pair").body, HasSubstr("quelvo://pair?code=" + fresh + "\""));
  auto fourth = dial(".staged-d");
  ASSERT_TRUE(until("channel-auth", 4));
  as::stop_ws_source(*fourth);
  EXPECT_EQ(count("deploy"), 1u);
  // Pairing again, after a log-out: the script goes out once more.
  EXPECT_EQ(pair_with(fresh), 200);
  auto fifth = dial(".staged-e");
  EXPECT_TRUE(until("deploy", 2));
  as::stop_ws_source(*fifth);
}

// The holder's own ops against the gateway stand-in: the store op the
// network hands out downloads the unit, and the challenge's digest is the
// one the holder's verify answers.
TEST_F(LocalNetwork, AUnitToStoreAndItsChallengeSuitTheRealHolder) {
  namespace sh = quelvo::store_holder;
  const json::Value line = start_network();
  const std::string control = text(line, "control");
  const std::string unit = "a unit of the local network, held by the node\n";
  auto stored = call("POST", control + "/store-unit", R"({"bytes":)" + json::quote(unit) + "}");
  ASSERT_EQ(stored.status, 200) << stored.body;
  const json::Value answer = *json::parse(stored.body);
  const std::string cid = text(answer, "cid");
  EXPECT_EQ(cid.size(), 59u);
  auto queued = json::parse(call("GET", text(line, "page") + "/local/holder-ops").body);
  ASSERT_TRUE(queued && queued->is_array() && queued->items().size() == 2u);
  EXPECT_EQ(queued->items()[0], *answer.find("policyOp"));
  EXPECT_EQ(queued->items()[1], *answer.find("op"));
  EXPECT_EQ(call("GET", text(line, "page") + "/local/holder-ops").body, "[]");

  sh::Config config = sh::store_holder_config_new(work_ / "store");
  config.gateway_base = text(line, "storageGateway");
  config.allowed_gateways = std::vector<std::string>{text(line, "storageGateway")};
  // The session's bearer, as the app hands the holder: the gateway takes it.
  config.session_tokens = [bearer = text(line, "entityToken")] { return sh::SessionTokens{bearer, "w-local"}; };
  auto holder = sh::Holder::open(config).value();
  sh::DeviceFacts facts;
  facts.free_bytes = 1ull << 40;
  facts.network_type = "ethernet";
  holder->set_device_facts(facts);
  sh::install_holder_ops(*holder, std::make_shared<const sh::TransferSettings>(sh::transfer_settings_from(config)));

  auto policy_answer = json::parse(holder->op(json::write(queued->items()[0])));
  ASSERT_TRUE(policy_answer);
  EXPECT_EQ(json::write(*policy_answer->find("ok")), "true") << json::write(*policy_answer);
  auto store_answer = json::parse(holder->op(json::write(queued->items()[1])));
  ASSERT_TRUE(store_answer);
  EXPECT_EQ(json::write(*store_answer->find("stored")), "[" + json::quote(cid) + "]") << json::write(*store_answer);
  EXPECT_EQ(of_kind(records_with(control, "unit-download"), "unit-download").size(), 1u);
  // The op's answer carried its event; the holder's own push (a presence
  // beacon here) reaches the gateway with the session's bearer.
  EXPECT_THAT(json::write(*store_answer->find("replica_events")), HasSubstr(cid));
  sh::IntervalGate quiet;
  EXPECT_EQ(sh::store_holder_flush_events(*holder, http::Client(), quiet, true).kind, sh::FlushKind::sent);
  EXPECT_EQ(of_kind(records_with(control, "holder-event"), "holder-event").size(), 1u);

  auto challenged = call("POST", control + "/challenge", R"({"cid":")" + cid + R"("})");
  ASSERT_EQ(challenged.status, 200) << challenged.body;
  const json::Value verify = *json::parse(challenged.body);
  auto verified = json::parse(holder->op(json::write(*verify.find("op"))));
  ASSERT_TRUE(verified);
  const json::Value* digests = verified->find("digests");
  ASSERT_TRUE(digests) << json::write(*verified);
  EXPECT_EQ(text(*digests, cid), text(verify, "digest")) << json::write(*verified);
  EXPECT_EQ(call("POST", control + "/challenge", R"({"cid":"bnone"})").status, 404);
  EXPECT_EQ(call("POST", control + "/store-unit", "{}").status, 400);
}

TEST_F(LocalNetwork, OffersTasksAndStopsTheNodeRemotely) {
  const json::Value line = start_network();
  const std::string control = text(line, "control");
  auto offered = call("POST", control + "/offer-task", R"({"ocr":{"langs":["en"],"timeout_ms":20000}})");
  ASSERT_EQ(offered.status, 200) << offered.body;
  const std::string id = text(*json::parse(offered.body), "assignmentId");
  http::ClientOptions tls;
  tls.ca_file = text(line, "caFile");
  tls.loopback_hosts = {"jobs.local.test", "signal.local.test"};
  http::Request tasks;
  tasks.url = text(line, "jobsServer") + "/v1/tasks";
  tasks.headers = {{"Authorization", "Bearer " + text(line, "jobsToken")}};
  auto listed = http::Client(tls).send(tasks);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_THAT(listed->body, HasSubstr(R"("assignment_id":")" + id + R"(","ocr":{"langs":["en"])"));

  // Nothing deployed: the channel's stop has no bundle to name.
  EXPECT_EQ(call("POST", control + "/remote-stop", "{}").status, 409);

  // The lease way: the signal stream says hello, then asks for a read that
  // finds the browser runtime holding the worker.
  const std::string page = text(line, "page");
  EXPECT_THAT(call("POST", page + "/api/device/worker/runtime/claim", R"({"worker_id":"w-local","via":"click"})").body,
              HasSubstr(R"("activeRuntime":"desktop")"));
  auto ticket = json::parse(call("GET", page + "/api/device/worker/signal-ticket?worker_id=w-local").body);
  ASSERT_TRUE(ticket);
  EXPECT_EQ(text(*ticket, "url"), text(line, "signalStream"));
  http::Request open;
  open.url = text(*ticket, "url") + "?ticket=" + text(*ticket, "ticket");
  auto stream = http::Client(tls).open(open);
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ(stream->head().status, 200);
  std::string events;
  auto read_until = [&](std::string_view want) {
    char buf[512];
    while (events.find(want) == std::string::npos) {
      auto n = stream->read(buf);
      if (!n || *n == 0) return;
      events.append(buf, *n);
    }
  };
  read_until("event: hello\n");
  ASSERT_EQ(call("POST", control + "/remote-stop", R"({"via":"lease"})").status, 200);
  read_until("event: resync\n");
  EXPECT_THAT(events, HasSubstr("event: resync\ndata: {}\n\n"));
  EXPECT_THAT(call("GET", page + "/api/device/worker/runtime?worker_id=w-local").body,
              HasSubstr(R"("activeRuntime":"browser")"));

  // The network stops with the stream still open.
  ASSERT_TRUE(net_.process.signal(SIGTERM));
  auto status = net_.process.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, proc::ExitStatus::exited(0));
}

TEST_F(LocalNetwork, RefusesWhatItCannotStart) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const std::string state = "--state-dir=" + (work_ / "state").string();
  // A page port already taken: the second network cannot have it.
  const json::Value first = start_network();
  const std::string taken = "--page-port=" + std::to_string(page_port_);
  const Case cases[] = {
      {{state}, 2, "--page-port and --state-dir are needed"},
      {{"--page-port=70000", state}, 2, "--page-port is not a port"},
      {{"--page-port=1", state, "--verbose"}, 2, "unknown argument"},
      {{taken, "--state-dir=" + (work_ / "second").string()}, 1, "page port"},
  };
  for (const auto& c : cases) {
    Started s = start(c.args, work_);
    ASSERT_TRUE(s.process.valid());
    auto status = s.process.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, proc::ExitStatus::exited(c.code)) << c.says;
    EXPECT_THAT(read_all(work_ / "stderr"), HasSubstr(c.says));
  }
}

}  // namespace
