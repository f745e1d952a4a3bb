/*
 * Checks the node runner from small pure helpers up to its command table. The folder tests share a
 * fixture that makes a new temporary directory for each test and hands it to NodeRunner as its
 * local data directory; a case writes files there, calls one function and looks at what is left on
 * disk. The command tests build on the same fixture, send JSON text in and compare the answer text
 * exactly, so key order counts too. The tests need a POSIX system, since they make FIFOs and
 * symbolic links under /tmp.
 */
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/shell/plugins.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

namespace quelvo::node_runner {
namespace {

namespace fs = std::filesystem;

TEST(BundleScriptRoot, Table) {
  struct Case {
    std::string path;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {"/b/x/content/index.js", "/b/x"},
      {"/b/x/content/sub/deep/a.js", "/b/x"},
      {"/b/content/x/content/a.js", "/b/content/x"},
      {"/b/x/Content/index.js", std::nullopt},
      {"/b/x/index.js", std::nullopt},
      {"content/a.js", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = bundle_script_root(c.path);
    // Must be an ASSERT: a row that expects no root has nothing in c.root to dereference below.
    ASSERT_EQ(r.has_value(), c.root.has_value());
    if (r) {
      EXPECT_EQ(r->string(), *c.root);
    }
  }
}

// Hex is lower case with leading zeros kept, so byte 0x0f gives 0f. Durations below a second stay
// in milliseconds, and whole seconds drop the fraction: 1500 ms is 1.5s but 5000 ms is 5s.
TEST(SmallPieces, HexAndDurations) {
  std::array<std::uint8_t, 3> key{0x00, 0x0f, 0xa0};
  EXPECT_EQ(pubkey_hex(key), "000fa0");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(5000)), "5s");
  // A wall clock five seconds before the epoch must read as 0, not as a negative or wrapped
  // number.
  ManualClock before_epoch(ManualClock::WallTime(std::chrono::seconds(-5)));
  EXPECT_EQ(now_unix_ms(before_epoch), 0u);
}

struct Folder : ::testing::Test {
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quelvo-desktop-XXXXXX";
    root = ::mkdtemp(tmpl);
    NodeRunnerDeps d;
    // The callback captures the fixture and reads root when it is called, so the runner must not
    // be used after the fixture is gone.
    d.local_data_dir = [this]() -> Result<fs::path, std::string> { return root; };
    d.sample_machine_state = [] { return bundle_spec::MachineState{}; };
    r = NodeRunner::create(std::move(d));
  }
  // remove_all deletes symbolic links themselves and not their targets, which matters because some
  // tests plant links in this folder.
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
  std::shared_ptr<NodeRunner> r;
};

// The limit is 4 * 1024 * 1024 = 4194304 bytes. A log of exactly that size stays, and one more
// byte moves it to the .1 name. The three-byte older log shows that rotation replaces the previous
// one: the final size is 4194305, not 4194308.
TEST_F(Folder, StateChannelLogRotatesPastFourMiB) {
  // The temporary stream closes at the end of the statement, so the bytes are on disk before any
  // size is measured.
  auto write = [&](const fs::path& p, std::size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); };
  write(root / "state-channel.log", 4194304);
  rotate_state_channel_log(root, "id");
  EXPECT_EQ(fs::file_size(root / "state-channel.log"), 4194304u);
  write(root / "state-channel.log.1", 3);
  write(root / "state-channel.log", 4194305);
  rotate_state_channel_log(root, "id");
  EXPECT_FALSE(fs::exists(root / "state-channel.log"));
  EXPECT_EQ(fs::file_size(root / "state-channel.log.1"), 4194305u);
}

