// The store relay's two channels against a scripted holder endpoint.
#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/process/fd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

namespace quelvo::node_runner {
namespace {

namespace pp = platform::process;
namespace shh = store_holder;
using namespace std::chrono_literals;

// Collects log messages so the tests can count them. The relay logs from its own thread while the
// test thread counts, so both sides take the mutex.
struct Capture final : log::Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void consume(const log::Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(r.message);
  }
  // Counts the messages that contain the given text, not its occurrences, over everything captured
  // since the test's setup. Expected counts are therefore running totals.
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) ++n;
    return n;
  }
};

// The body is spliced in without JSON escaping, so it must hold no quotes, backslashes or control
// characters. The frame around an empty body is 18 bytes, line feed included.
std::string op_line(const std::string& body) { return R"({"t":"op","v":")" + body + "\"}\n"; }
const std::string kDeclaration = "{\"t\":\"declaration\"}\n";

// An endpoint whose op answers "big" with 65537 bytes, "edge" with 65536 and
// anything else with its own length; the declaration is fixed.
struct Holder {
  // Counts the calls that reach the op handler. It is atomic because the handler can run on a
  // relay thread while the test reads it.
  std::atomic<int> ops{0};
  // The handler captures this Holder's address, so the Holder must stay in place and outlive every
  // relay that uses the target.
  std::shared_ptr<shh::StoreRelayTarget> target = std::make_shared<shh::StoreRelayTarget>(
      std::make_shared<shh::HolderEndpoint>(
          [this](std::string_view body) -> std::string {
            ++ops;
            if (body == "big") return std::string(65537, 'b');
            if (body == "edge") return std::string(65536, 'e');
            return "{\"len\":" + std::to_string(body.size()) + "}";
          },
          [] { return std::string(R"({"kinds":["blob"]})"); }, [] {}));
};

// One channel's relay thread, the test on the host's side.
struct Channel {
  pp::Pipe requests = pp::make_pipe().value();
  pp::Pipe answers = pp::make_pipe().value();
  std::thread thread;
  // Declared after the answers pipe because its initializer takes that pipe's descriptor.
  fdio::LineReader reader{answers.read.get()};
  Channel(const shh::StoreRelayTarget& target, StoreChannel kind, const Clock& clock) {
    int in = requests.read.get(), out = answers.write.get();
    // The target and clock are captured by reference and must outlive the Channel. The thread
    // starts in the constructor body, once the pipes and the reader exist.
    thread = std::thread([&target, kind, in, out, &clock, this] {
      store_relay_run(target, kind, in, out, "b.store", clock);
      // Closing the write end when the relay returns is what lets a waiting answer() see the end
      // of the stream instead of blocking.
      answers.write.reset();
    });
  }
  ~Channel() {
    // The relay's input has to end before the join; in the other order a relay still waiting for a
    // request would never return.
    requests.write.reset();
    thread.join();
  }
  // A failed assertion here leaves only send(), so the calling test carries on.
  void send(const std::string& text) { ASSERT_TRUE(fdio::write_all(requests.write.get(), text)); }
  std::string answer() {
    std::string line;
    // Any outcome other than a whole line reads as "<end>", so a read error looks the same as a
    // closed channel.
    if (reader.read_line(line) != fdio::ReadStatus::line) return "<end>";
    line.pop_back();
    return line;
  }
};

// Shortens an answer to its status plus the error code, or the body's length when there is no
// error. The body is a string that may itself hold JSON: {"len":3} has no error member and is 9
// bytes, giving "200 9". Text without a status, such as "<end>", comes back unchanged.
std::string status_of(const std::string& answer_line) {
  auto v = json::parse(answer_line);
  if (!v || !v->find("status")) return answer_line;
  std::string out = std::to_string(*v->find("status")->as_number().as_i64());
  auto body = v->find("body")->as_string();
  if (auto b = json::parse(body); b && b->is_object() && b->find("error")) out += " " + b->find("error")->as_string();
  else out += " " + std::to_string(body.size());
  return out;
}

class StoreRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    sink_ = log::add_sink(capture_);
    // Past any time an earlier test of this process logged a refusal at.
    static int tests = 0;
    // Refusal times outlast a test, while each test has a new clock. The first test starts 1000
    // hours on, the second 2000, so an earlier refusal can't suppress a line that a later test
    // expects.
    clock_.advance(std::chrono::hours(1000) * ++tests);
  }
  Holder holder_;
  ManualClock clock_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  log::SinkHandle sink_;
};

TEST_F(StoreRelay, EachRequestOnTheOpChannelGetsItsAnswerAndTheChannelStaysOpen) {
  Channel op(*holder_.target, StoreChannel::op, clock_);
  struct Case {
    std::string line;
    std::string answer;  // status and error code, or the body's length; "" for none
    int reaches_holder;
  };
  const std::vector<Case> cases = {
      {" \t\n", "", 0},
      {op_line("abc"), "200 9", 1},
      {"not json\n", "400 request_malformed", 0},
      {kDeclaration, "404 no_such_endpoint", 0},
      {op_line(std::string(65536, 'x')), "200 13", 1},
      {op_line(std::string(65537, 'x')), "413 body_too_large", 0},
      {op_line("edge"), "200 65536", 1},
      {op_line("big"), "500 result_too_large", 1},
      // A last line without its line feed counts once the host's end closes.
  };
  // Running total of expected handler calls. Each answer is read before the comparison, so the
  // handler has finished by then.
  int ops = 0;
  for (const auto& c : cases) {
    op.send(c.line);
    ops += c.reaches_holder;
    if (!c.answer.empty()) {
      EXPECT_EQ(status_of(op.answer()), c.answer) << c.line.substr(0, 40);
    }
    EXPECT_EQ(holder_.ops.load(), ops) << c.line.substr(0, 40);
  }
  // Drops the line feed, so only closing the pipe on the next line ends this request.
  op.send(op_line("tail").substr(0, op_line("tail").size() - 1));
  op.requests.write.reset();
  EXPECT_EQ(status_of(op.answer()), "200 9");
  EXPECT_EQ(op.answer(), "<end>");
  // 400, 404, 413 and 500 each once.
  EXPECT_EQ(capture_->count("store relay refused a frame on the store-relay-op channel with "), 4u);
}

