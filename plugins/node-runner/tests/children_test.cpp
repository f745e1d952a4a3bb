// The launcher's children: the inference relay against the sidecar stand-in,
// the sidecar's supervision with a scripted sidecar and the real one, and the
// render host through the fence with a scripted render host.
#include <quelvo/base/log.h>
#include <quelvo/base/web_engine_env.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/process/fd.h>
#include <quelvo/platform/process/spawn.h>
#include <quelvo/testing/sidecar_stub.h>
#include <quelvo/testing/signed_bundle.h>
#include <quelvo/store_holder/config.h>
#include <quelvo/store_holder/declaration.h>
#include <quelvo/store_holder/holder.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <quelvo/sandbox_host/fence.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace quelvo::node_runner {
namespace {

namespace fs = std::filesystem;
namespace lb = llm_bridge;
namespace pp = platform::process;
using namespace std::chrono_literals;
using json::Value;

// A missing file reads as an empty string, so the tests can poll for a child's output before the
// child has created it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for what the test cannot be told about; the limit only ends a broken run.
template <class F>
bool eventually(F f, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return f();
}

// Collects log records for the tests. Pump, relay and supervision threads log while the test
// reads, so each access to the list takes the mutex, also where a test clears it directly.
struct Capture final : log::Sink {
  std::mutex mu;
  std::vector<log::Record> records;
  void consume(const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  // Counts matching records, not matches: a message that holds the text twice counts once.
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& r : records)
      if (r.message.find(part) != std::string::npos) ++n;
    return n;
  }
  // Returns a copy of the first match, so the caller can use it after the lock is gone and while
  // more records arrive.
  std::optional<log::Record> find(std::string_view part) {
    std::lock_guard lock(mu);
    for (auto& r : records)
      if (r.message.find(part) != std::string::npos) return r;
    return std::nullopt;
  }
};

// ---------------------------------------------------------------- the relay

Value parsed(const std::string& line) {
  // A line that does not parse fails the test without ending it; the caller gets an empty value
  // and goes on.
  auto v = json::parse(line);
  EXPECT_TRUE(v) << line;
  return v ? *v : Value();
}

// A line that does not parse, or has no op or no string kind, gives an empty string, which the
// stub's reply function below treats like any kind it does not know.
std::string kind_of(std::string_view request_line) {
  auto v = json::parse(request_line);
  const Value* op = v ? v->find("op") : nullptr;
  const Value* kind = op ? op->find("kind") : nullptr;
  return kind && kind->is_string() ? kind->as_string() : "";
}

// One relay over a pipe pair, the test on the host's side.
struct Relay {
  // Both pipes stay owned by this object, and the thread works on their plain numbers. They have
  // to stay open until the thread is joined or closes its own end.
  pp::Pipe requests = pp::make_pipe().value();
  pp::Pipe answers = pp::make_pipe().value();
  std::thread thread;
  std::unique_ptr<fdio::LineReader> reader;

  Relay(const std::string& endpoint, const std::string& token, LlmGrant grant) {
    auto address = lb::check_sidecar_addr(endpoint).value();
    int in = requests.read.get(), out = answers.write.get();
    thread = std::thread([=, this] {
      auto client = lb::llm_bridge_new(address, token);
      llm_relay_run(in, out, [client]() -> Result<lb::LlmBridge, std::string> { return client; }, grant, "b.relay");
      // As the relay thread does when it ends.
      answers.write.reset();
    });
    reader = std::make_unique<fdio::LineReader>(answers.read.get());
  }
  ~Relay() {
    requests.write.reset();
    if (thread.joinable()) thread.join();
  }
  void send(const std::string& text) { ASSERT_TRUE(fdio::write_all(requests.write.get(), text)); }
  std::string answer() {
    std::string line;
    auto got = reader->read_line(line);
    if (got != fdio::ReadStatus::line) return "<end>";
    line.pop_back();
    return line;
  }
};

// Grants each operation and any model, so that what the relay refuses under this grant is refused
// for another reason than a missing capability.
LlmGrant full_grant() {
  LlmGrant g;
  g.generate = g.embed = g.load_models = true;
  g.rerank = true;
  g.allowed_models = {"*"};
  return g;
}

TEST(InferenceRelay, AnswersEachRequestInOrderWithTheLaunchTokenAndEndsAtAPlainTextLine) {
  // The stub knows status and generate and answers the rest with EBUSY. The load case below
  // therefore expects that error, which proves that load was forwarded.
  auto stub = testing::SidecarStub::start([](std::string_view line) {
                auto kind = kind_of(line);
                if (kind == "status") return testing::SidecarReply{{R"({"type":"result","value":{"llama":true,"backend":"CPU"}})"}};
                if (kind == "generate")
                  return testing::SidecarReply{{R"({"type":"delta","text":"a"})", R"({"type":"delta","text":"b"})",
                                                R"({"type":"delta","text":"c"})",
                                                R"({"type":"result","value":{"text":"abc","stop_reason":"eog"}})"}};
                return testing::SidecarReply{{R"({"type":"error","error":"EBUSY busy"})"}};
              }).value();
  Relay relay(stub->endpoint(), "launch-token", full_grant());
  struct Case {
    std::string line;
    std::vector<std::string> answers;
  };
  // The expected answers have their keys in alphabetical order although the stub writes type
  // first: the relay parses each sidecar line and writes it anew. Requests with a token, without
  // one and with a carriage return are all accepted.
  const std::vector<Case> cases = {
      {"   \n", {}},
      {R"({"op":{"kind":"status"},"token":"relayed_via_desktop"})" "\n",
       {R"({"type":"result","value":{"backend":"CPU","llama":true}})"}},
      {R"({"op":{"kind":"status"}})" "\n", {R"({"type":"result","value":{"backend":"CPU","llama":true}})"}},
      {R"({"op":{"kind":"teleport"}})" "\n", {R"({"error":"[__quelvo.llm] the launcher could not parse this request","type":"error"})"}},
      {R"({"token":"x"})" "\n", {R"({"error":"[__quelvo.llm] the launcher could not parse this request","type":"error"})"}},
      {R"({"op":{"kind":"generate","request_id":"1-0","model_id":"m","prompt":"p","max_tokens":4}})" "\n",
       {R"({"text":"a","type":"delta"})", R"({"text":"b","type":"delta"})", R"({"text":"c","type":"delta"})",
        R"({"type":"result","value":{"stop_reason":"eog","text":"abc"}})"}},
      {R"({"op":{"kind":"load","model_id":"m"}})" "\r\n", {R"({"error":"EBUSY busy","type":"error"})"}},
      {R"({"op":{"kind":"cancel","request_id":"*"}})" "\n",
       {R"({"error":"[__quelvo.llm] the launcher refused this request: not granted to this bundle","type":"error"})"}},
  };
  for (const auto& c : cases) {
    relay.send(c.line);
    // A blank line expects nothing. Should the relay answer it after all, the next case would read
    // that answer and fail, since answers come strictly in order.
    for (const auto& want : c.answers) EXPECT_EQ(relay.answer(), want) << c.line;
  }
  // The blank line and the refused ones never reached the sidecar; every
  // request that did carries the launch token, whatever the host wrote.
  auto seen = stub->requests();
  // Four of the eight lines get through: two status requests, the generate and the load. The blank
  // line, the unknown op, the line without an op and the cancel stop at the relay.
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& r : seen) EXPECT_EQ(parsed(r).find("token")->as_string(), "launch-token") << r;

  // Text that is not JSON ends the relay, while JSON it cannot use gets an error answer. The
  // status sent next must reach neither an answer nor the stub, so the count stays at four.
  relay.send("not json\n");
  relay.send(R"({"op":{"kind":"status"}})" "\n");
  EXPECT_EQ(relay.answer(), "<end>");
  EXPECT_EQ(stub->requests().size(), 4u);
}

