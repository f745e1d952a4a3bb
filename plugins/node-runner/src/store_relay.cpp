// The store relay: a privileged bundle host's op and declaration channels to
// the storage holder, over pipes, one request line and one answer line at a
// time. Request contents are never logged.
#include <quelvo/base/fd_lines.h>
#include <quelvo/base/log.h>
#include <quelvo/base/threads.h>
#include <quelvo/base/utf8.h>
#include <quelvo/node_runner/node_runner.h>

#include <fmt/format.h>

#include <map>
#include <cerrno>
#include <thread>

#include "internal.h"

namespace quelvo::node_runner {

namespace pp = platform::process;
namespace bs = bundle_spec;
namespace shh = store_holder;

namespace {

constexpr std::string_view kUnserialisable = R"({"status":500,"body":"{\"ok\":false,\"error\":\"frame_unserialisable\"}"})";

// When each status code last got a warning. The map is shared by the relay threads of the whole
// process and keyed by code alone, so a 404 on the op channel also silences a 404 on the
// declaration channel.
struct RefusalLog {
  std::mutex mu;
  std::map<std::uint16_t, Clock::MonoTime> last;  // guarded by mu
};

// Never freed, because relay threads are detached: one still running while the process exits finds
// a live mutex and map.
RefusalLog& refusal_log() {
  static RefusalLog* log = new RefusalLog();  // lives for the process
  return *log;
}

}  // namespace

std::string_view store_channel_name(StoreChannel kind) {
  return kind == StoreChannel::op ? "store-relay-op" : "store-relay-declaration";
}

// The checks run before the holder is touched: an unreadable line gives 400, the wrong channel
// 404, a body too large 413. Only a request that passes them reaches the target.
bs::StoreAnswer store_relay_answer(const shh::StoreRelayTarget& target, std::string_view line, StoreChannel kind) {
  auto request = bs::read_store_request(line);
  if (!request) return bs::store_error_answer(400, "request_malformed");
  const bool op = request->kind == bs::StoreRequest::Kind::op;
  // Both sides must be op, or neither. An op request on the declaration channel compares true with
  // false and is refused.
  if (op != (kind == StoreChannel::op)) return bs::store_error_answer(404, "no_such_endpoint");
  if (op && request->body.size() > kStoreBodyMax) return bs::store_error_answer(413, "body_too_large");
  shh::RelayAnswer a = op ? target.op(request->body) : target.declaration();
  // A 200 body is turned into an answer by the bundle_spec helper; with another status the
  // holder's body is passed on as it stands.
  if (a.status == 200) return bs::store_answer_from_body(std::move(a.body));
  return bs::StoreAnswer{a.status, std::move(a.body)};
}

void store_relay_log_refusal(StoreChannel kind, std::uint16_t status, const Clock& clock) {
  auto& rl = refusal_log();
  std::lock_guard lock(rl.mu);
  const auto now = clock.monotonic();
  // A silenced refusal leaves the stored time alone. If it renewed it, a steady stream of refusals
  // would keep the window open and never be logged again.
  if (auto it = rl.last.find(status); it != rl.last.end() && now - it->second < kRefusalWindow) return;
  rl.last[status] = now;
  log::warn(kStoreRelayTarget,
            "store relay refused a frame on the {} channel with {} (at most one line per code per {} min; the frame "
            "itself is not logged)",
            store_channel_name(kind), status, std::chrono::duration_cast<std::chrono::minutes>(kRefusalWindow).count());
}

// Serves one channel until its input ends, a read or write fails, or a line is over-long or not
// UTF-8. A refused request is answered and the loop goes on; the caller closes both descriptors
// afterwards.
void store_relay_run(const shh::StoreRelayTarget& target, StoreChannel kind, int request_fd, int answer_fd,
                     std::string_view script_id, const Clock& clock) {
  fdio::LineReader reader(request_fd, fdio::LastLine::keep, kStoreLineMax);
  bool first_declaration_logged = false;
  std::string line;
  for (;;) {
    auto got = reader.read_line(line);
    // errno is read straight after the failed read, before another call can change it; EMSGSIZE
    // alone marks an over-long line.
    const bool over = got == fdio::ReadStatus::failed && errno == EMSGSIZE;
    if (got == fdio::ReadStatus::end || (got == fdio::ReadStatus::failed && !over)) return;
    if (over) {
      log::warn(kStoreRelayTarget,
                "store relay closed the {} channel: a request frame ran past {} bytes without ending (the frame is not "
                "logged); the host keeps no store channel until it restarts",
                store_channel_name(kind), kStoreLineMax);
      return;
    }
    if (!utf8::is_valid(line)) return;
    // A blank line gets no answer, so the host must not wait for one.
    if (utf8::is_blank(line)) continue;
    bs::StoreAnswer answer = store_relay_answer(target, line, kind);
    if (answer.status != 200) store_relay_log_refusal(kind, answer.status, clock);
    if (!fdio::write_all(answer_fd, bs::write_store_answer(answer) + "\n")) return;
    if (kind == StoreChannel::declaration && answer.status == 200 && !first_declaration_logged) {
      first_declaration_logged = true;
      log::info(kStoreRelayTarget,
                "{}: store relay: first declaration answered 200 (the channel works end to end; later answers are not "
                "logged)",
                script_id);
    }
  }
}

