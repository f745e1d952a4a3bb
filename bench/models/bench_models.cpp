// quelvo-bench-models [MiB, default 1024] [runs, default 3]
//
// Prints the best of `runs` for three paths and the ratio of each to its
// reference on the same bytes (goal: at least 0.9 each):
//   model_download from the model-hub stand-in  vs  curl -o, then openssl dgst -sha256
//   re-hashing a complete partial (then its rename)  vs  openssl dgst -sha256 of the file
//   stage_cuda_files over HTTPS  vs  curl --cacert -o, then openssl dgst -sha256
// A reference counts only when curl wrote every byte and openssl printed the
// content's own digest.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/bench/result.h"
#include "quelvo/cuda_payload/install.h"
#include "quelvo/model_fetch/model_fetch.h"
#include "quelvo/testing/http_server.h"
#include "quelvo/testing/model_hub.h"

namespace fsys = std::filesystem;
namespace mf = quelvo::model_fetch;
namespace cp = quelvo::cuda_payload;
using Steady = std::chrono::steady_clock;

namespace {

// Runs `command` in a shell and returns the first word it prints. A failed start or a non-zero
// exit gives an empty string, which can never equal a digest, so `reference` rejects it.
std::string first_word_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // The commands join curl and openssl with `&&`, so a failed download shows up here as a non-zero
  // status.
  if (::pclose(p) != 0) return {};
  // `openssl dgst -r` prints the digest first and the file name after it. If there is no
  // separator, the whole output is returned.
  return out.substr(0, out.find_first_of(" \n"));
}

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

