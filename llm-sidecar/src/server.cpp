#include "quelvo/llm_sidecar/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lines.h"
#include "os_error.h"
#include "quelvo/base/threads.h"
#include "quelvo/base/utf8.h"
#include "quelvo/llm_bridge/llm_bridge.h"

namespace quelvo::llm_sidecar {

using namespace std::chrono_literals;

std::optional<std::uint32_t> parse_option_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

namespace {

// The value after the first argument equal to `name`; nullopt when the option
// is missing or last.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != name) continue;
    if (i + 1 >= args.size()) return std::nullopt;
    return args[i + 1];
  }
  return std::nullopt;
}

std::uint32_t numeric_option(const std::vector<std::string>& args, std::string_view name, std::uint32_t fallback) {
  const auto value = option_value(args, name);
  if (!value) return fallback;
  if (auto n = parse_option_number(*value)) return *n;
  diag("SIDECAR_WARN " + std::string(name) + " is not a number, using " + std::to_string(fallback));
  return fallback;
}

}  // namespace

Options read_options(const std::vector<std::string>& args) {
  Options o;
  if (auto dir = option_value(args, "--models-dir")) o.models_dir = *dir;
  o.n_ctx = numeric_option(args, "--n-ctx", 12288);
  o.n_ubatch = numeric_option(args, "--n-ubatch", 128);
  if (auto layers = option_value(args, "--gpu-layers"); layers && *layers != "auto") {
    o.gpu_layers = parse_option_number(*layers);
  }
  const auto default_line = static_cast<std::uint32_t>(o.line_timeout.count());
  const std::uint32_t line_ms = numeric_option(args, "--line-timeout-ms", default_line);
  if (line_ms == 0) {
    diag("SIDECAR_WARN --line-timeout-ms must be at least 1, using " + std::to_string(default_line));
  } else {
    o.line_timeout = std::chrono::milliseconds(line_ms);
  }
  return o;
}

std::uint32_t read_port(const std::vector<std::string>& args) { return numeric_option(args, "--port", 0); }

std::optional<std::string> read_token_line(int fd, std::size_t limit) {
  std::string line;
  char buf[8192];
  while (line.size() < limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    if (const auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      return line;
    }
    line.append(chunk);
  }
  if (line.empty()) return std::nullopt;
  return line;
}

Result<std::string, std::string> check_launch_token(const std::optional<std::string>& line) {
  static const std::string kNoToken =
      "no launch token on stdin: the sidecar and the bundle host are each handed one line by whoever launched them";
  if (!line || !utf8::is_valid(*line)) return fail(kNoToken);
  const std::string_view t = utf8::trim_unicode_space(*line);
  if (t.empty()) return fail(kNoToken);
  if (!llm_bridge::launch_token_well_formed(t)) return fail(std::string("launch token is not [0-9a-zA-Z_-]{1,512}"));
  return std::string(t);
}

bool tokens_equal(std::string_view e, std::string_view p) {
  const std::size_t m = e.size(), n = p.size();
  auto acc = static_cast<unsigned char>((m ^ n) & 0xFF);
  const std::size_t rounds = std::max<std::size_t>({m, n, 1});
  for (std::size_t i = 0; i < rounds; ++i) {
    unsigned char b = m == 0 ? 0 : static_cast<unsigned char>(e[i % m]);
    if (i < n) b = static_cast<unsigned char>(b ^ static_cast<unsigned char>(p[i]));
    acc = static_cast<unsigned char>(acc | b);
  }
  return acc == 0 && m == n;
}

std::string gpu_kind_summary(const std::vector<std::string>& types) {
  bool igpu = false;
  for (const auto& t : types) {
    if (t == "gpu") return "discrete";
    igpu = igpu || t == "igpu";
  }
  return igpu ? "integrated" : "none";
}