// Starts one detached thread per channel and returns the host's four ends. The clock is kept by
// address, so it must outlive both threads; the target is kept by shared ownership.
Result<StoreRelayEnds, std::string> open_store_relay(std::shared_ptr<const shh::StoreRelayTarget> target,
                                                     const std::string& script_id, const Clock& clock) {
  // Every end is close-on-exec; the fence passes the host's four by number.
  auto op_request = pp::make_pipe();
  if (!op_request) return fail(std::string("pipe2 failed (op channel)"));
  auto op_answer = pp::make_pipe();
  if (!op_answer) return fail(std::string("pipe2 failed (op channel)"));
  auto decl_request = pp::make_pipe();
  if (!decl_request) return fail(std::string("pipe2 failed (declaration channel)"));
  auto decl_answer = pp::make_pipe();
  if (!decl_answer) return fail(std::string("pipe2 failed (declaration channel)"));

  auto start = [&](StoreChannel kind, pp::UniqueFd request, pp::UniqueFd answer) -> Result<void, std::string> {
    // The descriptors can only be moved; shared pointers let the thread's closure own them and
    // still be copied.
    auto in = std::make_shared<pp::UniqueFd>(std::move(request));
    auto out = std::make_shared<pp::UniqueFd>(std::move(answer));
    auto started = threads::start_detached(std::string(store_channel_name(kind)),
                                           [target, kind, in, out, id = script_id, clock = &clock] {
                                             store_relay_run(*target, kind, in->get(), out->get(), id, *clock);
                                             in->reset();
                                             out->reset();
                                           });
    if (!started)
      return fail(std::string(kind == StoreChannel::op ? "op" : "declaration") + " relay thread: " + started.error());
    return {};
  };
  QUELVO_TRY_VOID(start(StoreChannel::op, std::move(op_request->read), std::move(op_answer->write)));
  // If this start fails, the op thread is already running. Returning closes the local write end of
  // its request pipe, so that thread reads the end and finishes.
  QUELVO_TRY_VOID(start(StoreChannel::declaration, std::move(decl_request->read), std::move(decl_answer->write)));
  // This order is also the order of the numbers in --store-channel: op answer, op request,
  // declaration answer, declaration request.
  return StoreRelayEnds{{std::move(op_answer->read), std::move(op_request->write), std::move(decl_answer->read),
                         std::move(decl_request->write)}};
}

// args and inherit are touched only once the relay is open, so a failed attach leaves the launch
// as it was.
Result<void, std::string> attach_store_relay(NodeRunner& r, const std::string& script_id,
                                             std::vector<std::string>& args, std::vector<int>& inherit) {
  auto target = r.deps.store_relay_target();
  if (!target) {
    log::warn(kImpTarget, "{}: store relay NOT attached: no holder in this process; the bundle will declare js_shadow",
              script_id);
    return fail(std::string("no holder"));
  }
  auto ends = open_store_relay(std::move(target), script_id, r.clock());
  if (!ends) {
    log::warn(kImpTarget,
              "{}: store relay NOT attached: {}; the bundle falls back to the loopback and will declare js_shadow "
              "behind the fence",
              script_id, ends.error());
    return fail(ends.error());
  }
  std::string list;
  for (auto& fd : ends->ends) {
    if (!list.empty()) list += ",";
    // The number is read before release gives the descriptor up. From then on the holder of the
    // inherit list has to close it. Ends 7, 8, 9 and 10 become "7,8,9,10".
    list += std::to_string(fd.get());
    inherit.push_back(fd.release());
  }
  args.insert(args.end(), {"--store-channel", list});
  log::info(kImpTarget,
            "{}: store relay attached ({}; op and declaration on separate channels, no token inside the fence)",
            script_id, list);
  return {};
}

}  // namespace quelvo::node_runner
