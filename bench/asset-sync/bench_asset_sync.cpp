// hash_bundle_content and copy_bundle_tree against openssl dgst -sha256 and
// cp -r, on a tree of 10,000 small files and on one 100 MB file; and a
// deploy of a 90 MiB archive from the loopback deploy-channel stand-in to
// staged content against curl -s -o, openssl dgst -sha256 and unzip -q of
// the same archive, with the intake's peak memory growth.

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
#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/fd_lines.h"
#include "quelvo/base/log.h"
#include "quelvo/bench/result.h"
#include "quelvo/platform/process/fd.h"
#include "quelvo/platform/process/spawn.h"
#include "quelvo/testing/zip_writer.h"

namespace {

namespace fs = std::filesystem;
namespace proc = quelvo::platform::process;
using Clock = std::chrono::steady_clock;

// Shared by best_of and the deploy loop, so both sides of a ratio get the same number of tries.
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
  // The child has its own copy as descriptor 1 by now; this one is closed whether or not the spawn
  // worked.
  if (fd >= 0) ::close(fd);
  if (!p) quelvo::bench::reference_failed("cannot start " + req.exe + ": " + p.error().message());
  auto st = p->wait();
  // A child ended by a signal and a failed wait both give -1, so callers need only compare with 0.
  return st && st->kind == proc::ExitStatus::Kind::exited ? st->value : -1;
}

// Answers the fastest of kRuns calls, in seconds, which leaves out runs slowed by other load. The
// whole of `f` is timed, including any clean-up it does itself.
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
  // Fills eight bytes per draw; the min keeps the last copy inside the string. For size 10 the
  // copies are 8 bytes at 0 and 2 bytes at 8.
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
  // Pairs compare by their first member, the relative path, so the order does not depend on where
  // the root lies or on the directory's own listing order.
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
    // The inner scope closes the stream, and so flushes it, before openssl reads the file.
    std::ofstream out(joined, std::ios::binary);
    for (const auto& f : files) out << std::ifstream(f, std::ios::binary).rdbuf();
  }
  const fs::path digest = work / (name + ".digest");
  double ref = best_of([&] {
    // With -r the digest comes first on the line, so the read below, which stops at the first
    // blank, takes the digest alone.
    if (run({"/usr/bin/openssl", "dgst", "-sha256", "-r", joined.native()}, digest) != 0)
      quelvo::bench::reference_failed("openssl dgst exited non-zero");
  });
  std::ifstream in(digest);
  std::string hex;
  in >> hex;
  // SHA-256 is 32 bytes, hence 64 hex digits; any other length means the reference did not do its
  // work.
  if (hex.size() != 64) quelvo::bench::reference_failed("openssl dgst printed no digest");
  double ours = best_of([&] {
    if (!quelvo::asset_sync::hash_bundle_content(content)) quelvo::bench::reference_failed("hash failed");
  });
  // The ratio is one of rates, so higher is better: 100 MB in 0.25 s against 0.20 s is 400 against
  // 500 MB/s, and ref / ours gives 0.80, just on the goal.
  const double mb = static_cast<double>(bytes) / 1e6;
  fmt::print("hash {}: {} files, {:.1f} MB: ours {:.1f} MB/s, openssl dgst {:.1f} MB/s, ratio {:.2f}\n", name,
             files.size(), mb, mb / ours, mb / ref, ref / ours);
  quelvo::bench::print_result("hash_bundle_content " + name + " (rate)", "openssl dgst -sha256", ref / ours,
                              goal ? ">= 0.80" : "");
  fs::remove(joined);
}

void copy_figure(const std::string& name, const fs::path& content, const fs::path& work) {
  int round = 0;
  // The shared counter gives each copy a path not used before. This matters to cp -r, which would
  // put the tree inside an existing target directory instead of creating the target.
  auto fresh = [&](const char* who) {
    fs::path to = work / fmt::format("{}-{}-{}", name, who, round++);
    return to;
  };
  // Removing the copy falls within the timed part on both sides, so it weighs on both times alike.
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
  // Here the ratio is one of times, ours over the reference, so lower is better, the reverse of
  // hash_figure.
  quelvo::bench::print_result("copy_bundle_tree " + name + " (time)", "cp -r", ours / ref, "<= 1.20");
}

// ------------------------------------------------------------ deploy

constexpr const char* kDeviceId = "0b7e0d4c-93a1-4f2e-b6c5-5d1e2f3a4b6c";

