// quelvo-bench-store-transfer [MiB, default 512] [runs, default 3]
//
// Prints the best of `runs` for the holder's download of one unit from the
// loopback stand-in gateway (hashing while it downloads, then proving the
// tree, flushing and moving the file into the store) and for the reference,
// `curl -s -o` of the same URL followed by `openssl dgst -sha256`, and the
// ratio of the two rates (goal: at least 0.8). The reference counts only when
// curl wrote every byte and openssl printed the content's own digest.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/bench/result.h"
#include "quelvo/store_holder/cid.h"
#include "quelvo/store_holder/gateway.h"
#include "quelvo/testing/storage_gateway.h"

namespace sh = quelvo::store_holder;
namespace fsys = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

// The first word `command` prints, or empty when it fails.
std::string first_word_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // A non-zero status discards whatever was printed, so partial output never passes for a result.
  if (::pclose(p) != 0) return {};
  // With no space or newline in the output, find_first_of gives npos and the whole text is kept.
  return out.substr(0, out.find_first_of(" \n"));
}

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// The fixed seed gives the same content, and so the same cid, for a given size on every run. Only
// whole 8-byte words are filled: 20 bytes would get 16 random ones and 4 zeros. The sizes used
// here are whole MiB, so no tail is left.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string bytes = random_bytes(mib << 20);
  // The cid is worked out here from the content itself. It names the unit at the gateway and is
  // also what the download is asked to prove.
  sh::UnitTree tree;
  tree.feed(bytes);
  const sh::Cid cid = std::move(tree).finish().value();
  const std::string cid_text = sh::cid_format(cid);

  auto gw = quelvo::testing::StorageGateway::start("bench");
  if (!gw) {
    fmt::print(stderr, "gateway: {}\n", gw.error());
    return 1;
  }
  (*gw)->put_unit(cid_text, quelvo::testing::GatewayUnit{.bytes = bytes});
  // The process id keeps runs going on at the same time out of each other's folders.
  const fsys::path dir = fsys::temp_directory_path() / fmt::format("quelvo-bench-transfer-{}", ::getpid());
  fsys::create_directories(dir);

  sh::Config config = sh::store_holder_config_new(dir);
  const sh::TransferSettings settings = sh::transfer_settings_from(config);
  sh::Silent log;
  // Larger than any real duration, so the first run always replaces it.
  double holder_best = 1e300;
  for (int i = 0; i < runs; ++i) {
    // Every run starts without the unit on disk, so none can benefit from the file the run before
    // left.
    fsys::remove_all(dir / "store");
    sh::Pacer pacer(std::nullopt, settings.sleep);
    // The token matches the name the gateway was started with, and the limit is the largest value
    // its type holds.
    const sh::DownloadRequest request{
        .size = bytes.size(), .url = (*gw)->base_url(), .token = "bench", .limit = UINT64_MAX, .cid = cid};
    auto t = Steady::now();
    // The temporary folder and the unit's final path both lie under the same store folder.
    auto got = sh::gateway_download(settings, request, sh::unit_path(dir / "store", cid), dir / "store" / "tmp", pacer,
                                    [] { return false; }, log);
    // Read before the result is examined, so error handling stays out of the figure.
    const double s = seconds_since(t);
    if (!got) {
      fmt::print(stderr, "download failed: {} {}\n", got.error().code(), got.error().text);
      return 1;
    }
    holder_best = std::min(holder_best, s);
  }

  // The HTTP client alone: what the transfer costs before a byte is hashed or written.
  double transport_best = 1e300;
  // This figure is only printed; it takes no part in the ratio. It helps tell a slow transfer from
  // slow hashing or writing.
  for (int i = 0; i < runs; ++i) {
    quelvo::http::Request get;
    // The same path and bearer token as in the curl command below, so both clients fetch the same
    // unit.
    get.url = (*gw)->base_url() + "/i/units/" + cid_text;
    get.headers.push_back({"Authorization", "Bearer bench"});
    // The clock starts before the open, so setting up the request counts as well as reading the
    // body.
    auto t = Steady::now();
    auto stream = settings.client.open(std::move(get));
    if (!stream) {
      fmt::print(stderr, "the HTTP client could not open the unit\n");
      return 1;
    }
    // One 64 KiB buffer is overwritten by every read; the content is dropped.
    std::string buffer(65536, '\0');
    for (;;) {
      auto n = stream->read(std::span(buffer));
      if (!n || *n == 0) break;
    }
    transport_best = std::min(transport_best, seconds_since(t));
  }

  const std::string out = (dir / "reference").string();
  // -f makes curl exit with an error on an HTTP error status, and && then keeps openssl from
  // running. -r puts the digest first on the line, where first_word_of picks it up. The two steps
  // run in turn, so the reference time is the download plus a second pass over the file.
  const std::string command = fmt::format(
      "curl -s -f -H 'Authorization: Bearer bench' -o '{}' '{}/i/units/{}' && openssl dgst -sha256 -r '{}'", out,
      (*gw)->base_url(), cid_text, out);
  // A plain SHA-256 over the whole content, as openssl prints it, and not the unit's cid, which
  // comes from the tree.
  const std::string want = quelvo::hex::encode(quelvo::crypto::sha256(quelvo::crypto::bytes_of(bytes)));
  double reference_best = 1e300;
  for (int i = 0; i < runs; ++i) {
    // Without this, a file left by the run before could satisfy the size check after a failed
    // curl.
    fsys::remove(out);
    auto t = Steady::now();
    const std::string got = first_word_of(command);
    const double s = seconds_since(t);
    std::error_code ec;
    const auto written = fsys::file_size(out, ec);
    // The checks go from the most specific cause to the least: no file, a short file, then a wrong
    // digest. The last also catches a failed command, for which first_word_of returns an empty
    // string.
    if (ec) quelvo::bench::reference_failed(fmt::format("`{}` wrote no file (is curl installed?)", command));
    if (written != bytes.size())
      quelvo::bench::reference_failed(fmt::format("curl wrote {} of the unit's {} bytes", written, bytes.size()));
    if (got != want)
      quelvo::bench::reference_failed(fmt::format("`{}` printed '{}', not the unit's digest {} (are curl and openssl installed?)",
                                                  command, got, want));
    reference_best = std::min(reference_best, s);
  }
  fsys::remove_all(dir);

  // Rates use MB of 1,000,000 bytes while the size is given in MiB: 512 MiB is about 536.9 MB, so
  // 2 seconds print as 268 MB/s.
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  fmt::print("unit: {} MiB, best of {}\n", mib, runs);
  fmt::print("holder download + proof + flush: {:.3f} s ({:.0f} MB/s)\n", holder_best, mb / holder_best);
  fmt::print("HTTP client read alone:          {:.3f} s ({:.0f} MB/s)\n", transport_best, mb / transport_best);
  fmt::print("curl -o + openssl dgst -sha256:  {:.3f} s ({:.0f} MB/s)\n", reference_best, mb / reference_best);
  // Both sides move the same bytes, so the ratio of rates is the inverse ratio of times. A
  // reference of 2.0 s against a holder time of 2.5 s gives 0.80, just at the goal.
  fmt::print("ratio (holder rate / reference rate): {:.2f} (goal: at least 0.80)\n", reference_best / holder_best);
  quelvo::bench::print_result(fmt::format("download + proof + flush of {} MiB, {:.0f} MB/s", mib, mb / holder_best),
                              fmt::format("curl -o + openssl dgst -sha256, {:.0f} MB/s", mb / reference_best),
                              reference_best / holder_best, ">= 0.80");
  return 0;
}
