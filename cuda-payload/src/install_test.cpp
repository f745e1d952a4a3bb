#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>

#include "quelvo/base/base64.h"
#include "quelvo/base/crypto.h"
#include "quelvo/base/json.h"
#include "quelvo/cuda_payload/install.h"
#include "quelvo/testing/http_server.h"

namespace quelvo::cuda_payload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Reply;
using O = PayloadOutcome::Kind;
using E = PayloadError::Kind;

// Gives the same hex form that the installer computes, so test contents can serve as pins, as
// manifest digests and in expected messages.
std::string sha(std::string_view s) { return hex::encode(crypto::sha256(crypto::bytes_of(s))); }

struct FakeDriver final : DriverCheck {
  bool present = true;
  bool cuda_driver_present() const override { return present; }
  std::string describe() const override { return "FakeDriver"; }
};

// Returns at once and notes the wait, so tests with several attempts take no real time.
struct RecordingClock final : PayloadClock {
  std::vector<std::chrono::milliseconds> sleeps;
  void sleep(std::chrono::milliseconds d) override { sleeps.push_back(d); }
  std::string describe() const override { return "RecordingClock"; }
};

// The releases host: HTTPS on 127.0.0.1 under a real-looking name, serving
// files by path; scripted replies first.
class ReleasesHost : public ::testing::Test {
 public:
  void SetUp() override {
    auto server = testing::HttpServer::start_tls({"releases.test"}, [this](const testing::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      auto it = files_.find(r.target);
      if (it == files_.end()) return Reply{404};
      Reply rep{200};
      rep.body = it->second;
      return rep;
    });
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    dir_ = fs::temp_directory_path() / fmt::format("cuda-install-{}-{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "ca.pem") << server_->certificate_pem();
    root_ = dir_ / "cuda-payload";
    http::ClientOptions o = cuda_http_options();
    EXPECT_EQ(o.rate_floor, http::kDownloadRateFloor);
    o.rate_floor = {1000, std::chrono::seconds(1)};  // a trickle ends in seconds
    o.ca_file = (dir_ / "ca.pem").string();
    o.loopback_hosts = {"releases.test"};
    fetcher_ = std::make_unique<HttpFetcher>(http::Client(o));

    serve("/files/libggml-cuda.so", "ggml cuda back end");
    serve("/files/libcudart.so.12", "cuda runtime");
    serve("/files/LICENSE", "NVIDIA licence text");
    policy_.manifest_url = server_->url("/desktop/files/cuda/1/manifest.json");
    pin("libggml-cuda.so", "ggml cuda back end");
    pin("libcudart.so.12", "cuda runtime");
    files_list_ = {file("libggml-cuda.so", "ggml cuda back end"), file("libcudart.so.12", "cuda runtime"),
                   file("LICENSE", "NVIDIA licence text")};
    publish_manifest();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void pin(const std::string& name, std::string_view content) { policy_.pinned[name].push_back(sha(content)); }
  // Builds an entry that agrees with `content` in digest and length. It needs a running server for
  // the url, and it does not serve the content itself.
  json::Value file(const std::string& name, std::string_view content) {
    return json::Value::object()
        .set("name", json::Value::from_string(name))
        .set("url", json::Value::from_string(server_->url("/files/" + name)))
        .set("sha256", json::Value::from_string(sha(content)))
        .set("size", json::Value::from_u64(content.size()));
  }
  // Writes the current `files_list_` into the served manifest. A test that edits the list must
  // call this again before the change is seen.
  void publish_manifest(const std::string& version = "12.4-1") {
    json::Value files = json::Value::array();
    for (const auto& f : files_list_) files.push(f);
    json::Value m = json::Value::object()
                        .set("payload_version", json::Value::from_string(version))
                        .set("cuda_version", json::Value::from_string("12.4"))
                        .set("min_app_version", json::Value::from_string("0.1.0"))
                        .set("files", std::move(files));
    serve("/desktop/files/cuda/1/manifest.json", json::write(m));
  }
  PayloadOutcome run() { return install_cuda_payload(policy_, root_, driver_, *fetcher_, clock_); }
  // Counts exact matches of the request target, which shows how many attempts reached a given
  // file.
  std::size_t requests_for(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : server_->requests()) n += r.target == path;
    return n;
  }

  std::unique_ptr<testing::HttpServer> server_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<json::Value> files_list_;
  fs::path dir_, root_;
  std::unique_ptr<HttpFetcher> fetcher_;
  PayloadPolicy policy_;
  FakeDriver driver_;
  RecordingClock clock_;
};

TEST_F(ReleasesHost, InstallsThenFindsItInstalled) {
  auto out = run();
  ASSERT_EQ(out.kind, O::Installed) << (out.error ? out.error->diagnostic() : "");
  EXPECT_EQ(out.payload->dir, root_ / "12.4-1");
  EXPECT_EQ(out.payload->version, "12.4-1");
  std::ifstream in(root_ / "12.4-1" / "libcudart.so.12");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "cuda runtime");
  // The rename moves the version's staging folder away but leaves its parent `.incoming` behind,
  // empty.
  EXPECT_TRUE(fs::is_empty(root_ / ".incoming"));
  EXPECT_EQ(find_cuda_payload(root_), out.payload);