std::string backend_line(const SidecarStatus& s, const Options& o) {
  std::string layers = "0";
  if (s.gpu_layers && *s.gpu_layers) {
    layers = std::to_string(**s.gpu_layers);
  } else if (s.gpu_offload.value_or(false)) {
    layers = "all";
  }
  std::vector<std::string> types;
  for (const auto& d : s.devices) types.push_back(d.type);
  return "SIDECAR_BACKEND " + s.backend + " gpu_layers=" + layers + " n_ubatch=" + std::to_string(o.n_ubatch) +
         " n_ctx=" + std::to_string(o.n_ctx) + " llama=" + (s.llama ? "true" : "false") +
         " gpus=" + gpu_kind_summary(types);
}

void InFlightRegistry::insert(const std::string& id, std::shared_ptr<CancelFlag> flag) {
  std::lock_guard lock(mu_);
  flags_[id].push_back(std::move(flag));
}

void InFlightRegistry::remove(const std::string& id, const std::shared_ptr<CancelFlag>& flag) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  if (it == flags_.end()) return;  // a cancel of "*" took it out already
  std::erase(it->second, flag);
  if (it->second.empty()) flags_.erase(it);
}

std::vector<std::shared_ptr<CancelFlag>> InFlightRegistry::find(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = flags_.find(id);
  return it == flags_.end() ? std::vector<std::shared_ptr<CancelFlag>>{} : it->second;
}

std::vector<std::shared_ptr<CancelFlag>> InFlightRegistry::take_all() {
  std::vector<std::shared_ptr<CancelFlag>> out;
  std::lock_guard lock(mu_);
  for (auto& [id, flags] : flags_) {
    for (auto& flag : flags) out.push_back(std::move(flag));
  }
  flags_.clear();
  return out;
}

namespace {

// Whether bytes already wait in the socket: such a connection is sending
// faster than its thread reads (a long line on its way, or the line feed
// itself), not stalling.
bool bytes_waiting(int fd) {
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

void PendingGate::make_room() {
  std::unique_lock lock(mu_);
  while (entries_.size() >= budget_) {
    auto oldest = std::find_if(entries_.begin(), entries_.end(),
                               [](const auto& e) { return e->stalled || !bytes_waiting(e->fd); });
    if (oldest == entries_.end()) {
      // Every one is being read; their threads take them out shortly.
      changed_.wait_for(lock, 10ms);
      continue;
    }
    const auto due = (*oldest)->accepted + grace_;
    if (std::chrono::steady_clock::now() < due) {
      changed_.wait_until(lock, due);
      continue;
    }
    // Its thread wakes to the shut-down socket, finds itself evicted and
    // closes it; until then the descriptor stays open, so this cannot reach
    // another connection's socket.
    (*oldest)->evicted = true;
    ::shutdown((*oldest)->fd, SHUT_RDWR);
    entries_.erase(oldest);
    ++evictions_;
  }
}

std::shared_ptr<PendingGate::Entry> PendingGate::admit(int fd) {
  auto e = std::make_shared<Entry>(Entry{fd, std::chrono::steady_clock::now()});
  std::lock_guard lock(mu_);
  entries_.push_back(e);
  return e;
}

bool PendingGate::leave(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  if (e->evicted) return false;
  std::erase(entries_, e);
  changed_.notify_all();
  return true;
}

void PendingGate::stall(const std::shared_ptr<Entry>& e, bool stalled) {
  std::lock_guard lock(mu_);
  e->stalled = stalled;
}

bool PendingGate::evicted(const std::shared_ptr<Entry>& e) {
  std::lock_guard lock(mu_);
  return e->evicted;
}

bool LargeLines::take(std::chrono::steady_clock::time_point due, const std::function<bool()>& give_up) {
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (std::chrono::steady_clock::now() >= due || give_up()) return false;
    freed_.wait_for(lock, 10ms);
  }
  --free_;
  return true;
}

void LargeLines::give_back() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  freed_.notify_one();
}

std::size_t PendingGate::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t PendingGate::evictions() {
  std::lock_guard lock(mu_);
  return evictions_;
}