TEST(InferenceRelay, AGoneSidecarGivesErrorAnswersAndTheRelayGoesOn) {
  std::string endpoint;
  {
    // Started only to learn an endpoint, then destroyed, so that nothing listens there when the
    // relay connects.
    auto stub = testing::SidecarStub::start().value();
    endpoint = stub->endpoint();
  }
  Relay relay(endpoint, "launch-token", full_grant());
  // The second round is the point: it shows that the relay survived the first failed connection.
  for (int i = 0; i < 2; ++i) {
    relay.send(R"({"op":{"kind":"status"}})" "\n");
    Value a = parsed(relay.answer());
    EXPECT_EQ(a.find("type")->as_string(), "error");
    EXPECT_TRUE(a.find("error")->as_string().starts_with("inference sidecar unreachable: ")) << json::write(a);
  }
}

TEST(InferenceRelay, AnOverLongLineEndsTheRelayWithAWarningThatLeavesItOut) {
  auto capture = std::make_shared<Capture>();
  auto sink = log::add_sink(capture);
  auto stub = testing::SidecarStub::start().value();
  Relay relay(stub->endpoint(), "launch-token", full_grant());
  // The padding alone has the length of the limit, so the JSON around it pushes the line over.
  std::string huge = R"({"op":{"kind":"status"},"pad":")" + std::string(kRelayMaxLine, 'p') + "\"}\n";
  // The line is far larger than a pipe holds, and the relay stops reading part way. Written on the
  // test's own thread, it would block before the answer could be read.
  std::thread writer([&] { (void)fdio::write_all(relay.requests.write.get(), huge); });
  EXPECT_EQ(relay.answer(), "<end>");
  relay.requests.read.reset();  // the writer may still be blocked on the rest
  writer.join();
  auto warned = capture->find("longer than 4194304 bytes");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->level, log::Level::warn);
  // The bound on the length shows that the warning does not quote the padding.
  EXPECT_LT(warned->message.size(), 200u);
  EXPECT_TRUE(stub->requests().empty());
}

