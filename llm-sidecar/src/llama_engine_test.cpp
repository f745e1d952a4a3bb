/*
 * Runs the engine against real llama.cpp on tiny fixture models, and tests the greedy pick, the
 * rerank cut and the decode thread on their own. The fixture's tests share one engine, so loaded
 * models and the waiting context carry over from test to test; those that need a known state
 * unload or warm up first. Tests that read the context counters call settle() beforehand, because
 * contexts are made ahead on the decode thread. Many errors are compared by their exact text, so
 * rewording a message means changing it here too.
 */
#include "llama_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "quelvo/base/json.h"

#include "lines.h"

namespace quelvo::llm_sidecar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// One engine for the whole suite over the tiny fixture models; the gap
// between loads is zero so the suite does not wait ten seconds per model.
class LlamaEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes running side by side out of each other's
    // folders.
    root_ = new fs::path(fs::path(::testing::TempDir()) / ("sidecar-llama-models-" + std::to_string(::getpid())));
    fs::remove_all(*root_);
    for (const char* kind : {"llama", "bert", "bertnone", "rerank"}) {
      // Each fixture gets the folder layout the resolver searches, so its kind serves as its model
      // id.
      fs::create_directories(*root_ / kind / "rev1");
      fs::copy_file(fs::path(QUELVO_SIDECAR_FIXTURES) / (std::string(kind) + ".gguf"),
                    *root_ / kind / "rev1" / "model.gguf");
    }
    LineCapture quiet([](int, std::string_view) {});
    // This engine is dropped at once; what counts is that the back ends stay registered in the
    // process. The shared engine is constructed directly below and wouldn't load them itself.
    ASSERT_TRUE(new_llama_engine(EngineConfig{}));  // registers the back ends once
    Tuning fast;
    fast.gap = 0s;
    // A window of 512 tokens, batches of 128 and no offloaded layers: the tests below reckon with
    // these numbers.
    engine_ = new LlamaEngine(EngineConfig{*root_, 512, 128, std::nullopt}, 0, "CPU", fast);
  }
  static void TearDownTestSuite() {
    // Still null if the set-up stopped at its assertion, which delete accepts.
    delete engine_;
    fs::remove_all(*root_);
    delete root_;
  }
  // Computed anew at each call, so time spent in earlier tests doesn't eat into the allowance.
  static Deadline later() { return std::chrono::steady_clock::now() + 598s; }
  // A flag nobody raises.
  static const CancelFlag& idle() {
    static const CancelFlag flag;
    return flag;
  }
  // Leaves grammar, schema and streaming at their defaults; tests set them on the returned copy.
  static GenerateRequest request(std::string prompt, std::uint32_t max_tokens) {
    GenerateRequest r;
    r.request_id = "r";
    r.model_id = "llama";
    r.prompt = std::move(prompt);
    r.max_tokens = max_tokens;
    return r;
  }

  static fs::path* root_;
  static LlamaEngine* engine_;
};
fs::path* LlamaEngineTest::root_ = nullptr;
LlamaEngine* LlamaEngineTest::engine_ = nullptr;

TEST_F(LlamaEngineTest, ArgumentAndSchemaErrorsComeBeforeAnyLoad) {
  std::vector<std::string> lines;
  LineCapture capture([&](int, std::string_view l) { lines.emplace_back(l); });
  CancelFlag flag;
  // Both arguments are wrong here, and the empty prompt is the one reported.
  EXPECT_EQ(engine_->generate(request("", 0), flag, {}, later()).error().text(), "EINVAL: prompt is empty");
  EXPECT_EQ(engine_->generate(request("x", 0), flag, {}, later()).error().text(), "EINVAL: max_tokens is 0");
  auto bad = request("x", 4);
  bad.model_id = "bertnone";
  // An array schema without "items" can't be turned into a grammar. The request names another
  // model, and the capture staying empty shows that the refusal came before any load was reported.
  bad.schema = std::make_shared<json::Value>(*json::parse(R"({"type":"array"})"));
  EXPECT_THAT(engine_->generate(bad, flag, {}, later()).error().text(),
              ::testing::StartsWith("ESCHEMA: unsupported JSON Schema: an \"array\" needs \"items\""));
  EXPECT_TRUE(lines.empty());
  auto missing = request("x", 4);
  // This request is valid in itself, so it gets as far as resolving the model, and the error names
  // the folder that was looked for.
  missing.model_id = "nothere";
  EXPECT_THAT(engine_->generate(missing, flag, {}, later()).error().text(),
              ::testing::StartsWith("EMODEL: " + (*root_ / "nothere").string() + ": "));
}