namespace {

Frame error_frame(std::string text) { return ErrorFrame{std::move(text)}; }
Frame result_frame(json::Value v) { return ResultFrame{std::move(v)}; }

// Whether the client at the other end of loopback connection `fd` has stopped
// reading as well: asked of the kernel's socket table, since a client that
// only shut its sending side and one that closed look alike from this end
// until something is written. nullopt when it cannot be told.
std::optional<bool> peer_stopped_reading(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET) {
    // No peer address left: the connection is already torn down.
    return errno == ENOTCONN ? std::optional<bool>(true) : std::nullopt;
  }
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } ask{};
  ask.h.nlmsg_len = sizeof ask;
  ask.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.h.nlmsg_flags = NLM_F_REQUEST;
  ask.r.sdiag_family = AF_INET;
  ask.r.sdiag_protocol = IPPROTO_TCP;
  ask.r.idiag_states = ~0u;
  ask.r.id.idiag_sport = peer.sin_port;
  ask.r.id.idiag_dport = local.sin_port;
  ask.r.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.r.id.idiag_dst[0] = local.sin_addr.s_addr;
  ask.r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  timeval tv{1, 0};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char buf[1024];
  ssize_t n = -1;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof ask)) {
    do {
      n = ::recv(nl, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
  }
  ::close(nl);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return std::nullopt;
  if (h->nlmsg_type == NLMSG_ERROR) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
    if (e->error == -ENOENT) return true;  // the client's socket is gone altogether
    return std::nullopt;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  if (m->idiag_state != TCP_ESTABLISHED && m->idiag_state != TCP_FIN_WAIT1 && m->idiag_state != TCP_FIN_WAIT2) {
    return true;
  }
  // What remains of a closed socket carries no shutdown attribute.
  int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
    if (a->rta_type == INET_DIAG_SHUTDOWN && RTA_PAYLOAD(a) >= 1) {
      return (*static_cast<const std::uint8_t*>(RTA_DATA(a)) & 1) != 0;  // RCV_SHUTDOWN
    }
  }
  return true;
}

// Watches a client's socket while its request runs and calls `on_gone` once
// the client resets its connection or closes it. A client that only shut its
// sending side still reads the answer, so it is not gone; once it has, its
// later close sends nothing more, and the kernel is asked again now and then.
// Bytes sent after the request line stay unread.
class PeerWatch {
 public:
  PeerWatch(int fd, std::function<void()> on_gone) {
    if (fd < 0) return;
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
      diag("SIDECAR_WARN no watch on a client's connection (" + os_error_text(errno) +
           "); a client that goes away is noticed at the next failed write only");
      return;
    }
    auto started = threads::start_thread("peer-watch", [fd, stop = stop_, on_gone = std::move(on_gone)] {
      short events = POLLRDHUP;
      int every_ms = -1;
      for (;;) {
        pollfd p[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        const int r = ::poll(p, 2, every_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (p[1].revents & POLLIN) != 0) return;
        if ((p[0].revents & (POLLHUP | POLLERR)) != 0) {
          on_gone();
          return;
        }
        if (r == 0 || (p[0].revents & POLLRDHUP) != 0) {
          const auto stopped = peer_stopped_reading(fd);
          if (stopped.value_or(false)) {
            on_gone();
            return;
          }
          if (!stopped) warn_undecided();
          events = 0;  // the hang-up stays raised; only resets and errors wake this now
          every_ms = 1000;
        }
      }
    });
    if (started)
      thread_ = std::move(*started);
    else
      diag("SIDECAR_WARN no watch on a client's connection (no thread); a client that goes away is noticed at the "
           "next failed write only");
  }
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;
  ~PeerWatch() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      while (::write(stop_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }

 private:
  static void warn_undecided() {
    static std::once_flag once;
    std::call_once(once, [] {
      diag("SIDECAR_WARN the socket table cannot be read; a client that shut its sending side is served to the end, "
           "and one that closed is noticed at the next failed write only");
    });
  }
  int stop_ = -1;
  std::thread thread_;
};

// Runs `body(flag, gone)` with a cancel flag registered under `id` and the
// client watched: `gone()` raises the flag once and says why.
template <class Body>
auto run_registered(ServerState& state, const std::string& id, int peer_fd, std::string_view what, Body&& body) {
  auto flag = std::make_shared<CancelFlag>();
  state.in_flight.insert(id, flag);
  std::atomic<bool> client_gone{false};
  const std::function<void()> gone = [&] {
    if (!client_gone.exchange(true)) {
      flag->request_cancel();
      diag("SIDECAR_INFO " + std::string(what) + " cancelled: its client went away");
    }
  };
  auto r = [&] {
    const PeerWatch watch(peer_fd, gone);
    return body(*flag, client_gone, gone);
  }();
  state.in_flight.remove(id, flag);
  return r;
}

template <class T>
Frame encoded(const Result<T, EngineError>& r, Result<json::Value, json::Error> (*to_value)(const T&),
              std::string_view encode_error) {
  if (!r) return error_frame(r.error().text());
  auto v = to_value(*r);
  if (!v) return error_frame(std::string(encode_error) + v.error().message);
  return result_frame(std::move(*v));
}

}  // namespace