// Each row turns a bundle's capabilities into a grant and asks whether one op may pass, without a
// relay or a sidecar.
TEST(InferenceRelay, TheGrantDecidesWhatIsForwarded) {
  auto grant = [](const char* caps) { return llm_grant_from_caps(json::parse(caps).value()); };
  auto op = [](const char* text) { return lb::op_from_json(json::parse(text).value()).value(); };
  const std::string gen_m = R"({"kind":"generate","request_id":"1-0","model_id":"m","prompt":"p","max_tokens":4})";
  const std::string gen_x = R"({"kind":"generate","request_id":"1-0","model_id":"x","prompt":"p","max_tokens":4})";
  // An empty model id stands for a request that names no model; with a list of allowed models it
  // is still forwarded.
  const std::string gen_none = R"({"kind":"generate","request_id":"1-0","model_id":"","prompt":"p","max_tokens":4})";
  const std::string load_m = R"({"kind":"load","model_id":"m"})";
  const std::string load_x = R"({"kind":"load","model_id":"x"})";
  const std::string unload_all = R"({"kind":"unload"})";
  const std::string embed = R"({"kind":"embed","request_id":"1-0","model_id":"qwen3-embedding-06b","text":"t"})";
  const std::string rerank = R"({"kind":"rerank","request_id":"1-0","model_id":"reranker","query":"q","documents":["d"]})";
  const std::string status = R"({"kind":"status"})";
  const std::string cancel = R"({"kind":"cancel","request_id":"*"})";
  struct Case {
    const char* caps;
    std::string op;
    bool forwarded;
  };
  // Enabled alone lets status through but not generate. Generate and load need the model on the
  // list or "*", and no list means no model. Embed needs only its own flag. Rerank is granted by
  // its flag or by "reranker" on the list, but an explicit false wins. A cancel of "*" is refused
  // even with everything granted.
  const Case cases[] = {
      {R"({"enabled":true})", status, true},
      {R"({"enabled":true})", gen_m, false},
      {R"({"generate":true,"allowed_models":["m"]})", gen_m, true},
      {R"({"generate":true,"allowed_models":["m"]})", gen_x, false},
      {R"({"generate":true,"allowed_models":["m"]})", gen_none, true},
      {R"({"generate":true,"allowed_models":["*"]})", gen_x, true},
      {R"({"generate":true})", gen_m, false},
      {R"({"embed":true})", load_m, false},
      {R"({"embed":true})", embed, true},
      {R"({"generate":true,"allowed_models":["*"]})", embed, false},
      {R"({"load_models":true,"allowed_models":["m"]})", load_m, true},
      {R"({"load_models":true,"allowed_models":["m"]})", load_x, false},
      {R"({"load_models":true})", unload_all, true},
      {R"({"generate":true})", unload_all, false},
      {R"({"rerank":true})", rerank, true},
      {R"({"allowed_models":["reranker"]})", rerank, true},
      {R"({"rerank":false,"allowed_models":["reranker"]})", rerank, false},
      {R"({"generate":true})", rerank, false},
      {R"({"generate":true,"embed":true,"rerank":true,"load_models":true,"allowed_models":["*"]})", cancel, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(llm_op_granted(grant(c.caps), op(c.op.c_str())), c.forwarded) << c.caps << " " << c.op;
}

// ---------------------------------------------------------------- supervision

class Children : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    // mkdtemp writes the chosen name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/quelvo-children-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    fs::create_directories(root_ / "local");
    fs::create_directories(root_ / "data");
    // Added before a child can start, so that the first lines of a launch are captured too.
    sink_ = log::add_sink(capture_);
    ::setenv("QUELVO_LLM_SIDECAR_EXE", STAND_IN_SIDECAR, 1);
    ::setenv("QUELVO_STAND_IN_DIR", root_.c_str(), 1);
    ::setenv("QUELVO_STAND_IN_SIDECAR", "listen", 1);
    ::setenv("QUELVO_RENDER_HOST_EXE", STAND_IN_RENDER_HOST, 1);
  }
  // The order matters: the hosts are halted and their watches end, then the runner is dropped and
  // its last user waited for, and the folder goes last. Removed earlier, it could vanish under a
  // child or a callback.
  void TearDown() override {
    if (runner_) {
      halt_all_hosts(*runner_);
      EXPECT_TRUE(eventually([&] { return runner_->watches.load() == 0; }));
    }
    for (const char* v : {"QUELVO_LLM_SIDECAR_EXE", "QUELVO_STAND_IN_DIR", "QUELVO_STAND_IN_SIDECAR",
                          "QUELVO_RENDER_HOST_EXE", "QUELVO_BUNDLE_HOST_EXE", "QUELVO_FENCE_ENTER_EXE"})
      ::unsetenv(v);
    // A render host's log thread may still be reporting its end through this
    // fixture's callbacks: the fixture outlives the runner.
    std::weak_ptr<NodeRunner> gone = runner_;
    runner_.reset();
    // A pump turns its weak pointer into a shared one while it reports. Once the pointer has
    // expired, no such report can be using the fixture.
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  NodeRunner& runner(std::chrono::milliseconds announce = 30s) {
    NodeRunnerDeps d;
    d.clock = &clock_;
    d.local_data_dir = [this]() -> Result<fs::path, std::string> { return root_ / "local"; };
    d.data_dir = [this]() -> Result<fs::path, std::string> { return root_ / "data"; };
    d.verification_key = [this] {
      std::array<std::uint8_t, 32> k{};
      std::copy(signer_.public_key().begin(), signer_.public_key().end(), k.begin());
      return std::optional(k);
    };
    d.emit = [this](const std::string& e, Value v) -> Result<void, std::string> {
      if (emit_throws_ == 1) throw std::runtime_error("the window is gone");
      if (emit_throws_ == 2) throw 42;
      std::lock_guard lock(mu_);
      events_.emplace_back(e, json::write(v));
      return {};
    };
    d.host_read_only_dirs = default_host_read_only_dirs();
    d.sample_machine_state = [] { return bundle_spec::MachineState{}; };
    d.channels = launcher_channels();
    d.sidecar_announce_timeout = announce;
    d.exit_checked = [this](HostComponent c) { checked_.fetch_add(c == HostComponent::render_host ? 1 : 1000); };
    runner_ = NodeRunner::create(std::move(d));
    return *runner_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::size_t failures() {
    std::size_t n = 0;
    for (auto& [e, _] : events())
      if (e == "compute_host_failed") ++n;
    return n;
  }
  std::uint32_t sidecar_pid() {
    std::lock_guard lock(runner_->sidecar->lock);
    return runner_->sidecar->process ? runner_->sidecar->process->pid : 0;
  }

  fs::path root_;
  ManualClock clock_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  log::SinkHandle sink_;
  testing::EnvelopeSigner signer_ = testing::EnvelopeSigner::throwaway();
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::atomic<int> checked_{0};
  // 1: the window throws a standard exception; 2: something else.
  std::atomic<int> emit_throws_{0};
  std::shared_ptr<NodeRunner> runner_;
};

// Follows one sidecar from its start through an outside kill and a replacement to the launcher's
// own kill, and checks at each step which token is valid and what was reported.
TEST_F(Children, TheSidecarStartsOnceWithItsTokenAndIsReplacedOnceItEnded) {
  auto& r = runner();
  auto first = llm_sidecar_supervise(r);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(first->token, std::regex("[0-9a-f]{64}"))) << first->token;
  EXPECT_TRUE(std::regex_match(first->endpoint, std::regex(R"(127\.0\.0\.1:[0-9]+)"))) << first->endpoint;
  EXPECT_EQ(slurp(root_ / "token"), first->token);
  EXPECT_TRUE(capture_->find("SIDECAR_BACKEND CPU"));
  // With the sidecar alive a second call returns the same bridge, and the single event below shows
  // that nothing was started again.
  EXPECT_EQ(llm_sidecar_supervise(r), first);
  EXPECT_EQ(events(), (std::vector<std::pair<std::string, std::string>>{{"llm_sidecar_started", "null"}}));

  const pid_t pid = static_cast<pid_t>(sidecar_pid());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  // The end has to be checked before supervision is asked again. Otherwise the replacement could
  // run ahead of the report that the last line counts.
  ASSERT_TRUE(eventually([&] { return checked_.load() >= 1000; }));
  auto second = llm_sidecar_supervise(r);
  ASSERT_TRUE(second);
  EXPECT_TRUE(capture_->find("inference sidecar exited; starting a new one"));
  // A new token for each process, so the first sidecar's token is of no use with the second.
  EXPECT_NE(second->token, first->token);
  EXPECT_EQ(slurp(root_ / "token"), second->token);

  // The kill is the launcher's own: no failure, no process left.
  const pid_t again = static_cast<pid_t>(sidecar_pid());
  kill_llm_sidecar(r);
  EXPECT_EQ(sidecar_pid(), 0u);
  // Signal 0 only asks whether the process exists. A child that ended but was not waited for would
  // still be found, so -1 also shows that it was reaped.
  EXPECT_EQ(::kill(again, 0), -1);
  EXPECT_FALSE(llm_sidecar_bridge(r));
  // Only the outside kill of the first, early and unasked, was reported.
  EXPECT_EQ(failures(), 1u);
}

// Each row is one way to fail, or just manage, to announce a port. An exit with an error code is
// reported as a failure, exit code 0 is only logged, and a sidecar that the launcher itself kills
// is logged but not reported.
TEST_F(Children, ASidecarThatNeverAnnouncesIsDealtWithByItsEnding) {
  struct Case {
    std::string mode;
    std::chrono::milliseconds announce;
    bool started;
    std::optional<std::string> failure;  // the compute_host_failed payload
    std::vector<std::string> lines;      // logged
    std::vector<std::string> not_lines;
  };
  const std::string early = "before announcing a port; this node runs without inference";
  const std::string never = "the inference sidecar never announced a port; killing it";
  // noise:64 still starts and noise:65 does not, which pins the limit on other output before the
  // announcement. Only the silent row has a short timeout; the rest have 30 s, so what they show
  // does not come from the timeout.
  const std::vector<Case> cases = {
      {"exit:2", 30s, false, R"({"code":2,"component":"llm_sidecar","exit":"exit code 2","kind":"early_exit"})", {}, {early, never}},
      {"exit:0", 30s, false, std::nullopt, {"the inference sidecar ended (exit code 0) " + early}, {never}},
      {"bind-failed", 30s, false, R"({"code":3,"component":"llm_sidecar","exit":"exit code 3","kind":"early_exit"})",
       {"SIDECAR_BIND_FAILED 127.0.0.1:0: address in use"}, {never}},
      {"noise:64", 30s, true, std::nullopt, {"inference sidecar listening on 127.0.0.1:"}, {never}},
      {"noise:65", 30s, false, std::nullopt, {never}, {early}},
      {"silent", 300ms, false, std::nullopt, {never}, {early}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ::setenv("QUELVO_STAND_IN_SIDECAR", c.mode.c_str(), 1);
    {
      // The capture and the events belong to the fixture, not to the runner, so what an earlier
      // row left would satisfy or spoil the checks of this one.
      std::lock_guard lock(capture_->mu);
      capture_->records.clear();
    }
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto& r = runner(c.announce);
    auto got = llm_sidecar_supervise(r);
    EXPECT_EQ(got.has_value(), c.started);
    std::vector<std::string> failed;
    for (auto& [e, payload] : events())
      if (e == "compute_host_failed") failed.push_back(payload);
    // Comparing whole lists also catches a failure that is reported twice.
    EXPECT_EQ(failed, c.failure ? std::vector<std::string>{*c.failure} : std::vector<std::string>{});
    for (auto& l : c.lines) EXPECT_TRUE(capture_->find(l)) << l;
    for (auto& l : c.not_lines) EXPECT_FALSE(capture_->find(l)) << l;
    // The next row replaces the runner, so this row's child and its recorded failure are cleared
    // away first.
    kill_llm_sidecar(r);
    clear_host_failure(r);
  }
}

TEST_F(Children, ADeathAfterTheAnnouncementIsReportedOnlyWithinFifteenSeconds) {
  // The two sides of the early window: 14999 ms after the start still counts as early, 15000 ms
  // does not.
  const std::pair<std::chrono::milliseconds, bool> cases[] = {{14999ms, true}, {15000ms, false}};
  for (auto [after, reported] : cases) {
    SCOPED_TRACE(after.count());
    ::setenv("QUELVO_STAND_IN_SIDECAR", "die:1", 1);
    fs::remove(root_ / "die");
    // Back to zero, so that the wait below cannot be satisfied by the first case's check.
    checked_ = 0;
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    auto& r = runner();
    ASSERT_TRUE(llm_sidecar_supervise(r));
    // The clock moves before the file appears. The death then happens at exactly the chosen age,
    // whatever real time has passed.
    clock_.advance(after);
    std::ofstream(root_ / "die") << "";
    // Without this wait, finding no failure could just mean that the check had not run yet.
    ASSERT_TRUE(eventually([&] { return checked_.load() >= 1000; }));
    EXPECT_EQ(failures(), reported ? 1u : 0u);
    kill_llm_sidecar(r);
    clear_host_failure(r);
  }
}

TEST_F(Children, TheSidecarsEnvironmentCarriesThePayloadAndLeavesThePersonsHintsAlone) {
  fs::create_directories(root_ / "data" / "cuda-payload" / "12.4");
  std::ofstream(root_ / "data" / "cuda-payload" / "12.4" / "LICENSE") << "license";
  ::setenv("QUELVO_STAND_IN_SIDECAR", "env", 1);
  ::setenv("DRI_PRIME", "0", 1);
  // What the window set for its web engine's shaders stays the window's.
  ASSERT_EQ(web_engine::keep_shader_cache_safe(root_ / "shaders", ~0ull).where, web_engine::ShaderCache::Where::off);
  // Built by hand, because the usual runner sets neither the payload nor the graphics hints. It is
  // still stored in the fixture, so that TearDown halts it.
  NodeRunner& r = [&]() -> NodeRunner& {
    NodeRunnerDeps d;
    d.data_dir = [this]() -> Result<fs::path, std::string> { return root_ / "data"; };
    d.cuda_payload = [](const fs::path& root) { return std::optional<fs::path>(root / "12.4"); };
    // One hint meets a variable that is already set and one does not. DRI_PRIME stays at the
    // person's 0, while QUELVO_HINT, unset before, is added.
    d.gpu_preference = [](const fs::path&) { return EnvHints{{"DRI_PRIME", "1"}, {"QUELVO_HINT", "on"}}; };
    runner_ = NodeRunner::create(std::move(d));
    return *runner_;
  }();
  ASSERT_TRUE(llm_sidecar_supervise(r));
  ::unsetenv("DRI_PRIME");
  std::string env = slurp(root_ / "env");
  const std::string payload = (root_ / "data" / "cuda-payload" / "12.4").string();
  // The newlines on both sides make it match a whole entry and not a longer value. The library
  // path below is matched without its end, since folders from the caller's environment may follow
  // the payload.
  EXPECT_NE(env.find("\nQUELVO_EXTRA_BACKENDS=" + payload + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LD_LIBRARY_PATH=" + payload), std::string::npos) << env;
  EXPECT_NE(env.find("\nDRI_PRIME=0\n"), std::string::npos);
  EXPECT_NE(env.find("\nQUELVO_HINT=on\n"), std::string::npos);
  // The search text is a prefix, so it also finds MESA_SHADER_CACHE_DISABLE, which this process
  // has set at that moment.
  EXPECT_EQ(env.find("MESA_SHADER_CACHE"), std::string::npos) << env;
  ::unsetenv("MESA_SHADER_CACHE_DISABLE");
  EXPECT_TRUE(capture_->find("CUDA runtime available to the sidecar: " + payload));
  kill_llm_sidecar(r);
}

TEST(SidecarEnvironment, ThePayloadGoesFirstInTheLibraryPath) {
  struct Case {
    std::vector<std::string> base;
    std::optional<fs::path> payload;
    std::vector<std::string> want;
  };
  // An existing path is kept behind the payload: /a:/b becomes /p/12:/a:/b. An empty one gives the
  // payload alone, without a trailing colon, because the loader reads an empty entry as the
  // current folder.
  const std::vector<Case> cases = {
      {{"A=1"}, std::nullopt, {"A=1"}},
      {{"A=1"}, fs::path("/p/12"), {"A=1", "LD_LIBRARY_PATH=/p/12", "QUELVO_EXTRA_BACKENDS=/p/12"}},
      {{"LD_LIBRARY_PATH="}, fs::path("/p/12"), {"LD_LIBRARY_PATH=/p/12", "QUELVO_EXTRA_BACKENDS=/p/12"}},
      {{"LD_LIBRARY_PATH=/a:/b"}, fs::path("/p/12"), {"LD_LIBRARY_PATH=/p/12:/a:/b", "QUELVO_EXTRA_BACKENDS=/p/12"}},
      // A folder holding the list's separator is not joined; the back-end folder still is set.
      {{"LD_LIBRARY_PATH=/a"}, fs::path("/p:q"), {"LD_LIBRARY_PATH=/a", "QUELVO_EXTRA_BACKENDS=/p:q"}},
  };
  // The lists are compared in order: a changed library path keeps its place, and new entries go to
  // the end.
  for (const auto& c : cases) EXPECT_EQ(sidecar_environment(c.base, c.payload, {}), c.want);
}

TEST(SidecarSummary, IsReadFromTheStatusAnswer) {
  struct Case {
    const char* status;
    SidecarSummary want;
  };
  // The backend is trimmed, and an empty one counts as absent. A discrete device wins over an
  // integrated one, an empty list gives "none", and a list of the wrong type gives nothing.
  // Without offload the layers are 0, even for "all". 4294967296 is one more than 32 bits hold,
  // and it is dropped like -1.
  const Case cases[] = {
      {R"({"backend":" CUDA ","gpu_offload":true,"gpu_layers":33,"devices":[{"type":"igpu"},{"type":"gpu"}]})",
       {"CUDA", "discrete", 33, true}},
      {R"({"backend":"","llama":false,"devices":[]})", {std::nullopt, "none", 0, false}},
      {R"({"backend":"Vulkan","gpu_layers":4294967296,"devices":[{"type":"igpu"}]})",
       {"Vulkan", "integrated", std::nullopt, std::nullopt}},
      {R"({"gpu_layers":-1,"llama":true,"devices":"gpu"})", {}},
      {R"({"gpu_offload":false,"gpu_layers":"all"})", {std::nullopt, std::nullopt, 0, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_sidecar_summary(json::parse(c.status).value()), c.want) << c.status;
}

// ---------------------------------------------------------------- the render host

TEST(RenderHost, TheReadyLineAndTheCut) {
  // Only a JSON object whose ready is the boolean true counts; the string "true" does not. White
  // space around the object is allowed.
  const std::pair<const char*, bool> ready[] = {
      {R"({"ready":true})", true},     {" \t{\"ready\":true} ", true}, {R"({"ready":false})", false},
      {R"({"ready":"true"})", false}, {"ready", false},               {R"({"status":"up"})", false},
  };
  for (auto [line, want] : ready) EXPECT_EQ(read_render_ready(line), want) << line;
  // A cut inside a two-byte character backs off to its start.
  EXPECT_EQ(cut_line("ab\xC3"), std::string("ab") + std::string(kCutMarker));
  // Here the two-byte character is complete, so the first check passes and nothing is taken off
  // before the marker.
  EXPECT_EQ(cut_line("ab\xC3\xA9"), std::string("ab\xC3\xA9") + std::string(kCutMarker));
}

TEST(RenderHost, TheVariableNamesTheProgramOnlyWhenItExists) {
  ::setenv("QUELVO_RENDER_HOST_EXE", STAND_IN_RENDER_HOST, 1);
  // The variable is followed because the file it names exists; whether that file can run is not
  // asked here.
  EXPECT_EQ(render_host_exe(), fs::path(STAND_IN_RENDER_HOST));
  // Missing: the program beside this one (the build puts every program in one folder).
  ::setenv("QUELVO_RENDER_HOST_EXE", "/nonexistent/quelvo-render-host", 1);
  EXPECT_EQ(render_host_exe(), fs::read_symlink("/proc/self/exe").parent_path() / "quelvo-render-host");
  ::unsetenv("QUELVO_RENDER_HOST_EXE");
}

// Where user namespaces are refused no render host starts at all: the attach
// answers the fence's reason before trying, and the bundle host starts
// without the render pipes all the same.
TEST_F(Children, ARenderHostThatCannotStartLeavesTheBundleHostWithoutItsPipes) {
  auto& r = runner();
  // A file that exists but cannot be run: it passes the search for the program, so the failure
  // comes later, at the launch itself.
  std::ofstream(root_ / "not-a-program") << "text";
  ::setenv("QUELVO_RENDER_HOST_EXE", (root_ / "not-a-program").c_str(), 1);
  std::vector<std::string> args;
  std::vector<int> inherit;
  auto attached = attach_render_host(r, "b.scrape", args, inherit);
  EXPECT_FALSE(attached);
  // Arguments and descriptors are added only after a successful start. An argument without its
  // open pipe would send the bundle host to a descriptor it does not have.
  EXPECT_TRUE(args.empty());
  EXPECT_TRUE(inherit.empty());
  if (sandbox_host::user_namespace_support().offered) {
    EXPECT_TRUE(capture_->find("b.scrape grants scrape but the render host could not be started; its crawl calls will be refused"));
  } else {
    ASSERT_FALSE(attached.has_value());
    EXPECT_EQ(attached.error(), sandbox_host::network_refusal());
    EXPECT_FALSE(capture_->find("b.scrape grants scrape but the render host could not be started"));
    // The refusal comes before the profile folder is made, so nothing may be left on disk.
    EXPECT_FALSE(fs::exists(root_ / "local" / "webview2" / "b.scrape"));
  }
}

// What cannot run where user namespaces are refused: no render host starts there.
#define SKIP_WITHOUT_RENDER_HOSTS()                                                  \
  if (const auto& ns = sandbox_host::user_namespace_support(); !ns.offered)         \
    GTEST_SKIP() << ns.why << ": no render host starts without user namespaces"

TEST_F(Children, TheRenderHostIsToldItsMemoryLimit) {
  SKIP_WITHOUT_RENDER_HOSTS();
  auto& r = runner();
  // Zero means that the default is left in place. It has to come first, because the second round
  // sets 536870912 bytes on the same runner and nothing sets it back.
  for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{512} << 20}) {
    if (limit != 0) r.deps.render_host_memory_limit = limit;
    const std::string id = "b.memory" + std::to_string(limit);
    fs::path home = root_ / "local" / "webview2" / id;
    std::vector<std::string> args;
    std::vector<int> inherit;
    auto attached = attach_render_host(r, id, args, inherit);
    ASSERT_TRUE(attached) << attached.error();
    const std::string want = "--memory-limit\n" + std::to_string(limit != 0 ? limit : kRenderHostMemoryLimit) + "\n";
    // Waits for the whole text and not just for the file, since the child writes it some time
    // after the attach has returned.
    EXPECT_TRUE(eventually([&] { return slurp(home / "render-args.txt") == want; })) << slurp(home / "render-args.txt");
    // No bundle host is started here to take the two pipe ends, so the test closes them itself.
    close_inherited_handles(inherit);
    (*attached)->stop_render_host();
  }
}

TEST_F(Children, ARenderHostsEndIsReportedByTheRules) {
  SKIP_WITHOUT_RENDER_HOSTS();
  struct Case {
    std::string mode;
    std::chrono::milliseconds after;
    std::optional<std::string> failure;
  };
  // A host that said it was ready is reported at 10 s but no longer at 20 s. One that never said
  // so is reported even after 60 s, since the early window is only consulted after the ready line.
  // Exit code 0 is no failure even without that line.
  const std::vector<Case> cases = {
      {"ready-wait:4", 20s, std::nullopt},
      {"ready-wait:4", 10s, R"({"code":4,"component":"render_host","exit":"exit code 4","kind":"early_exit"})"},
      {"wait:4", 60s, R"({"code":4,"component":"render_host","exit":"exit code 4","kind":"early_exit"})"},
      {"wait:0", 1s, std::nullopt},
  };
  auto& r = runner();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + std::to_string(c.after.count()));
    // Each pass waits until the counter has grown, so the next id differs and its folder holds no
    // go file from the pass before.
    const std::string id = "b.render" + std::to_string(checked_.load());
    fs::path home = root_ / "local" / "webview2" / id;
    fs::create_directories(home);
    std::ofstream(home / "mode") << c.mode << "\n";
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    clear_host_failure(r);
    // Both counts are taken before the start, so that a quick child cannot log or end unnoticed.
    const int before = checked_.load();
    const auto readies = capture_->count("{\"ready\":true}");
    std::vector<std::string> args;
    std::vector<int> inherit;
    auto attached = attach_render_host(r, id, args, inherit);
    ASSERT_TRUE(attached) << attached.error();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "--render-pipe-read");
    // The read end comes first in both lists, so the flag and the inherited descriptor have to
    // agree by number.
    EXPECT_EQ(args[1], std::to_string(inherit[0]));
    EXPECT_EQ(args[3], std::to_string(inherit[1]));
    // The test made this folder with whatever mode the process uses by default; after the attach
    // it must be open to its owner alone.
    EXPECT_EQ(fs::status(home).permissions() & fs::perms::all, fs::perms::owner_all);
    // The ready line is in before the clock moves.
    if (c.mode.starts_with("ready")) {
      // The pump sets its ready flag before it logs the line, so seeing the line in the log is
      // enough.
      ASSERT_TRUE(eventually([&] { return capture_->count("{\"ready\":true}") > readies; }));
    }
    clock_.advance(c.after);
    std::ofstream(home / "go") << "";
    // The counter moves after the report has been made, so the events are complete when they are
    // read below.
    ASSERT_TRUE(eventually([&] { return checked_.load() > before; }));
    std::vector<std::string> failed;
    for (auto& [e, payload] : events())
      if (e == "compute_host_failed") failed.push_back(payload);
    EXPECT_EQ(failed, c.failure ? std::vector<std::string>{*c.failure} : std::vector<std::string>{});
    close_inherited_handles(inherit);
    (*attached)->stop_render_host();
  }
}

// A render host's early death told to a window that throws (a standard
// exception or anything else): logged, and the application and the exit
// check go on.
TEST_F(Children, ARenderHostsReportThatThrowsEndsOnlyTheReport) {
  SKIP_WITHOUT_RENDER_HOSTS();
  const std::pair<int, const char*> cases[] = {
      {1, "render host: its end could not be reported: the window is gone"},
      {2, "render host: its end could not be reported"},
  };
  auto& r = runner();
  for (const auto& [throws, line] : cases) {
    SCOPED_TRACE(line);
    emit_throws_ = throws;
    clear_host_failure(r);
    const std::string id = "b.thrown" + std::to_string(throws);
    fs::path home = root_ / "local" / "webview2" / id;
    fs::create_directories(home);
    std::ofstream(home / "mode") << "wait:4\n";
    std::vector<std::string> args;
    std::vector<int> inherit;
    auto attached = attach_render_host(r, id, args, inherit);
    ASSERT_TRUE(attached) << attached.error();
    const int before = checked_.load();
    std::ofstream(home / "go") << "";
    ASSERT_TRUE(eventually([&] { return checked_.load() > before; }));
    EXPECT_TRUE(capture_->find(line));
    EXPECT_TRUE(current_host_failure(r));
    close_inherited_handles(inherit);
    (*attached)->stop_render_host();
  }
}

TEST_F(Children, ALongLineIsLoggedCutAndARunningRenderHostIsNoFailure) {
  SKIP_WITHOUT_RENDER_HOSTS();
  auto& r = runner();
  const std::string id = "b.long";
  fs::path home = root_ / "local" / "webview2" / id;
  fs::create_directories(home);
  std::ofstream(home / "mode") << "long-line\n";
  std::vector<std::string> args;
  std::vector<int> inherit;
  auto attached = attach_render_host(r, id, args, inherit);
  ASSERT_TRUE(attached) << attached.error();
  // The ready line comes through after the over-long one, which shows that the pump cuts such a
  // line and reads on instead of stopping.
  ASSERT_TRUE(eventually([&] { return capture_->count("render-host: {\"ready\":true}") > 0; }));
  auto cut = capture_->find("render-host: xxx");
  ASSERT_TRUE(cut);
  // Exactly the capped number of bytes and then the marker. An x is a single byte, so cutting the
  // line has no split character to remove.
  EXPECT_EQ(cut->message, "render-host: " + std::string(kRenderLineCap, 'x') + std::string(kCutMarker));
  close_inherited_handles(inherit);
  // Read before the stop, because the pump may report the end as soon as the process is gone.
  const int before = checked_.load();
  (*attached)->stop_render_host();
  // Stopped by its attachment: the exit check finds nothing to report.
  ASSERT_TRUE(eventually([&] { return checked_.load() > before; }));
  EXPECT_EQ(failures(), 0u);

  // An exit check while the process lives on (its standard error closed
  // early) waits its 500 ms and reports nothing.
  fs::create_directories(root_ / "local" / "webview2" / "b.live");
  // Started without an attachment, so that the test holds the record itself and can run the exit
  // check by hand while the process lives.
  auto started = start_render_host(r, root_ / "local" / "webview2" / "b.live", fs::read_symlink("/proc/self/exe").parent_path());
  ASSERT_TRUE(started);
  // Passing false for ready skips the early window and goes straight to the wait: 51 looks with 50
  // pauses of 10 ms between them, and then no status, hence no report.
  on_render_host_exit(r, *started->record, clock_.monotonic(), false);
  EXPECT_EQ(failures(), 0u);
  {
    // The record is shared with the pump's thread, so the child may only be looked at under its
    // lock.
    std::lock_guard lock(started->record->lock);
    ASSERT_TRUE(started->record->child);
    EXPECT_TRUE(sandbox_host::try_wait_host(started->record->child->process).running);
  }
  // Its pump holds the record as long as standard error is open: only the stop ends it.
  stop_attached_render_host(*started->record);
}

// ---------------------------------------------------------------- through the bundle host

class ThroughTheHost : public Children {
 protected:
  fs::path bundle(const std::string& name, const std::string& script, Value caps) {
    testing::BundleFiles files;
    files.bundle_id = name;
    files.files = {{"index.js", script}};
    files.extra_caps = Value::object().set("script", std::move(caps));
    testing::write_signed_bundle(root_ / "bundles" / name, signer_, files);
    return root_ / "bundles" / name / "content" / "index.js";
  }
  fs::path data_of(const std::string& id) { return root_ / "local" / "bundle-host" / id; }
  // A bundle granted scraping that scrapes `url` once and writes the answer
  // (or the error it caught) to scrape.json in its data folder.
  fs::path scraping_bundle(const std::string& id, const std::string& url) {
    auto caps = Value::object()
                    .set("fs", data_grant(id))
                    .set("scrape", Value::object()
                                       .set("enabled", Value::from_bool(true))
                                       .set("allow_outbound", Value::array().push(Value::from_string("*"))));
    return bundle(id,
                  "(async () => {\n"
                  "  let out;\n"
                  "  try { out = await __quelvo.scrape('" + url + "', { script: 'document.title', timeout: 30000, warmup: 0 }); }\n"
                  "  catch (e) { out = { error: e.message }; }\n"
                  "  require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/scrape.json', JSON.stringify(out));\n"
                  "  setInterval(() => {}, 1000);\n"
                  "})();\n",
                  caps);
  }
  Value data_grant(const std::string& id) {
    fs::create_directories(data_of(id));
    std::string data = fs::canonical(data_of(id)).string();
    return Value::object()
        .set("allow_read", Value::array().push(Value::from_string(data)))
        .set("allow_write", Value::array().push(Value::from_string(data)));
  }
  Result<StartOutcome, std::string> start(const std::string& id, const fs::path& entry) {
    StartScriptByIdRequest q;
    q.script_id = id;
    q.script_path = entry.string();
    q.caller = "test";
    return start_script_by_id(*runner_, q);
  }
};

// Processes now running the stand-in render host.
std::size_t render_host_processes() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code e2;
    // Entries that are not processes, and processes that end during the walk, give an error here
    // and are passed over.
    auto exe = fs::read_symlink(e.path() / "exe", e2);
    if (!e2 && exe == fs::path(STAND_IN_RENDER_HOST)) ++n;
  }
  return n;
}

