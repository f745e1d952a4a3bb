#pragma once
// The sidecar process's skeleton: command line, launch token, the loopback
// request server (one token-guarded request per connection, at most 32 at a
// time) and the registry of running generations that cancel reaches.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quelvo/base/result.h"
#include "quelvo/llm_sidecar/engine.h"
#include "quelvo/llm_sidecar/wire.h"

namespace quelvo::llm_sidecar {

struct Options {
  std::filesystem::path models_dir;
  std::uint32_t n_ctx = 12288;
  std::uint32_t n_ubatch = 128;
  std::optional<std::uint32_t> gpu_layers;  // absent: auto
  // How long a new connection has to deliver its whole request line.
  std::chrono::milliseconds line_timeout{5000};
};

// An optional "+" and decimal digits fitting 32 bits unsigned.
std::optional<std::uint32_t> parse_option_number(std::string_view s);
// --models-dir, --n-ctx, --n-ubatch, --gpu-layers, --line-timeout-ms; warns
// about bad numbers.
Options read_options(const std::vector<std::string>& args);
// --port as read (the bind reduces 65536 and above to 0); warns about a bad number.
std::uint32_t read_port(const std::vector<std::string>& args);

// The first line of standard input (without anything after its line feed),
// or nullopt when nothing could be read. Reads at most `limit` bytes.
std::optional<std::string> read_token_line(int fd, std::size_t limit = 1 << 20);
// The launch token, or the reason it is refused.
Result<std::string, std::string> check_launch_token(const std::optional<std::string>& line);
// Equal launch tokens; the time taken depends only on the two lengths.
bool tokens_equal(std::string_view expected, std::string_view presented);

// "discrete", "integrated" or "none".
std::string gpu_kind_summary(const std::vector<std::string>& types);
// The SIDECAR_BACKEND line from the engine's status and the options asked of it.
std::string backend_line(const SidecarStatus& status, const Options& options);

// The generate, embed and rerank requests in flight, by request id. Requests that share an id
// each keep their own flag: a cancel by that id, or of "*", reaches them all,
// and one of them ending takes only its own flag out.
class InFlightRegistry {
 public:
  void insert(const std::string& id, std::shared_ptr<CancelFlag> flag);
  // Takes out `flag` alone, if it is still registered under `id`.
  void remove(const std::string& id, const std::shared_ptr<CancelFlag>& flag);
  // Every flag registered under `id`; empty when none is.
  std::vector<std::shared_ptr<CancelFlag>> find(const std::string& id);
  std::vector<std::shared_ptr<CancelFlag>> take_all();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<std::shared_ptr<CancelFlag>>> flags_;  // guarded by mu_
};

inline constexpr std::uint32_t kMaxConnections = 32;
// Connections that have not yet delivered their request line (and with it the
// token) wait apart from the working slots, at most this many at a time.
inline constexpr std::size_t kPendingConnections = 64;
// A pending connection is closed for a newer one only once it has had this
// long to send its line, so a flood of reconnecting callers cannot churn a
// real client out before its line is read. Places over grace is the rate at
// which a full gate takes in new connections (640 a second).
inline constexpr std::chrono::milliseconds kPendingGrace{100};
// Of those, at most this many hold more than the first kSmallLine bytes of
// a line at a time; the others wait for a place before reading on, so
// callers without the token hold a bounded amount of memory.
inline constexpr std::size_t kLargeLines = 8;
inline constexpr std::size_t kSmallLine = 64 * 1024;
// Writes to a client that stops reading give up after this.
inline constexpr std::chrono::seconds kWriteTimeout{60};

// The connections still waiting for their request line, oldest first. The
// accept loop closes the oldest one when the budget is full; a connection's
// own thread takes itself out once its line is in (or it gave up).
class PendingGate {
 public:
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point accepted;
    bool evicted = false;  // guarded by the gate's mutex
    bool stalled = false;  // held back by the sidecar, not by its sender; guarded by the gate's mutex
  };
  explicit PendingGate(std::size_t budget = kPendingConnections,
                       std::chrono::milliseconds grace = kPendingGrace)
      : budget_(budget), grace_(grace) {}
  // Waits until there is room for one more, closing the oldest connection
  // whose line has not arrived once it has had its grace time.
  void make_room();
  std::shared_ptr<Entry> admit(int fd);
  // Takes the entry out; false when the accept loop closed it meanwhile.
  bool leave(const std::shared_ptr<Entry>& e);
  // Marks a connection whose reading waits on the sidecar itself: it may be
  // closed for a newer one although bytes wait in it.
  void stall(const std::shared_ptr<Entry>& e, bool stalled);
  bool evicted(const std::shared_ptr<Entry>& e);
  std::size_t size();
  std::size_t evictions();