Frame carry_out(ServerState& state, const Op& op, Deadline deadline,
                const std::function<bool(const Frame&)>& write_frame, int peer_fd) {
  Engine& engine = *state.engine;
  using json::Value;
  if (const auto* g = std::get_if<GenerateRequest>(&op)) {
    if (g->request_id.empty()) return error_frame(std::string(kEmptyRequestId));
    auto r = run_registered(state, g->request_id, peer_fd, "generate",
                            [&](CancelFlag& flag, const std::atomic<bool>& client_gone, const std::function<void()>& gone) {
                              const DeltaSink sink = [&](std::string_view piece) {
                                if (!client_gone.load() && !write_frame(DeltaFrame{std::string(piece)})) gone();
                              };
                              return engine.generate(*g, flag, sink, deadline);
                            });
    return encoded<GenerateResult>(r, generate_result_to_value, "EPROTO: could not encode the result: ");
  }
  if (const auto* c = std::get_if<op::Cancel>(&op)) {
    if (c->request_id == "*") {
      auto flags = state.in_flight.take_all();
      for (auto& f : flags) f->request_cancel();
      engine.cancel();
      return result_frame(Value::object().set("cancelled", Value::from_u64(flags.size())));
    }
    if (auto flags = state.in_flight.find(c->request_id); !flags.empty()) {
      for (auto& f : flags) f->request_cancel();
      return result_frame(Value::object().set("cancelled", Value::from_string(c->request_id)));
    }
    return result_frame(
        Value::object().set("already_done", Value::from_bool(true)).set("cancelled", Value::from_string(c->request_id)));
  }
  if (const auto* l = std::get_if<op::Load>(&op)) {
    auto r = engine.load(l->model_id, deadline);
    if (!r) return error_frame(r.error().text());
    return result_frame(Value::object().set("loaded", Value::from_string(l->model_id)));
  }
  if (const auto* u = std::get_if<op::Unload>(&op)) {
    auto r = engine.unload(u->model_id);
    if (!r) return error_frame(r.error().text());
    return result_frame(Value::object().set("unloaded", u->model_id ? Value::from_string(*u->model_id) : Value()));
  }
  if (std::holds_alternative<op::Status>(op)) return result_frame(status_to_value(engine.status()));
  if (const auto* e = std::get_if<EmbedRequest>(&op)) {
    auto r = run_registered(state, e->request_id, peer_fd, "embed",
                            [&](CancelFlag& flag, const std::atomic<bool>&, const std::function<void()>&) {
                              return engine.embed(*e, flag, deadline);
                            });
    return encoded<EmbedResult>(r, embed_result_to_value, "embed: could not encode the vector: ");
  }
  const auto& rr = std::get<RerankRequest>(op);
  auto r = run_registered(state, rr.request_id, peer_fd, "rerank",
                          [&](CancelFlag& flag, const std::atomic<bool>&, const std::function<void()>&) {
                            return engine.rerank(rr, flag, deadline);
                          });
  return encoded<RerankResult>(r, rerank_result_to_value, "rerank: could not encode the scores: ");
}

