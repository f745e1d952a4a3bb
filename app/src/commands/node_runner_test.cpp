/*
 * Runs the script commands through a real Dispatcher, without an assembled runner, and checks the
 * answers and the files they leave. Each fixture test gets a fresh temporary root that serves as
 * state and resource folder through environment variables; call() turns an asynchronous answer
 * into one string. caps_privileged is tested on its own, since it needs no dispatcher.
 */
#include "commands/node_runner.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <future>

#include "commands/dispatcher.h"
#include "lib/paths.h"
#include "lib/runtime.h"

namespace quelvo::app::commands {
namespace {

namespace fs = std::filesystem;

struct ScriptCommands : ::testing::Test {
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quelvo-script-commands-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
    ::setenv("QUELVO_RESOURCE_DIR", (root / "res").c_str(), 1);
    fs::create_directories(root / "res" / "node_payloads");
    // The temporary stream closes at the end of the statement, so the text is written out before a
    // test reads it. No other packaged script exists here.
    std::ofstream(root / "res" / "node_payloads" / "raw_http.js") << "console.log(1)";
    bind_node_runner(dispatcher);
  }
  void TearDown() override {
    ::unsetenv("QUELVO_RESOURCE_DIR");
    fs::remove_all(root);
  }
  std::string call(std::string name, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<shell::Answer>>();
    auto future = promise->get_future();
    shell::Responder r([promise](shell::Answer a) { promise->set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher.invoke(shell::Invocation{std::move(name), *json::parse(args), "main", ""}, r));
    // Blocks until the responder is called, so one command has answered before the next begins.
    auto a = future.get();
    if (!a) return "error: " + (a.error().is_string() ? a.error().as_string() : json::write(a.error()));
    return json::write(std::get<json::Value>(*a));
  }

  fs::path root;
  Runtime runtime{2};
  // Declared after runtime, which it uses, so it is destroyed first.
  Dispatcher dispatcher{runtime, nullptr};
};

const std::string kSetEnv = "error: set_env: not supported on desktop — a bundle's environment comes from its signed envelope";

TEST_F(ScriptCommands, AnswersWithoutARunningHost) {
  EXPECT_EQ(call("nodejs_check_permissions"), R"({"notification":"granted"})");
  EXPECT_EQ(call("nodejs_request_permissions"), R"({"notification":"granted"})");
  EXPECT_EQ(call("nodejs_stop"), "null");
  EXPECT_EQ(call("nodejs_list_running_scripts"), R"({"running":[],"count":0})");
  EXPECT_EQ(call("nodejs_stop_script_by_id", R"({"scriptId":"x"})"), R"({"state":"AlreadyStopped","scriptId":"x"})");
  EXPECT_EQ(call("nodejs_start"),
            "error: start_nodejs: not supported on desktop — unsigned scripts have no capability envelope; use "
            "start_script_by_id with an installed bundle");
  // The refused start still makes the folder.
  EXPECT_TRUE(fs::is_directory(paths::local_data_dir()));
}

TEST_F(ScriptCommands, ScriptsAreWrittenThenTheEnvironmentIsRefused) {
  EXPECT_EQ(call("nodejs_write_script", R"({"script":"","env":"{}"})"), "error: JS script passed is empty");
  EXPECT_EQ(call("nodejs_write_script", R"({"script":"abc","env":"{}"})"), "error: Invalid base64 JS script");
  EXPECT_EQ(call("nodejs_write_script", R"({"script":"YQ=","env":"{}"})"), "error: Invalid base64 JS script");
  // Q is 16 (010000) and R is 17 (010001). With `==` only the top two bits of the second letter
  // count, so YQ== is the byte 0x61, while YR== has a stray low bit and is refused.
  EXPECT_EQ(call("nodejs_write_script", R"({"script":"YR==","env":"{}"})"), "error: Invalid base64 JS script");
  EXPECT_FALSE(fs::exists(paths::local_data_dir() / "script.js"));
  EXPECT_EQ(call("nodejs_write_script", R"({"script":"YQ==","env":"{}"})"), kSetEnv);
  std::ifstream in(paths::local_data_dir() / "script.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a");

  EXPECT_EQ(call("nodejs_file_script_write", R"({"variant":"rawHttp","env":""})"), kSetEnv);
  std::ifstream copied(paths::local_data_dir() / "script.js");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "console.log(1)");
  // SetUp writes only raw_http.js, so opening express.js fails.
  EXPECT_EQ(call("nodejs_file_script_write", R"({"variant":"express","env":""})"), "error: No such file or directory");
}

TEST_F(ScriptCommands, ScriptsById) {
  // `!!` is not base64, so getting the id error shows that the id is checked first. Four
  // backslashes here become two in the JSON and one in the id.
  for (std::string id : {"", "a/b", "a\\\\b", "C:x", "a..b"})
    EXPECT_EQ(call("nodejs_write_script_by_id", R"({"scriptId":")" + id + R"(","script":"!!"})"), "error: invalid scriptId")
        << id;
  fs::path file = paths::local_data_dir() / "scripts" / "node-manager.js";
  EXPECT_EQ(call("nodejs_write_script_by_id", R"({"scriptId":"node-manager","script":"YWI="})"),
            json::quote(file.string()));
  // The first write decodes to `ab`, this one to `c`; without truncation the file would read `cb`.
  EXPECT_EQ(call("nodejs_write_script_by_id", R"({"scriptId":"node-manager","script":"Yw=="})"),
            json::quote(file.string()));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "c");
}

TEST(CapsPrivileged, OnlyTheBooleanTrue) {
  EXPECT_FALSE(caps_privileged(std::nullopt));
  EXPECT_FALSE(caps_privileged("not json"));
  EXPECT_FALSE(caps_privileged(R"({"privileged":"yes"})"));
  EXPECT_FALSE(caps_privileged(R"({"privileged":false})"));
  // Valid JSON, but an array has no named members to look up.
  EXPECT_FALSE(caps_privileged(R"([true])"));
  EXPECT_TRUE(caps_privileged(R"({"privileged":true})"));
}

}  // namespace
}  // namespace quelvo::app::commands