 private:
  std::size_t budget_;
  std::chrono::milliseconds grace_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Entry>> entries_;  // guarded by mu_
  std::size_t evictions_ = 0;                   // guarded by mu_
};

// The wrong-token line, held to a rate: the first refusal after a quiet
// interval is told at once; the ones that follow within the interval are
// counted and told in one line ("repeated=N") when it is over.
class DeniedLog {
 public:
  explicit DeniedLog(std::chrono::milliseconds interval = std::chrono::milliseconds(1000))
      : s_(std::make_shared<Shared>(interval)) {}
  void note(const std::string& peer);

 private:
  // Shared with the thread that tells the count, which may outlive this.
  struct Shared {
    explicit Shared(std::chrono::milliseconds i) : interval(i) {}
    const std::chrono::milliseconds interval;
    std::mutex mu;
    bool window_open = false;                         // guarded by mu
    std::chrono::steady_clock::time_point window_start;  // guarded by mu
    std::uint64_t held = 0;                           // guarded by mu
    std::string last_peer;                            // guarded by mu
    bool flusher = false;                             // guarded by mu
  };
  static void start_flusher(const std::shared_ptr<Shared>& s);  // with s->mu held
  std::shared_ptr<Shared> s_;
};

// The places for lines past their first kSmallLine bytes.
class LargeLines {
 public:
  explicit LargeLines(std::size_t places = kLargeLines) : free_(places) {}
  // Waits for a place until `due`, or until `give_up` answers true; false then.
  bool take(std::chrono::steady_clock::time_point due, const std::function<bool()>& give_up);
  void give_back();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t free_;  // guarded by mu_
};

struct ServerState {
  std::string token;
  std::shared_ptr<Engine> engine;
  InFlightRegistry in_flight;
  std::atomic<std::uint32_t> active{0};
  // The whole request line must arrive within this time from the accept, so
  // a silent or trickling client cannot hold on to its connection.
  std::chrono::milliseconds line_time{5000};
  PendingGate pending;
  LargeLines large_lines;
  DeniedLog denied;
};

// Carries out one authorised request; `write_frame` sends a delta frame and
// answers whether it reached the socket. A generation, embedding or rerank
// is cancelled as soon as the client at `peer_fd` (when given) closes or
// resets its connection (one that only shut its sending side is served to
// the end), and a generation also at its first failed write.
Frame carry_out(ServerState& state, const Op& op, Deadline deadline,
                const std::function<bool(const Frame&)>& write_frame, int peer_fd = -1);

// Serves one accepted connection to its end and closes it. `pending` is its
// entry in the state's gate.
void serve_connection(const std::shared_ptr<ServerState>& state, int fd,
                      const std::shared_ptr<PendingGate::Entry>& pending);

// Binds 127.0.0.1 at `port` (0 for any); the socket, or the system's error text.
Result<int, std::string> bind_loopback(std::uint16_t port);

// "127.0.0.1:<port>" of a bound listener, or the system's error text.
Result<std::string, std::string> local_address(int listen_fd);

// Accepts for ever, one detached thread per connection. Returns only when the
// listener is shut down (tests).
void accept_loop(const std::shared_ptr<ServerState>& state, int listen_fd);

}  // namespace quelvo::llm_sidecar