  // The second run has to fetch the manifest to learn the version, then finds the licence in place
  // and stops, hence exactly one more request.
  const auto before = server_->requests().size();
  auto again = run();
  EXPECT_EQ(again.kind, O::AlreadyInstalled);
  EXPECT_EQ(again.payload, out.payload);
  ASSERT_EQ(server_->requests().size(), before + 1);  // the manifest only
  EXPECT_TRUE(clock_.sleeps.empty());
}

// Each step lifts the previous obstacle, so the checks are met in the installer's own order:
// switch, driver, root, manifest.
TEST_F(ReleasesHost, OutcomesBeforeAnyDownload) {
  policy_.enabled = false;
  EXPECT_EQ(run().kind, O::Disabled);
  policy_.enabled = true;
  driver_.present = false;
  EXPECT_EQ(run().kind, O::NoDriver);
  driver_.present = true;
  auto store = install_cuda_payload(policy_, "relative/root", driver_, *fetcher_, clock_);
  ASSERT_EQ(store.kind, O::Failed);
  EXPECT_EQ(store.error->kind, E::Store);
  // The three outcomes so far were decided locally. The server must not have seen even a manifest
  // request.
  EXPECT_TRUE(server_->requests().empty());

  policy_.manifest_url = server_->url("/missing.json");
  auto missing = run();
  ASSERT_EQ(missing.kind, O::Failed);
  EXPECT_EQ(*missing.error, (PayloadError{E::Manifest, "http 404 for " + policy_.manifest_url}));
}

// The digest still matches the served file, so only the missing pin can cause the refusal.
TEST_F(ReleasesHost, UnpinnedDigestIsRejectedAndNothingDownloaded) {
  policy_.pinned.erase("libcudart.so.12");
  auto out = run();
  ASSERT_EQ(out.kind, O::Failed);
  EXPECT_EQ(out.error->kind, E::Rejected);
  EXPECT_EQ(out.error->message, "manifest entry `libcudart.so.12` has a sha256 (" + sha("cuda runtime") +
                                    ") that this build does not pin");
  EXPECT_EQ(requests_for("/files/libggml-cuda.so"), 0u);
  // Staging is what creates the root, and a rejected manifest never gets that far.
  EXPECT_FALSE(fs::exists(root_));
}

