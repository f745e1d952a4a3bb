/*
 * Tests the queue, the request registry and the entry points against real draft folders and a fake
 * engine. The tail of a file's bytes tells the engine whether to answer, fail or hang, so each
 * test steers outcomes through the files it adds. Tests push jobs, let them settle and then check
 * states, stored texts, engine calls and captured log lines. Hung readings are released in
 * TearDown, before the folder is removed.
 */
#include "quelvo/tasks/ocr_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>

#include "quelvo/base/crypto.h"
#include "quelvo/base/log.h"
#include "quelvo/tasks/stored_texts.h"

namespace quelvo::tasks {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
// In upper case on purpose of the checks: keys and the folder on disk use the lower-case form.
constexpr std::string_view kId = "0B5E8A8C-1D2E-4F30-9A1B-2C3D4E5F6A7B";

// Answers what `behave` says; a call for the bytes in `hang` waits for release().
class FakeEngine : public TextRecognizer {
 public:
  std::string name() const override { return "fake"; }
  std::string os() const override {
    // Counts down, so os_throws = 1 makes one call fail and the next succeed. read_one calls os()
    // on the worker, not on the engine thread.
    if (os_throws > 0) {
      --os_throws;
      throw std::runtime_error("the engine lost its system's name");
    }
    return "linux test";
  }
  Result<EngineReading, RecognizeFailure> recognize(std::string_view bytes,
                                                    const std::vector<std::string>& langs) const override {
    ++calls;
    // Blocks the engine thread until release(), which is how a reading overruns its timeout.
    if (bytes.ends_with("hang")) gate.wait();
    if (bytes.ends_with("fail")) return fail(RecognizeFailure::engine_failed);
    if (bytes.ends_with("bad")) return fail(RecognizeFailure::unopenable);
    EngineReading r;
    // Skips the 8 signature bytes that add() puts in front, so a file added as "one" reads as
    // "read one".
    r.lines = {{"read " + std::string(bytes.substr(8)), {0, 0, 1, 0.5}, std::nullopt}};
    // Two English variants, so the stored languages show that they are merged into a single "en".
    r.langs = {"en-US", "en_GB", "pl"};
    r.width = 10;
    r.height = 20;
    last_langs = langs;
    return r;
  }
  // A promise can be set once and a second call would throw. TearDown makes that call, so a test
  // must not.
  void release() { opened.set_value(); }

  // Mutable because the engine interface is const.
  mutable std::atomic<int> calls{0};
  mutable std::atomic<int> os_throws{0};
  mutable std::vector<std::string> last_langs;

 private:
  std::promise<void> opened;
  // Built from the promise, which must therefore be declared first. A shared future lets several
  // hung threads wait on the same gate.
  std::shared_future<void> gate = opened.get_future().share();
};

struct QueueTest : ::testing::Test {
  void SetUp() override {
    root = fsys::temp_directory_path() / ("quelvo-ocrq-" + *crypto::random_uuid_v4());
    drafts = std::make_shared<Drafts>(root);
    engine = std::make_shared<FakeEngine>();
  }
  void TearDown() override {
    // Has to come before the loop: a thread still at the gate would keep the live count above zero
    // for ever.
    engine->release();
    // Hung engine threads end once released; wait for them before the folder goes.
    while (queue.live_engine_threads() > 0) std::this_thread::sleep_for(5ms);
    fsys::remove_all(root);
  }
  // Adds a file with a PNG signature and the given tail, and returns its hash.
  std::string add(const std::string& tail) {
    auto f = draft_file_add(*drafts, kId, std::string("\x89PNG\r\n\x1a\n", 8) + tail, std::nullopt);
    EXPECT_TRUE(f);
    return f->sha256;
  }
  // The request is not part of the key, so job(sha).key finds a file's state whatever request it
  // was pushed with.
  OcrJob job(const std::string& sha, OcrRequest r = {}, bool retry = false) {
    return ocr_job_new("acct", drafts, kId, sha, std::move(r), retry);
  }
  // The 20 s are an upper bound against a stuck queue; the wait returns as soon as all keys have
  // settled.
  std::size_t settle(const std::vector<OcrFileKey>& keys) { return queue.wait(keys, std::chrono::steady_clock::now() + 20s); }