TEST_F(LlamaEngineTest, PrefillChunksAndCounters) {
  CancelFlag flag;
  std::string prompt;
  for (int i = 0; i < 43; ++i) prompt += "hello world ";
  auto r = engine_->generate(request(prompt, 5), flag, {}, later());
  ASSERT_TRUE(r) << r.error().text();
  // More than 256 tokens means at least three chunks of 128, so the prefill really is split.
  ASSERT_GT(r->prompt_tokens, 256u);
  // Division rounded up: a prompt of 300 tokens gives 427 / 128 = 3 chunks.
  const std::uint32_t chunks = (r->prompt_tokens + 127) / 128;
  // One call for each prompt chunk and one for each generated token: 3 chunks and 5 tokens make 8.
  EXPECT_EQ(r->decode_calls, chunks + r->generated_tokens);
  // The model may end its text early, so the count is fixed only when the limit was what stopped
  // it.
  if (r->stop_reason == "max_tokens") {
    EXPECT_EQ(r->generated_tokens, 5u);
  }
  EXPECT_FALSE(r->cancelled);
  EXPECT_FALSE(r->stopped_after_us);
  EXPECT_EQ(r->backend, "CPU");
  EXPECT_EQ(r->n_ubatch, 128u);
  EXPECT_FALSE(r->gpu_offload);

  // At least 257 prompt tokens plus 300 is 557, beyond the window of 512.
  auto too_long = engine_->generate(request(prompt, 300), flag, {}, later());
  EXPECT_EQ(too_long.error().text(), "EINVAL: prompt (" + std::to_string(r->prompt_tokens) +
                                         " tokens) + max_tokens (300) exceeds the context window (512)");
  // In 32 bits a one-token prompt plus 4294967295 would wrap round to 0 and seem to fit, so the
  // sum has to be made without overflow.
  EXPECT_THAT(engine_->generate(request("x", 4294967295u), flag, {}, later()).error().text(),
              HasSubstr("exceeds the context window"));
}

TEST_F(LlamaEngineTest, StreamingEqualsTheWholeTextAndKeepsCharactersWhole) {
  // "é" is not in the vocabulary: the grammar forces its two byte tokens.
  CancelFlag flag;
  // Eight tokens leave room for the two bytes of "é", the "!" and the end of generation, so the
  // grammar rather than the limit ends the text.
  auto req = request("hello", 8);
  req.grammar = "root ::= \"é!\"";
  req.stream = true;
  std::vector<std::string> deltas;
  auto r = engine_->generate(req, flag, [&](std::string_view d) { deltas.emplace_back(d); }, later());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "é!");
  EXPECT_EQ(r->stop_reason, "eog");
  // The two bytes arrive as separate tokens, yet the first delta holds the whole character: half
  // of one must be kept back until the rest is there.
  EXPECT_EQ(deltas.front(), "é");
  std::string joined;
  for (const auto& d : deltas) joined += d;
  EXPECT_EQ(joined, r->text);

  // The sink is still passed, but without streaming it must not be called, and the text must come
  // out the same.
  req.stream = false;
  deltas.clear();
  auto quiet = engine_->generate(req, flag, [&](std::string_view d) { deltas.emplace_back(d); }, later());
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->text, r->text);
  EXPECT_TRUE(deltas.empty());
}