// The manifest still lists the file, so validation passes and the failure comes while staging.
// Three attempts have two waits between them, 2 s and 4 s.
TEST_F(ReleasesHost, AMissingFileFailsEachAttemptWithTheWaitsBetween) {
  files_.erase("/files/libcudart.so.12");
  auto out = run();
  ASSERT_EQ(out.kind, O::Failed);
  EXPECT_EQ(*out.error, (PayloadError{E::Download, "http 404 for " + server_->url("/files/libcudart.so.12")}));
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_EQ(requests_for("/files/libcudart.so.12"), 3u);
  // Each attempt had already stored `libggml-cuda.so` when the second file failed, so this shows
  // that the partial folder is removed.
  EXPECT_FALSE(fs::exists(root_ / ".incoming" / "12.4-1"));
  EXPECT_FALSE(fs::exists(root_ / "12.4-1"));
}

TEST_F(ReleasesHost, AFileThatTricklesFailsEachAttemptWithTheReason) {
  server_->set_handler([this](const testing::RecordedRequest& r) {
    std::lock_guard lock(mu_);
    auto it = files_.find(r.target);
    if (it == files_.end()) return Reply{404};
    Reply rep{200};
    rep.body = it->second;
    if (r.target == "/files/libcudart.so.12") {
      rep.piece_size = 1;
      rep.delay_between_pieces = std::chrono::milliseconds(500);
    }
    return rep;
  });
  auto out = run();
  ASSERT_EQ(out.kind, O::Failed);
  EXPECT_EQ(out.error->kind, E::Download);
  EXPECT_TRUE(out.error->message.ends_with("libcudart.so.12: fewer than 1000 bytes a second moved over 1 s"))
      << out.error->message;
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{2s, 4s}));
  EXPECT_FALSE(fs::exists(root_ / "12.4-1"));
}

TEST_F(ReleasesHost, WrongSizeDigestOrEmptyLicenceLeavesNoStagingFolder) {
  struct Case {
    const char* name;
    std::function<void(ReleasesHost&)> edit;
    std::string message;
  };
  // Each case gets past the checks before the one it aims at. `cuda runtime` has 12 bytes, so the
  // added `!` makes 13 and trips the length check, while `cuda runtimX` keeps the length and trips
  // the digest. The empty licence is published with a matching size and digest, which leaves only
  // the final licence check to refuse it.
  const std::vector<Case> cases = {
      {"longer than its size", [](ReleasesHost& t) { t.serve("/files/libcudart.so.12", "cuda runtime!"); },
       "libcudart.so.12: expected 12 bytes, got 13"},
      {"another digest", [](ReleasesHost& t) { t.serve("/files/libcudart.so.12", "cuda runtimX"); },
       "libcudart.so.12: sha256 mismatch (expected " + sha("cuda runtime") + ", got " + sha("cuda runtimX") + ")"},
      {"empty licence", [](ReleasesHost& t) {
         t.serve("/files/LICENSE", "");
         t.files_list_[2] = t.file("LICENSE", "");
         t.publish_manifest();
       },
       "LICENSE is missing or empty after download; refusing to install NVIDIA libraries without the licence text "
       "that must ship beside them"},
  };
  for (const Case& c : cases) {
    // Gives each case a fresh server, folder, file list and manifest, so one edit does not carry
    // over into the next. Pins pile up as duplicates, which does not matter because the installer
    // only searches for a match.
    SetUp();
    c.edit(*this);
    auto out = run();
    ASSERT_EQ(out.kind, O::Failed) << c.name;
    EXPECT_EQ(*out.error, (PayloadError{E::Download, c.message})) << c.name;
    EXPECT_FALSE(fs::exists(root_ / ".incoming" / "12.4-1")) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "12.4-1")) << c.name;
    EXPECT_EQ(clock_.sleeps.size(), 2u) << c.name;
    // `SetUp` does not reset the clock, so the waits are cleared by hand; otherwise the next case
    // would count four.
    clock_.sleeps.clear();
    TearDown();
  }
}