// The host writes this folder: a link or a FIFO at the log's names is neither
// measured through, followed nor waited on.
TEST_F(Folder, StateChannelLogRotationFollowsNothingTheHostLeft) {
  fs::create_directories(root / "outside");
  const fs::path big = root / "outside" / "big";
  // One byte over the limit, so measuring through the link would trigger a rotation.
  std::ofstream(big, std::ios::binary) << std::string(4194305, 'p');
  fs::create_symlink(big, root / "state-channel.log");
  rotate_state_channel_log(root, "id");
  EXPECT_TRUE(fs::is_symlink(root / "state-channel.log"));
  // symlink_status looks at the name itself. A plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "state-channel.log.1")));
  fs::remove(root / "state-channel.log");
  // Opening a FIFO to read normally blocks until a writer appears, so code that opened it would
  // hang here instead of failing an expectation.
  ASSERT_EQ(::mkfifo((root / "state-channel.log").c_str(), 0600), 0);
  rotate_state_channel_log(root, "id");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "state-channel.log.1")));
  fs::remove(root / "state-channel.log");
  // A link at the old log's name is replaced, never written through.
  std::ofstream(root / "state-channel.log", std::ios::binary) << std::string(4194305, 'x');
  fs::create_symlink(big, root / "state-channel.log.1");
  rotate_state_channel_log(root, "id");
  // A regular file at this name shows that the link itself was replaced by the rotated log.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root / "state-channel.log.1")));
  EXPECT_EQ(fs::file_size(big), 4194305u);
}

// The wipe at log-out removes each host's session blob, and nothing a host
// left in its folder (links to the person's files or folders) leads it elsewhere.
TEST_F(Folder, TheLogOutWipeRemovesOnlyTheHostsOwnBlobs) {
  const fs::path person = root / "person";
  fs::create_directories(person);
  std::ofstream(person / "session.json") << "person's own";
  // Three hosts follow: one with a real blob, one whose blob is a link to the person's file, and
  // one whose whole folder is a link to the person's folder. The wipe may touch only the first.
  fs::create_directories(root / "bundle-host" / "a.real");
  std::ofstream(root / "bundle-host" / "a.real" / "session.json") << "{}";
  fs::create_directories(root / "bundle-host" / "b.link");
  fs::create_symlink(person / "session.json", root / "bundle-host" / "b.link" / "session.json");
  fs::create_directory_symlink(person, root / "bundle-host" / "c.folder-link");
  auto removed = remove_host_session_files(*r);
  // The returned list names just what was deleted, so the two linked entries must not appear in
  // it.
  EXPECT_EQ(removed, std::vector<fs::path>{root / "bundle-host" / "a.real" / "session.json"});
  EXPECT_FALSE(fs::exists(root / "bundle-host" / "a.real" / "session.json"));
  EXPECT_TRUE(fs::is_symlink(root / "bundle-host" / "b.link" / "session.json"));
  std::ifstream in(person / "session.json");
  // The empty braces become a default-built stream iterator, which marks the end of input, so the
  // whole file is read.
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "person's own");
}

// Blank, invalid UTF-8 and missing files all give no text; otherwise surrounding white space is
// removed and the inside is kept as written.
TEST_F(Folder, SettingsTextsAreTrimmedOrLeftOut) {
  std::ofstream(root / "crawl-rate-limit.json") << "  \n\t ";
  EXPECT_FALSE(read_app_data_text(*r, "crawl-rate-limit.json"));
  std::ofstream(root / "coexistence.json") << "  {\"linkShare\":0.5}\n";
  EXPECT_EQ(read_app_data_text(*r, "coexistence.json"), "{\"linkShare\":0.5}");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8.
  std::ofstream(root / "bad.json") << "\xff\xfe";
  EXPECT_FALSE(read_app_data_text(*r, "bad.json"));
  EXPECT_FALSE(read_app_data_text(*r, "missing.json"));
}

// Both requests lack a registered key, so the first error shows that the path is checked before
// the key. The second path has the right form but its file is never created, so the key refusal
// also comes before any complaint about a missing file.
TEST_F(Folder, StartRefusalsInStepOrder) {
  StartScriptByIdRequest q;
  q.script_id = "x";
  q.script_path = "/nowhere/index.js";
  EXPECT_EQ(start_script_by_id(*r, q).error(),
            "/nowhere/index.js: entry script is not inside a bundle's content/ directory");
  q.script_path = (root / "b" / "content" / "index.js").string();
  EXPECT_EQ(start_script_by_id(*r, q).error(),
            "no bundle verification key registered — the application must manage a BundleVerificationKey before "
            "bundles can run");
}