TEST_F(LlamaEngineTest, GrammarLimitsAndRefusals) {
  CancelFlag flag;
  auto req = request("hello", 3);
  req.grammar = "root ::= \"yes\"";
  // Just enough tokens for the last character: the limit is tested before
  // the end-of-generation token could be sampled.
  auto r = engine_->generate(req, flag, {}, later());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EngineError::Kind::Incomplete);
  EXPECT_THAT(r.error().text(), HasSubstr("hit max_tokens (3) before the grammar was satisfied"));
  // One more token leaves room for the end-of-generation token, which isn't counted:
  // generated_tokens stays at 3.
  req.max_tokens = 4;
  r = engine_->generate(req, flag, {}, later());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->text, "yes");
  EXPECT_EQ(r->generated_tokens, 3u);

  // A well-formed rule under another name: the grammar is refused for having no "root".
  req.grammar = "start ::= \"a\"";
  EXPECT_EQ(engine_->generate(req, flag, {}, later()).error().text(),
            "ESCHEMA: GBNF rejected: Grammar root not found in grammar string");
  // The open parenthesis makes this a syntax error, which is reported with a different text from
  // the missing root.
  req.grammar = "root ::= (";
  EXPECT_EQ(engine_->generate(req, flag, {}, later()).error().text(),
            "ESCHEMA: GBNF rejected: Grammar call returned null");

  // Cleared so that the schema alone constrains the output.
  req.grammar.reset();
  req.schema = std::make_shared<json::Value>(*json::parse(R"({"enum":["happy","sad"]})"));
  req.max_tokens = 12;
  r = engine_->generate(req, flag, {}, later());
  ASSERT_TRUE(r) << r.error().text();
  // The text is JSON, so the quotes belong to it.
  EXPECT_THAT(r->text, ::testing::AnyOf("\"happy\"", "\"sad\""));
}

TEST_F(LlamaEngineTest, CancelBeforePrefill) {
  CancelFlag flag;
  flag.request_cancel();
  auto r = engine_->generate(request("hello world", 5), flag, {}, later());
  // A cancelled generation is a result with its own stop reason, not an error, unlike a cancelled
  // embedding or rerank. No decode call may have been made for it.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stop_reason, "cancelled");
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(r->generated_tokens, 0u);
  EXPECT_EQ(r->decode_calls, 0u);
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->stopped_after_us);
}

TEST_F(LlamaEngineTest, EmbeddingsAreUnitLengthWithThePoolingRetry) {
  for (const char* model : {"bert", "bertnone"}) {
    auto r = engine_->embed(EmbedRequest{"", model, "the cat sat on the mat"}, idle(), later());
    ASSERT_TRUE(r) << model << ": " << r.error().text();
    EXPECT_EQ(r->dimensions, 64u);
    EXPECT_EQ(r->vector.size(), 64u);
    float sum = 0;
    for (float x : r->vector) sum += x * x;
    // The sum of squares is the squared length, and a length of 1 squares to 1, so no root is
    // needed.
    EXPECT_NEAR(sum, 1.0f, 1e-4) << model;
    EXPECT_GT(r->prompt_tokens, 2u);
  }
  EXPECT_EQ(engine_->embed(EmbedRequest{"", "bert", ""}, idle(), later()).error().text(), "EINVAL: text is empty");
}

TEST_F(LlamaEngineTest, RerankOrdersAndCuts) {
  RerankRequest req{"", "rerank", "capital of france", {"paris", "the dog sat", "mat", "hello world"}, std::nullopt};
  auto r = engine_->rerank(req, idle(), later());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->scores.size(), 4u);
  // Scores must come best first; equal neighbours are allowed.
  for (std::size_t i = 1; i < r->scores.size(); ++i) EXPECT_GE(r->scores[i - 1].score, r->scores[i].score);
  req.top_n = 2;
  auto top = engine_->rerank(req, idle(), later());
  ASSERT_TRUE(top);
  ASSERT_EQ(top->scores.size(), 2u);
  // Cutting to top_n must keep the head of the full ranking. The index refers to the document's
  // place in the request, not in the answer.
  EXPECT_EQ(top->scores[0].index, r->scores[0].index);
  // Documents are counted from 0, so the second one is number 1. One empty document refuses the
  // whole request, even with a good one before it.
  req.documents = {"paris", ""};
  EXPECT_EQ(engine_->rerank(req, idle(), later()).error().text(), "EINVAL: document 1 is empty");
  // The empty document is still in the request, so this also fixes that the query is checked
  // first.
  req.query = "";
  EXPECT_EQ(engine_->rerank(req, idle(), later()).error().text(), "EINVAL: query is empty");
}