// JSON allows white space after the value, so spaces bring the manifest to an exact size without
// changing its meaning.
TEST_F(ReleasesHost, ManifestOfTheLimitIsReadAndOneByteMoreIsNot) {
  std::string m = files_["/desktop/files/cuda/1/manifest.json"];
  serve("/desktop/files/cuda/1/manifest.json", m + std::string(kMaxManifestBytes - m.size(), ' '));
  EXPECT_EQ(run().kind, O::Installed);
  serve("/desktop/files/cuda/1/manifest.json", m + std::string(kMaxManifestBytes + 1 - m.size(), ' '));
  // The version is installed by now, yet the run fails: the size is checked before the manifest is
  // parsed or the installed folder looked for.
  auto out = run();
  ASSERT_EQ(out.kind, O::Failed);
  EXPECT_EQ(*out.error, (PayloadError{E::Manifest, "manifest is 65537 bytes, which is not a manifest"}));
}

TEST_F(ReleasesHost, RedirectsAreFollowedUpToFive) {
  // Replaces the fixture's handler with one that also answers `/hopN`, sending N on to N - 1 and
  // `/hop1` to the licence. `/hop5` therefore takes exactly five redirects and `/hop6` needs a
  // sixth.
  server_->set_handler([this](const testing::RecordedRequest& r) {
    if (r.target.starts_with("/hop")) {
      int left = std::stoi(r.target.substr(4));
      Reply rep{302};
      rep.headers.push_back({"Location", left > 1 ? fmt::format("/hop{}", left - 1) : "/files/LICENSE"});
      return rep;
    }
    std::lock_guard lock(mu_);
    auto it = files_.find(r.target);
    if (it == files_.end()) return Reply{404};
    Reply rep{200};
    rep.body = it->second;
    return rep;
  });
  auto five = fetcher_->fetch(server_->url("/hop5"));
  ASSERT_TRUE(five) << five.error().message;
  std::vector<char> buf(100);
  auto n = (*five)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "NVIDIA licence text");
  auto six = fetcher_->fetch(server_->url("/hop6"));
  ASSERT_FALSE(six);
  // The message names the url first asked for, not the hop where following stopped. The text after
  // the prefix comes from the HTTP client and is left open.
  EXPECT_TRUE(six.error().message.starts_with("transport error for " + server_->url("/hop6") + ": "))
      << six.error().message;
}

TEST(PayloadPolicyAttempts, ZeroMeansOneAndSixWaitsUpToTheCap) {
  // Delivers the manifest and refuses every other url, so each attempt fails at its first file.
  // The counter is `mutable` because `fetch` is const.
  struct FailingFetcher final : PayloadFetcher {
    mutable int manifest_fetches = 0;
    Result<std::unique_ptr<ByteStream>, FetchError> fetch(const std::string& url) const override {
      if (url != "https://r.test/m.json") return fail(FetchError{"http 503 for " + url});
      ++manifest_fetches;
      struct Text final : ByteStream {
        std::string body;
        std::size_t at = 0;
        // Hands out the text in pieces as large as the buffer allows, then returns 0, which the
        // installer takes as the end.
        Result<std::size_t, std::string> read(std::span<char> b) override {
          std::size_t n = std::min(b.size(), body.size() - at);
          std::copy_n(body.data() + at, n, b.data());
          at += n;
          return n;
        }
      };
      auto t = std::make_unique<Text>();
      // Lists only the licence, which needs no pin, so the manifest is accepted whatever the
      // policy pins. The digest is well formed but never compared, as the file cannot be fetched.
      t->body = R"({"payload_version":"v","cuda_version":"12","min_app_version":"0.1",)"
                R"("files":[{"name":"LICENSE","url":"https://r.test/L","sha256":")" +
                std::string(64, 'a') + R"(","size":1}]})";
      return std::unique_ptr<ByteStream>(std::move(t));
    }
    std::string describe() const override { return "FailingFetcher"; }
  };
  auto root = fs::temp_directory_path() / fmt::format("cuda-attempts-{}", ::getpid());
  FakeDriver driver;
  // Zero and one attempt both expect no wait. Six attempts expect five waits, where the last would
  // double from 16 s to 32 s and is held at 30 s.
  for (auto [attempts, want] : std::vector<std::pair<std::uint32_t, std::vector<std::chrono::milliseconds>>>{
           {0, {}}, {1, {}}, {6, {2s, 4s, 8s, 16s, 30s}}}) {
    PayloadPolicy p;
    p.manifest_url = "https://r.test/m.json";
    p.attempts = attempts;
    FailingFetcher fetcher;
    RecordingClock clock;
    auto out = install_cuda_payload(p, root, driver, fetcher, clock);
    ASSERT_EQ(out.kind, O::Failed);
    EXPECT_EQ(*out.error, (PayloadError{E::Download, "http 503 for https://r.test/L"}));
    EXPECT_EQ(clock.sleeps, want) << attempts;
    // The manifest is fetched once per run, outside the retry loop, however many attempts follow.
    EXPECT_EQ(fetcher.manifest_fetches, 1);
  }
  fs::remove_all(root);
}