TEST_F(StoreRelay, TheLineLimitIsExactAndAnOverLongLineClosesTheChannel) {
  Channel op(*holder_.target, StoreChannel::op, clock_);
  // The limit leaves out the line feed. Replacing the 18-byte empty frame with limit + 1 bytes in
  // total makes the text before the line feed exactly kStoreLineMax long.
  const std::string pad_at_limit = std::string(kStoreLineMax - op_line("").size() + 1, 'p');
  const std::string at_limit = op_line(pad_at_limit);
  ASSERT_EQ(at_limit.size(), kStoreLineMax + 1);
  op.send(at_limit);
  // The line passes the line limit and is refused for its body instead, which leaves the channel
  // open for the next step.
  EXPECT_EQ(status_of(op.answer()), "413 body_too_large");
  // This write is larger than a pipe usually holds and can block until the relay drains it, so it
  // runs beside the wait for the end of the stream.
  std::thread writer([&] { (void)fdio::write_all(op.requests.write.get(), std::string(kStoreLineMax + 1, ' ')); });
  EXPECT_EQ(op.answer(), "<end>");
  writer.join();
  EXPECT_EQ(capture_->count("store relay closed the store-relay-op channel: a request frame ran past 393280 bytes "
                            "without ending (the frame is not logged)"),
            1u);
}

TEST_F(StoreRelay, TheDeclarationChannelLogsItsFirstAnswerOnce) {
  Channel decl(*holder_.target, StoreChannel::declaration, clock_);
  decl.send(kDeclaration);
  EXPECT_EQ(decl.answer(), R"({"status":200,"body":"{\"kinds\":[\"blob\"]}"})");
  decl.send(op_line("abc"));
  EXPECT_EQ(status_of(decl.answer()), "404 no_such_endpoint");
  decl.send(kDeclaration);
  EXPECT_EQ(status_of(decl.answer()), "200 18");
  // The op frame was refused on this channel without reaching the op handler.
  EXPECT_EQ(holder_.ops.load(), 0);
  EXPECT_EQ(capture_->count("b.store: store relay: first declaration answered 200"), 1u);
}

TEST_F(StoreRelay, ARefusalIsLoggedOncePerStatusPerTenMinutes) {
  struct Step {
    std::chrono::seconds advance;
    std::uint16_t status;
    std::size_t lines_404, lines_400;
  };
  // The 404 at 0 s is logged, those at 10 s and 599 s are not, and the one at 600 s is. The 400
  // first logged at 11 s has its own window, so its repeat at 600 s, 589 s later, stays silent.
  const Step steps[] = {
      {0s, 404, 1, 0}, {10s, 404, 1, 0}, {1s, 400, 1, 1}, {588s, 404, 1, 1}, {1s, 404, 2, 1}, {0s, 400, 2, 1},
  };
  for (const auto& s : steps) {
    clock_.advance(s.advance);
    store_relay_log_refusal(s.status == 404 ? StoreChannel::op : StoreChannel::declaration, s.status, clock_);
    EXPECT_EQ(capture_->count("channel with 404 (at most one line per code per 10 min;"), s.lines_404);
    EXPECT_EQ(capture_->count("channel with 400 (at most one line per code per 10 min;"), s.lines_400);
  }
}

TEST_F(StoreRelay, WithoutAHolderTheHostGetsNoChannel) {
  auto r = NodeRunner::create(NodeRunnerDeps{});
  std::vector<std::string> args;
  std::vector<int> inherit;
  // A refused attach must leave both lists empty, since they are reused below for the successful
  // one.
  EXPECT_FALSE(attach_store_relay(*r, "b.priv", args, inherit));
  EXPECT_TRUE(args.empty());
  EXPECT_TRUE(inherit.empty());
  EXPECT_EQ(capture_->count("b.priv: store relay NOT attached: no holder in this process; the bundle will declare js_shadow"), 1u);

  NodeRunnerDeps d;
  d.store_relay_target = [this] { return std::shared_ptr<const shh::StoreRelayTarget>(holder_.target); };
  auto with = NodeRunner::create(std::move(d));
  ASSERT_TRUE(attach_store_relay(*with, "b.priv", args, inherit));
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--store-channel");
  ASSERT_EQ(inherit.size(), 4u);
  // The argument lists the inherited descriptors in order, so 7, 8, 9 and 10 would give
  // "7,8,9,10". The last two are the host's read and write ends of the declaration channel.
  EXPECT_EQ(args[1], std::to_string(inherit[0]) + "," + std::to_string(inherit[1]) + "," + std::to_string(inherit[2]) +
                         "," + std::to_string(inherit[3]));
  // The host's ends, as it uses them: a declaration over declR/declW.
  ASSERT_TRUE(fdio::write_all(inherit[3], kDeclaration));
  fdio::LineReader reader(inherit[2]);
  std::string line;
  ASSERT_EQ(reader.read_line(line), fdio::ReadStatus::line);
  EXPECT_EQ(status_of(line.substr(0, line.size() - 1)), "200 18");
  // Comes last because the exchange above uses these descriptors directly in the test process.
  close_inherited_handles(inherit);
}

}  // namespace
}  // namespace quelvo::node_runner
