// The graphics preference's hints, the back-end line and its notice, and
// switcheroo-control read over a private system bus served by python-dbusmock.
#include <quelvo/base/fd_lines.h>
#include <quelvo/base/log.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/process/spawn.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace quelvo::node_runner {
namespace {

namespace fs = std::filesystem;
namespace dp = device_profile;
namespace pp = platform::process;

// A log sink that stores what it is given. The lock lets records arrive from another thread while
// a test takes them.
struct Capture final : log::Sink {
  std::mutex mu;
  std::vector<log::Record> records;
  void consume(const log::Record& r) override {
    std::lock_guard lock(mu);
    records.push_back(r);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& r : records)
      if (r.target == kHybridGpuTarget) out.push_back(r.message);
    // Records of other targets are dropped here as well, so the next take() answers only what was
    // logged after this one.
    records.clear();
    return out;
  }
};

dp::GpuAdapter adapter(const char* name, std::uint32_t vendor, std::uint64_t memory, bool software = false) {
  dp::GpuAdapter a;
  a.name = name;
  a.vendor_id = vendor;
  a.dedicated_video_memory = memory;
  a.software = software;
  return a;
}
const auto kIntel = adapter("Intel UHD 630", 0x8086, 0);
// 6ULL << 30 is 6 GiB, 6442450944 bytes. The ULL suffix matters: the shift would overflow a 32-bit
// int.
const auto kNvidia = adapter("NVIDIA RTX 3060", 0x10DE, 6ULL << 30);
const auto kAmd = adapter("AMD RX 6600", 0x1002, 8ULL << 30);
// Only the software flag keeps this one from counting as a second GPU beside a real card.
const auto kLlvmpipe = adapter("llvmpipe", 0x10005, 0, true);

// `env` is a flat list of names and values in turn, {"DRI_PRIME", "0"}, as switcheroo-control
// hands it out; hybrid_hints is expected to turn it into pairs.
SwitcherooGpu sw(const char* name, std::vector<std::string> env, bool is_default, bool discrete) {
  return SwitcherooGpu{name, std::move(env), is_default, discrete};
}