// Many cases break more than one rule on purpose, and the expected message shows which check comes
// first. Reordering the checks in `validate_payload_manifest` will fail here.
TEST(PayloadManifestChecks, InTheirOrder) {
  const std::string hex64(64, 'A');
  auto entry = [&](const std::string& name, const std::string& url = "https://r.test/f",
                   const std::string& digest = std::string(64, 'A')) {
    return fmt::format(R"({{"name":"{}","url":"{}","sha256":"{}","size":1}})", name, url, digest);
  };
  auto manifest = [](const std::string& version, const std::string& files, const std::string& extra = "") {
    return fmt::format(R"({{"payload_version":"{}","cuda_version":"12","min_app_version":"0.1",{}"files":[{}]}})",
                       version, extra, files);
  };
  // The pins are in small letters while `entry` writes capitals by default, so the accepted case
  // also proves that case is folded before the lookup.
  PinnedDigests pinned{{"libcudart.so.12", {std::string(64, 'a')}}, {"libggml-cuda.so", {std::string(64, 'a')}}};
  const std::string lic = entry("LICENSE");
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: accepted; else the beginning of the message
  };
  // For example, two entries of `libfoo.so` report the closed set, because the first entry already
  // fails before the second can count as a duplicate. With `libcudart.so.12` twice the first entry
  // passes and the second is reported as listed twice. The blank version wins over its bad entries
  // because the text fields are checked before the list.
  const std::vector<Case> cases = {
      {"accepted, capitals and extra fields", manifest("12.4", entry("libcudart.so.12") + "," + lic, R"("x":1,)"), ""},
      {"missing min_app_version", R"({"payload_version":"v","cuda_version":"c","files":[]})",
       "manifest is not valid JSON: missing field `min_app_version`"},
      {"duplicate field", R"({"payload_version":"v","payload_version":"v","cuda_version":"c","min_app_version":"m","files":[]})",
       "manifest is not valid JSON: duplicate field `payload_version`"},
      {"trailing text", manifest("v", lic) + " x", "manifest is not valid JSON:"},
      {"negative size", R"({"payload_version":"v","cuda_version":"c","min_app_version":"m","files":[{"name":"LICENSE","url":"https://x","sha256":")" + hex64 + R"(","size":-1}]})",
       "manifest is not valid JSON:"},
      {"blank version before bad entries", manifest("  ", entry("x/y") + "," + entry("x/y")),
       "manifest has an empty `payload_version`"},
      {"version not a folder name", manifest("..", lic), "manifest `payload_version` `..` is not a bare folder name"},
      {"not a bare name", manifest("v", entry("a:b")), "manifest entry `a:b` is not a bare file name"},
      {"outside the set, twice", manifest("v", entry("libfoo.so") + "," + entry("libfoo.so")),
       "manifest lists `libfoo.so`, which is not one of the three redistributable libraries or `LICENSE`; the "
       "payload file set is closed on purpose"},
      {"in the set, twice", manifest("v", entry("libcudart.so.12") + "," + entry("libcudart.so.12")),
       "manifest lists `libcudart.so.12` twice"},
      {"no digits", manifest("v", entry("libcudart.so.")), "manifest lists `libcudart.so.`, which is not one of the"},
      {"a letter among the digits", manifest("v", entry("libcublas.so.1a")), "manifest lists `libcublas.so.1a`, which"},
      {"capital suffix", manifest("v", entry("LIBCUDART.so.12")), "manifest lists `LIBCUDART.so.12`, which"},
      {"63 digits", manifest("v", entry("LICENSE", "https://r.test/f", std::string(63, 'a'))),
       "manifest entry `LICENSE` has a malformed sha256"},
      {"https in capitals", manifest("v", entry("LICENSE", "HTTPS://r.test/f")),
       "manifest entry `LICENSE` has a non-HTTPS url"},
      {"empty files", manifest("v", ""), "manifest has no `LICENSE` entry; NVIDIA's licence text must ship beside"},
      {"unpinned back end", manifest("v", entry("libggml-cuda.so", "https://r.test/f", std::string(64, 'b')) + "," + lic),
       "manifest entry `libggml-cuda.so` has a sha256 (" + std::string(64, 'b') + ") that this build does not pin"},
  };
  for (const Case& c : cases) {
    auto r = parse_payload_manifest(c.text, pinned);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      // Compares only the beginning, so a case can leave out the detail the JSON reader adds or
      // the tail of a long message.
      EXPECT_TRUE(r.error().starts_with(c.want))
          << c.name << ": " << r.error();
    }
  }
}

