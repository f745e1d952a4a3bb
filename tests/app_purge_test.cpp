// The account purge in the running application, from the fixture page: a
// store op downloading from a storage-gateway stand-in that sits on its
// answer is in flight, and the replay log is open. The transfer ends
// cancelled, both folders are left empty but for what opens again, a folder
// linked from inside survives, and the replay log starts afresh: empty, no
// journal of the old database, a nonce recorded afterwards kept across a
// restart.
//   app_purge_test <quelvo-app-fixture>   (under scripts/headless)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <quelvo/base/json.h>
#include <quelvo/platform/process/spawn.h>
#include <quelvo/store_holder/cid.h>
#include <quelvo/testing/envelope_signer.h>
#include <quelvo/testing/storage_gateway.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
namespace json = quelvo::json;
using namespace std::chrono_literals;

std::string g_fixture;

// A file that cannot be opened reads as an empty string, so a log polled before it exists is a
// miss and not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits (60 s at most, a bound that never decides a result) for `done`.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

// A folder that cannot be opened gives an empty set, so an empty result does not tell an empty
// folder from an absent one. The test therefore first sees "crash-reports" listed in its parent
// and then checks that nothing is in it.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A run of the fixture program on the page's "steps" scenario, its XDG
// folders under `work`.
struct AppRun {
  fs::path work, scenario, out;
  proc::Process child;
  // Commands sent so far. The number ties a step file to its answer line, so it starts again from
  // 1 in each run, along with the run's own scenario folder.
  int steps = 0;