// A raised flag or a passed deadline ends both before any scoring, with the
// reason; an embedding as much as a rerank.
TEST_F(LlamaEngineTest, EmbedAndRerankStopOnCancelAndDeadline) {
  RerankRequest rr{"", "rerank", "capital of france", {"paris", "the dog sat"}, std::nullopt};
  const EmbedRequest em{"", "bert", "the cat sat"};
  ASSERT_TRUE(engine_->rerank(rr, idle(), later()));
  ASSERT_TRUE(engine_->embed(em, idle(), later()));  // both resident: no load refuses the passed deadline
  CancelFlag raised;
  raised.request_cancel();
  // The clock doesn't run backwards, so each later check finds this deadline reached.
  const Deadline passed = std::chrono::steady_clock::now();
  EXPECT_EQ(engine_->rerank(rr, raised, later()).error().text(),
            "ECANCELLED: the rerank was cancelled after 0 of 2 documents; no scores are answered");
  EXPECT_EQ(engine_->rerank(rr, idle(), passed).error().text(),
            "EDEADLINE: the rerank ran past the caller's deadline after 0 of 2 documents; no scores are answered");
  EXPECT_EQ(engine_->embed(em, raised, later()).error().text(),
            "ECANCELLED: the embedding was cancelled; nothing was embedded");
  EXPECT_EQ(engine_->embed(em, idle(), passed).error().text(),
            "EDEADLINE: the embedding ran past the caller's deadline; nothing was embedded");
}

TEST_F(LlamaEngineTest, LoadUnloadAndStatus) {
  ASSERT_TRUE(engine_->load("llama", later()));
  ASSERT_TRUE(engine_->load("llama", later()));  // resident: nothing happens
  auto s = engine_->status();
  EXPECT_TRUE(s.llama);
  EXPECT_THAT(s.resident, ::testing::Contains("llama"));
  // Both optionals are filled, the inner one with 0, as the engine was built without offloaded
  // layers.
  EXPECT_EQ(s.gpu_layers, std::optional<std::optional<std::uint32_t>>(0u));
  EXPECT_THAT(s.devices, ::testing::Contains(::testing::Field(&DeviceInfo::type, "cpu")));
  // Unloading a model that isn't resident succeeds and changes nothing.
  ASSERT_TRUE(engine_->unload(std::string("never-loaded")));
  ASSERT_TRUE(engine_->unload(std::string("llama")));
  EXPECT_THAT(engine_->status().resident, ::testing::Not(::testing::Contains("llama")));
  // Without an id everything goes, including models that earlier tests left behind.
  ASSERT_TRUE(engine_->unload(std::nullopt));
  EXPECT_TRUE(engine_->status().resident.empty());
}

