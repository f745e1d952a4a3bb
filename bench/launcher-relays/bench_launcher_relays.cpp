// The launcher's relays beside what they relay to. Inference: a short
// generation and a status op from a host-side channel client through the
// relay's pipes, against the inference client straight to the same sidecar.
// Store: ops with 64 KiB bodies through the store relay's op channel, against
// the holder's loopback relay (/op) on the same holder.
#include <quelvo/base/http.h>
#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/store_holder/config.h>
#include <quelvo/store_holder/holder.h>
#include <quelvo/store_holder/relay.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "quelvo/bench/result.h"

namespace {

namespace fs = std::filesystem;
namespace nr = quelvo::node_runner;
namespace lb = quelvo::llm_bridge;
namespace pp = quelvo::platform::process;
namespace shh = quelvo::store_holder;
using SteadyClock = std::chrono::steady_clock;

// Fractional seconds on the monotonic clock, so a change of the system time in mid-run cannot bend
// a figure. Callers scale by 1e3 where they print milliseconds.
double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// One fixed request, built once in `inference` and sent by both clients, so the two sides are
// timed on the same work. The model id has to match the folder name, the Load op and the grant
// there.
lb::Op generate() {
  lb::GenerateRequest g;
  g.request_id = "bench";
  g.model_id = "llama";
  g.prompt = "hello";
  g.max_tokens = 8;
  return lb::Op(std::move(g));
}

// Seconds per call over one round of `n` calls.
double per_call(const lb::LlmBridge& client, const lb::Op& op, int n) {
  auto t = SteadyClock::now();
  for (int i = 0; i < n; ++i) {
    auto frame = lb::llm_bridge_call(client, op, {});
    // Every call is checked on either path, so an error that comes back quickly ends the run
    // instead of passing for a fast call. `frame.error()` is read only when there is no frame at
    // all.
    if (!frame || !std::holds_alternative<lb::ResultFrame>(*frame))
      quelvo::bench::reference_failed(frame ? "the sidecar answered an error" : frame.error().text());
  }
  return seconds_since(t) / n;
}

// Times both ops over the two routes to one sidecar. The model file and the sidecar's environment
// variable are set before the runner starts the sidecar, and `root` must be a fresh folder because
// `copy_file` throws when the target already exists.
void inference(const fs::path& root) {
  fs::create_directories(root / "data" / "models" / "llama" / "r1");
  fs::copy_file(BENCH_MODEL, root / "data" / "models" / "llama" / "r1" / "llama.gguf");
  ::setenv("QUELVO_LLM_SIDECAR_EXE", BENCH_SIDECAR, 1);
  nr::NodeRunnerDeps d;
  d.data_dir = [root]() -> quelvo::Result<fs::path, std::string> { return root / "data"; };
  auto runner = nr::NodeRunner::create(std::move(d));
  auto sidecar = nr::llm_sidecar_supervise(*runner);
  if (!sidecar) quelvo::bench::reference_failed("no sidecar");
  auto direct = lb::llm_bridge_new(lb::check_sidecar_addr(sidecar->endpoint).value(), sidecar->token);
  // Loaded once through the direct client before any timing, so neither side's rounds carry the
  // cost of loading the model.
  if (auto loaded = lb::llm_bridge_call(direct, lb::Op(lb::op::Load{"llama"}), {}); !loaded)
    quelvo::bench::reference_failed(loaded.error().text());
  nr::LlmGrant grant;
  grant.generate = grant.load_models = true;
  grant.allowed_models = {"llama"};
  // The relay opens onto the sidecar that `direct` already talks to. Both clients therefore share
  // one process and one loaded model, and what differs is the path to it.
  auto ends = nr::open_llm_relay(*sidecar, grant, "bench");
  if (!ends) quelvo::bench::reference_failed("no relay");
  // As the bundle host holds its two ends.
  auto relayed = lb::llm_bridge_from_channel(ends->answer_read.release(), ends->request_write.release(),
                                             "relayed_via_desktop");

  std::printf("%-22s %-14s %-14s %s\n", "op", "direct_ms", "relay_ms", "ratio");
  const std::pair<const char*, lb::Op> ops[] = {{"generate 8 tokens", generate()}, {"status", lb::Op(lb::op::Status{})}};
  for (const auto& [name, op] : ops) {
    // The call count follows the op: 15 rounds make 150 timed generations per side, but 6000
    // status calls, whose longer rounds average out clock and scheduling noise.
    const int n = std::string(name) == "status" ? 400 : 10;
    (void)per_call(direct, op, 2);
    // Short rounds taken in turn, the best of each side: a busy machine slows
    // both alike, and many short rounds find a quiet moment for each.
    double a = 1e9, b = 1e9;
    for (int round = 0; round < 15; ++round) {
      a = std::min(a, per_call(direct, op, n));
      b = std::min(b, per_call(relayed, op, n));
    }
    // Relay time over direct time, so lower is better: 2.00 ms direct and 2.10 ms relayed give
    // 1.050. The status row is printed and reported too, but without a goal.
    std::printf("%-22s %-14.3f %-14.3f %.3f\n", name, a * 1e3, b * 1e3, b / a);
    quelvo::bench::print_result(std::string("inference relay: ") + name,
                                "the inference client straight to the same sidecar", b / a,
                                std::string(name) == "status" ? "" : "<= 1.05");
  }
  // Stops the sidecar before `main` deletes the folder that holds its model.
  nr::kill_llm_sidecar(*runner);
}

struct Rate {
  double per_second = 0;
  double p99_ms = 0;
};

// Runs `call` one at a time, so the rate is that of a single caller waiting for each answer. `n`
// must be positive, since the percentile is read from the sorted samples by index.
Rate measure(int n, const std::function<void()>& call) {
  std::vector<double> each;
  // Reserved up front so that growing the vector does not land inside the timed loop.
  each.reserve(n);
  auto all = SteadyClock::now();
  for (int i = 0; i < n; ++i) {
    auto t = SteadyClock::now();
    call();
    each.push_back(seconds_since(t) * 1e3);
  }
  double total = seconds_since(all);
  std::sort(each.begin(), each.end());
  // The rate uses the whole loop's time, the percentile the single samples. With n = 2000 the
  // index is 1980, which leaves 19 slower calls above it.
  return {n / total, each[static_cast<std::size_t>(n * 0.99)]};
}

void store(const fs::path& root) {
  auto holder = shh::Holder::open(shh::store_holder_config_new(root / "store"));
  if (!holder) quelvo::bench::reference_failed("the holder did not open");
  std::shared_ptr<shh::Holder> shared(std::move(*holder));
  // One target serves both the loopback listener and the pipe relay, so both reach the same open
  // holder.
  auto target = std::make_shared<shh::StoreRelayTarget>(shh::HolderEndpoint::for_holder(shared, [] {}));
  auto loopback = shh::store_loopback_listen(target, "bench-token");
  if (!loopback) quelvo::bench::reference_failed(loopback.error());

  // 64 KiB bodies the holder reads and answers (an op kind it has no route for).
  const std::string body = R"({"op_id":"bench","kind":"bench","pad":")" + std::string(65536 - 45, 'p') + "\"}";
  // The JSON around the padding takes 41 bytes, so the body is 65491 + 41 = 65532 bytes, just
  // under the limit. Lengthening a field here means shortening the padding.
  if (body.size() > 65536) quelvo::bench::reference_failed("the body is over the limit");
  // The body travels as a JSON string inside the line, so its quotes must be escaped: {"op_id"
  // becomes {\"op_id\". Quotes and backslashes are enough because this body holds no control
  // characters.
  std::string escaped;
  for (char c : body) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // The newline ends the op. It is built once, outside the timed calls, so the escaping is not
  // charged to the relay.
  const std::string line = R"({"t":"op","v":")" + escaped + "\"}\n";

  quelvo::http::Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string((*loopback)->port()) + "/op";
  auto over_loopback = [&] {
    auto a = client.send(quelvo::http::Request{.method = "POST",
                                               .url = url,
                                               .headers = {{"Authorization", "Bearer bench-token"}},
                                               .body = body});
    if (!a || a->status != 200) quelvo::bench::reference_failed("the loopback relay did not answer 200");
  };

  auto ends = nr::open_store_relay(target, "bench", quelvo::system_clock());
  if (!ends) quelvo::bench::reference_failed(ends.error());
  // Kept across calls, with `answer` reused as well, so setting up a reader is not part of each
  // timed op.
  quelvo::fdio::LineReader answers(ends->ends[0].get());
  std::string answer;
  // Writes one line and waits for one answer before returning. With never more than one op under
  // way, the answer read belongs to the op just written.
  auto over_pipes = [&] {
    if (!quelvo::fdio::write_all(ends->ends[1].get(), line) ||
        answers.read_line(answer) != quelvo::fdio::ReadStatus::line || !answer.starts_with(R"({"status":200)"))
      std::fprintf(stderr, "the store relay failed: %s\n", answer.substr(0, 80).c_str()), std::exit(1);
  };
  const int n = 2000;
  (void)measure(50, over_loopback);
  (void)measure(50, over_pipes);
  Rate a = measure(n, over_loopback);
  Rate b = measure(n, over_pipes);
  std::printf("%-22s %-14s %-14s\n", "64 KiB ops", "ops_per_s", "p99_ms");
  std::printf("%-22s %-14.0f %-14.3f\n", "loopback relay /op", a.per_second, a.p99_ms);
  std::printf("%-22s %-14.0f %-14.3f\n", "store relay", b.per_second, b.p99_ms);
  // Here a higher ratio is better, as it compares rates. The p99 ratio below compares times, so
  // there lower is better, and it carries no goal.
  quelvo::bench::print_result("store relay, 64 KiB ops per second", "the holder's loopback relay on the same holder",
                              b.per_second / a.per_second, ">= 1.00");
  quelvo::bench::print_result("store relay, p99 of 64 KiB ops", "the holder's loopback relay on the same holder",
                              b.p99_ms / a.p99_ms, "");
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  quelvo::log::set_threshold(quelvo::log::Level::error);
  // A writable array, because `mkdtemp` replaces the X's in place.
  char tmpl[] = "/tmp/quelvo-bench-relays-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  inference(root);
  store(root);
  // With an error code, a failed clean-up does not throw after the figures are already printed.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
