// hash_bundle_content and copy_bundle_tree against openssl dgst -sha256 and
// cp -r, on a tree of 10,000 small files and on one 100 MB file.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quelvo/asset_sync/asset_sync.h"
#include "quelvo/bench/result.h"
#include "quelvo/platform/process/spawn.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 3;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Runs `argv`, its standard output into `out` when given; answers the exit code.
int run(std::vector<std::string> argv, const fs::path& out = {}) {
  proc::SpawnRequest req;
  req.exe = argv[0];
  req.argv = std::move(argv);
  req.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  int fd = -1;
  if (!out.empty()) {
    fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    req.fds = {{1, fd}};
  }
  auto p = proc::spawn(req);
  if (fd >= 0) ::close(fd);
  if (!p) quelvo::bench::reference_failed("cannot start " + req.exe + ": " + p.error().message());
  auto st = p->wait();
  return st && st->kind == proc::ExitStatus::Kind::exited ? st->value : -1;
}

template <class F>
double best_of(F f) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    f();
    best = std::min(best, seconds_since(t));
  }
  return best;
}

void write_random(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(data.data() + i, &v, std::min<std::size_t>(8, size - i));
  }
  std::ofstream(p, std::ios::binary) << data;
}

// The tree's files in the hash's order (relative paths sorted by bytes).
std::vector<fs::path> sorted_files(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.emplace_back(e.path().lexically_relative(root).native(), e.path());
  std::sort(files.begin(), files.end());
  std::vector<fs::path> out;
  for (auto& f : files) out.push_back(f.second);
  return out;
}

std::uint64_t total_size(const std::vector<fs::path>& files) {
  std::uint64_t n = 0;
  for (const auto& f : files) n += fs::file_size(f);
  return n;
}

void hash_figure(const std::string& name, const fs::path& content, const fs::path& work, bool goal) {
  const auto files = sorted_files(content);
  const std::uint64_t bytes = total_size(files);
  // The reference reads the same bytes from disk, as one file.
  const fs::path joined = work / (name + ".joined");
  {
    std::ofstream out(joined, std::ios::binary);
    for (const auto& f : files) out << std::ifstream(f, std::ios::binary).rdbuf();
  }
  const fs::path digest = work / (name + ".digest");
  double ref = best_of([&] {
    if (run({"/usr/bin/openssl", "dgst", "-sha256", "-r", joined.native()}, digest) != 0)
      quelvo::bench::reference_failed("openssl dgst exited non-zero");
  });
  std::ifstream in(digest);
  std::string hex;
  in >> hex;
  if (hex.size() != 64) quelvo::bench::reference_failed("openssl dgst printed no digest");
  double ours = best_of([&] {
    if (!quelvo::asset_sync::hash_bundle_content(content)) quelvo::bench::reference_failed("hash failed");
  });
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("hash {}: {} files, {:.1f} MB: ours {:.1f} MB/s, openssl dgst {:.1f} MB/s, ratio {:.2f}\n", name,
             files.size(), mb, mb / ours, mb / ref, ref / ours);
  quelvo::bench::print_result("hash_bundle_content " + name + " (rate)", "openssl dgst -sha256", ref / ours,
                              goal ? ">= 0.80" : "");
  fs::remove(joined);
}

void copy_figure(const std::string& name, const fs::path& content, const fs::path& work) {
  int round = 0;
  auto fresh = [&](const char* who) {
    fs::path to = work / fmt::format("{}-{}-{}", name, who, round++);
    return to;
  };
  double ref = best_of([&] {
    const fs::path to = fresh("cp");
    if (run({"/bin/cp", "-r", content.native(), to.native()}) != 0) quelvo::bench::reference_failed("cp -r failed");
    fs::remove_all(to);
  });
  double ours = best_of([&] {
    const fs::path to = fresh("ours");
    if (!quelvo::asset_sync::copy_bundle_tree(content, to)) quelvo::bench::reference_failed("copy failed");
    fs::remove_all(to);
  });
  fmt::print("copy {}: ours {:.3f} s, cp -r {:.3f} s, ratio {:.2f}\n", name, ours, ref, ours / ref);
  quelvo::bench::print_result("copy_bundle_tree " + name + " (time)", "cp -r", ours / ref, "<= 1.20");
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "bench-asset-sync-XXXXXX").native();
  const fs::path work = ::mkdtemp(tmpl.data());
  std::mt19937_64 rng(27);

  const fs::path tree = work / "tree";
  for (int d = 0; d < 100; ++d) {
    fs::create_directories(tree / fmt::format("dir{:02}", d));
    for (int f = 0; f < 100; ++f)
      write_random(tree / fmt::format("dir{:02}", d) / fmt::format("file{:03}.js", f), 512 + rng() % 7680, rng);
  }
  const fs::path large = work / "large";
  fs::create_directories(large);
  write_random(large / "model.bin", 100'000'000, rng);

  hash_figure("10000-file tree", tree, work, false);
  hash_figure("100 MB file", large, work, true);
  copy_figure("10000-file tree", tree, work);
  copy_figure("100 MB file", large, work);
  fs::remove_all(work);
  return 0;
}