TEST_F(ThroughTheHost, ARenderHostAboveItsProcessLimitIsStoppedAndItsBundleHostRunsOn) {
  if (const auto& ns = sandbox_host::user_namespace_support(); !ns.offered)
    GTEST_SKIP() << ns.why << ": a render host's processes are counted in its own pid namespace";
  ::setenv("QUELVO_BUNDLE_HOST_EXE", STAND_IN_HOST, 1);
  ::setenv("QUELVO_STAND_IN_MODE", "read", 1);
  auto& r = runner();
  auto scrape = Value::object().set("scrape", Value::object().set("enabled", Value::from_bool(true)));
  struct Case {
    std::string id, mode;
    bool over;
  };
  // fork:40 goes over the limit of 32. fork:4 makes five processes with its parent, the number
  // that must be left once the other render host is stopped.
  const Case cases[] = {{"b.forks", "fork:40", true}, {"b.calm", "fork:4", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    fs::create_directories(root_ / "local" / "webview2" / c.id);
    std::ofstream(root_ / "local" / "webview2" / c.id / "mode") << c.mode << "\n";
    ASSERT_TRUE(start(c.id, bundle(c.id, "", scrape)));
    EXPECT_TRUE(eventually([&] { return slurp(data_of(c.id) / "args.txt").find("--render-pipe-read\n") != std::string::npos; }))
        << slurp(data_of(c.id) / "args.txt");
  }
  const std::string warning = "b.forks: its render host runs ";
  ASSERT_TRUE(eventually([&] { return capture_->count(warning) > 0; }));
  // The warning has to name the limit that was passed, not just the count.
  EXPECT_NE(capture_->find(warning)->message.find(", above its limit of 32; stopping it"), std::string::npos);
  // Only the calm one's render host is left, and both bundle hosts run on.
  EXPECT_TRUE(eventually([&] { return render_host_processes() == 5; }));
  EXPECT_EQ(list_running_scripts(r).running.size(), 2u);
  // Stopping a render host for its process count is the launcher's own act, so it must not appear
  // as a failure of the host.
  EXPECT_EQ(failures(), 0u);
  EXPECT_EQ(capture_->count("b.calm: its render host runs"), 0u);

  // Its bundle host's end takes every process of the render host with it.
  EXPECT_TRUE(stop_script_by_id_and_wait(r, "b.calm", 5s).exited);
  EXPECT_TRUE(eventually([&] { return render_host_processes() == 0; }));
  EXPECT_EQ(failures(), 0u);
  ::unsetenv("QUELVO_STAND_IN_MODE");
}

// A start the fence refuses before the program runs: the start's error and
// the render host's warning carry what the fence's own parts said.
TEST_F(ThroughTheHost, AStartTheFenceRefusesSaysWhy) {
  ::setenv("QUELVO_BUNDLE_HOST_EXE", STAND_IN_HOST, 1);
  const fs::path shim = root_ / "fence-enter";
  const fs::path real = fs::read_symlink("/proc/self/exe").parent_path() / "quelvo-fence-enter";
  // With --routes as its first argument the script hands over to the real program, so that query
  // still works. With other arguments it prints its message and exits with code 3, which is the
  // refusal under test.
  std::ofstream(shim) << "#!/bin/sh\n[ \"$1\" = --routes ] && exec " << real.string()
                      << " \"$@\"\necho 'fence-enter: cannot go on here' >&2\nexit 3\n";
  fs::permissions(shim, fs::perms::owner_all);
  ::setenv("QUELVO_FENCE_ENTER_EXE", shim.c_str(), 1);
  auto& r = runner();
  auto started = start("b.refused", bundle("b.refused", "", Value::object()));
  ASSERT_FALSE(started);
  // The error has to lead from the bundle's id through the fence to the script's own words, so
  // that a person can see which part refused.
  EXPECT_NE(started.error().find("b.refused: linux fence: "), std::string::npos) << started.error();
  EXPECT_NE(started.error().find("fence-enter: cannot go on here"), std::string::npos) << started.error();
  if (sandbox_host::user_namespace_support().offered) {
    std::vector<std::string> args;
    std::vector<int> inherit;
    EXPECT_FALSE(attach_render_host(r, "b.scrape", args, inherit));
    // The render host's start goes through the same fence. Its warning also carries the exit code
    // 3 of the script above.
    EXPECT_TRUE(capture_->find("render host: linux fence: bwrap failed (exit code 3): fence-enter: cannot go on here"));
  }
}

TEST_F(ThroughTheHost, APrivilegedBundleWithASessionReachesTheRealHolder) {
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  auto holder = store_holder::Holder::open(store_holder::store_holder_config_new(root_ / "store"));
  ASSERT_TRUE(holder);
  std::shared_ptr<store_holder::Holder> shared(std::move(*holder));
  auto target = std::make_shared<store_holder::StoreRelayTarget>(store_holder::HolderEndpoint::for_holder(shared, [] {}));
  NodeRunner& r = runner();
  r.deps.store_relay_target = [target] { return std::shared_ptr<const store_holder::StoreRelayTarget>(target); };
  const std::string id = "b.privileged";
  testing::BundleFiles files;
  files.bundle_id = id;
  files.files = {{"index.js", R"(
    (async () => {
      let out;
      try { out = await __quelvo.store.declaration(); } catch (e) { out = 'error: ' + e.message; }
      require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/declaration.txt', String(out));
      setInterval(() => {}, 1000);
    })();
  )"}};
  files.extra_caps = Value::object().set("privileged", Value::from_bool(true)).set("script", Value::object().set("fs", data_grant(id)));
  testing::write_signed_bundle(root_ / "bundles" / id, signer_, files);
  StartScriptByIdRequest q;
  q.script_id = id;
  q.script_path = (root_ / "bundles" / id / "content" / "index.js").string();
  q.session_json = R"({"accessToken":"a","refreshToken":"b"})";
  auto started = start_script_by_id(r, q);
  ASSERT_TRUE(started) << started.error();
  // The file exists before the bundle's write has filled it.
  ASSERT_TRUE(eventually([&] { return !slurp(data_of(id) / "declaration.txt").empty(); }, 60s));
  EXPECT_EQ(slurp(data_of(id) / "declaration.txt"), store_holder::holder_declaration_text(*shared));
  EXPECT_TRUE(capture_->find(id + ": store relay attached ("));
  // The relay logs its answer once it has sent it, so maybe after the bundle wrote.
  EXPECT_TRUE(eventually([&] { return capture_->find(id + ": store relay: first declaration answered 200").has_value(); }));
}

// The first IPv4 address of this machine that is not loopback: the fence's
// network reaches the host only through such an address.
std::optional<std::string> outside_address() {
  FILE* p = ::popen("hostname -I 2>/dev/null", "r");
  if (!p) return std::nullopt;
  char buf[512] = {};
  // No output leaves the text empty, and the function then finds no address, just as when the
  // command cannot be started.
  std::string all = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  std::istringstream words(all);
  // A dot tells an IPv4 address from the colons of IPv6, and loopback is recognised by its first
  // number.
  for (std::string w; words >> w;)
    if (w.find('.') != std::string::npos && !w.starts_with("127.")) return w;
  return std::nullopt;
}

TEST_F(ThroughTheHost, AScrapeGoesThroughTheBundlesOwnConfinedRenderHost) {
  // Where user namespaces are refused no render host starts: no page is fetched.
  const bool namespaces = sandbox_host::user_namespace_support().offered;
  auto address = namespaces ? outside_address() : std::optional<std::string>("192.0.2.1");
  if (!address) GTEST_SKIP() << "no address outside loopback for the page server";
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  ::setenv("QUELVO_RENDER_HOST_EXE", REAL_RENDER_HOST, 1);
  std::string url = "http://" + *address + "/page.html";
  std::optional<pp::Process> served;
  if (namespaces) {
    fs::create_directories(root_ / "site");
    std::ofstream(root_ / "site" / "page.html") << "<html><head><title>fixture page</title></head><body>hi</body></html>";
    // The page server: python's, on a port of its own choosing, printed first.
    auto out = pp::make_pipe().value();
    pp::SpawnRequest server;
    server.exe = "/usr/bin/python3";
    server.argv = {server.exe, "-c",
                   "import http.server,functools,sys\n"
                   "h=functools.partial(http.server.SimpleHTTPRequestHandler,directory=sys.argv[2])\n"
                   "s=http.server.HTTPServer((sys.argv[1],0),h)\n"
                   "print(s.server_address[1],flush=True)\n"
                   "s.serve_forever()\n",
                   *address, (root_ / "site").string()};
    server.env = pp::current_environment();
    server.fds = {{1, out.write.get()}};
    auto spawned = pp::spawn(server);
    ASSERT_TRUE(spawned) << spawned.error().message();
    served = std::move(*spawned);
    out.write.reset();
    fdio::LineReader port_line(out.read.get());
    std::string port;
    ASSERT_EQ(port_line.read_line(port), fdio::ReadStatus::line);
    port.pop_back();
    url = "http://" + *address + ":" + port + "/page.html";
  }

  auto& r = runner();
  const std::string id = "b.scrape";
  auto entry = scraping_bundle(id, url);
  // An earlier render host left a link at its cache folder's name, to a folder of the person's.
  const fs::path person = root_ / "person-cache";
  fs::create_directories(person);
  if (namespaces) {
    fs::create_directories(root_ / "local" / "webview2" / id);
    fs::create_directory_symlink(person, root_ / "local" / "webview2" / id / ".cache");
  }
  ASSERT_TRUE(start(id, entry));
  ASSERT_TRUE(eventually([&] { return !slurp(data_of(id) / "scrape.json").empty(); }, 90s));
  if (namespaces) {
    EXPECT_EQ(slurp(data_of(id) / "scrape.json"), R"({"ok":true,"value":"fixture page"})");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root_ / "local" / "webview2" / id / ".cache")));
    EXPECT_TRUE(fs::is_directory(root_ / "local" / "webview2" / id / ".cache" / "quelvo-render-host"));
    EXPECT_TRUE(fs::is_empty(person));
  } else {
    // Started without network where user namespaces are refused: no render
    // host, and the scrape says why in plain words.
    EXPECT_NE(slurp(data_of(id) / "scrape.json").find(sandbox_host::network_refusal()), std::string::npos)
        << slurp(data_of(id) / "scrape.json");
    EXPECT_FALSE(fs::exists(root_ / "local" / "webview2" / id));
  }
  EXPECT_TRUE(stop_script_by_id_and_wait(r, id, 5s).exited);
  EXPECT_EQ(failures(), 0u);
}