  // Returns once the page has logged that it takes steps, or the wait for that has failed. `name`
  // keeps the scenario and output of two runs apart, while the data, state and config folders
  // depend on `work_dir` alone; that is how a second run opens what the first one left.
  AppRun(const fs::path& work_dir, const std::string& name, const std::vector<std::string>& extra) : work(work_dir) {
    scenario = work / ("scenario-" + name);
    out = work / (name + ".out");
    fs::create_directories(scenario);
    proc::SpawnRequest req;
    req.exe = g_fixture;
    req.argv = {g_fixture, "--scenario=steps", "--scenario-dir=" + scenario.string(),
                "--exit-when=" + (scenario / "done").string()};
    req.argv.insert(req.argv.end(), extra.begin(), extra.end());
    req.env = proc::current_environment();
    for (const auto& [k, v] : std::map<std::string, fs::path>{{"XDG_DATA_HOME", work / "data"},
                                                                {"XDG_STATE_HOME", work / "state"},
                                                                {"XDG_CONFIG_HOME", work / "config"},
                                                                {"ProgramData", work / "pd"}})
      req.env.push_back(k + "=" + v.string());
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    req.fds = {{1, fd}, {2, fd}};
    auto spawned = proc::spawn(req);
    ::close(fd);
    // The ASSERT macros return from the function, which a constructor does not allow, so failures
    // here are recorded and construction goes on. If the spawn failed, `child` stays as
    // default-made, and the valid() checks below cover that case.
    EXPECT_TRUE(spawned) << spawned.error().message();
    if (spawned) child = std::move(*spawned);
    EXPECT_TRUE(wait_logged("fixture: steps ready")) << log();
  }
  ~AppRun() {
    // The program is still alive here when an ASSERT leaves the test early. It is killed and then
    // reaped, so it does not outlive the test.
    if (child.valid() && !child.try_wait()) {
      (void)child.signal(SIGKILL);
      (void)child.wait();
    }
  }
  std::string log() const { return read_file(out); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  bool wait_logged(const std::string& line) {
    // Stops waiting early when the program has exited, since no more lines can come then. The
    // second look decides the result: an exit alone is no success, and a line written just before
    // the exit is still found.
    return eventually([&] { return logged(line) || (child.valid() && child.try_wait().has_value()); }) && logged(line);
  }
  // The page runs one command; its answer line after "ok=".
  std::string step(const std::string& cmd, json::Value args = json::Value::object()) {
    const int n = ++steps;
    json::Value s = json::Value::object();
    s.set("cmd", json::Value::from_string(cmd));
    s.set("args", std::move(args));
    const auto name = scenario / ("step-" + std::to_string(n) + ".json");
    // Written under another name and then renamed, so a complete step file appears at once and the
    // page cannot pick up half of it. The stream is a temporary that closes at the end of its
    // statement, before the rename.
    std::ofstream(name.string() + ".tmp") << json::write(s);
    fs::rename(name.string() + ".tmp", name);
    const std::string head = "fixture: steps " + std::to_string(n) + " " + cmd + " ok=";
    if (!wait_logged(head)) return "no answer";
    const std::string text = log();
    const auto at = text.find(head) + head.size();
    return text.substr(at, text.find('\n', at) - at);
  }
  // A line's text after `head`, to the end of the line.
  std::string after(const std::string& head) const {
    const std::string text = log();
    const auto at = text.find(head);
    if (at == std::string::npos) return {};
    return text.substr(at + head.size(), text.find('\n', at) - at - head.size());
  }
  // Creates the file named by --exit-when, waits for the program to leave by itself and gives its
  // exit code. A failed wait or an end by signal gives -1, which no exit code equals.
  int finish() {
    std::ofstream(scenario / "done") << "";
    auto status = child.wait();
    return status && status->kind == proc::ExitStatus::Kind::exited ? status->value : -1;
  }
};

// An op through the holder's loopback relay, as a bundle sends it; the
// answer lands in <work>/<name>.answer.
quelvo::Result<proc::Process, std::string> post_op(const fs::path& work, const std::string& name, const std::string& port,
                                           const std::string& token, const std::string& op) {
  std::ofstream(work / (name + ".json")) << op;
  proc::SpawnRequest curl;
  curl.exe = "/usr/bin/curl";
  // Without -f curl exits with 0 on an HTTP error status too, so its exit code says only that an
  // answer arrived; the verdict is in the .answer file.
  curl.argv = {"curl", "-sS", "-o", (work / (name + ".answer")).string(), "-H", "Authorization: Bearer " + token,
               "-H", "Content-Type: application/json", "--data-binary", "@" + (work / (name + ".json")).string(),
               "http://127.0.0.1:" + port + "/op"};
  curl.env = proc::current_environment();
  auto p = proc::spawn(curl);
  if (!p) return quelvo::fail(std::string(p.error().message()));
  // Returned while curl may still be running: the caller can act while the op is in flight, and
  // must wait for the process before reading the answer.
  return std::move(*p);
}

json::Value envelope_args(const quelvo::testing::EnvelopeSigner& signer, const std::string& nonce) {
  quelvo::testing::EnvelopeFields f;
  const auto now = std::chrono::system_clock::now();
  // Whole seconds and one minute back, so the envelope's time has already begun when the program
  // looks at it; with 24 h from there it lasts another 23 h 59 min.
  f.issued_at = std::chrono::time_point_cast<std::chrono::seconds>(now) - 60s;
  f.expires_at = f.issued_at + 24h;
  f.nonce = nonce;
  f.capabilities = json::Value::object();
  return json::Value::object().set("envelopeJson", json::Value::from_string(signer.envelope_json(f)));
}

TEST(AccountPurgeInTheApplication, ASlowTransferIsCancelledAndTheFoldersStartAfresh) {
  const fs::path work = fs::temp_directory_path() / ("quelvo-purge-e2e-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  auto gw = quelvo::testing::StorageGateway::start("t-purge").value();
  const std::string unit(4096, 'p');
  quelvo::store_holder::UnitTree tree;
  tree.feed(unit);
  const std::string cid = quelvo::store_holder::cid_format(std::move(tree).finish().value());
  gw->put_unit(cid, {unit});
  const auto signer = quelvo::testing::EnvelopeSigner::throwaway();
  const std::vector<std::string> options = {"--storage-gateway=" + gw->base_url(),
                                            "--verification-key=" + signer.public_key_hex()};
  const fs::path data = work / "data" / "com.quelvo.app", local = work / "state" / "com.quelvo.app" / "data";
  {
    AppRun run(work, "first", options);
    std::string port = run.after("(loopback 127.0.0.1:");
    port = port.substr(0, port.find(';'));
    ASSERT_FALSE(port.empty()) << run.log();
    // A session: the holder's bearer, and the relay's token in the blob.
    EXPECT_EQ(run.step("bundle_session_set", json::Value::object().set("sessionJson", json::Value::from_string(
                                                  R"({"workerId":"w-purge","accessToken":"t-purge"})"))),
              "true value=null");
    ASSERT_TRUE(run.wait_logged("\\\"storeToken\\\":\\\"")) << run.log();
    std::string token = run.after("\\\"storeToken\\\":\\\"");
    token = token.substr(0, token.find('\\'));
    ASSERT_EQ(token.size(), 64u) << token;
    EXPECT_TRUE(run.step("verify_signed_envelope", envelope_args(signer, "before-purge")).starts_with("true "));
    EXPECT_EQ(run.step("signed_payload_replay_log_len"), "true value=1");
    // A folder outside, linked from inside the data folder.
    fs::create_directories(work / "outside");
    std::ofstream(work / "outside" / "keep.txt") << "kept";
    fs::create_directory_symlink(work / "outside", data / "linked");

    // The network's policy lets the holder store from the gateway.
    const std::string policy_op =
        R"({"kind":"apply_policy","op_id":"policy-1","policy":{"policy_version":1,"storage_enabled":true,)"
        R"("hot_storage_limit_bytes":1048576,"cold_storage_limit_bytes":1048576,)"
        R"("total_storage_limit_bytes":2097152,"allowed_gateways":[")" + gw->base_url() + R"("]}})";
    auto policy = post_op(work, "policy", port, token, policy_op);
    ASSERT_TRUE(policy) << policy.error();
    ASSERT_TRUE(policy->wait());
    ASSERT_NE(read_file(work / "policy.answer").find("\"ok\":true"), std::string::npos) << read_file(work / "policy.answer");
    // The store op, its download held by the gateway.
    quelvo::testing::Reply slow;
    slow.delay_before_head = 120s;
    gw->enqueue(slow);
    const std::string op = R"({"kind":"store","op_id":"purge-1","units":[{"cid":")" + cid +
                           R"(","bytes":4096}],"sources":[{"url":")" + gw->base_url() + R"(","token":"t-purge"}]})";
    auto transfer = post_op(work, "store", port, token, op);
    ASSERT_TRUE(transfer) << transfer.error();
    ASSERT_TRUE(eventually([&] {
      for (const auto& r : gw->requests())
        if (r.target.find(cid) != std::string::npos) return true;
      return false;
    })) << "the download never reached the gateway: " << (transfer->wait(), read_file(work / "store.answer")) << run.log();

    EXPECT_EQ(run.step("account_purge_local"), "true value=null");
    auto ended = transfer->wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, proc::ExitStatus::exited(0));
    const std::string answer = read_file(work / "store.answer");
    EXPECT_NE(answer.find("\"reason\":\"cancelled\""), std::string::npos) << answer;
    EXPECT_TRUE(run.logged("account_purge_local: store holder cancelled; " + (local / "store").string()));
    EXPECT_TRUE(run.logged("account_purge_local: wiped " + data.string()));
    EXPECT_TRUE(run.logged("account_purge_local: wiped " + local.string()));

    // Both folders: only what opens again (the replay log's database, the
    // crash reporter's folder, and WebKit's folder while WebKit holds it).
    EXPECT_EQ(names_in(data), (std::set<std::string>{"tavro_runtime.db"}));
    auto left = names_in(local);
    left.erase("webview");
    EXPECT_EQ(left, (std::set<std::string>{"crash-reports", "store"}));
    EXPECT_TRUE(names_in(local / "crash-reports").empty());
    EXPECT_EQ(names_in(local / "store"), (std::set<std::string>{"tmp"}));
    EXPECT_EQ(read_file(work / "outside" / "keep.txt"), "kept");

    // The next account, in the same run: the holder stores again, on its new
    // folder, and the same op ids are new to it.
    EXPECT_EQ(run.step("bundle_session_set", json::Value::object().set("sessionJson", json::Value::from_string(
                                                  R"({"workerId":"w-next","accessToken":"t-purge"})"))),
              "true value=null");
    auto again = post_op(work, "policy", port, token, policy_op);
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->wait());
    EXPECT_NE(read_file(work / "policy.answer").find("\"ok\":true"), std::string::npos) << read_file(work / "policy.answer");
    auto stored = post_op(work, "store", port, token, op);
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_TRUE(stored->wait());
    const std::string second = read_file(work / "store.answer");
    EXPECT_NE(second.find("\"ok\":true"), std::string::npos) << second;
    EXPECT_EQ(second.find("cancelled"), std::string::npos) << second;
    const auto parsed = quelvo::store_holder::cid_parse(cid);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(read_file(local / "store" / quelvo::store_holder::drawer_name(*parsed) / cid) == unit)
        << "the unit is not in the new folder";

    EXPECT_EQ(run.step("signed_payload_replay_log_len"), "true value=0");
    EXPECT_TRUE(run.step("verify_signed_envelope", envelope_args(signer, "after-purge")).starts_with("true "));
    EXPECT_EQ(run.step("signed_payload_replay_log_len"), "true value=1");
    EXPECT_EQ(run.finish(), 0) << run.log();
    for (const auto& name : names_in(data)) EXPECT_FALSE(name.ends_with("-journal")) << name;
  }
  {
    AppRun run(work, "second", options);
    EXPECT_EQ(run.step("signed_payload_replay_log_len"), "true value=1");
    EXPECT_TRUE(run.step("verify_signed_envelope", envelope_args(signer, "after-purge")).starts_with("false "));
    EXPECT_EQ(run.finish(), 0) << run.log();
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has taken its own flags out of argv, so only the test's name and the fixture
  // path are left to count.
  if (argc != 2) {
    std::fprintf(stderr, "usage: app_purge_test <quelvo-app-fixture>\n");
    return 2;
  }
  g_fixture = fs::canonical(argv[1]).string();
  return RUN_ALL_TESTS();
}
