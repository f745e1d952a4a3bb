// A bundle's inference through the real quelvo-bundle-host to the real
// quelvo-llm-sidecar serving its tiny test models, the way a launcher that
// hands the host the sidecar's endpoint and launch token wires them.
#include <poll.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "quelvo/bundle_spec/control_frame.h"

namespace {

using namespace host_test;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class BundleAgainstTheSidecar : public HostProgram {
 protected:
  // Models under the ids the host asks for: its fixed embedder and reranker
  // ids, and "llama" for generation.
  fs::path models() {
    fs::path dir = root_ / "models";
    const std::pair<const char*, const char*> ids[] = {
        {"llama", "llama"}, {"qwen3-embedding-06b", "bert"}, {"reranker", "rerank"}};
    for (auto [id, kind] : ids) {
      fs::create_directories(dir / id / "r1");
      fs::copy_file(fs::path(QUELVO_SIDECAR_FIXTURES) / (std::string(kind) + ".gguf"), dir / id / "r1" / "model.gguf");
    }
    return dir;
  }

  // Starts the sidecar with `token` on its standard input, which stays open
  // (the sidecar ends when it closes), and answers its loopback endpoint.
  std::string start_sidecar(const std::string& token) {
    auto in = proc::make_pipe().value();
    auto out = proc::make_pipe().value();
    proc::SpawnRequest req;
    req.exe = QUELVO_SIDECAR_BIN;
    req.argv = {req.exe, "--models-dir", models().string(), "--port", "0", "--n-ctx", "2048"};
    req.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    int err = ::open((root_ / "sidecar-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    req.fds = {{0, in.read.get()}, {1, out.write.get()}, {2, err}};
    auto p = proc::spawn(req);
    ::close(err);
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return "";
    sidecar_ = std::move(*p);
    in.read.reset();
    out.write.reset();
    EXPECT_TRUE(proc::write_all(in.write.get(), token + "\n"));
    sidecar_stdin_ = std::move(in.write);
    // Its announcements, up to the listening line; the end of the pipe ends the wait.
    std::string buf;
    char c;
    while (::read(out.read.get(), &c, 1) == 1) {
      if (c != '\n') {
        buf += c;
        continue;
      }
      if (buf.starts_with("SIDECAR_LISTENING ")) {
        sidecar_stdout_ = std::move(out.read);
        return buf.substr(std::string_view("SIDECAR_LISTENING ").size());
      }
      buf.clear();
    }
    ADD_FAILURE() << "the sidecar ended before listening: " << slurp(root_ / "sidecar-err");
    return "";
  }

  proc::Process sidecar_;
  proc::UniqueFd sidecar_stdin_, sidecar_stdout_;
};

TEST_F(BundleAgainstTheSidecar, GenerationEmbeddingRankingAndARefusalComeBack) {
  const std::string token = "Sidecar-token_e2e";
  const std::string endpoint = start_sidecar(token);
  ASSERT_THAT(endpoint, StartsWith("127.0.0.1:"));
  fs::path bundle = make_bundle(R"(
    (async () => {
      const q = __quelvo.llm, out = [];
      try {
        const g = await q.generate('hello', { modelId: 'llama', maxTokens: 4 });
        out.push(typeof g.response, g.backend);
      } catch (e) { out.push(e.message); }
      try { const v = await q.embed('the cat sat'); out.push(Array.isArray(v) && v.length); } catch (e) { out.push(e.message); }
      try {
        const r = await q.rerank('capital of france', ['paris', 'the dog']);
        out.push(r.map((s) => typeof s.score).join());
      } catch (e) { out.push(e.message); }
      try { await q.generate('hello', { modelId: 'absent' }); out.push('resolved'); } catch (e) { out.push(e.message); }
      console.log('REAL ' + JSON.stringify(out));
      process.exit(0);
    })();
  )",
                                Value::object().set("script", Value::object().set(
                                                                  "llm", Value::object()
                                                                             .set("enabled", Value::from_bool(true))
                                                                             .set("generate", Value::from_bool(true))
                                                                             .set("embed", Value::from_bool(true))
                                                                             .set("rerank", Value::from_bool(true))
                                                                             .set("allowed_models", Value::array()
                                                                                                        .push(Value::from_string("llama"))
                                                                                                        .push(Value::from_string("absent"))))));
  auto args = run_args(bundle);
  args.insert(args.end(), {"--llm-endpoint", endpoint});
  Run run = start(args, true, /*control_pipe=*/true);
  ASSERT_TRUE(proc::write_all(run.stdin_write, quelvo::bundle_spec::write_token_frame(token) + "\n"));
  EXPECT_EQ(finish(run), 0) << slurp(run.err);
  const std::string out = slurp(run.out);
  EXPECT_THAT(out, HasSubstr("BUNDLE_HOST_LLM endpoint=" + endpoint + "\n"));
  // The embedder of the fixtures writes 64 dimensions.
  EXPECT_THAT(out, HasSubstr(R"(REAL ["string","CPU",64,"number,number","[__quelvo.llm] EMODEL: )")) << slurp(run.err);
}

}  // namespace