// Loads the fixture model and generates with it, then writes what came back.
constexpr const char* kGenerating = R"(
  (async () => {
    const out = {};
    try {
      await __quelvo.llm.loadModel({ modelId: 'llama', modelPath: 'llama' });
      const g = await __quelvo.llm.generate('hello', { modelId: 'llama', maxTokens: 4 });
      out.response = typeof g.response;
      out.tokens = g.tokens;
    } catch (e) { out.error = e.message; }
    require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/llm.json', JSON.stringify(out));
    setInterval(() => {}, 1000);
  })();
)";

TEST_F(ThroughTheHost, ARealBundleGeneratesThroughTheRelayWithTheRealSidecar) {
  ::setenv("QUELVO_LLM_SIDECAR_EXE", REAL_SIDECAR, 1);
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  // The relay's load names the model "llama"; the sidecar is given the models folder above it and
  // finds the file there.
  fs::create_directories(root_ / "data" / "models" / "llama" / "r1");
  fs::copy_file(fs::path(SIDECAR_FIXTURES) / "llama.gguf", root_ / "data" / "models" / "llama" / "r1" / "llama.gguf");
  auto& r = runner();
  auto llm = [&](const std::string& id) {
    return Value::object()
        .set("fs", data_grant(id))
        .set("llm", Value::object()
                        .set("enabled", Value::from_bool(true))
                        .set("generate", Value::from_bool(true))
                        .set("load_models", Value::from_bool(true))
                        .set("allowed_models", Value::array().push(Value::from_string("llama"))));
  };
  auto one = start("b.llm1", bundle("b.llm1", kGenerating, llm("b.llm1")));
  ASSERT_TRUE(one) << one.error();
  // The limits are long because a real sidecar starts and loads a model here.
  ASSERT_TRUE(eventually([&] { return !slurp(data_of("b.llm1") / "llm.json").empty(); }, 120s));
  Value got = parsed(slurp(data_of("b.llm1") / "llm.json"));
  EXPECT_EQ(got.find("error"), nullptr) << json::write(got);
  ASSERT_NE(got.find("response"), nullptr) << json::write(got);
  EXPECT_EQ(got.find("response")->as_string(), "string");

  // The sidecar got the models folder and keeps its standard input.
  const std::uint32_t pid = sidecar_pid();
  ASSERT_GT(pid, 0u);
  std::string cmdline = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel ends each argument in this file with a zero byte, the last one too, which is why
  // the expected text ends with a space.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_EQ(cmdline, std::string(REAL_SIDECAR) + " --models-dir " + (root_ / "data" / "models").string() + " ");
  auto summary = sidecar_summary(r);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->backend, "CPU");

  // A second llm bundle shares it.
  auto two = start("b.llm2", bundle("b.llm2", kGenerating, llm("b.llm2")));
  ASSERT_TRUE(two) << two.error();
  ASSERT_TRUE(eventually([&] { return !slurp(data_of("b.llm2") / "llm.json").empty(); }, 120s));
  EXPECT_EQ(parsed(slurp(data_of("b.llm2") / "llm.json")).find("error"), nullptr);
  // The same process and, below, a single start event: the second bundle neither replaced the
  // sidecar nor started one beside it.
  EXPECT_EQ(sidecar_pid(), pid);
  std::size_t started = 0;
  for (auto& [e, _] : events())
    if (e == "llm_sidecar_started") ++started;
  EXPECT_EQ(started, 1u);

  // Every call the real host makes for a full grant passes the relay's grant
  // check: the sidecar answers each (with a result or its own error).
  auto full = Value::object()
                  .set("fs", data_grant("b.llm3"))
                  .set("llm", Value::object()
                                  .set("enabled", Value::from_bool(true))
                                  .set("generate", Value::from_bool(true))
                                  .set("embed", Value::from_bool(true))
                                  .set("rerank", Value::from_bool(true))
                                  .set("load_models", Value::from_bool(true))
                                  .set("allowed_models", Value::array().push(Value::from_string("*"))));
  // Each call is awaited in turn, and its error is noted instead of thrown, so one failing call
  // does not hide those after it.
  auto three = start("b.llm3", bundle("b.llm3", R"(
    (async () => {
      const out = [];
      const note = async (name, p) => { try { await p; out.push(name + ':ok'); } catch (e) { out.push(name + ':' + e.message); } };
      await note('load', __quelvo.llm.loadModel({ modelId: 'llama', modelPath: 'llama' }));
      await note('generate', __quelvo.llm.generate('hi', { modelId: 'llama', maxTokens: 2 }));
      await note('embed', __quelvo.llm.embed('abc'));
      await note('rerank', __quelvo.llm.rerank('q', ['d']));
      await note('loaded', __quelvo.llm.loadedModel());
      await note('status', __quelvo.llm.status());
      await note('unload', __quelvo.llm.unloadModel('llama'));
      require('fs').writeFileSync(process.env.HOST_DATA_DIR + '/calls.json', JSON.stringify(out));
      setInterval(() => {}, 1000);
    })();
  )", full));
  ASSERT_TRUE(three) << three.error();
  ASSERT_TRUE(eventually([&] { return !slurp(data_of("b.llm3") / "calls.json").empty(); }, 120s));
  const std::string calls = slurp(data_of("b.llm3") / "calls.json");
  // These two texts come from the relay's own refusals. Errors from the sidecar itself are allowed
  // at this point.
  EXPECT_EQ(calls.find("not granted"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("could not parse"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"generate:ok\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"status:ok\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"unload:ok\""), std::string::npos) << calls;
  // No embedding or ranking model is installed: the sidecar itself says so.
  EXPECT_NE(calls.find("\"embed:[__quelvo.llm] EMODEL: "), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"rerank:[__quelvo.llm] EMODEL: "), std::string::npos) << calls;
  (void)llm_bridge_call(llm_sidecar_bridge(r).value(), lb::Op(lb::op::Load{"llama"}), {});

  // The coexistence tick's client: cancel everything, unload "agent", later unload all.
  auto resident = [&] {
    auto client = llm_sidecar_bridge(r);
    auto frame = client ? lb::llm_bridge_call(*client, lb::Op(lb::op::Status{}), {}) : fail(lb::LlmBridgeError{});
    auto* result = frame ? std::get_if<lb::ResultFrame>(&*frame) : nullptr;
    return result && result->value.find("resident") ? json::write(*result->value.find("resident")) : "<none>";
  };
  EXPECT_EQ(resident(), R"(["llama"])");
  // This channel belongs to the launcher and does not pass a bundle's grant check, so it may send
  // the cancel of "*" that the relay refuses above.
  auto send = r.deps.channels.llm_sidecar_bridge(r);
  ASSERT_TRUE(send);
  send(json::parse(R"({"kind":"cancel","request_id":"*"})").value());
  send(json::parse(R"({"kind":"unload","model_id":"agent"})").value());
  // "agent" is not loaded, so asking to unload it must leave the other model where it is.
  EXPECT_EQ(resident(), R"(["llama"])");
  // An unload without a model id means all of them, and the list is empty afterwards.
  send(json::parse(R"({"kind":"unload"})").value());
  EXPECT_EQ(resident(), "[]");

  EXPECT_FALSE(stop_nodejs(r));
  // Stopping the bundles ends the sidecar as well, and with it the channel that the next line asks
  // for.
  EXPECT_EQ(sidecar_pid(), 0u);
  EXPECT_FALSE(r.deps.channels.llm_sidecar_bridge(r));
  EXPECT_EQ(failures(), 0u);
}

