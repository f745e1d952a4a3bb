// The render host of a scrape-granted bundle: started inside the fence just
// before its bundle host, its standard input and output handed to that host,
// its standard error read here for the log and the ready line, its early
// death reported, and stopped with its bundle host.
#include <quelvo/base/beneath.h>
#include <quelvo/base/fd_lines.h>
#include <quelvo/base/log.h>
#include <quelvo/base/threads.h>
#include <quelvo/base/utf8.h>
#include <quelvo/node_runner/node_runner.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cerrno>
#include <mutex>
#include <thread>

#include "internal.h"

namespace quelvo::node_runner {

namespace fs = std::filesystem;
namespace sh = sandbox_host;
namespace pp = platform::process;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kExeName = "quelvo-render-host";

bool entry_exists(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> self_dir() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path();
}

std::uint64_t ms_since(const Clock& clock, Clock::MonoTime from) {
  auto now = clock.monotonic();
  if (now <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

void output_pump(std::weak_ptr<NodeRunner> weak, std::shared_ptr<RenderHostChild> record, Clock::MonoTime launched_at,
                 pp::UniqueFd err) {
  fdio::LineReader reader(err.get(), fdio::LastLine::keep, kRenderLineCap);
  bool ready = false;
  std::string line;
  for (;;) {
    auto got = reader.read_line(line);
    const bool over = got == fdio::ReadStatus::failed && errno == EMSGSIZE;
    if (got == fdio::ReadStatus::end || (got == fdio::ReadStatus::failed && !over)) break;
    std::string text;
    if (over) {
      text = cut_line(line);
    } else {
      if (!line.empty() && line.back() == '\n') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      text = std::move(line);
    }
    if (!utf8::is_valid(text)) break;
    if (!ready) ready = read_render_ready(text);
    log::info(kRenderHostTarget, "render-host: {}", text);
  }
  err.reset();
  if (auto r = weak.lock()) {
    // A report that throws (the window gone) is logged; the exit check still counts.
    try {
      on_render_host_exit(*r, *record, launched_at, ready);
    } catch (const std::exception& e) {
      log::error(kRenderHostTarget, "render host: its end could not be reported: {}", e.what());
    } catch (...) {
      log::error(kRenderHostTarget, "render host: its end could not be reported");
    }
    if (r->deps.exit_checked) r->deps.exit_checked(HostComponent::render_host);
  }
}

}  // namespace

std::optional<fs::path> render_host_exe() {
  if (const char* set = std::getenv(std::string(kRenderHostExeVariable).c_str()); set && entry_exists(set))
    return fs::path(set);
  if (auto dir = self_dir(); dir && entry_exists(*dir / kExeName)) return *dir / kExeName;
  return std::nullopt;
}

bool read_render_ready(std::string_view line) {
  auto v = json::parse(utf8::trim_unicode_space(line));
  if (!v || !v->is_object()) return false;
  const json::Value* ready = v->find("ready");
  return ready && ready->is_bool() && ready->as_bool();
}

std::string cut_line(std::string_view bytes) {
  // Back off the bytes of a character the cut split (at most three).
  std::size_t end = bytes.size();
  for (std::size_t back = 0; back < 4 && end > 0; ++back) {
    if (utf8::is_valid(bytes.substr(0, end))) break;
    --end;
  }
  return std::string(bytes.substr(0, end)) + std::string(kCutMarker);
}

std::optional<sh::ExitStatus> await_render_host_exit(sh::ConfinedChild& child) {
  for (int i = 0; i <= 50; ++i) {
    auto w = sh::try_wait_host(child.process);
    if (!w.running) return w.status;
    if (i < 50) std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void on_render_host_exit(NodeRunner& r, RenderHostChild& record, Clock::MonoTime launched_at, bool ready) {
  if (ready && ms_since(r.clock(), launched_at) >= kEarlyWindowMs) return;
  std::optional<sh::ExitStatus> status;
  {
    std::lock_guard lock(record.lock);
    // Gone: its attachment stopped it, which is never a failure.
    if (!record.child) return;
    status = await_render_host_exit(*record.child);
  }
  if (!status) return;
  const auto elapsed = ms_since(r.clock(), launched_at);
  auto failure = ready ? host_failure_if_early(HostComponent::render_host, *status, elapsed, false)
                       : host_failure_from_exit(HostComponent::render_host, *status);
  if (failure) report_host_failure(r, *failure, "render host", elapsed);
}

void stop_attached_render_host(RenderHostChild& record) {
  // Under the record's lock, so an exit check either sees the child or not at all.
  std::lock_guard lock(record.lock);
  if (!record.child) return;
  (void)sh::terminate_process(record.child->process);
  // Dropping the child ends its pid namespace, and every web view process with it.
  record.child.reset();
}

std::string render_host_refusal(std::string_view why) {
  return "scraping is off for this bundle: its render host could not start (" + std::string(why) + ")";
}

Result<StartedRenderHost, std::string> start_render_host(NodeRunner& r, const fs::path& data_dir,
                                                         const fs::path& install_dir) {
  auto exe = render_host_exe();
  if (!exe) return fail("its program is missing (" + std::string(kRenderHostExeVariable) + ", or quelvo-render-host beside the application)");
  auto in = pp::make_pipe();
  if (!in) return fail(in.error().message());
  auto out = pp::make_pipe();
  if (!out) return fail(out.error().message());
  auto err = pp::make_pipe();
  if (!err) return fail(err.error().message());
  sh::ConfinedLaunch launch;
  launch.exe = exe->string();
  launch.args = {"--memory-limit", std::to_string(r.deps.render_host_memory_limit)};
  launch.data_dir = data_dir.string();
  launch.install_dir = install_dir.string();
  auto profile = sh::validate_fence_paths(launch, true);
  if (!profile) {
    log::warn(kRenderHostTarget, "render host: {}", sh::fence_error_text(profile.error()));
    return fail(sh::fence_error_text(profile.error()));
  }
  const auto launched_at = r.clock().monotonic();
  auto child = sh::spawn_confined_host(*profile, {}, false, {}, in->read.get(), out->write.get(), err->write.get());
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (!child) {
    log::warn(kRenderHostTarget, "render host: {}", sh::fence_error_text(child.error()));
    return fail(sh::fence_error_text(child.error()));
  }
  auto record = std::make_shared<RenderHostChild>();
  record->child = std::move(*child);
  std::weak_ptr<NodeRunner> weak = r.weak_from_this();
  auto fd = std::make_shared<pp::UniqueFd>(std::move(err->read));
  // Without its thread the render host runs on without its log.
  (void)threads::start_detached("render-host-log", [weak, record, launched_at, fd] {
    output_pump(weak, record, launched_at, std::move(*fd));
  });
  return StartedRenderHost{record, std::move(out->read), std::move(in->write), profile->active_process_limit};
}

Result<std::shared_ptr<RenderHostAttachment>, std::string> attach_render_host(NodeRunner& r,
                                                                               const std::string& script_id,
                                                                               std::vector<std::string>& args,
                                                                               std::vector<int>& inherit) {
  // Without user namespaces the fence starts children without network: a
  // render host could load nothing. The bundle host is told why (the fence
  // hands it the same reason) and answers its scrape calls with it.
  if (auto off = sh::network_refusal(); !off.empty()) {
    static std::once_flag said;
    std::call_once(said, [&] { log::warn(kImpTarget, "{}", off); });
    log::debug(kImpTarget, "{} grants scrape; no render host is started: {}", script_id, off);
    return fail(std::move(off));
  }
  auto local = r.deps.local_data_dir();
  if (!local) return fail(std::string("no local data folder"));
  // One profile per render host: two web views writing one profile at once can corrupt it.
  fs::path folder = *local / "webview2" / script_id;
  // The folder is the child's to write: nothing it left there is followed.
  if (auto own = quelvo::fs::Dir::make(folder, 0700)) {
    // The fence makes the folder the child's HOME; the web view keeps its
    // profile under its cache folder there and does not make the parents.
    (void)own->make_folder(".cache/quelvo-render-host", 0700);
  }
  auto install = self_dir();
  if (!install) return fail(std::string("the program's folder is unknown"));
  auto started = start_render_host(r, folder, *install);
  if (!started) {
    log::warn(kImpTarget, "{} grants scrape but the render host could not be started; its crawl calls will be refused",
              script_id);
    return fail(render_host_refusal(started.error()));
  }
  const int read_end = started->render_pipe_read.release();
  const int write_end = started->render_pipe_write.release();
  args.insert(args.end(), {"--render-pipe-read", std::to_string(read_end), "--render-pipe-write",
                           std::to_string(write_end)});
  inherit.push_back(read_end);
  inherit.push_back(write_end);
  auto attachment = std::make_shared<RenderHostAttachment>();
  auto record = started->record;
  attachment->stop_render_host = [record] { stop_attached_render_host(*record); };
  attachment->process_count = [record]() -> std::optional<std::size_t> {
    std::lock_guard lock(record->lock);
    if (!record->child) return std::nullopt;
    return sh::confined_process_count(*record->child);
  };
  attachment->process_limit = started->process_limit;
  return attachment;
}

}  // namespace quelvo::node_runner