// Many small files (text-like, deflated) and a few large ones (random and
// stored, or repetitive and deflated): about 90 MiB of archive.
std::string deploy_archive(std::mt19937_64& rng) {
  quelvo::testing::ZipWriter zip;
  quelvo::testing::ZipWriter::Options deflate;
  deflate.deflate = true;
  auto random_bytes = [&rng](std::size_t n) {
    std::string d(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(d.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    return d;
  };
  for (int i = 0; i < 4000; ++i) {
    // The limit is drawn anew at each check, so a file ends at 2000 bytes or more, at a length
    // that varies from file to file.
    std::string text;
    while (text.size() < 2000 + rng() % 6000) text += fmt::format("export const v{} = {};\n", rng() % 1000, rng());
    zip.add(fmt::format("content/lib/m{:04}.js", i), text, deflate);
  }
  // Added without the deflate option, these make up most of the archive: 3 x 24 MiB is 72 MiB, and
  // the random 12 MiB of mixed.bin, which deflate cannot shrink, brings it to about 84.
  for (int i = 0; i < 3; ++i) zip.add(fmt::format("content/blob{}.bin", i), random_bytes(24u << 20));
  // The 4096-byte block repeats well within deflate's 32 KiB window, so the 64 MiB file packs down
  // to very little while still costing a full-size write when unpacked.
  std::string pattern = random_bytes(4096), big;
  while (big.size() < (64u << 20)) big += pattern;
  zip.add("content/pattern.bin", big, deflate);
  std::string sealed = random_bytes(12u << 20);
  zip.add("content/mixed.bin", sealed, deflate);  // incompressible, deflated anyway
  return zip.finish();
}

// VmRSS or VmHWM of this process, in KiB.
long status_kib(std::string_view field) {
  // `field` must include the colon, since the number is parsed right after it; atol skips the
  // blanks and stops at the unit. A field that is not found gives 0.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return 0;
}

// Starts a fresh peak at the current size (Linux: "5" in clear_refs) and
// answers that size.
long reset_peak_kib() {
  // The temporary stream is closed at the end of this statement, so the reset has reached the
  // kernel before the size is read.
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kib("VmRSS:");
}

struct StandIn {
  proc::Process process;
  quelvo::platform::process::UniqueFd in, out;
  std::string ws_url, download_url;
};

StandIn start_standin(const fs::path& archive, const fs::path& ca, const std::array<std::uint8_t, 32>& device_seed,
                      const std::array<std::uint8_t, 32>& signing_seed) {
  auto kp = quelvo::crypto::ed25519_key_pair(device_seed).value();
  auto in = proc::make_pipe().value();
  auto out = proc::make_pipe().value();
  proc::SpawnRequest req;
  req.exe = DEPLOY_STANDIN_EXE;
  req.argv = {req.exe, "--device-key-hex=" + quelvo::hex::encode(std::span<const std::uint8_t>(kp.public_key)),
              std::string("--device-id=") + kDeviceId, "--archive=" + archive.native(),
              "--seed-hex=" + quelvo::hex::encode(std::span<const std::uint8_t>(signing_seed)),
              "--ca-out=" + ca.native()};
  req.env = {"PATH=/usr/bin:/bin"};
  // The child reads from the first pipe as descriptor 0 and writes to the second as descriptor 1;
  // the opposite ends move into the StandIn below.
  req.fds = {{0, in.read.get()}, {1, out.write.get()}};
  auto p = proc::spawn(req);
  if (!p) quelvo::bench::reference_failed("cannot start the deploy stand-in: " + p.error().message());
  StandIn s{std::move(*p), std::move(in.write), std::move(out.read), {}, {}};
  quelvo::fdio::LineReader lines(s.out.get());
  std::string line;
  // The two lines may come in either order, and others are passed over; reading stops once both
  // URLs are known or no further line can be read. The offsets 6 and 9 are the lengths of the
  // prefixes.
  while ((s.ws_url.empty() || s.download_url.empty()) && lines.read_line(line) == quelvo::fdio::ReadStatus::line) {
    while (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.starts_with("ready ")) s.ws_url = line.substr(6);
    if (line.starts_with("download ")) s.download_url = line.substr(9);
  }
  if (s.ws_url.empty()) quelvo::bench::reference_failed("the deploy stand-in did not start");
  return s;
}

void deploy_figure(const fs::path& work, std::mt19937_64& rng) {
  const fs::path archive = work / "deploy.zip";
  {
    std::string bytes = deploy_archive(rng);
    std::ofstream(archive, std::ios::binary) << bytes;
  }
  const double mib = static_cast<double>(fs::file_size(archive)) / (1 << 20);
  std::array<std::uint8_t, 32> device_seed{}, signing_seed{};
  for (std::size_t i = 0; i < 32; ++i) {
    device_seed[i] = static_cast<std::uint8_t>(i + 1);
    signing_seed[i] = static_cast<std::uint8_t>(3 * i + 7);
  }
  const fs::path ca = work / "ca.pem";

  // The references: download, hash, unpack, one after the other.
  StandIn ref_host = start_standin(archive, ca, device_seed, signing_seed);
  int round = 0;
  double ref = best_of([&] {
    const fs::path got = work / "curl.zip", to = work / fmt::format("unzip-{}", round++);
    if (run({"/usr/bin/curl", "-s", "--cacert", ca.native(), "-o", got.native(), ref_host.download_url}) != 0)
      quelvo::bench::reference_failed("curl failed");
    if (run({"/usr/bin/openssl", "dgst", "-sha256", got.native()}, work / "digest") != 0)
      quelvo::bench::reference_failed("openssl dgst failed");
    if (run({"/usr/bin/unzip", "-q", got.native(), "-d", to.native()}) != 0)
      quelvo::bench::reference_failed("unzip failed");
    fs::remove_all(to);
    fs::remove(got);
  });
  ref_host.in.reset();
  (void)ref_host.process.wait();

  quelvo::log::set_threshold(quelvo::log::Level::error);
  // Timed from the start of the source to the staged bundle in hand: the
  // connection, the handshake and the whole intake; not the stand-in's start.
  long growth_kib = 0;
  double ours = 1e300;
  for (int r = 0; r < kRuns; ++r) {
    StandIn host = start_standin(archive, ca, device_seed, signing_seed);
    quelvo::asset_sync::WsSourceConfig c;
    c.ws_url = host.ws_url;
    c.staging_dir = work / fmt::format("staged-{}", r);
    c.device_id = kDeviceId;
    c.device_signing_key_b64 = quelvo::base64::encode(std::span<const std::uint8_t>(device_seed));
    c.ca_file = ca.native();
    const long before = reset_peak_kib();
    const auto t = Clock::now();
    auto source = quelvo::asset_sync::start_ws_source(c);
    if (!source) quelvo::bench::reference_failed("start_ws_source failed");
    // A poll gives an error, nothing yet, or the bundle. Over 600,000 waits of at least 100 us put
    // the give-up point at a minute or more.
    for (int i = 0;; ++i) {
      auto got = (*source)->poll_pending();
      if (!got) quelvo::bench::reference_failed("the source failed: " + got.error().text());
      if (*got) break;
      if (i > 600'000) quelvo::bench::reference_failed("no bundle arrived");
      ::usleep(100);
    }
    // The clock is read before the source is stopped, so shutting down does not count.
    ours = std::min(ours, seconds_since(t));
    growth_kib = std::max(growth_kib, status_kib("VmHWM:") - before);
    quelvo::asset_sync::stop_ws_source(**source);
    source->reset();
    host.in.reset();
    (void)host.process.wait();
    fs::remove_all(c.staging_dir);
  }
  // KiB to MiB, then per MiB of archive: a growth of 138,240 KiB is 135 MiB, which for a 90 MiB
  // archive gives 1.50, the limit.
  const double growth = static_cast<double>(growth_kib) / 1024.0 / mib;
  fmt::print("deploy {:.1f} MiB archive: ours {:.3f} s, curl + openssl dgst + unzip {:.3f} s, ratio {:.2f}; "
             "peak memory growth {:.2f} x the archive\n",
             mib, ours, ref, ours / ref, growth);
  quelvo::bench::print_result("deploy to staged content (time)", "curl -s -o, openssl dgst -sha256, unzip -q",
                              ours / ref, "<= 1.20");
  quelvo::bench::print_result("deploy peak memory growth (x archive)", "the archive's size", growth, "<= 1.50");
}

}  // namespace

int main(int argc, char** argv) {
  // With "deploy" as the first argument only the deploy figure runs. Its generator starts fresh
  // here, while in the full run it has already been advanced by the trees, so the two archives
  // differ in content.
  if (argc > 1 && std::string_view(argv[1]) == "deploy") {
    std::string tmpl = (fs::temp_directory_path() / "bench-asset-sync-XXXXXX").native();
    const fs::path work = ::mkdtemp(tmpl.data());
    std::mt19937_64 rng(27);
    deploy_figure(work, rng);
    fs::remove_all(work);
    return 0;
  }
  std::string tmpl = (fs::temp_directory_path() / "bench-asset-sync-XXXXXX").native();
  // mkdtemp writes the chosen name over the X's, which is why it is handed the string's own
  // writable buffer.
  const fs::path work = ::mkdtemp(tmpl.data());
  std::mt19937_64 rng(27);

  const fs::path tree = work / "tree";
  // 100 directories of 100 files make the 10,000, each file between 512 and 8191 bytes.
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
  fs::remove_all(large);
  fs::remove_all(tree);
  deploy_figure(work, rng);
  fs::remove_all(work);
  return 0;
}