// The sidecar killed under a running bundle: its death is logged at once,
// and the bundle's next call starts a new one and reaches it with its token.
TEST_F(ThroughTheHost, ABundleReachesANewSidecarAfterItsSidecarWasKilled) {
  ::setenv("QUELVO_LLM_SIDECAR_EXE", REAL_SIDECAR, 1);
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  fs::create_directories(root_ / "data" / "models");
  auto& r = runner();
  const std::string id = "b.again";
  auto caps = Value::object()
                  .set("fs", data_grant(id))
                  .set("llm", Value::object()
                                  .set("enabled", Value::from_bool(true))
                                  .set("load_models", Value::from_bool(true))
                                  .set("allowed_models", Value::array().push(Value::from_string("*"))));
  // Call n is made once the file go-<n> appears; its outcome goes to call-<n>.json.
  auto entry = bundle(id, R"(
    const fs = require('fs');
    const dir = process.env.HOST_DATA_DIR;
    let n = 0;
    const tick = async () => {
      if (fs.existsSync(dir + '/go-' + n)) {
        let out;
        try { await __quelvo.llm.status(); out = { ok: true }; } catch (e) { out = { error: e.message }; }
        fs.writeFileSync(dir + '/call-' + n + '.json', JSON.stringify(out));
        n++;
      }
      setTimeout(tick, 20);
    };
    tick();
  )", caps);
  auto call = [&](int n) {
    std::ofstream(data_of(id) / ("go-" + std::to_string(n))) << "";
    const fs::path out = data_of(id) / ("call-" + std::to_string(n) + ".json");
    EXPECT_TRUE(eventually([&] { return !slurp(out).empty(); }, 120s));
    return slurp(out);
  };
  ASSERT_TRUE(start(id, entry));
  EXPECT_EQ(call(0), R"({"ok":true})");
  const std::uint32_t first = sidecar_pid();
  ASSERT_GT(first, 0u);

  ::kill(static_cast<pid_t>(first), SIGKILL);
  EXPECT_TRUE(eventually([&] { return capture_->find("inference sidecar exited (").has_value(); }));
  EXPECT_EQ(call(1), R"({"ok":true})");
  EXPECT_NE(sidecar_pid(), first);
  EXPECT_GT(sidecar_pid(), 0u);
  EXPECT_EQ(call(2), R"({"ok":true})");
  EXPECT_TRUE(stop_script_by_id_and_wait(r, id, 5s).exited);
}