// The plug-in's commands, through its table.
struct Plugin : Folder {
  // Runs one command and flattens its answer to text, with errors marked by a prefix. The plug-in
  // is built anew on each call while the runner is shared, so state seen by a later call lives in
  // the runner.
  std::string call(std::string_view command, std::string_view args = "{}") {
    auto plugin = make_node_runner_plugin(r, nullptr);
    // The promise accepts an answer given during handle or later from another thread; waiting on
    // its future also keeps p alive for the lambda that refers to it. A second answer would make
    // set_value throw.
    std::promise<shell::Answer> p;
    shell::Responder responder([&p](shell::Answer a) { p.set_value(std::move(a)); });
    shell::Invocation inv{std::string(command), *json::parse(args), "main", ""};
    EXPECT_TRUE(plugin->handle(command, inv, responder));
    auto a = p.get_future().get();
    if (!a) return "error: " + (a.error().is_string() ? a.error().as_string() : json::write(a.error()));
    return json::write(std::get<json::Value>(*a));
  }
};

// The table covers fourteen commands and start_script_by_id is checked after it. Rows run in order
// on one runner, so the state report is taken before the consent, policy and pause commands.
TEST_F(Plugin, GoldenAnswersOfTheFifteenCommands) {
  const std::string report =
      R"({"blockers":{"consentRevoked":true,"manualStop":false,"networkMismatch":false,"systemPermissionMissing":null},)"
      R"("networkPolicy":"wifi-only","networkType":"other","ok":false,"supported":false})";
  const std::string unsupported = R"({"ok":false,"supported":false})";
  struct Case {
    std::string command, args, answer;
  };
  const std::vector<Case> cases = {
      {"start_nodejs", R"({"payload":{"scriptLocation":"/x"}})", "error: " + std::string(kStartNodejsRefusal)},
      {"stop_nodejs", "{}", R"("AlreadyStopped")"},
      {"set_env", R"({"payload":{"env":[1,{"a":null}]}})", "error: " + std::string(kSetEnvRefusal)},
      {"clear_env", "{}", "error: " + std::string(kClearEnvRefusal)},
      {"stop_script_by_id", R"({"payload":{"scriptId":"s"}})", R"({"state":"AlreadyStopped","scriptId":"s"})"},
      {"list_running_scripts", "{}", R"({"running":[],"count":0})"},
      {"compute_state_get", "{}", report},
      {"compute_consent_accept", "{}", unsupported},
      {"compute_consent_revoke", "{}", unsupported},
      {"compute_network_policy_set", R"({"payload":{"policy":"any"}})", unsupported},
      {"compute_user_pause", "{}", "null"},
      {"compute_user_resume", "{}", "null"},
      {"check_permissions", "{}", R"({"notification":"granted"})"},
      {"request_permissions", "{}", R"({"notification":"granted"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(call(c.command, c.args), c.answer);
  }
  // Only the start of the message is fixed here, because the rest depends on which field is
  // missing.
  EXPECT_TRUE(call("start_script_by_id", R"({"payload":{"scriptId":"s"}})").starts_with("error: invalid args `payload`"));
  EXPECT_TRUE(call("start_script_by_id", "{}").starts_with("error: invalid args `payload`"));
  // Without sessionJson and capsJson the start runs (and fails later, for want of a key).
  EXPECT_EQ(call("start_script_by_id", R"({"payload":{"scriptId":"s","scriptPath":"/b/content/i.js"}})"),
            "error: no bundle verification key registered — the application must manage a BundleVerificationKey "
            "before bundles can run");

  // The failure is placed directly, without launching a host. The slot is empty at this point, so
  // the offer has to be accepted.
  HostFailure f{"exit code 1", 1, HostComponent::bundle_host, HostFailureKind::early_exit};
  ASSERT_TRUE(offer_host_failure(*r, f));
  // The blockers and policy read as they did in the first report, so accepting consent and setting
  // the policy to any left no trace. The failure appears under host_failure, between its
  // neighbours in sorted key order.
  EXPECT_EQ(call("compute_state_get"),
            R"({"blockers":{"consentRevoked":true,"manualStop":false,"networkMismatch":false,"systemPermissionMissing":null},)"
            R"("host_failure":{"code":1,"component":"bundle_host","exit":"exit code 1","kind":"early_exit"},)"
            R"("networkPolicy":"wifi-only","networkType":"other","ok":false,"supported":false})");
}

}  // namespace
}  // namespace quelvo::node_runner
