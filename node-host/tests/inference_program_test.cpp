// Inference end to end: the real quelvo-bundle-host, a bundle granted llm,
// and the test in the place of the desktop relay or of the sidecar.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "host_fixture.h"
#include "quelvo/bundle_spec/control_frame.h"
#include "quelvo/testing/sidecar_stub.h"

namespace {

using namespace host_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Caps granting generation and embedding with the one model "m".
Value llm_caps() {
  // The switches sit under script.llm, beside where the jail tests put fs and net. The model list
  // holds "m" alone, yet the bundle's embed call names no model and the tests below still expect
  // it to go out under the host's own embedding model id.
  return Value::object().set("script", Value::object().set("llm", Value::object()
                                                                      .set("enabled", Value::from_bool(true))
                                                                      .set("generate", Value::from_bool(true))
                                                                      .set("embed", Value::from_bool(true))
                                                                      .set("allowed_models",
                                                                           Value::array().push(Value::from_string("m")))));
}

// Generates twice (the second prompt is refused by the fake sidecar) and
// embeds once, in order, and prints what came back.
constexpr const char* kLlmBundle = R"(
  (async () => {
    const out = [];
    try {
      const g = await __quelvo.llm.generate('hello', { modelId: 'm' });
      out.push(g.response, g.tokens);
    } catch (e) { out.push(e.message); }
    try { out.push(await __quelvo.llm.embed('abc')); } catch (e) { out.push(e.message); }
    try { await __quelvo.llm.generate('boom', { modelId: 'm' }); out.push('resolved'); } catch (e) { out.push(e.message); }
    console.log('LLM ' + JSON.stringify(out));
    process.exit(0);
  })();
)";

// What the fake sidecar or relay answers to one request line, line by line.
std::vector<std::string> scripted_answer(std::string_view request_line) {
  // Each lookup leans on the one before and yields null when that is missing, so text that does
  // not parse, a request without "op" and an op without a string "kind" all end in the same
  // EBADREQ answer instead of a null dereference.
  auto request = quelvo::json::parse(request_line);
  const Value* op = request ? request->find("op") : nullptr;
  const Value* kind = op ? op->find("kind") : nullptr;
  if (kind == nullptr || !kind->is_string()) return {R"({"type":"error","error":"EBADREQ not an envelope"})"};
  if (kind->as_string() == "embed") return {R"({"type":"result","value":{"vector":[0.25,0.5],"dimensions":2}})"};
  // The prompt is looked up after embed has returned, because an embed request carries its input
  // as "text" and has no need of one.
  const Value* prompt = op->find("prompt");
  // One exact prompt succeeds. Its answer begins with an empty string, sent as a blank line, and a
  // delta whose "rel" must not show up in the bundle's output: the bundle is expected to see just
  // the text and the 3 tokens of the closing result.
  if (kind->as_string() == "generate" && prompt != nullptr && prompt->is_string() && prompt->as_string() == "hello") {
    return {"", R"({"type":"delta","text":"rel"})",
            R"({"type":"result","value":{"text":"relayed: hello","generated_tokens":3,"stop_reason":"eos"}})"};
  }
  // The prompt "boom" ends here, as does an unknown kind. The bundle sees this text with
  // "[__quelvo.llm] " in front, which is how it stands in kLlmAnswers.
  return {R"({"type":"error","error":"EMODEL model 'm' is not loaded"})"};
}

// Three calls give four entries: the first generate pushes its text and its token count, embed
// pushes the vector, and the refused generate pushes its message. The newline at the end makes the
// match fail if more follows on that line.
const std::string kLlmAnswers =
    R"(LLM ["relayed: hello",3,[0.25,0.5],"[__quelvo.llm] EMODEL model 'm' is not loaded"])" "\n";

// The op is held by value, since the parsed line it comes from is gone at the end of each turn of
// the loop in decode.
struct Sent {
  std::string token;
  Value op;
};
std::vector<Sent> decode(const std::vector<std::string>& lines) {
  std::vector<Sent> out;
  for (const auto& line : lines) {
    auto v = quelvo::json::parse(line);
    // This records a failure but does not stop the helper, which returns a value and so cannot use
    // ASSERT.
    EXPECT_TRUE(v) << line;
    // A line without a token or an op is dropped without a message of its own. The callers notice
    // it because they assert the number of decoded requests before indexing into them.
    if (!v || !v->find("token") || !v->find("op")) continue;
    out.push_back({v->find("token")->as_string(), *v->find("op")});
  }
  return out;
}
// A missing or non-string member comes back as text such as "<model_id missing>", so a failed
// comparison names the key at fault instead of crashing on null.
std::string member(const Value& op, const char* key) {
  const Value* m = op.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : "<" + std::string(key) + " missing>";
}