// A bundle whose render host could not start (here its program cannot
// run): its scrape says why, as the other refusals do, where user
// namespaces are refused too (the fence's reason there).
TEST_F(ThroughTheHost, AScrapeWithoutItsRenderHostSaysWhy) {
  const bool namespaces = sandbox_host::user_namespace_support().offered;
  ::setenv("QUELVO_BUNDLE_HOST_EXE", REAL_BUNDLE_HOST, 1);
  std::ofstream(root_ / "not-a-program") << "text";
  ::setenv("QUELVO_RENDER_HOST_EXE", (root_ / "not-a-program").c_str(), 1);
  auto& r = runner();
  const std::string id = "b.scrape";
  auto entry = scraping_bundle(id, "http://192.0.2.1/page.html");
  ASSERT_TRUE(start(id, entry));
  ASSERT_TRUE(eventually([&] { return !slurp(data_of(id) / "scrape.json").empty(); }, 90s));
  const std::string said = slurp(data_of(id) / "scrape.json");
  EXPECT_NE(said.find(namespaces ? std::string("scraping is off for this bundle: its render host could not start (")
                                 : sandbox_host::network_refusal()),
            std::string::npos)
      << said;
  EXPECT_EQ(said.find("no crawl engine"), std::string::npos) << said;
  EXPECT_TRUE(stop_script_by_id_and_wait(r, id, 5s).exited);
}

}  // namespace
}  // namespace quelvo::node_runner
