/*
 * Runs a worker process and exchanges messages with it over a socket (its input) and a pipe (its
 * output). start finds the program, spawns it and accepts it once its first line says it is ready.
 * run then sends a JSON line and raw floats, and reads a JSON line and raw floats back. read_line
 * and read_exact share buffered_, so bytes read past a line's end reach the next reader. A
 * timeout, a broken pipe or an answer that cannot be parsed ends in stop, after which the object
 * takes no further requests.
 */
#include "worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <cstring>
#include <memory>

#include "quelvo/base/json.h"
#include "quelvo/platform/process/spawn.h"

namespace quelvo::ocr_builtin {
namespace proc = platform::process;
namespace {

// Turns a deadline into a poll timeout. One 250 ms away gives about 250; a past one gives 0, so
// poll looks once and returns, where a negative number would make it wait without end.
int ms_left(WorkerProcess::Deadline d) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

std::optional<std::string> find_in_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  // An unset PATH falls back to the fixed list; a PATH set to nothing leaves no directory to try,
  // so the result is none.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry means the current directory: with "/a::/b" and name "node" the candidates are
    // "/a/node", "./node" and "/b/node", and the first executable one wins.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<std::unique_ptr<WorkerProcess>, StartFailure> WorkerProcess::start(const std::vector<std::string>& argv,
                                                                           const std::vector<std::string>& env_add,
                                                                           Deadline deadline) {
  // argv must not be empty, as at(0) throws. The path found goes into request.exe, while the child
  // still sees argv as given.
  auto exe = find_in_path(argv.at(0));
  if (!exe) return fail(StartFailure{argv.at(0) + " is not there", {}});
  int to_child[2], from_child[2];
  // A socket towards the child, so a write after its end fails instead of raising SIGPIPE.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, to_child) != 0)
    return fail(StartFailure{std::string("socketpair: ") + std::strerror(errno), {}});
  // Close-on-exec keeps these descriptors out of other programs this process starts; a stray copy
  // of the write end would hide the worker's end of file.
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]), close(to_child[1]);
    return fail(StartFailure{std::string("pipe: ") + std::strerror(errno), {}});
  }
  proc::SpawnRequest request;
  request.exe = *exe;
  request.argv = argv;
  request.env = proc::current_environment();
  request.env.insert(request.env.end(), env_add.begin(), env_add.end());
  request.fds = {{0, to_child[0]}, {1, from_child[1]}};  // stderr goes to /dev/null
  auto child = proc::spawn(request);
  // The parent must drop its copies of the child's ends whether or not the spawn worked. While it
  // held from_child[1], read on the other end would not report the worker's death.
  close(to_child[0]);
  close(from_child[1]);
  if (!child) {
    close(to_child[1]), close(from_child[0]);
    return fail(StartFailure{"spawn: " + child.error().message(), {}});
  }
  // From here w owns the child and both descriptors, so each failure return below stops the worker
  // through the destructor. The constructor is private, hence new and not make_unique.
  std::unique_ptr<WorkerProcess> w(new WorkerProcess());
  w->child_ = std::move(*child);
  w->in_ = to_child[1];
  w->out_ = from_child[0];
  auto line = w->read_line(deadline);
  // timed_out is found by comparing text, so the word "timeout" here and in read_line must stay
  // the same.
  if (!line) return fail(StartFailure{line.error(), {}, line.error() == "timeout"});
  auto v = json::parse(*line);
  const json::Value* ready = v && v->is_object() ? v->find("ready") : nullptr;
  // Only a boolean true counts as ready. For {"ready":false,"error":"no file","model":"det"} the
  // failure carries the message "no file" and the model "det".
  if (!ready || !ready->is_bool() || !ready->as_bool()) {
    const json::Value* e = v && v->is_object() ? v->find("error") : nullptr;
    const json::Value* model = v && v->is_object() ? v->find("model") : nullptr;
    return fail(StartFailure{e && e->is_string() ? e->as_string() : std::string("the worker did not start"),
                             model && model->is_string() ? model->as_string() : std::string()});
  }
  return w;
}

WorkerProcess::~WorkerProcess() { stop(); }

// Can be called again: the descriptors become -1, so a second call closes nothing. The emptied
// child_ is what makes alive() false and run refuse.
void WorkerProcess::stop() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  in_ = out_ = -1;
  child_ = proc::Process();  // kills and reaps a child still running
}

