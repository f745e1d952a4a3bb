// Requests per second and p99 latency of the static-site router against nginx
// on the same content folder, 1 KiB and 1 MiB files, with 1 and 50 installed
// bundles (the router lists the manifest again only after it changed), keep-alive off;
// then the router's peak resident memory while serving a 200 MiB file.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "commands/static_router.h"
#include "quelvo/base/log.h"
#include "quelvo/bench/result.h"

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using quelvo::app::commands::static_router_listen;
using quelvo::app::commands::StaticRouterOptions;

namespace {

// One parsed wrk report. The rate starts at zero, and wrk() below treats a rate that is still zero
// as a failed run.
struct Figures {
  double rps = 0;
  double p99_ms = 0;
};

// Collects the command's standard output until end of file and drops its exit status, so a command
// that fails shows only through empty or unexpected text, and callers test that text. Standard
// error is left out unless the command redirects it.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// atof stops at the unit, so the suffix alone decides the scale. The order of the tests matters:
// "us" and "ms" also end in "s" and must be tried first. "850.00us" gives 0.85, "1.20s" gives
// 1200.
double to_ms(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

// Loads one URL for five seconds from four threads. The Connection header makes every request pay
// for a new connection on both servers, and 2>&1 brings wrk's own errors into the text printed on
// failure.
std::optional<Figures> wrk(const std::string& url, int connections) {
  std::string out = run("wrk -t4 -c" + std::to_string(connections) + " -d5s --latency -H 'Connection: close' " + url +
                        " 2>&1");
  Figures f;
  auto rps = out.find("Requests/sec:");
  auto p99 = out.find(" 99%");
  // wrk adds a "Non-2xx" line when responses carry error statuses. Such a run is rejected, since
  // quick error pages would otherwise count as a high rate.
  if (rps == std::string::npos || p99 == std::string::npos || out.find("Non-2xx") != std::string::npos) {
    std::fprintf(stderr, "%s\n", out.c_str());
    return std::nullopt;
  }
  // 13 is the length of "Requests/sec:"; atof skips the padding after it.
  f.rps = std::atof(out.c_str() + rps + 13);
  // Takes the rest of the line after the four characters of " 99%". With the match at 100 and the
  // newline at 115, that is 11 characters from 104.
  std::string lat = out.substr(p99 + 4, out.find('\n', p99) - p99 - 4);
  lat.erase(0, lat.find_first_not_of(' '));
  f.p99_ms = to_ms(lat);
  return f.rps > 0 ? std::optional(f) : std::nullopt;
}

// Binding to port 0 lets the kernel choose, and the port is released when python exits so that
// nginx can bind it. The router needs no such step, as it reports its own port through bound().
std::uint16_t free_port() {
  auto r = run("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  return static_cast<std::uint16_t>(std::atoi(r.c_str()));
}

pid_t start_nginx(const fsys::path& dir, const fsys::path& root, std::uint16_t port) {
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before nginx reads it. native() writes the bare path; streaming a path object would add
  // quotes.
  std::ofstream(dir / "nginx.conf") << "worker_processes 4;\npid " << (dir / "nginx.pid").native()
                                    << ";\nerror_log " << (dir / "nginx.err").native()
                                    << ";\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n sendfile on;\n"
                                    << " keepalive_timeout 0;\n server { listen 127.0.0.1:" << port << ";\n  root "
                                    << root.native() << ";\n }\n}\n";
  // "daemon off;" keeps nginx's master process as this child, so the pid returned is the one main
  // signals and waits for. If exec fails, _exit leaves without running the parent's exit handlers
  // or flushing its copied stdio buffers.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), "-g", "daemon off;",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Time for nginx to read its configuration and listen. Nothing here tests that it did; main
  // finds out when the first wrk run against it fails.
  std::this_thread::sleep_for(500ms);
  return pid;
}

// VmHWM is the kernel's high-water mark of this process's resident memory, in KiB. The answer is
// -1 when the line is absent.
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

}  // namespace

int main() {
  // wrk drops its connections when its time is up, and a write to a closed socket would otherwise
  // kill this process, router included.
  std::signal(SIGPIPE, SIG_IGN);
  quelvo::log::set_threshold(quelvo::log::Level::warn);
  // `command -v` prints nothing for a program it can't find, which is the only sign left as run()
  // drops the status.
  if (run("command -v wrk").empty()) quelvo::bench::reference_failed("wrk is not installed");
  if (run("command -v nginx").empty()) quelvo::bench::reference_failed("nginx is not installed");
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (fsys::temp_directory_path() / "bench-static-router-XXXXXX").native();
  fsys::path dir = ::mkdtemp(tmpl.data());
  // nginx's workers run as an unprivileged user: they must be able to read it.
  fsys::permissions(dir, fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec |
                             fsys::perms::others_read | fsys::perms::others_exec);
  fsys::path bundles = dir / "bundles";
  fsys::path content = bundles / "site" / "content";
  fsys::create_directories(content);
  std::ofstream(content / "small.bin") << std::string(1024, 's');
  std::ofstream(content / "large.bin") << std::string(1 << 20, 'l');
  {
    // ftruncate extends the empty file to 209,715,200 bytes without writing any data.
    int fd = ::open((content / "huge.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, 200 << 20) != 0) quelvo::bench::reference_failed("cannot make the 200 MiB file");
    ::close(fd);
  }
  auto store = std::shared_ptr<quelvo::asset_sync::ManifestStore>(
      quelvo::asset_sync::open_manifest_database(dir / "tavro_runtime.db").value());
  // Bundle 0 is the site under test at "/". The others differ in id, nonce, age and serve path but
  // share its installed folder, so they lengthen the manifest without needing content of their
  // own.
  auto add = [&](int i, const std::string& serve) {
    quelvo::records::InstalledBundle b;
    b.id = i == 0 ? "site" : "other-" + std::to_string(i);
    b.kind = quelvo::records::BundleKind::asset_bundle;
    b.version = "1.0.0";
    b.payload_hash = "sha256:00";
    b.installed_path = bundles / "site";
    b.envelope_nonce = "n" + std::to_string(i);
    b.capabilities_json = "{}";
    b.installed_at = quelvo::records::Timestamp{1'700'000'000 - i, 0};
    b.serve_path = serve;
    if (!store->upsert_installed_bundle(b)) quelvo::bench::reference_failed("manifest store");
  };
  add(0, "/");

  StaticRouterOptions options;
  options.port = 0;
  auto router = static_router_listen(store, options);
  auto port = router->bound();
  if (!port) quelvo::bench::reference_failed("router: " + port.error());
  std::uint16_t nginx_port = free_port();
  pid_t nginx = start_nginx(dir, content, nginx_port);

  std::printf("%-28s %12s %12s %10s %10s %8s\n", "case", "router rps", "nginx rps", "router p99", "nginx p99",
              "ratio");
  // The counts must rise, because bundles are added and never removed: the first pass adds none to
  // bundle 0, the second adds 1 to 49 for a total of 50.
  for (int installed : {1, 50}) {
    for (int i = 1; i < installed; ++i) add(i, "/b" + std::to_string(i));
    for (const char* file : {"small.bin", "large.bin"}) {
      // The two servers are loaded one after the other, so they don't compete for the processor
      // during a measurement.
      auto ours = wrk("http://127.0.0.1:" + std::to_string(*port) + "/" + file, 50);
      auto ref = wrk("http://127.0.0.1:" + std::to_string(nginx_port) + "/" + file, 50);
      if (!ref) quelvo::bench::reference_failed(std::string("nginx did not serve ") + file);
      if (!ours) {
        std::fprintf(stderr, "the router did not serve %s\n", file);
        return 1;
      }
      std::string name = std::string(file == std::string("small.bin") ? "1 KiB" : "1 MiB") + ", " +
                         std::to_string(installed) + " bundle(s)";
      std::printf("%-28s %12.0f %12.0f %8.2fms %8.2fms %8.2f\n", name.c_str(), ours->rps, ref->rps, ours->p99_ms,
                  ref->p99_ms, ours->rps / ref->rps);
      bool large = file == std::string("large.bin");
      // Small files with many bundles: the kept manifest listing must keep
      // the router at half nginx's rate at least.
      const char* goal = large ? ">= 0.80" : installed == 50 ? ">= 0.50" : "";
      // Above 1 favours the router here, while in the latency ratio below a value under 1 does.
      quelvo::bench::print_result("requests/s " + name, "nginx", ours->rps / ref->rps, goal);
      quelvo::bench::print_result("p99 latency " + name, "nginx", ours->p99_ms / ref->p99_ms);
    }
  }

  // Writing 5 resets the high-water mark to the current resident size, so peaks from the earlier
  // runs don't hide the growth measured next.
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = peak_rss_kib();
  run("wrk -t4 -c20 -d5s -H 'Connection: close' http://127.0.0.1:" + std::to_string(*port) + "/huge.bin");
  long grown = peak_rss_kib() - before;
  std::printf("peak resident memory grew by %ld KiB while serving a 200 MiB file to 20 clients\n", grown);
  // The floor of 1 KiB keeps the ratio above zero when the peak did not move. Growth of 10,240 KiB
  // gives 0.05; the goal allows 20,480 KiB.
  quelvo::bench::print_result("peak memory growth serving 200 MiB", "the file's size",
                              std::max(1.0, static_cast<double>(grown)) / (200.0 * 1024), "<= 0.10");

  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  // The router is let go before the folder it serves from is deleted.
  router.reset();
  std::error_code ec;
  fsys::remove_all(dir, ec);
}