// Each generation takes a context nobody used before: the one made ahead
// (after a load, or while the previous generation ran) or one of its own.
TEST_F(LlamaEngineTest, EveryGenerationGetsAFreshContext) {
  ASSERT_TRUE(engine_->unload(std::nullopt));
  EXPECT_FALSE(engine_->context_counts().waiting);
  ASSERT_TRUE(engine_->load("llama", later()));
  // load() only queues the preparation, so the counters mean nothing until the decode thread has
  // caught up.
  engine_->settle();
  auto counts = engine_->context_counts();
  ASSERT_TRUE(counts.waiting) << "nothing made ahead after the load";
  EXPECT_EQ(counts.waiting_for, std::optional<std::string>("llama"));

  CancelFlag flag;
  // One that fails before any context is taken leaves the waiting one alone.
  std::string long_prompt;
  // These 120 words with 500 tokens to generate overrun the window, so the request is refused for
  // its size.
  for (int i = 0; i < 60; ++i) long_prompt += "hello world ";
  ASSERT_FALSE(engine_->generate(request(long_prompt, 500), flag, {}, later()));
  EXPECT_EQ(engine_->context_counts().waiting, counts.waiting);

  std::vector<std::uint64_t> served;
  // Limits of 1 are mixed in so that very short generations, too, must leave a context for the
  // next request.
  for (const std::uint32_t max_tokens : {6u, 1u, 3u, 1u}) {
    const auto before = engine_->context_counts();
    auto r = engine_->generate(request("hello", max_tokens), flag, {}, later());
    ASSERT_TRUE(r) << r.error().text();
    engine_->settle();
    const auto after = engine_->context_counts();
    if (before.waiting) {
      EXPECT_EQ(after.last_served, *before.waiting) << "the waiting context was passed over";
    }
    EXPECT_THAT(served, ::testing::Not(::testing::Contains(after.last_served))) << "a context served twice";
    served.push_back(after.last_served);
    ASSERT_TRUE(after.waiting) << "nothing made ahead for the next request";
    EXPECT_NE(*after.waiting, after.last_served);
    // A round makes two contexts at most: one on demand when none was waiting, and one ahead for
    // the next request.
    EXPECT_LE(after.made, before.made + 2);
  }

  // Unloading frees what waits for that model only.
  ASSERT_TRUE(engine_->unload(std::string("bert")));
  // The waiting context was made for "llama", so unloading "bert" must leave it in place.
  EXPECT_TRUE(engine_->context_counts().waiting);
  ASSERT_TRUE(engine_->unload(std::string("llama")));
  EXPECT_FALSE(engine_->context_counts().waiting);
  ASSERT_TRUE(engine_->load("llama", later()));
  engine_->settle();
  ASSERT_TRUE(engine_->context_counts().waiting);
  ASSERT_TRUE(engine_->unload(std::nullopt));
  EXPECT_FALSE(engine_->context_counts().waiting);
}

// A request that comes while the next context is being made waits for it and
// takes that one; neither blocks the other.
TEST_F(LlamaEngineTest, ARequestDuringThePreparationTakesTheNewContext) {
  ASSERT_TRUE(engine_->unload(std::nullopt));
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  bool first = true;
  std::uint64_t preparing = 0;
  // The hook holds references to this test's locals, so it has to be taken out again before they
  // go.
  engine_->on_context_made_ahead([&](std::uint64_t serial) {
    // Later contexts call the hook as well. Only the first may block, since setting the promise a
    // second time would throw.
    if (!std::exchange(first, false)) return;
    preparing = serial;
    entered.set_value();
    released.wait();
  });
  ASSERT_TRUE(engine_->load("llama", later()));
  entered.get_future().wait();  // the preparation holds the registry now

  std::optional<EngineResult<GenerateResult>> r;
  std::thread caller([&] {
    CancelFlag flag;
    r = engine_->generate(request("hello", 2), flag, {}, later());
  });
  // The caller may or may not have reached the registry lock by now. In either case it can't get
  // past it before the preparation ends, so it must find that context.
  release.set_value();
  caller.join();
  // Removed before the result is checked, because a failing assertion returns from the test at
  // once.
  engine_->on_context_made_ahead({});
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "no answer");
  EXPECT_EQ(engine_->context_counts().last_served, preparing);
  engine_->settle();
  ASSERT_TRUE(engine_->unload(std::nullopt));
}

