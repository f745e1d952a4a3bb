// quelvo-bench-store-holder [MiB of content, default 1024] [units, default 100000]
//
// Prints the unit tree's rate over a file fed in 64 KiB pieces (one hash per
// byte), from a mapping and through read(2), and the verifier's rate (two
// hashes per byte, by design), each as a ratio to `openssl speed -evp sha256`;
// then the start-up pass time on a store of many small units.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quelvo/bench/result.h"
#include "quelvo/store_holder/cid.h"
#include "quelvo/store_holder/store.h"

namespace sh = quelvo::store_holder;
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// OpenSSL's rate in MB/s on 256 KiB blocks, the tree's chunk size.
double openssl_rate() {
  FILE* p = ::popen("openssl speed -evp sha256 -bytes 262144 -seconds 3 2>/dev/null", "r");
  if (p == nullptr) return 0;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  // The result line: "sha256  123456.78k" (thousands of bytes per second).
  std::istringstream lines(out);
  std::string line;
  double rate = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("sha256", 0) != 0 && line.rfind("SHA256", 0) != 0) continue;
    std::istringstream words(line);
    std::string w, last;
    while (words >> w) last = w;
    if (!last.empty() && last.back() == 'k') rate = std::atof(last.c_str()) * 1000 / 1e6;
  }
  return rate;
}

// 64 KiB reads, as the holder's callers feed a tree.
template <class Feed>
double rate_over_file(const fsys::path& file, Feed feed) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::uint8_t> buf(65536);
  std::uint64_t total = 0;
  auto t = Clock::now();
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    feed(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return static_cast<double>(total) / 1e6 / seconds_since(t);
}

// The same pieces from a mapping of the file: the builder alone, without the
// copy that read(2) makes out of the page cache.
template <class Feed>
double rate_over_mapping(const fsys::path& file, Feed feed) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto size = static_cast<std::size_t>(fsys::file_size(file));
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 0;
  std::span<const std::uint8_t> all(static_cast<const std::uint8_t*>(map), size);
  auto t = Clock::now();
  for (std::size_t off = 0; off < size; off += 65536) feed(all.subspan(off, std::min<std::size_t>(65536, size - off)));
  double rate = static_cast<double>(size) / 1e6 / seconds_since(t);
  ::munmap(map, size);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::uint64_t units = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  fsys::path dir = fsys::temp_directory_path() / fmt::format("quelvo-bench-holder-{}", std::random_device()());
  fsys::create_directories(dir);

  // Content: pseudo-random, written once so the reads come from the page cache.
  fsys::path file = dir / "content";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t m = 0; m < mib; ++m) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  double reference = openssl_rate();
  if (reference <= 0) quelvo::bench::reference_failed("`openssl speed -evp sha256` printed no sha256 rate (is openssl installed?)");

  sh::UnitTree tree;
  double tree_rate = rate_over_mapping(file, [&](std::span<const std::uint8_t> b) { tree.feed(b); });
  sh::Cid root = std::move(tree).finish().value();
  sh::UnitTree read_tree;
  double read_rate = rate_over_file(file, [&](std::span<const std::uint8_t> b) { read_tree.feed(b); });
  bool same = std::move(read_tree).finish().value() == root;
  sh::UnitVerifier verifier(root);
  double verify_rate = rate_over_file(file, [&](std::span<const std::uint8_t> b) { verifier.feed(b); });
  bool matches = std::move(verifier).finish().value().matches;
  fsys::remove(file);

  if (!same || !matches) {
    fmt::print(stderr, "the unit tree read through read(2) {} the mapping's root, and the verifier {} it\n",
               same ? "matches" : "does not match", matches ? "accepts" : "refuses");
    return 1;
  }

  fmt::print("content: {} MiB, root {}\n", mib, sh::cid_format(root));
  fmt::print("openssl speed -evp sha256 (256 KiB blocks): {:.0f} MB/s\n", reference);
  fmt::print("unit tree, 64 KiB pieces of a mapping: {:.0f} MB/s  ratio {:.2f} (goal >= 0.80)\n", tree_rate,
             tree_rate / reference);
  fmt::print("unit tree, 64 KiB read(2) calls: {:.0f} MB/s  ratio {:.2f}\n", read_rate, read_rate / reference);
  fmt::print("unit verifier: {:.0f} MB/s  ratio {:.2f} (hashes every byte twice)\n", verify_rate,
             verify_rate / reference);
  const std::string ref = fmt::format("openssl speed -evp sha256, {:.0f} MB/s", reference);
  quelvo::bench::print_result(fmt::format("unit tree over a mapping, {:.0f} MB/s", tree_rate), ref,
                              tree_rate / reference, ">= 0.80");
  quelvo::bench::print_result(fmt::format("unit tree over read(2), {:.0f} MB/s", read_rate), ref,
                              read_rate / reference);
  quelvo::bench::print_result(fmt::format("unit verifier (two hashes a byte), {:.0f} MB/s", verify_rate), ref,
                              verify_rate / reference);

  // A store of many small units with their journal, opened cold.
  fsys::path store = dir / "store";
  {
    sh::Registry r = sh::registry_load(store / "index.jsonl", store, store / "ops");
    quelvo::ManualClock clock;
    for (std::uint64_t i = 0; i < units; ++i) {
      std::string bytes = fmt::format("unit {}", i);
      sh::UnitTree t;
      t.feed(bytes);
      sh::Cid c = std::move(t).finish().value();
      fsys::path p = sh::unit_path(store, c);
      fsys::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << bytes;
      sh::registry_apply_event(r, sh::ReplicaEvent{i + 1, "stored", sh::cid_format(c), bytes.size(), 0},
                               sh::Temperature::hot, false);
      r.version = i + 1;
    }
    if (!sh::registry_compact(r)) {
      fmt::print(stderr, "the store of small units could not be written\n");
      return 1;
    }
  }
  sh::Silent quiet;
  auto t = Clock::now();
  auto opened = sh::store_holder_open(store, quiet, quelvo::system_clock());
  double open_s = seconds_since(t);
  if (!opened || opened->registry.units.size() != units) {
    fmt::print(stderr, "the start-up pass did not index the {} units\n", units);
    return 1;
  }
  fmt::print("start-up pass: {} units in {:.2f} s\n", units, open_s);
  fsys::remove_all(dir);
  return 0;
}