// Sends all n bytes or fails. The time left is worked out anew on each turn, so the deadline
// covers the whole transfer and not each piece.
Result<void, std::string> WorkerProcess::write_all(const char* data, std::size_t n, Deadline deadline) {
  while (n > 0) {
    pollfd p{in_, POLLOUT, 0};
    int r = poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      stop();
      return fail(std::string("timeout"));
    }
    ssize_t w = send(in_, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);  // never block past the poll
    // Nothing was taken in these cases, so data and n stay as they are and poll waits for room
    // again.
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) {
      stop();
      return fail(std::string("the worker closed its input"));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Takes bytes from buffered_ first, because read_line reads in blocks: if 4096 bytes arrive and
// the line takes 100 with its newline, the other 3996 already belong to the first tensor.
Result<void, std::string> WorkerProcess::read_exact(char* out, std::size_t n, Deadline deadline) {
  std::size_t from_buffer = std::min(n, buffered_.size());
  std::memcpy(out, buffered_.data(), from_buffer);
  buffered_.erase(0, from_buffer);
  out += from_buffer;
  n -= from_buffer;
  while (n > 0) {
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      stop();
      return fail(std::string("timeout"));
    }
    // Asks for no more than n bytes, so whatever follows this tensor stays in the pipe for the
    // next read.
    ssize_t got = read(out_, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      stop();
      return fail(std::string("the worker ended"));
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// Returns the next line without its newline and leaves the bytes after it in buffered_.
Result<std::string, std::string> WorkerProcess::read_line(Deadline deadline) {
  for (;;) {
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Reached when no newline was found, so more than 1,048,576 bytes without one are taken as a
    // broken answer instead of growing the buffer further.
    if (buffered_.size() > (1u << 20)) {
      stop();
      return fail(std::string("the worker's answer is malformed"));
    }
    // poll ignores a negative descriptor and would sit out the timeout, so a stopped worker is
    // reported here.
    if (out_ < 0) return fail(std::string("the worker ended"));
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      stop();
      return fail(std::string("timeout"));
    }
    char buf[4096];
    ssize_t got = read(out_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      stop();
      return fail(std::string("the worker ended"));
    }
    buffered_.append(buf, static_cast<std::size_t>(got));
  }
}

// The request is one JSON line, then the floats of each input in order, in this machine's byte
// order. The dims are not checked against the data, so the caller must keep the two in step.
Result<Answer, std::string> WorkerProcess::run(const std::string& model, const std::vector<Tensor>& inputs,
                                               Deadline deadline, const std::vector<std::uint32_t>* keep) {
  if (!child_.valid()) return fail(std::string("the worker ended"));
  std::vector<std::vector<std::int64_t>> dims;
  for (const Tensor& t : inputs) dims.push_back(t.dims);
  json::Writer head;
  head.begin_object().field("model", model).field("inputs", dims);
  if (keep) head.field("keep", *keep);
  head.end_object();
  std::string line = std::move(head).take() + "\n";
  QUELVO_TRY_VOID(write_all(line.data(), line.size(), deadline));
  for (const Tensor& t : inputs)
    QUELVO_TRY_VOID(write_all(reinterpret_cast<const char*>(t.data.data()), t.data.size() * sizeof(float), deadline));
  auto text = QUELVO_TRY(read_line(deadline));
  auto v = json::parse(text);
  if (!v || !v->is_object()) {
    stop();
    return fail(std::string("the worker's answer is malformed"));
  }
  const json::Value* ok = v->find("ok");
  // A refusal by the worker does not stop it: no tensor bytes are read after such an answer, and
  // the next run can use the same process.
  if (!ok || !ok->is_bool() || !ok->as_bool()) {
    const json::Value* e = v->find("error");
    return fail(e && e->is_string() ? e->as_string() : std::string("the model failed"));
  }
  // Stops the worker because tensor bytes may still be in the pipe, and the next run would read
  // them as its answer line.
  auto malformed = [this]() -> Result<Answer, std::string> {
    stop();
    return fail(std::string("the worker's answer is malformed"));
  };
  const json::Value* outs = v->find("outputs");
  auto out_dims = json::read<std::vector<std::vector<std::int64_t>>>(outs ? *outs : json::Value(), json::Context::value());
  if (!out_dims || out_dims->size() != inputs.size()) return malformed();
  const json::Value* runs = v->find("runs");
  Answer answer;
  if (const json::Value* ms = v->find("ms"); ms && ms->is_number()) answer.worker_ms = ms->as_number().as_double();
  std::size_t total = 0;
  for (std::size_t i = 0; i < out_dims->size(); ++i) {
    // Starting at 1 gives an output without dims one float; a dim of 0 gives none. [1, 40, 6625]
    // gives 265,000 floats, or 1,060,000 bytes.
    std::size_t count = 1;
    for (std::int64_t d : (*out_dims)[i]) {
      // With count at most 2^28 and d at most 2^26, the product stays within 2^54 and cannot wrap
      // before the next check.
      if (d < 0 || d > (1 << 26)) return malformed();
      count *= static_cast<std::size_t>(d);
      if (count > (std::size_t(1) << 28)) return malformed();
    }
    // The sum is held to 2^28 floats too, checked before the vector is made, so an answer's tensor
    // data stays within 1 GiB.
    total += count;
    if (total > (std::size_t(1) << 28)) return malformed();
    Tensor t{std::move((*out_dims)[i]), std::vector<float>(count)};
    if (runs && runs->is_array() && i < runs->items().size() && runs->items()[i].is_number())
      t.worker_ms = runs->items()[i].as_number().as_double();
    answer.outputs.push_back(std::move(t));
  }
  // The floats follow in the order of "outputs", read after all the sizes have passed their
  // checks.
  for (Tensor& t : answer.outputs)
    QUELVO_TRY_VOID(read_exact(reinterpret_cast<char*>(t.data.data()), t.data.size() * sizeof(float), deadline));
  return answer;
}

}  // namespace quelvo::ocr_builtin