// The greedy pick without the candidate copy chooses what llama.cpp's greedy
// sampler chooses: the first of the largest, scanning with `>`.
TEST(SidecarGreedyPick, AgreesWithOneScan) {
  // The reference to compare with. Every comparison with NaN is false, so a NaN in front is never
  // beaten: {nan, 9, 1} gives 0, while {1, nan, 9, nan} gives 2. Of equal values the first wins,
  // so {1, 5, 5, 2} gives 1.
  const auto scan = [](const std::vector<float>& v) {
    std::size_t s = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i] > v[s]) s = i;
    }
    return s;
  };
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<std::vector<float>> cases = {
      {}, {3.0f}, {1, 2, 3}, {3, 2, 1}, {1, 5, 5, 2}, {nan, 9, 1}, {1, nan, 9, nan}, {-0.0f, 0.0f}, {0.0f, -0.0f},
      {-inf, -inf}, {-1, inf, inf}, {nan, nan},
  };
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(-50, 50);
  // Sizes on both sides of 16 and just past 32, where a scan working in blocks would have a
  // remainder to handle.
  for (const std::size_t n : {15u, 16u, 17u, 33u, 1000u, 32362u}) {
    std::vector<float> v(n);
    // Quarters from -12.5 to 12.5 make 101 possible values, so the longer vectors are bound to
    // repeat some.
    for (float& x : v) x = static_cast<float>(pick(rng)) / 4.0f;  // ties are common
    if (n > 20) v[n / 3] = nan;
    cases.push_back(v);
  }
  for (const auto& v : cases) {
    EXPECT_EQ(llama::first_largest(v.data(), v.size()), v.empty() ? 0u : scan(v)) << ::testing::PrintToString(v);
  }
}

TEST(SidecarRerankPairs, CutsToTheWindow) {
  const auto seq = [](int from, int n) {
    std::vector<llama::Token> v;
    for (int i = 0; i < n; ++i) v.push_back(from + i);
    return v;
  };
  // Both lie outside the numbers used for query and document tokens, so each token in a result
  // shows where it came from.
  const llama::Token sep = 900, eos = 901;
  auto q = seq(1, 9);
  q.push_back(eos);  // 10 tokens ending in the end-of-sequence token
  // The 10 query tokens are cut to half the window, 4, with the last place kept for the
  // end-of-sequence token. The separator and 3 document tokens make up the 8.
  EXPECT_EQ(rerank_pair_tokens(q, sep, eos, seq(100, 10), 8),
            (std::vector<llama::Token>{1, 2, 3, eos, sep, 100, 101, 102}));
  auto pair = rerank_pair_tokens(seq(1, 3), sep, eos, seq(100, 100), 50);
  ASSERT_EQ(pair.size(), 50u);
  EXPECT_EQ(pair[3], sep);
  // 3 query tokens and the separator leave 46 places, so the document ends at 100 + 45 = 145.
  EXPECT_EQ(pair.back(), 145);
  // An exact fit: 2 + 1 + 2 = 5, and nothing is cut.
  EXPECT_EQ(rerank_pair_tokens(seq(1, 2), sep, eos, seq(100, 2), 5), (std::vector<llama::Token>{1, 2, sep, 100, 101}));
  EXPECT_TRUE(rerank_pair_tokens(q, sep, eos, seq(100, 2), 0).empty());
  // Half of 1 rounds down to 0, yet one query token is kept, and there is no room left for the
  // separator.
  EXPECT_EQ(rerank_pair_tokens(q, sep, eos, seq(100, 2), 1), (std::vector<llama::Token>{1}));
}

// A job that throws reaches its waiter as its own throw would, and the
// decode thread goes on with the jobs behind it.
TEST(DecodeThread, AJobThatThrowsEndsOnlyItself) {
  // Lines are captured on the decode thread and read on this one.
  std::mutex mu;
  std::vector<std::string> lines;
  LineCapture capture([&](int, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  DecodeThread decode;
  // Without its own thread, post() would run the job here and its throw would end the test.
  ASSERT_TRUE(decode.runs_apart());
  EXPECT_THROW(decode.run([] { throw std::runtime_error("no room for the context"); }), std::runtime_error);
  // Nobody waits for a posted job, so its throw ends as a diagnostic line instead of reaching a
  // caller.
  decode.post([] { throw std::runtime_error("the model went away"); });
  bool ran = false;
  // Jobs run one at a time in order, so once this returns the failed job before it is over and its
  // line has been written.
  decode.run([&] { ran = true; });
  EXPECT_TRUE(ran);
  std::lock_guard lock(mu);
  EXPECT_THAT(lines, ::testing::Contains("SIDECAR_WARN a decode job failed: the model went away"));
}

}  // namespace
}  // namespace quelvo::llm_sidecar
