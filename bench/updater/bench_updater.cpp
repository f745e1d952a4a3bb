// quelvo-bench-updater [MiB, default 200] [runs, default 3]
//
// Prints the best of `runs` for the updater plug-in's download of one
// prehashed-minisign-signed artifact from the loopback releases host
// (written to its download folder and verified as it arrives) and for the
// reference, `curl -s -o` of the same URL followed by `minisign -V`, and the
// ratio of the two times (goal: at most 1.2). The reference counts only when
// minisign accepts the file curl wrote. Each download of ours runs in a
// child process of its own, which reports its peak resident size: the peaks
// for 20 MiB and for the full size are printed, and their ratio (goal: at
// most 1.2, memory does not grow with the artifact).
//   quelvo-bench-updater --child <url> <key file> <signature file> <download dir>   (one download)

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "quelvo/bench/result.h"
#include "quelvo/testing/releases_host.h"
#include "updater/plugin.h"

namespace fsys = std::filesystem;
using Steady = std::chrono::steady_clock;
namespace up = quelvo::app::updater;

namespace {

std::string read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// One download of ours; prints "seconds=<s> maxrss_kb=<k>".
int child(const std::string& url, const fsys::path& key, const fsys::path& sig, const fsys::path& dir) {
  up::UpdaterSettings s;
  s.endpoint = url;
  s.public_key = read_all(key);
  s.running_version = "1.0.0";
  s.download_dir = dir;
  s.allow_loopback_http = true;
  auto plugin = up::build_release_updater(s);
  if (!plugin) {
    std::fprintf(stderr, "build: %s\n", plugin.error().c_str());
    return 1;
  }
  const auto t = Steady::now();
  auto got = (*plugin)->download(up::AvailableUpdate{"2.0.0", url, read_all(sig)});
  const double secs = seconds_since(t);
  if (!got) {
    std::fprintf(stderr, "download: %s\n", got.error().message.c_str());
    return 1;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("seconds=%.6f maxrss_kb=%ld\n", secs, ru.ru_maxrss);
  return 0;
}

struct Ours {
  double seconds = 0;
  long maxrss_kb = 0;
};

Ours run_ours(const std::string& self, const std::string& url, const fsys::path& key, const fsys::path& sig,
              const fsys::path& dir) {
  const std::string cmd = fmt::format("'{}' --child '{}' '{}' '{}' '{}'", self, url, key.string(), sig.string(), dir.string());
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) quelvo::bench::reference_failed("cannot start our own download");
  char buf[256] = {};
  Ours o;
  if (std::fgets(buf, sizeof buf, p) == nullptr || std::sscanf(buf, "seconds=%lf maxrss_kb=%ld", &o.seconds, &o.maxrss_kb) != 2) {
    ::pclose(p);
    std::fprintf(stderr, "our download failed\n");
    std::exit(1);
  }
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "our download failed\n");
    std::exit(1);
  }
  return o;
}

double run_reference(const std::string& url, const fsys::path& key, const fsys::path& sig, const fsys::path& out) {
  const auto t = Steady::now();
  const std::string cmd = fmt::format("curl -s -o '{}' '{}' && minisign -V -q -p '{}' -x '{}' -m '{}'", out.string(), url,
                                      key.string(), sig.string(), out.string());
  const int rc = std::system(cmd.c_str());
  const double secs = seconds_since(t);
  if (rc != 0) quelvo::bench::reference_failed("curl -o then minisign -V did not accept the artifact");
  return secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return child(argv[2], argv[3], argv[4], argv[5]);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string self = fsys::canonical("/proc/self/exe").string();
  const fsys::path work = fsys::temp_directory_path() / fmt::format("quelvo-bench-updater-{}", ::getpid());
  fsys::create_directories(work);

  auto key = quelvo::testing::make_minisign_key(work / "key");
  if (!key) quelvo::bench::reference_failed("minisign -G: " + key.error());
  auto host = quelvo::testing::ReleasesHost::start();
  if (!host) quelvo::bench::reference_failed(host.error());

  struct Size {
    std::size_t mib;
    std::string url;
    fsys::path sig;
  };
  std::vector<Size> sizes;
  for (std::size_t m : {std::size_t{20}, mib}) {
    const fsys::path file = work / fmt::format("artifact-{}.zip", m);
    std::string bytes = random_bytes(m << 20);
    std::ofstream(file, std::ios::binary) << bytes;
    auto sig = quelvo::testing::minisign_sign(*key, file);
    if (!sig) quelvo::bench::reference_failed("minisign -S: " + sig.error());
    const fsys::path sig_file = work / fmt::format("artifact-{}.minisig", m);
    std::ofstream(sig_file) << *sig;
    quelvo::testing::Reply r;
    r.body = std::move(bytes);
    r.piece_size = 1 << 20;
    const std::string name = fmt::format("a{}.zip", m);
    (*host)->publish(name, std::move(r));
    fsys::remove(file);
    sizes.push_back({m, (*host)->artifact_url(name), sig_file});
  }

  Ours small = run_ours(self, sizes[0].url, key->public_key_file, sizes[0].sig, work / "dl");
  Ours best{1e9, 0};
  double reference = 1e9;
  for (int i = 0; i < runs; ++i) {
    Ours o = run_ours(self, sizes[1].url, key->public_key_file, sizes[1].sig, work / "dl");
    if (o.seconds < best.seconds) best.seconds = o.seconds;
    best.maxrss_kb = std::max(best.maxrss_kb, o.maxrss_kb);
    reference = std::min(reference, run_reference(sizes[1].url, key->public_key_file, sizes[1].sig, work / "ref.zip"));
    fsys::remove(work / "ref.zip");
  }
  std::printf("updater download + verify of %zu MiB: %.3f s (%.0f MiB/s)\n", mib, best.seconds, mib / best.seconds);
  std::printf("curl -o + minisign -V of %zu MiB:     %.3f s (%.0f MiB/s)\n", mib, reference, mib / reference);
  std::printf("updater peak resident size: %ld KiB for 20 MiB, %ld KiB for %zu MiB\n", small.maxrss_kb, best.maxrss_kb, mib);
  quelvo::bench::print_result(fmt::format("updater download+verify {} MiB (time)", mib), "curl -o + minisign -V",
                              best.seconds / reference, "<= 1.20");
  quelvo::bench::print_result(fmt::format("updater peak memory {} MiB / 20 MiB", mib), "the same download of 20 MiB",
                              static_cast<double>(best.maxrss_kb) / static_cast<double>(small.maxrss_kb), "<= 1.20");
  std::error_code ec;
  fsys::remove_all(work, ec);
  return 0;
}