  fsys::path root;
  std::shared_ptr<Drafts> drafts;
  std::shared_ptr<FakeEngine> engine;
  OcrQueue queue;
  log::Capture logs;
};

TEST_F(QueueTest, ReadsAndStoresTheText) {
  std::string sha = add("one");
  OcrJob j = job(sha, OcrRequest{{"en", "pl"}});
  EXPECT_EQ(j.key.assignment, "0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b");
  queue.push(engine, j);
  EXPECT_EQ(settle({j.key}), 0u);
  EXPECT_EQ(queue.state(j.key), OcrFileState::done);
  auto t = *draft_text_read(*drafts, kId, sha);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->engine, "fake");
  EXPECT_EQ(t->text, "read one");
  EXPECT_EQ(t->langs, (std::vector<std::string>{"en", "pl"}));
  EXPECT_EQ(t->os, "linux test");
  ASSERT_TRUE(t->asked);
  EXPECT_EQ(t->asked->langs, (std::vector<std::string>{"en", "pl"}));
  EXPECT_EQ(engine->last_langs, (std::vector<std::string>{"en", "pl"}));
  EXPECT_EQ(*draft_text_attempt_note(*drafts, kId, sha), 2u);  // one attempt was noted

  // After the worker ended, a new file starts a new one.
  std::string second = add("two");
  queue.push(engine, job(second));
  EXPECT_EQ(settle({job(second).key}), 0u);
  EXPECT_EQ(queue.state(job(second).key), OcrFileState::done);
}

// The worker reads in order: a and b each hold an engine thread past their 1000 ms, so c finds two
// live threads and is put off.
TEST_F(QueueTest, HungEnginesAreGivenUpAndBoundedToTwo) {
  OcrRequest quick;
  quick.timeout = 1000ms;
  std::string a = add("a-hang"), b = add("b-hang"), c = add("c");
  for (const auto& s : {a, b, c}) queue.push(engine, job(s, quick));
  queue.push(engine, job(a, quick));  // already queued: dropped
  EXPECT_EQ(settle({job(a).key, job(b).key, job(c).key}), 0u);
  EXPECT_EQ(queue.state(job(a).key), OcrFileState::given_up);
  EXPECT_EQ(queue.state(job(b).key), OcrFileState::given_up);
  // Two overrunning readings still run: the third is not started.
  EXPECT_EQ(queue.state(job(c).key), OcrFileState::failed_for_now);
  // The duplicate push of a and the refused c both left the engine untouched.
  EXPECT_EQ(engine->calls.load(), 2);
  EXPECT_EQ(queue.live_engine_threads(), 2u);
  // The outer star opens the result, which must be a success; the optional inside is empty as
  // nothing was stored.
  EXPECT_FALSE(*draft_text_read(*drafts, kId, c));
}

// An engine that throws on the worker's side fails its file; the next one
// is read by the same worker.
TEST_F(QueueTest, AThrowingEngineFailsItsFileAndTheQueueGoesOn) {
  engine->os_throws = 1;
  std::string first = add("one"), second = add("two");
  queue.push(engine, job(first));
  queue.push(engine, job(second));
  EXPECT_EQ(settle({job(first).key, job(second).key}), 0u);
  EXPECT_EQ(queue.state(job(first).key), OcrFileState::failed_for_now);
  EXPECT_FALSE(*draft_text_read(*drafts, kId, first));
  EXPECT_TRUE(logs.contains("tasks: ocr: reading a file failed: the engine lost its system's name"));
  EXPECT_EQ(queue.state(job(second).key), OcrFileState::done);
  EXPECT_EQ((*draft_text_read(*drafts, kId, second))->text, "read two");
}

