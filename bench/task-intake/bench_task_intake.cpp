// quelvo-bench-task-intake <fixture program> <work folder>
//
// Runs the fixture page's intake benchmark in the real window: a 25 MiB
// screenshot added to a draft through the shell's raw channel, whole and in
// 25 chunks of 1 MiB, and read back whole and in chunks, against the same
// bytes posted to and fetched from a loopback sink that hashes, writes,
// flushes and renames them the way the draft store does. Best of three runs
// each, with the native floor (sha256sum, cp, sync) beside them, and the
// program's resident memory above its idle figure during the whole add
// (worst of the runs), beside the same body refused unread by the channel,
// which is what the web engine itself holds of a request's body.
//
// Goals: whole add and whole read <= 1.2 of the loopback fetch, the chunked
// forms <= 1.3; the memory growth during a 25 MiB add <= the file's size.
#include <fcntl.h>
#include <unistd.h>

#include <quelvo/base/base64.h>
#include <quelvo/base/crypto.h>
#include <quelvo/bench/result.h>
#include <quelvo/testing/http_server.h>
#include <quelvo/testing/jobs_server.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace fs = std::filesystem;
using quelvo::bench::print_result;
using quelvo::bench::reference_failed;

namespace {

constexpr std::string_view kAssignment = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
constexpr std::string_view kUpload = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr std::size_t kBytes = 26'214'400;

std::string jwt(std::string_view sub) {
  std::string payload = "{\"sub\":\"" + std::string(sub) + "\",\"exp\":4102444800}";
  return "eyJhbGciOiJub25lIn0." + quelvo::base64::encode(payload, quelvo::base64::Alphabet::url_safe, false) + ".sig";
}

// The sink's write: into a temporary file, flushed, renamed to its digest.
bool store(const fs::path& dir, const std::string& body, std::string& hex) {
  hex = quelvo::hex::encode(quelvo::crypto::sha256(quelvo::crypto::bytes_of(body)));
  const fs::path tmp = dir / (hex + ".part");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  fs::rename(tmp, dir / hex, ec);
  return ok && !ec;
}

double native_floor_ms(const fs::path& file, const fs::path& copy) {
  double best = 1e300;
  const std::string cmd = "sha256sum '" + file.native() + "' >/dev/null && cp '" + file.native() + "' '" +
                          copy.native() + "' && sync";
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) reference_failed("sha256sum, cp and sync did not run");
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <fixture program> <work folder>\n", argv[0]);
    return 2;
  }
  const fs::path work = argv[2];
  fs::remove_all(work);
  const fs::path files = work / "files", sink_dir = work / "sink";
  fs::create_directories(files);
  fs::create_directories(sink_dir);

  const std::string token = jwt("bench-person");
  auto jobs = quelvo::testing::JobsServer::start_tls({"jobs.bench.test"}, token);
  if (!jobs) reference_failed("jobs-server stand-in: " + jobs.error());
  (*jobs)->set_task_list(*quelvo::json::parse(R"({"enabled":true,"active":[{"assignment_id":")" +
                                              std::string(kAssignment) + R"("}],"platforms":{"needs_choice":false}})"));

  // A screenshot that sniffs as PNG: the signature, then random bytes.
  auto noise = quelvo::crypto::random_bytes(kBytes - 8);
  if (!noise) reference_failed("no random bytes");
  std::string image("\x89PNG\r\n\x1a\n", 8);
  image.append(reinterpret_cast<const char*>(noise->data()), noise->size());
  std::ofstream(files / "big.png", std::ios::binary) << image;

  std::mutex mu;
  std::string last_stored;
  auto sink = quelvo::testing::HttpServer::start([&](const quelvo::testing::RecordedRequest& req) {
    quelvo::testing::Reply r;
    r.headers = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "application/octet-stream"}};
    if (req.method == "POST" && req.target == "/sink") {
      std::string hex;
      if (!store(sink_dir, req.body, hex)) r.status = 500;
      std::lock_guard lock(mu);
      last_stored = hex;
      r.body = hex;
    } else if (req.method == "GET" && req.target == "/blob") {
      r.body = image;
    } else {
      r.status = 404;
    }
    return r;
  });
  if (!sink) reference_failed("loopback sink: " + sink.error());

  std::ofstream(files / "ca.pem") << (*jobs)->certificate_pem();
  std::ofstream(files / "scenario.json") << R"({"token":")" << token << R"(","a":")" << kAssignment
                                         << R"(","upload":")" << kUpload << R"(","sink":")"
                                         << (*sink)->url("") << R"(","runs":3})";

  const fs::path out = work / "stdout";
  const std::string cmd = "XDG_DATA_HOME=" + (work / "data").native() + " XDG_STATE_HOME=" +
                          (work / "state").native() + " XDG_CONFIG_HOME=" + (work / "config").native() +
                          " timeout 600 " + argv[1] + " --jobs-server=" + (*jobs)->base_url() +
                          " --jobs-domains=bench.test --jobs-ca=" + (files / "ca.pem").native() +
                          " --loopback-host=jobs.bench.test --scenario=tasks-bench --scenario-dir=" + files.native() +
                          " --exit-when-ready=0 >" + out.native() + " 2>" + (work / "stderr").native();
  const int rc = std::system(cmd.c_str());

  std::map<std::string, double> ms;
  double growth = -1;          // the largest of the runs, bytes
  double engine_growth = -1;   // the same body refused unread: the web engine's own copies
  bool done = false;
  std::ifstream in(out);
  for (std::string l; std::getline(in, l);) {
    auto at = l.find("fixture: tasks-bench ");
    if (at == std::string::npos) continue;
    std::string rest = l.substr(at + 21);
    std::printf("%s\n", rest.c_str());
    if (rest == "done") done = true;
    for (auto [prefix, into] : {std::pair{std::string_view("memory idle="), &growth},
                                std::pair{std::string_view("memory-refused idle="), &engine_growth}}) {
      if (!rest.starts_with(prefix)) continue;
      const double idle = std::atof(rest.c_str() + prefix.size());
      auto at_peak = rest.find(" peak=");
      if (at_peak != std::string::npos) *into = std::max(*into, std::atof(rest.c_str() + at_peak + 6) - idle);
    }
    if (rest.starts_with("result ")) {
      auto eq = rest.rfind(" ms=");
      if (eq != std::string::npos) ms[rest.substr(7, eq - 7)] = std::atof(rest.c_str() + eq + 4);
    }
  }
  if (rc != 0 || !done) {
    std::fprintf(stderr, "the page's run did not finish (exit %d); see %s\n", rc, (work / "stderr").c_str());
    return 1;
  }
  if (ms["fetch post"] <= 0 || ms["fetch get"] <= 0) reference_failed("the loopback fetches took no time");
  {
    std::lock_guard lock(mu);
    if (last_stored.size() != 64) reference_failed("the sink stored nothing");
  }
  const double floor = native_floor_ms(files / "big.png", work / "copy.png");

  std::printf("\n%-34s %10s\n", "25 MiB, best of 3", "ms");
  for (const char* name : {"raw add", "chunked add", "fetch post", "raw read", "chunked read", "fetch get"})
    std::printf("%-34s %10.1f\n", name, ms[name]);
  std::printf("%-34s %10.1f\n", "native floor (sha256sum, cp, sync)", floor);
  if (growth < 0) reference_failed("the page reported no memory figures");
  std::printf("%-34s %10.1f MiB (file %.1f MiB)\n", "memory above idle, whole add", growth / 1048576.0,
              static_cast<double>(kBytes) / 1048576.0);
  std::printf("%-34s %10.1f MiB\n", "  of it the web engine's (refused)", std::max(engine_growth, 0.0) / 1048576.0);
  print_result("raw draft add through the raw channel", "loopback fetch POST", ms["raw add"] / ms["fetch post"], "<= 1.2");
  print_result("chunked draft add (25 x 1 MiB)", "loopback fetch POST", ms["chunked add"] / ms["fetch post"], "<= 1.3");
  print_result("raw draft read", "loopback fetch GET", ms["raw read"] / ms["fetch get"], "<= 1.2");
  print_result("chunked draft read (1 MiB)", "loopback fetch GET", ms["chunked read"] / ms["fetch get"], "<= 1.3");
  // Growth 0 would be no measurement; a page that added nothing fails above.
  print_result("memory above idle during a 25 MiB add", "the file's size",
               std::max(growth, 1.0) / static_cast<double>(kBytes), "<= 1.0");
  print_result("loopback fetch POST", "native floor", ms["fetch post"] / floor);
  fs::remove_all(work);
  return 0;
}