// The desktop relay on the far side of the host's pipe pair: one answer per
// request line until the host closes its end.
std::vector<std::string> relay_until_end(int requests, int answers) {
  std::vector<std::string> lines;
  std::string line;
  char c;
  // The loop ends at end of file or on a read error, and a last piece without its newline is
  // dropped. End of file comes only when no process holds the write end any more, so the caller
  // must close its own copy before calling this.
  while (::read(requests, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    // The whole answer is written before the next request is read. That suits the bundle, which
    // awaits each call before making the next one.
    std::string reply;
    for (const auto& l : scripted_answer(line)) reply += l + "\n";
    EXPECT_TRUE(proc::write_all(answers, reply));
    line.clear();
  }
  return lines;
}

TEST_F(HostProgram, InferenceIsRelayedOverTheInheritedPipesWithThePlaceholderToken) {
  fs::path bundle = make_bundle(kLlmBundle, llm_caps());
  // Two one-way pipes: req carries request lines from the host to the test, ans carries the
  // answers back.
  auto req = proc::make_pipe().value();
  auto ans = proc::make_pipe().value();
  auto args = run_args(bundle);
  // The option's order is read end, then write end, as seen by the host: it reads answers on 3 and
  // writes requests on 4, which matches the mapping handed to start on the next line.
  args.insert(args.end(), {"--llm-channel", "3,4"});
  Run run = start(args, true, false, {}, {{3, ans.read.get()}, {4, req.write.get()}});
  // The test's copies of the host's ends go away only after start has passed them on. If the test
  // kept req.write open, relay_until_end would wait for an end of file that never comes, even
  // after the host had exited.
  ans.read.reset();
  req.write.reset();
  // The relay runs on the test's own thread and must come before finish, because the bundle cannot
  // reach its process.exit until its requests are answered.
  std::vector<std::string> lines = relay_until_end(req.read.get(), ans.write.get());
  EXPECT_EQ(finish(run), 0);
  EXPECT_THAT(slurp(run.out), HasSubstr("BUNDLE_HOST_LLM channel=3,4\n"));
  EXPECT_THAT(slurp(run.out), HasSubstr(kLlmAnswers));

  auto sent = decode(lines);
  // ASSERT rather than EXPECT, since the lines below index up to sent[2].
  ASSERT_EQ(sent.size(), 3u);
  // Request ids are the host's process id, a dash and a counter from 0 that generate and embed
  // share. A host with pid 4210 sends 4210-0, 4210-1 and 4210-2.
  const std::string pid = std::to_string(run.process.pid());
  for (const auto& s : sent) EXPECT_EQ(s.token, "relayed_via_desktop");
  EXPECT_EQ(member(sent[0].op, "kind"), "generate");
  EXPECT_EQ(member(sent[0].op, "request_id"), pid + "-0");
  EXPECT_EQ(member(sent[0].op, "model_id"), "m");
  // The bundle passes no token limit, so 512 is what the host fills in by itself.
  EXPECT_EQ(*sent[0].op.find("max_tokens"), Value::from_u64(512));
  EXPECT_EQ(member(sent[1].op, "kind"), "embed");
  EXPECT_EQ(member(sent[1].op, "request_id"), pid + "-1");
  EXPECT_EQ(member(sent[1].op, "model_id"), "qwen3-embedding-06b");
  EXPECT_EQ(member(sent[1].op, "text"), "abc");
  EXPECT_EQ(member(sent[2].op, "request_id"), pid + "-2");
}

TEST_F(HostProgram, InferenceDialsTheLoopbackEndpointWithTheDeliveredToken) {
  // The stub answers with the same scripted_answer as the relay, so both transports are held to
  // the same kLlmAnswers.
  auto stub = quelvo::testing::SidecarStub::start(
      [](std::string_view line) { return quelvo::testing::SidecarReply{scripted_answer(line)}; });
  ASSERT_TRUE(stub) << stub.error();
  // The reference points into stub, which lives to the end of the test, so the recorded requests
  // can still be read after the host has exited.
  auto& sidecar = **stub;
  fs::path bundle = make_bundle(kLlmBundle, llm_caps());
  const std::string token = "Launch-token_7f3e";
  auto args = run_args(bundle);
  args.insert(args.end(), {"--llm-endpoint", sidecar.endpoint()});
  Run run = start(args, true, /*control_pipe=*/true);
  // The token travels as one line on the host's standard input, so it appears neither among the
  // arguments nor in the options this test passes.
  ASSERT_TRUE(proc::write_all(run.stdin_write, quelvo::bundle_spec::write_token_frame(token) + "\n"));
  EXPECT_EQ(finish(run), 0);
  const std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_LLM endpoint=" + sidecar.endpoint() + "\n"));
  EXPECT_THAT(out, HasSubstr(kLlmAnswers));
  // Both streams are searched, because the endpoint notice goes to standard output while the
  // warnings in the option table below go to standard error.
  EXPECT_THAT(out + slurp(run.err), Not(HasSubstr(token)));
  auto sent = decode(sidecar.requests());
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(s.token, token);
  EXPECT_EQ(member(sent[1].op, "model_id"), "qwen3-embedding-06b");
}

TEST_F(HostProgram, WithoutAnInferenceOptionTheBundleHearsThereIsNoSidecar) {
  fs::path bundle = make_bundle(kLlmBundle, llm_caps());
  Run run = start(run_args(bundle));
  EXPECT_EQ(finish(run), 0);
  const std::string none =
      "[__quelvo.llm] no inference sidecar is configured for this host (the application starts one and passes its "
      "endpoint on launch)";
  // Three entries here, not four: the first generate throws before it reaches its two pushes, so
  // each call leaves one copy of the same message.
  EXPECT_THAT(slurp(run.out), HasSubstr("LLM [\"" + none + "\",\"" + none + "\",\"" + none + "\"]\n"));
  // An absent option is not a misconfiguration, so neither a notice nor a warning may be printed.
  EXPECT_THAT(slurp(run.out), Not(HasSubstr("BUNDLE_HOST_LLM")));
  EXPECT_THAT(slurp(run.err), Not(HasSubstr("inference")));
}

TEST_F(HostProgram, InferenceOptionsAreReportedWithoutTheToken) {
  struct Row {
    std::vector<std::string> options;
    std::optional<std::string> token;  // the token frame written to the control pipe
    std::string out_line, err_line;    // each empty when nothing is expected there
  };
  const std::string channel_warn = "BUNDLE_HOST_WARN inference channel not configured: ";
  const std::string endpoint_warn = "BUNDLE_HOST_WARN inference sidecar not configured: bad sidecar endpoint: ";
  // The length limit in this pattern is checked from both sides below: 512 characters are
  // accepted, 513 and the empty token are refused, and so is "Good.token" because of its dot.
  const std::string rejected = "BUNDLE_HOST_WARN inference token rejected: launch token is not [0-9a-zA-Z_-]{1,512}\n";
  const std::string good = "Good-token_123";
  const Row rows[] = {
      {{"--llm-channel", "1234,5678"}, std::nullopt, "BUNDLE_HOST_LLM channel=1234,5678\n", ""},
      {{"--llm-channel", "1234"}, std::nullopt, "", channel_warn + "1234 is not <read>,<write>\n"},
      {{"--llm-channel", "0,5678"}, std::nullopt, "", channel_warn + "read handle 0 is not a real handle\n"},
      {{"--llm-channel", "12,34,56", "--llm-endpoint", "127.0.0.1:5000"}, good, "",
       channel_warn + "write handle 34,56: invalid digit found in string\n"},
      {{"--llm-endpoint", "127.0.0.1:5000", "--llm-channel"}, good, "BUNDLE_HOST_LLM endpoint=127.0.0.1:5000\n", ""},
      {{"--llm-endpoint", "127.0.0.1:5000"}, std::nullopt, "", "BUNDLE_HOST_WARN no inference token on the control pipe\n"},
      {{"--llm-endpoint", "127.0.0.1:5000"}, std::string(512, 'k'), "BUNDLE_HOST_LLM endpoint=127.0.0.1:5000\n", ""},
      {{"--llm-endpoint", "127.0.0.1:5000"}, std::string(513, 'k'), "", rejected},
      {{"--llm-endpoint", "127.0.0.1:5000"}, "", "", rejected},
      {{"--llm-endpoint", "127.0.0.1:5000"}, "Good.token", "", rejected},
      {{"--llm-endpoint", "localhost:5000"}, good, "", endpoint_warn + "localhost:5000"},
      {{"--llm-endpoint", "10.0.0.1:5000"}, good, "", endpoint_warn + "10.0.0.1"},
      {{"--llm-endpoint", "127.0.0.2:5000"}, good, "BUNDLE_HOST_LLM endpoint=127.0.0.2:5000\n", ""},
  };
  fs::path bundle = make_bundle("process.exit(0);");
  for (const Row& row : rows) {
    std::string name = ::testing::PrintToString(row.options) + " token " + (row.token ? *row.token : "none");
    auto args = run_args(bundle);
    args.push_back("--verify-only");
    args.insert(args.end(), row.options.begin(), row.options.end());
    Run run = start(args, true, /*control_pipe=*/true);
    if (row.token) {
      ASSERT_TRUE(proc::write_all(run.stdin_write, quelvo::bundle_spec::write_token_frame(*row.token) + "\n"));
    } else {
      ::close(run.stdin_write);
      // The write end was closed without a frame, so the host reads end of input where a token was
      // due. The -1 marks the descriptor as gone, so that its number is not used again through
      // run.
      run.stdin_write = -1;
    }
    EXPECT_EQ(finish(run), 0) << name;
    const std::string out = slurp(run.out), err = slurp(run.err);
    if (!row.out_line.empty()) {
      EXPECT_THAT(out, HasSubstr(row.out_line)) << name;
    } else {
      EXPECT_THAT(out, Not(HasSubstr("BUNDLE_HOST_LLM"))) << name;
    }
    if (!row.err_line.empty()) {
      EXPECT_THAT(err, HasSubstr(row.err_line)) << name;
    } else {
      EXPECT_THAT(err, Not(HasSubstr("inference"))) << name;
    }
    // The empty token has to be left out, since an empty string is found in any text and the check
    // would fail.
    if (row.token && row.token->size() > 3) {
      EXPECT_THAT(out + err, Not(HasSubstr(*row.token))) << name;
    }
  }
}

}  // namespace