// The first round calls the engine for both files. The second round retries x-fail alone, which
// makes three calls, and that second failure is final.
TEST_F(QueueTest, FailuresRetryOnceThenGiveUp) {
  std::string f = add("x-fail"), bad = add("x-bad");
  auto keys = ocr_queue_missing(queue, engine, "acct", drafts, kId, {});
  ASSERT_EQ(keys.size(), 2u);
  settle(keys);
  // Relies on the keys coming back in the order in which the files were added.
  EXPECT_EQ(queue.state(keys[0]), OcrFileState::failed_for_now);
  EXPECT_EQ(queue.state(keys[1]), OcrFileState::given_up);
  ocr_queue_missing(queue, engine, "acct", drafts, kId, {});
  settle(keys);
  EXPECT_EQ(queue.state(keys[0]), OcrFileState::given_up);
  EXPECT_EQ(engine->calls.load(), 3);  // the unopenable file was not read again
}

TEST_F(QueueTest, ThirdAttemptIsNotStarted) {
  std::string sha = add("tried");
  // Plants a count of two earlier attempts. Noting the next one gives 3, which read_one refuses
  // before it starts the engine.
  std::ofstream(root / "0b5e8a8c-1d2e-4f30-9a1b-2c3d4e5f6a7b" / (sha + ".tries")) << "2";
  queue.push(engine, job(sha));
  settle({job(sha).key});
  EXPECT_EQ(queue.state(job(sha).key), OcrFileState::given_up);
  EXPECT_EQ(engine->calls.load(), 0);
  EXPECT_TRUE(logs.contains("tasks: ocr fake: tried 2 time(s) before and never finished — the file goes without text"));
}

// The same languages find a fitting text and cause no call. A different list no longer fits the
// stored request, so the done file is read again and its text replaced.
TEST_F(QueueTest, AChangedRequestRequeuesADoneFile) {
  std::string sha = add("again");
  auto keys = ocr_queue_missing(queue, engine, "acct", drafts, kId, OcrRequest{{"pl", "en"}});
  settle(keys);
  ocr_queue_missing(queue, engine, "acct", drafts, kId, OcrRequest{{"pl", "en"}});
  settle(keys);
  EXPECT_EQ(engine->calls.load(), 1);
  ocr_queue_missing(queue, engine, "acct", drafts, kId, OcrRequest{{"en"}});
  settle(keys);
  EXPECT_EQ(engine->calls.load(), 2);
  EXPECT_EQ((*draft_text_read(*drafts, kId, sha))->asked->langs, std::vector<std::string>{"en"});
}

TEST_F(QueueTest, EntryPoints) {
  OcrRequestRegistry registry;
  registry.register_task("acct", *json::parse(R"({"assignment_id":")" + std::string(kId) +
                                              R"(","ocr":{"langs":["de"],"timeout_ms":2000}})"));
  // Not a UUID, so it is not registered and the account keeps one assignment.
  registry.register_task("acct", *json::parse(R"({"assignment_id":"nope"})"));
  EXPECT_EQ(registry.request_for("acct", kId).langs, std::vector<std::string>{"de"});
  EXPECT_EQ(registry.assignments("acct").size(), 1u);

  // Its engine function returns an empty recognizer, so the file is not queued and has no state.
  OcrContext none{&queue, &registry, [] { return Recognizer(); }};
  std::string sha = add("entry");
  ocr_after_add(none, "acct", drafts, kId, sha);
  EXPECT_FALSE(queue.state(job(sha).key));
  EXPECT_TRUE(ocr_file_texts(none, "acct", drafts, kId, 0ms).empty());

  OcrContext cx{&queue, &registry, [this] { return Recognizer(engine); }};
  // Queues the file and waits up to the registered 2000 ms, so the text is there for the next call
  // even with a wait of zero.
  ocr_before_submit(cx, "acct", drafts, kId);
  auto texts = ocr_file_texts(cx, "acct", drafts, kId, 0ms);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{sha, "read entry"}));
  EXPECT_EQ(engine->last_langs, std::vector<std::string>{"de"});

  // With no active ids and a time after the registration, the entry is stale and goes.
  registry.remove_stale("acct", {}, std::chrono::steady_clock::now());
  EXPECT_TRUE(registry.assignments("acct").empty());
}

}  // namespace
}  // namespace quelvo::tasks