TEST(PayloadRecords, DiagnosticFormAndDescriptions) {
  // The message holds a backslash, quotes and a line break, one for each of the escapes expected
  // below.
  PayloadError e{E::Store, "root C:\\x \"q\"\n"};
  EXPECT_EQ(e.diagnostic(), "Store(\"root C:\\\\x \\\"q\\\"\\n\")");
  EXPECT_EQ(DriverProbe("/usr/lib").describe(), "DriverProbe { system_dir: \"/usr/lib\" }");
  EXPECT_EQ(RealClock().describe(), "RealClock");
  EXPECT_TRUE(HttpFetcher(cuda_http_agent()).describe().starts_with("HttpFetcher"));
}

TEST(DriverProbeTest, LooksForARegularLibcuda) {
  auto dir = fs::temp_directory_path() / fmt::format("cuda-driver-{}", ::getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  DriverProbe probe(dir);
  EXPECT_FALSE(probe.cuda_driver_present());
  // A folder with the right name exists but is not a regular file, so the probe must still say no.
  fs::create_directories(dir / "libcuda.so.1");
  EXPECT_FALSE(probe.cuda_driver_present());
  fs::remove(dir / "libcuda.so.1");
  std::ofstream(dir / "libcuda.so.1.550") << "x";
  // Driver packages usually install this name as a link to a versioned file, so the probe has to
  // follow it.
  fs::create_symlink(dir / "libcuda.so.1.550", dir / "libcuda.so.1");
  EXPECT_TRUE(probe.cuda_driver_present());
  ::setenv("QUELVO_SYSTEM_LIB_DIR", dir.c_str(), 1);
  EXPECT_EQ(driver_probe_system().system_dir, dir);
  ::unsetenv("QUELVO_SYSTEM_LIB_DIR");
  // With the variable gone the default folder is back, which shows that the environment is read on
  // each call.
  EXPECT_EQ(driver_probe_system().system_dir, "/usr/lib/x86_64-linux-gnu");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quelvo::cuda_payload