TEST(HybridGpu, TheHintsForTheHighPerformanceGpu) {
  using Sw = std::optional<std::vector<SwitcherooGpu>>;
  // One row is one call of hybrid_hints. An empty `switcheroo` means the service gave no answer,
  // which differs from an answer that lists a single GPU.
  struct Case {
    const char* why;
    Sw switcheroo;
    std::vector<dp::GpuAdapter> adapters;
    bool nvidia_driver;
    EnvHints want;
  };
  // The driver decides which variables are wanted: these two for NVIDIA's own, DRI_PRIME for Mesa.
  // The same Intel and NVIDIA pair appears below with both settings of nvidia_driver to show it.
  const EnvHints nv{{"__NV_PRIME_RENDER_OFFLOAD", "1"}, {"__VK_LAYER_NV_optimus", "NVIDIA_only"}};
  const EnvHints mesa{{"DRI_PRIME", "1"}};
  // The first rows give the service precedence: its environment for the chosen GPU is returned as
  // it stands, even with no adapters listed. Among A (default), B and C (discrete) the choice is
  // C, although B comes earlier. The later rows have no usable answer from it and are decided by
  // the adapters, where hints need a second, discrete, non-software GPU beside another.
  const std::vector<Case> cases = {
      {"switcheroo's non-default GPU",
       Sw{{sw("Intel", {"DRI_PRIME", "0"}, true, false), sw("NVIDIA", {"__NV_PRIME_RENDER_OFFLOAD", "1", "__GLX_VENDOR_LIBRARY_NAME", "nvidia"}, false, true)}},
       {kIntel, kNvidia}, true, {{"__NV_PRIME_RENDER_OFFLOAD", "1"}, {"__GLX_VENDOR_LIBRARY_NAME", "nvidia"}}},
      {"switcheroo prefers a discrete one among the others",
       Sw{{sw("A", {}, true, false), sw("B", {"X", "1"}, false, false), sw("C", {"DRI_PRIME", "pci-0000_03_00_0"}, false, true)}},
       {}, false, {{"DRI_PRIME", "pci-0000_03_00_0"}}},
      {"switcheroo with one GPU leaves it to the adapters", Sw{{sw("Intel", {}, true, false)}}, {kIntel}, false, {}},
      {"NVIDIA's own driver beside Intel", std::nullopt, {kIntel, kNvidia}, true, nv},
      {"NVIDIA under Mesa beside Intel", std::nullopt, {kIntel, kNvidia}, false, mesa},
      {"AMD beside Intel", std::nullopt, {kIntel, kAmd}, false, mesa},
      {"one GPU", std::nullopt, {kNvidia}, true, {}},
      {"a software device is no second GPU", std::nullopt, {kNvidia, kLlvmpipe}, true, {}},
      {"two integrated", std::nullopt, {kIntel, kIntel}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hybrid_hints(c.switcheroo, c.adapters, c.nvidia_driver), c.want) << c.why;
}

// Gives each test a folder of its own with an executable `sidecar` and a `plain` file without the
// execute bit, and a sink that records the log.
class Preference : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/quelvo-gpu-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::ofstream(root_ / "sidecar") << "#!/bin/sh\n";
    ::chmod((root_ / "sidecar").c_str(), 0755);
    std::ofstream(root_ / "plain") << "";
    sink_ = log::add_sink(capture_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  log::SinkHandle sink_;
};

// Checks two results of one call: the hints it returns and the exact line it logs.
TEST_F(Preference, TheOutcomeIsLoggedAndThePersonsValueKept) {
  const std::string exe = (root_ / "sidecar").string();
  const EnvHints mesa{{"DRI_PRIME", "1"}};
  struct Case {
    fs::path program;
    EnvHints hints;
    std::vector<std::string> env;
    // What the call returns, not what the environment ends up holding. With DRI_PRIME=0 already
    // set the hints are still returned, while the log line says that the existing value was left.
    EnvHints applied;
    std::vector<std::string> lines;
  };
  // Three kinds of path are refused with the same text: a relative name, an absolute path with
  // ".." in it though it leads to the real program, and a file that is not executable. The row
  // without hints expects silence even though its program is fine.
  const std::vector<Case> cases = {
      {exe, mesa, {"HOME=/h"}, mesa, {"GPU preference: set " + exe + " to high performance (DRI_PRIME = \"1\")"}},
      {exe, mesa, {"DRI_PRIME=1"}, mesa, {"GPU preference: " + exe + " is already set to high performance"}},
      {exe, mesa, {"DRI_PRIME=0"}, mesa, {"GPU preference: " + exe + " already has DRI_PRIME = \"0\" - left as it was set"}},
      {exe, {}, {}, {}, {}},
      {"sidecar", mesa, {}, {}, {"GPU preference: sidecar is not a full path to a program - not set"}},
      {root_ / ".." / root_.filename() / "sidecar", mesa, {}, {},
       {"GPU preference: " + (root_ / ".." / root_.filename() / "sidecar").string() + " is not a full path to a program - not set"}},
      {root_ / "plain", mesa, {}, {}, {"GPU preference: " + (root_ / "plain").string() + " is not a full path to a program - not set"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu_preference_set(c.program, c.hints, c.env), c.applied) << c.program;
    // The whole list is compared, so an extra line fails the row as well. Taking the lines also
    // empties the capture for the next row.
    EXPECT_EQ(capture_->take(), c.lines) << c.program;
  }
}

TEST_F(Preference, TheBackEndLineAndItsNotice) {
  // The rows fix how strict the reading is. Blanks around the line are allowed, but the tag needs
  // one after it, and llama must be exactly "true". An unknown value of gpus gives nothing. When a
  // key is repeated the last one wins: gpus=discrete followed by gpus=none reads as cpu. A line
  // that reports a discrete GPU gives nullopt because there is nothing to warn about.
  const std::pair<const char*, std::optional<BackendSees>> lines[] = {
      {"SIDECAR_BACKEND Vulkan gpu_layers=all n_ubatch=512 n_ctx=4096 llama=true gpus=integrated", BackendSees::integrated},
      {"  SIDECAR_BACKEND CPU gpu_layers=0 llama=true gpus=none  ", BackendSees::cpu},
      {"SIDECAR_BACKEND CPU llama=TRUE gpus=none", std::nullopt},
      {"SIDECAR_BACKEND CUDA llama=true gpus=discrete", std::nullopt},
      {"SIDECAR_BACKEND CPU llama=true gpus=many", std::nullopt},
      {"SIDECAR_BACKEND CPU gpus=integrated", std::nullopt},
      {"SIDECAR_BACKENDCPU llama=true gpus=none", std::nullopt},
      {"SIDECAR_BACKEND CPU gpus=discrete llama=true gpus=none", BackendSees::cpu},
  };
  for (auto [line, want] : lines) EXPECT_EQ(backend_line_notice(line), want) << line;

  EXPECT_EQ(sidecar_backend_notice(BackendSees::integrated, {kIntel, kNvidia}),
            "llm-sidecar: a discrete GPU (NVIDIA RTX 3060) is present but the inference backends see only integrated "
            "graphics - on NVIDIA the CUDA build (full installer) uses it");
  EXPECT_EQ(sidecar_backend_notice(BackendSees::cpu, {kAmd}),
            "llm-sidecar: a discrete GPU (AMD RX 6600) is present but the inference backends see only the CPU - on AMD "
            "that means its Vulkan driver does not reach the sidecar");
  // Neither adapter is a discrete card, since llvmpipe is software, so seeing only the CPU is no
  // surprise and no notice is due.
  EXPECT_EQ(sidecar_backend_notice(BackendSees::cpu, {kIntel, kLlvmpipe}), std::nullopt);
  auto logged = capture_->take();
  // The first two notices were logged as well as returned. The third call, and the lines read
  // before them, logged nothing under this target.
  ASSERT_EQ(logged.size(), 2u);
  // The vendor is taken from the driver's file name without regard to case. The 64-bit NVIDIA name
  // is known and the 32-bit one is not.
  EXPECT_EQ(icd_vendor("NV-VK64.json"), IcdVendor::nvidia);
  EXPECT_EQ(icd_vendor("amdvlk64.json"), IcdVendor::amd);
  EXPECT_EQ(icd_vendor("igvk64.json"), IcdVendor::intel);
  EXPECT_EQ(icd_vendor("nv-vk32.json"), std::nullopt);
  EXPECT_EQ(sidecar_backend_detect(), std::nullopt);
}

// The real sidecar's back-end line through the check: the warning stays while
// its back-ends see only the CPU, and goes once Vulkan offers a device. This
// machine has no card, so a discrete one stands beside its own adapters; its
// only Vulkan device is the software one, which the sidecar takes only when
// it is selected.
std::string real_sidecar_backend_line(const std::vector<std::string>& extra_env) {
  // The process id in the name keeps test programs that run side by side out of each other's
  // folder.
  const fs::path dir = fs::path(::testing::TempDir()) / ("hybrid-sidecar-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto in = pp::make_pipe().value();
  auto out = pp::make_pipe().value();
  pp::SpawnRequest r;
  r.exe = REAL_SIDECAR;
  r.argv = {r.exe, "--models-dir", dir.string()};
  // An inherited device selection is left out, so the run without extra variables really has none
  // and the other run's value is not a duplicate.
  for (auto& e : pp::current_environment())
    if (!e.starts_with("GGML_VK_VISIBLE_DEVICES=")) r.env.push_back(e);
  r.env.insert(r.env.end(), extra_env.begin(), extra_env.end());
  r.fds = {{0, in.read.get()}, {1, out.write.get()}};
  auto child = pp::spawn(r);
  EXPECT_TRUE(child) << child.error().message();
  // The empty string is no back-end line, so the caller's check of the result fails too.
  if (!child) return "";
  // The child has its own copies by now. As long as this process kept the write end of `out`, the
  // reading loop below would never see the end of the output.
  in.read.reset();
  out.write.reset();
  EXPECT_TRUE(fdio::write_all(in.write.get(), "tok\n"));
  in.write.reset();  // the sidecar leaves once it has announced itself
  fdio::LineReader reader(out.read.get());
  std::string line, backend;
  // Reads on to the end of the output even after the line was found, so the sidecar cannot block
  // on a full pipe or have its output closed early. If there were several such lines the last
  // would count.
  while (reader.read_line(line) == fdio::ReadStatus::line) {
    // read_line leaves the newline on the line; the shortened copy drops it.
    if (line.starts_with("SIDECAR_BACKEND ")) backend = line.substr(0, line.size() - 1);
  }
  fs::remove_all(dir);
  return backend;
}

// Runs the sidecar twice, first with no device selected and then with the software Vulkan device
// selected. The second half needs a build with Vulkan and an installed driver, and is skipped
// otherwise.
TEST_F(Preference, TheRealSidecarsBackEndLineAndTheNotice) {
  const std::vector<dp::GpuAdapter> machine = {kAmd, kLlvmpipe};
  const std::string cpu_only = real_sidecar_backend_line({});
  ASSERT_EQ(backend_line_notice(cpu_only), BackendSees::cpu) << cpu_only;
  EXPECT_EQ(sidecar_backend_notice(BackendSees::cpu, machine),
            "llm-sidecar: a discrete GPU (AMD RX 6600) is present but the inference backends see only the CPU - on AMD "
            "that means its Vulkan driver does not reach the sidecar");
  // Discards the warning logged just now, so that the empty capture at the end speaks for the
  // Vulkan run alone.
  capture_->take();
#if !QUELVO_GGML_VULKAN
  GTEST_SKIP() << "this build has no Vulkan back-end (scripts/setup could not prepare its headers)";
#else
  bool driver = false;
  // A software adapter in the list is taken as the sign that the software Vulkan driver is
  // installed.
  for (const auto& a : dp::list_gpus()) driver = driver || a.software;
  if (!driver) GTEST_SKIP() << "no Vulkan driver is installed (mesa-vulkan-drivers)";
  const std::string on_vulkan = real_sidecar_backend_line({"GGML_VK_VISIBLE_DEVICES=0"});
  // The software device is reported as discrete, which is why no notice follows. The leading blank
  // makes the match start at a whole key.
  EXPECT_NE(on_vulkan.find(" gpus=discrete"), std::string::npos) << on_vulkan;
  EXPECT_EQ(backend_line_notice(on_vulkan), std::nullopt) << on_vulkan;
  parse_sidecar_backend_line(on_vulkan);  // starts no notice thread
  EXPECT_TRUE(capture_->take().empty());
#endif
}

// A private bus stands in for the system bus; the mock serves the GPUs on it.
TEST(Switcheroo, TheGpusAreReadFromTheSystemBus) {
  // Starts a bus, asks while no one serves the name, then starts the mock and asks again. Both
  // helpers report through a pipe when they are ready, so no step depends on a guessed delay.
  auto daemon_out = pp::make_pipe().value();
  pp::SpawnRequest d;
  d.exe = "/usr/bin/dbus-daemon";
  // --nofork keeps the daemon in the spawned process, and --print-address=1 sends the address to
  // its standard output, which is the pipe.
  d.argv = {d.exe, "--session", "--nofork", "--print-address=1"};
  d.env = pp::current_environment();
  d.fds = {{1, daemon_out.write.get()}};
  auto daemon = pp::spawn(d);
  ASSERT_TRUE(daemon) << daemon.error().message();
  // Without this a daemon that died before printing would leave the read below waiting forever,
  // because this process would still hold a write end.
  daemon_out.write.reset();
  fdio::LineReader reader(daemon_out.read.get());
  std::string address;
  ASSERT_EQ(reader.read_line(address), fdio::ReadStatus::line);
  // Drops the newline that read_line keeps.
  address.pop_back();
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // Copied into a string because the pointer from getenv may go stale once setenv changes the
  // variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  // Nobody serves it yet.
  EXPECT_EQ(switcheroo_gpus(), std::nullopt);

  auto mock_in = pp::make_pipe().value();
  auto mock_out = pp::make_pipe().value();
  pp::SpawnRequest m;
  m.exe = "/usr/bin/python3";
  m.argv = {m.exe, SWITCHEROO_MOCK,
            R"([{"Name":"Intel","Environment":["DRI_PRIME","0"],"Default":true,"Discrete":false},)"
            R"({"Name":"NVIDIA","Environment":["__NV_PRIME_RENDER_OFFLOAD","1","__VK_LAYER_NV_optimus","NVIDIA_only"],"Default":false,"Discrete":true}])"};
  // Read after the variable was changed, so the mock joins the private bus and not the machine's.
  m.env = pp::current_environment();
  // Descriptor 2 is passed through, so the mock's error messages show up in the test's own output.
  m.fds = {{0, mock_in.read.get()}, {1, mock_out.write.get()}, {2, 2}};
  auto mock = pp::spawn(m);
  ASSERT_TRUE(mock) << mock.error().message();
  mock_in.read.reset();
  mock_out.write.reset();
  fdio::LineReader ready(mock_out.read.get());
  std::string line;
  // The mock says "ready" once it is up. Asking the bus before that could find the name still
  // unserved, as in the check above.
  ASSERT_EQ(ready.read_line(line), fdio::ReadStatus::line);
  ASSERT_EQ(line, "ready\n");

  auto gpus = switcheroo_gpus();
  ASSERT_TRUE(gpus);
  ASSERT_EQ(gpus->size(), 2u);
  EXPECT_EQ((*gpus)[0].name, "Intel");
  EXPECT_TRUE((*gpus)[0].is_default);
  EXPECT_FALSE((*gpus)[0].discrete);
  EXPECT_EQ((*gpus)[1].environment,
            (std::vector<std::string>{"__NV_PRIME_RENDER_OFFLOAD", "1", "__VK_LAYER_NV_optimus", "NVIDIA_only"}));
  // The adapter list is empty, so the hints can only come from the service: four strings become
  // two pairs.
  EXPECT_EQ(hybrid_hints(gpus, {}, false),
            (EnvHints{{"__NV_PRIME_RENDER_OFFLOAD", "1"}, {"__VK_LAYER_NV_optimus", "NVIDIA_only"}}));

  // Closing its standard input tells the mock to end, so this has to come before the wait.
  mock_in.write.reset();
  (void)mock->wait();
  // Restores the variable or removes it again, so tests run later in this process do not try the
  // private bus.
  if (saved)
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved->c_str(), 1);
  else
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace quelvo::node_runner