// The fixed seed gives the same content on each run of the program. Only whole 8-byte words are
// filled, so a length that is not a multiple of 8 would end in zero bytes; the sizes used here are
// whole MiB.
std::string random_bytes(std::size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

// The best time of `runs` calls of the reference `command`, checked.
double reference(const std::string& command, const fsys::path& out, std::size_t size, const std::string& digest,
                 int runs) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    // A file left from the last round must not pass the size check for a download that wrote
    // nothing. An empty `out` means the command writes no file, as for the plain re-hash.
    if (!out.empty()) fsys::remove(out);
    auto t = Steady::now();
    // The time includes starting the shell and the tools, which weighs more on small files than on
    // large ones.
    const std::string got = first_word_of(command);
    const double s = seconds_since(t);
    std::error_code ec;
    if (!out.empty()) {
      // The error-code form lets a missing file be reported with the command that should have
      // written it, instead of throwing.
      const auto written = fsys::file_size(out, ec);
      if (ec) quelvo::bench::reference_failed(fmt::format("`{}` wrote no file (is curl installed?)", command));
      if (written != size) quelvo::bench::reference_failed(fmt::format("curl wrote {} of {} bytes", written, size));
    }
    if (got != digest) {
      quelvo::bench::reference_failed(fmt::format("`{}` printed '{}', not the digest {}", command, got, digest));
    }
    // Reached only after the size and digest checks, so a faulty round ends the program rather
    // than becoming the best time.
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // The whole content stays in memory, as both test servers serve from it: 1024 MiB is
  // 1,073,741,824 bytes.
  const std::string bytes = random_bytes(mib << 20);
  const std::string digest = quelvo::hex::encode(quelvo::crypto::sha256(quelvo::crypto::bytes_of(bytes)));
  // Decimal megabytes for the MB/s figures, while the argument counts MiB: 1024 MiB is about
  // 1073.7 MB.
  const double mb = static_cast<double>(bytes.size()) / 1e6;
  // The process id keeps two runs at the same time out of each other's files.
  const fsys::path dir = fsys::temp_directory_path() / fmt::format("quelvo-bench-models-{}", ::getpid());
  fsys::create_directories(dir);

  // --- model_download
  auto hub = quelvo::testing::ModelHub::start();
  if (!hub) {
    fmt::print(stderr, "hub: {}\n", hub.error());
    return 1;
  }
  // The same revision goes to the hub, the entry and curl's URL, so all three name one file.
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  (*hub)->add_file("bench/model", rev, "model.gguf", bytes);
  mf::ModelEntry entry{"bench", "bench/model", rev, "model.gguf", digest, bytes.size(), std::nullopt};
  const fsys::path models = dir / "models";
  mf::ModelDownloader d = mf::model_downloader_new(mf::model_http_client((*hub)->endpoint()), models);
  double download_best = 1e300;
  for (int i = 0; i < runs; ++i) {
    // Clears the installed model so each round downloads it in full. This stays outside the timed
    // part.
    fsys::remove_all(models);
    auto t = Steady::now();
    auto got = mf::model_download(d, entry, {}, {});
    const double s = seconds_since(t);
    if (!got) {
      fmt::print(stderr, "download failed: {}\n", got.error().text());
      return 1;
    }
    download_best = std::min(download_best, s);
  }
  const fsys::path out = dir / "reference";
  const double download_ref = reference(
      fmt::format("curl -s -f -o '{}' '{}' && openssl dgst -sha256 -r '{}'", out.string(),
                  (*hub)->download_url("bench/model", rev, "model.gguf"), out.string()),
      out, bytes.size(), digest, runs);

  // --- re-hash of a complete partial (the file moved back each run)
  double rehash_best = 1e300;
  // The last download round left the model at this path, which the first rename below depends on.
  const fsys::path installed = mf::model_path(models, entry);
  const fsys::path partial = mf::model_partial_path(models, entry);
  for (int i = 0; i < runs; ++i) {
    fsys::create_directories(partial.parent_path());
    // Moves the finished file to where a partial download would lie, so the next `model_download`
    // finds all the bytes present. Each successful round installs it again, which readies the next
    // round and leaves the file in place for the openssl reference.
    fsys::rename(installed, partial);
    auto t = Steady::now();
    auto got = mf::model_download(d, entry, {}, {});
    const double s = seconds_since(t);
    if (!got) {
      fmt::print(stderr, "re-hash failed: {}\n", got.error().text());
      return 1;
    }
    rehash_best = std::min(rehash_best, s);
  }
  // No output path is given, so only the digest is checked.
  const double rehash_ref = reference(fmt::format("openssl dgst -sha256 -r '{}'", installed.string()), {},
                                      bytes.size(), digest, runs);
  // The hub is not needed past this point, so it is shut down before the HTTPS part is timed.
  hub->reset();

  // --- the payload stager over HTTPS
  auto tls = quelvo::testing::HttpServer::start_tls({"releases.bench"}, [&](const quelvo::testing::RecordedRequest& r) {
    quelvo::testing::Reply rep{200};
    // Every path but /LICENSE gets the large content, so the library download has the same bytes
    // and digest as the model.
    rep.body = r.target == "/LICENSE" ? std::string("licence") : bytes;
    return rep;
  });
  if (!tls) {
    fmt::print(stderr, "releases host: {}\n", tls.error());
    return 1;
  }
  // The temporary stream closes at the end of the statement, so the certificate is fully on disk
  // before the fetcher or curl reads it.
  std::ofstream(dir / "ca.pem") << (*tls)->certificate_pem();
  // Starts from the stager's own client options and adds what the local server needs: its
  // certificate and its host name. The curl command below gets the same through `--cacert` and
  // `--resolve`.
  quelvo::http::ClientOptions o = cp::cuda_http_options();
  o.ca_file = (dir / "ca.pem").string();
  o.loopback_hosts = {"releases.bench"};
  cp::HttpFetcher fetcher{quelvo::http::Client(o)};
  // Digests and sizes must match what the server above replies; the 7 is the length of "licence".
  cp::PayloadManifest m{"bench", "12", "0.1",
                        {{"libggml-cuda.so", (*tls)->url("/libggml-cuda.so"), digest, bytes.size()},
                         {"LICENSE", (*tls)->url("/LICENSE"),
                          quelvo::hex::encode(quelvo::crypto::sha256(quelvo::crypto::bytes_of("licence"))), 7}}};
  const fsys::path root = dir / "cuda-payload";
  double stage_best = 1e300;
  for (int i = 0; i < runs; ++i) {
    // An already staged payload is removed, untimed, so each round starts from nothing.
    fsys::remove_all(root);
    auto t = Steady::now();
    auto got = cp::stage_cuda_files(root, m, fetcher);
    const double s = seconds_since(t);
    if (!got) {
      fmt::print(stderr, "staging failed: {}\n", got.error());
      return 1;
    }
    stage_best = std::min(stage_best, s);
  }
  // curl fetches only the library, while the stager also fetches the 7-byte licence, so the stager
  // carries one extra small request.
  const double stage_ref = reference(
      fmt::format("curl -s -f --cacert '{}' --resolve releases.bench:{}:127.0.0.1 -o '{}' '{}' && openssl dgst -sha256 "
                  "-r '{}'",
                  (dir / "ca.pem").string(), (*tls)->port(), out.string(), (*tls)->url("/libggml-cuda.so"),
                  out.string()),
      out, bytes.size(), digest, runs);
  // Only now, because the last reference still read the certificate and wrote its output in this
  // folder.
  fsys::remove_all(dir);

  fmt::print("file: {} MiB, best of {}\n", mib, runs);
  fmt::print("model_download:                 {:.3f} s ({:.0f} MB/s)\n", download_best, mb / download_best);
  fmt::print("curl -o + openssl dgst -sha256: {:.3f} s ({:.0f} MB/s)\n", download_ref, mb / download_ref);
  fmt::print("partial re-hash + install:      {:.3f} s ({:.0f} MB/s)\n", rehash_best, mb / rehash_best);
  fmt::print("openssl dgst -sha256:           {:.3f} s ({:.0f} MB/s)\n", rehash_ref, mb / rehash_ref);
  fmt::print("stage_cuda_files (https):       {:.3f} s ({:.0f} MB/s)\n", stage_best, mb / stage_best);
  fmt::print("curl --cacert -o + openssl:     {:.3f} s ({:.0f} MB/s)\n", stage_ref, mb / stage_ref);
  // Reference time over own time, so higher is better: 9.0 s for curl and openssl against 10.0 s
  // here gives 0.90, which just meets the goal. The two results below read the same way.
  quelvo::bench::print_result(fmt::format("model_download of {} MiB, {:.0f} MB/s", mib, mb / download_best),
                              fmt::format("curl -o + openssl dgst -sha256, {:.0f} MB/s", mb / download_ref),
                              download_ref / download_best, ">= 0.90");
  quelvo::bench::print_result(fmt::format("re-hash of a {} MiB partial, {:.0f} MB/s", mib, mb / rehash_best),
                              fmt::format("openssl dgst -sha256, {:.0f} MB/s", mb / rehash_ref),
                              rehash_ref / rehash_best, ">= 0.90");
  quelvo::bench::print_result(fmt::format("stage_cuda_files of {} MiB, {:.0f} MB/s", mib, mb / stage_best),
                              fmt::format("curl --cacert -o + openssl dgst -sha256, {:.0f} MB/s", mb / stage_ref),
                              stage_ref / stage_best, ">= 0.90");
  return 0;
}