namespace {

std::string peer_text(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return "<unknown>";
  char ip[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip) == nullptr) return "<unknown>";
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Sends the line and a line feed; false when the client went away or stopped
// reading for the write time-out.
bool send_line(int fd, std::string line) {
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr std::size_t kLineLimit = 4'194'304;

// A place among the large lines, given back with the line it was taken for.
struct LargePlace {
  explicit LargePlace(LargeLines& l) : lines(l) {}
  LargeLines& lines;
  bool held = false;
  LargePlace(const LargePlace&) = delete;
  LargePlace& operator=(const LargePlace&) = delete;
  void give_back() {
    if (held) lines.give_back();
    held = false;
  }
  ~LargePlace() { give_back(); }
};

// One line: up to the first line feed, the end of input or 4 MiB, by `due`.
// nullopt when the read fails, the time runs out, or the accept loop closed
// the connection for a newer one. The connection leaves the gate before its
// line feed is consumed, so while it waits there its unread bytes tell
// the accept loop it is not stalling. Past the first kSmallLine bytes it
// reads on only with a place among the large lines, held in `large`.
std::optional<std::string> read_request_line(int fd, PendingGate& gate, const std::shared_ptr<PendingGate::Entry>& entry,
                                             std::chrono::steady_clock::time_point due, LargePlace& large) {
  using Steady = std::chrono::steady_clock;
  std::string line;
  char buf[8192];
  const auto give_up = [&]() -> std::optional<std::string> {
    gate.leave(entry);
    return std::nullopt;
  };
  while (line.size() < kLineLimit) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Steady::now());
    if (left.count() <= 0) return give_up();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return give_up();
    if (r == 0) continue;  // the time check above ends it
    const std::size_t want = std::min(sizeof buf, kLineLimit - line.size());
    const ssize_t n = ::recv(fd, buf, want, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return give_up();
    }
    if (n == 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto lf = chunk.find('\n');
    const bool last = lf != std::string_view::npos || line.size() + chunk.size() >= kLineLimit;
    const std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
    if (!large.held && line.size() + take > kSmallLine) {
      gate.stall(entry, true);
      large.held = large.lines.take(due, [&] { return gate.evicted(entry); });
      gate.stall(entry, false);
      if (!large.held) return give_up();
    }
    if (last && !gate.leave(entry)) return std::nullopt;
    // Consume only what belongs to the line: anything after it is never read.
    const ssize_t got = ::recv(fd, buf, take, 0);
    if (got <= 0) return last ? std::nullopt : give_up();
    line.append(buf, static_cast<std::size_t>(got));
    if (last) return line;
  }
  // The end of input (or the accept loop's shut-down, which leave() tells).
  if (!gate.leave(entry)) return std::nullopt;
  return line;
}

}  // namespace

void serve_connection(const std::shared_ptr<ServerState>& state, int fd,
                      const std::shared_ptr<PendingGate::Entry>& pending) {
  const std::string peer = peer_text(fd);
  timeval tv{static_cast<time_t>(kWriteTimeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Each frame leaves at once: a delta never waits for the client's
  // acknowledgement of the one before.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int wfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (wfd < 0) {
    state->pending.leave(pending);
    ::close(fd);
    return;
  }
  const auto done = [&] {
    ::close(wfd);
    ::close(fd);
  };
  LargePlace large{state->large_lines};
  auto line = read_request_line(fd, state->pending, pending, pending->accepted + state->line_time, large);
  if (!line || !utf8::is_valid(*line) ||
      line->find_first_not_of(" \t\r\n") == std::string::npos) {
    done();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // The token is compared before the operation is read: a caller without it
  // costs one pass over its line, however large the line or the operation.
  const auto presented = sidecar_presented_token(*line);
  std::optional<Envelope> envelope;
  const bool authorised = presented && tokens_equal(state->token, *presented);
  if (authorised) envelope = sidecar_parse_request_line(*line);
  line.reset();
  large.give_back();
  Frame terminal;
  bool slot_taken = false;
  if (presented && !authorised) {
    state->denied.note(peer);
    terminal = ErrorFrame{std::string(kWrongToken)};
  } else if (!envelope) {
    terminal = ErrorFrame{std::string(kNotARequestFrame)};
  } else if (state->active.fetch_add(1) >= kMaxConnections) {
    // Only a caller that showed the token takes one of the working slots.
    state->active.fetch_sub(1);
    terminal = ErrorFrame{std::string(kTooManyConnections)};
  } else {
    slot_taken = true;
    const Deadline deadline = now + (std::holds_alternative<GenerateRequest>(envelope->op) ? 598s : 28s);
    terminal = carry_out(
        *state, envelope->op, deadline, [&](const Frame& f) { return send_line(wfd, frame_to_line(f)); }, fd);
  }
  send_line(wfd, frame_to_line(terminal));
  done();
  if (slot_taken) state->active.fetch_sub(1);
}

namespace {

std::string repeated_line(const std::string& peer, std::uint64_t n, std::chrono::milliseconds interval) {
  return "SIDECAR_DENIED peer=" + peer + " repeated=" + std::to_string(n) +
         " interval_ms=" + std::to_string(interval.count());
}

}  // namespace

void DeniedLog::note(const std::string& peer) {
  Shared& s = *s_;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(s.mu);
    if (s.window_open && now < s.window_start + s.interval) {
      ++s.held;
      s.last_peer = peer;
      if (!s.flusher) start_flusher(s_);
      return;
    }
    s.window_open = true;
    s.window_start = now;
  }
  announce("SIDECAR_DENIED peer=" + peer);
}

void DeniedLog::start_flusher(const std::shared_ptr<Shared>& shared) {
  Shared& s = *shared;
  s.flusher = true;
  const bool started = static_cast<bool>(threads::start_detached("denied-log", [shared] {
    Shared& t = *shared;
    std::unique_lock lock(t.mu);
    for (;;) {
      const auto due = t.window_start + t.interval;
      while (std::chrono::steady_clock::now() < due) {
        lock.unlock();
        std::this_thread::sleep_until(due);
        lock.lock();
      }
      if (t.held == 0) {
        // A quiet interval: the next refusal is told at once again.
        t.window_open = false;
        t.flusher = false;
        return;
      }
      const std::string line = repeated_line(t.last_peer, t.held, t.interval);
      t.held = 0;
      t.window_start = std::chrono::steady_clock::now();
      lock.unlock();
      announce(line);
      lock.lock();
    }
  }));
  if (!started) {
    // No thread to tell the count later: it is told now.
    s.flusher = false;
    s.window_open = false;
    const std::string line = repeated_line(s.last_peer, s.held, s.interval);
    s.held = 0;
    announce(line);
  }
}

Result<int, std::string> bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  return fd;
}

Result<std::string, std::string> local_address(int listen_fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(os_error_text(errno));
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

void accept_loop(const std::shared_ptr<ServerState>& state, int listen_fd) {
  for (;;) {
    // Room is made only for a connection that is there to take it.
    // A failed wait falls through to the accept, which tells what happened.
    pollfd p{listen_fd, POLLIN, 0};
    (void)::poll(&p, 1, -1);
    state->pending.make_room();
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF) return;  // the listener was shut down
      continue;
    }
    auto entry = state->pending.admit(fd);
    if (!threads::start_detached("connection", [state, fd, entry] { serve_connection(state, fd, entry); })) {
      diag("SIDECAR_WARN could not start a connection thread");
      std::_Exit(4);
    }
  }
}

}  // namespace quelvo::llm_sidecar
