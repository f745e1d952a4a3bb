/*
 * Checks how raw readings of a machine become device facts, mostly as tables of inputs and
 * expected results. The small steps come first: cleaning text, rounding bytes to GiB, choosing a
 * GPU and taking the major OS version. The last two tests run device_facts as a whole, once on
 * fixture files and lambdas passed as its sources and once on the running machine with the default
 * sources. That last test works out its expected values from /proc, so it needs Linux.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "quelvo/device_profile/device_profile.h"

namespace quelvo::device_profile {
namespace {
namespace fsys = std::filesystem;

// Normalising trims, folds runs of Unicode white space into one space and gives nothing for blank
// or placeholder text. Placeholders match on the whole folded text whatever its case, so " Unknown
// GPU " goes but "Unknown device" stays, and "0" goes but "00" stays.
TEST(FactText, NormalizeAndSanitize) {
  struct Case {
    const char* in;
    std::optional<std::string> normalized;
    // The limit counts code points, not bytes: the last row has 10 code points in 14 bytes and
    // passes at 12. A control character drops the text here, though normalising keeps it.
    std::optional<std::string> sanitized_at_12;
  } cases[] = {
      {"", std::nullopt, std::nullopt},
      {" \t\n ", std::nullopt, std::nullopt},
      {"  Intel(R)   Core(TM)\ti7  ", "Intel(R) Core(TM) i7", std::nullopt},  // 20 code points: over 12
      {"AMD\xC2\x85Ryzen", "AMD Ryzen", "AMD Ryzen"},                           // U+0085 is white space
      {"\xE3\x80\x80GPU\xE3\x80\x80X\xE3\x80\x80", "GPU X", "GPU X"},           // U+3000
      {"TO BE FILLED BY O.E.M.", std::nullopt, std::nullopt},
      {" Unknown  GPU ", std::nullopt, std::nullopt},
      {"N/A", std::nullopt, std::nullopt},
      {"Default String", std::nullopt, std::nullopt},
      {"0", std::nullopt, std::nullopt},
      {"00", "00", "00"},
      {"Unknown device", "Unknown device", "Unknown devi" /* never cut */},
      {"a\x01z", "a\x01z", std::nullopt},                                       // a control character
      {"a\xC2\x90z", "a\xC2\x90z", std::nullopt},                               // U+0090, a C1 control
      {"\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 ab", "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 ab", "\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_fact_text(c.in), c.normalized) << c.in;
    // This row leaves the shared check, because its third column holds the cut text that must not
    // come out. Its length of 14 just meets the second limit, which shows that the limit itself is
    // still allowed.
    if (std::string_view(c.in) == "Unknown device") {
      EXPECT_EQ(sanitize_fact_text(c.in, 12), std::nullopt) << "14 code points: dropped";
      EXPECT_EQ(sanitize_fact_text(c.in, 14), "Unknown device");
      continue;
    }
    EXPECT_EQ(sanitize_fact_text(c.in, 12), c.sanitized_at_12) << c.in;
  }
}

TEST(FactText, GibRounding) {
  const double GiB = 1073741824.0;
  struct Case {
    std::uint64_t bytes;
    // A size that rounds to 0.0 is absent, not zero. 0.05 GiB is 53687091.2 bytes and the cast
    // drops the fraction, so that row adds 1 to reach the half. 1.25 GiB is a whole number of
    // bytes, a true half, and gives 1.3.
    std::optional<double> gib;
  } cases[] = {
      {static_cast<std::uint64_t>(15.907 * GiB), 15.9},
      {32ULL << 30, 32.0},
      {static_cast<std::uint64_t>(0.049 * GiB), std::nullopt},
      {static_cast<std::uint64_t>(0.05 * GiB) + 1, 0.1},  // a half rounds away from zero
      {static_cast<std::uint64_t>(1.25 * GiB), 1.3},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gib_one_decimal(c.bytes), c.gib) << c.bytes;
}

// A null name leaves the optional name unset, which stands for an adapter that reported none.
GpuAdapter gpu(const char* name, std::uint64_t mem, std::uint32_t vendor, bool software = false) {
  GpuAdapter a;
  if (name != nullptr) a.name = name;
  a.dedicated_video_memory = mem;
  a.vendor_id = vendor;
  a.software = software;
  return a;
}

// Both rules skip software adapters and prefer more dedicated memory. The discrete rule also looks
// at the vendor: with an 8 GiB 0x8086 adapter beside a 1 GiB 0x10DE one, the profile takes the
// first and the discrete pick takes the second.
TEST(GpuChoice, BothRules) {
  using V = std::vector<GpuAdapter>;
  // The bound for vendor 0x1002 is strict: exactly 2147483648 bytes is refused and one byte more
  // is accepted.
  const std::uint64_t two_gib = 2147483648ULL;
  struct Case {
    const char* why;
    V adapters;
    std::optional<std::string> profile, discrete;
  } cases[] = {
      {"none", V{}, std::nullopt, std::nullopt},
      {"software only", V{gpu("llvmpipe", 0, 0x10005, true)}, std::nullopt, std::nullopt},
      {"nameless skipped", V{gpu(nullptr, 8ULL << 30, 0x10DE), gpu("b", 0, 0x8086)}, "b", std::nullopt},
      {"ties keep the first", V{gpu("a", 4ULL << 30, 0x10DE), gpu("b", 4ULL << 30, 0x10DE)}, "a", "a"},
      {"more memory wins", V{gpu("a", 1ULL << 30, 0x10DE), gpu("b", 6ULL << 30, 0x1002)}, "b", "b"},
      {"nvidia without memory is a candidate", V{gpu("nv", 0, 0x10DE)}, "nv", "nv"},
      {"amd at exactly 2 GiB is not", V{gpu("amd", two_gib, 0x1002)}, "amd", std::nullopt},
      {"amd above 2 GiB is", V{gpu("amd", two_gib + 1, 0x1002)}, "amd", "amd"},
      {"intel never is", V{gpu("intel", 8ULL << 30, 0x8086)}, "intel", std::nullopt},
      {"vendor plays no part in the facts", V{gpu("intel", 8ULL << 30, 0x8086), gpu("nv", 1ULL << 30, 0x10DE)},
       "intel", "nv"},
      {"software with memory skipped", V{gpu("sw", 64ULL << 30, 0x10DE, true), gpu("nv", 1, 0x10DE)}, "nv", "nv"},
  };
  for (const auto& c : cases) {
    auto p = pick_profile_gpu(c.adapters);
    auto d = pick_gpu(c.adapters);
    EXPECT_EQ(p ? p->name : std::nullopt, c.profile) << c.why;
    EXPECT_EQ(d ? d->name : std::nullopt, c.discrete) << c.why;
  }
}

TEST(OsMajorVersion, Table) {
  struct Case {
    // On Windows a third part of 22000 or more turns 10 into 11, so 10.0.21999 stays 10. The same
    // kind of text on Linux gets no such step: 10.0.22631 gives 10.
    OsKind os;
    std::optional<std::string> version;
    std::uint32_t major;
  } cases[] = {
      {OsKind::windows, "10.0.22631", 11}, {OsKind::windows, "10.0.19045", 10}, {OsKind::windows, "10.0", 10},
      {OsKind::windows, "10.0.22000", 11}, {OsKind::windows, "10.0.21999", 10}, {OsKind::windows, std::nullopt, 0},
      {OsKind::linux, "10.0.22631", 10},   {OsKind::linux, "12", 12},           {OsKind::linux, "22.04", 22},
      {OsKind::linux, "v3-beta", 3},       {OsKind::linux, "rolling", 0},       {OsKind::linux, "99999999999", 0},
  };
  // The major version is the first run of digits, so "v3-beta" gives 3. No version, no digits, or
  // a number too large for 32 bits, such as 99999999999, gives 0.
  for (const auto& c : cases) EXPECT_EQ(os_major_version(c.os, c.version), c.major) << c.version.value_or("-");
  // The os is not set here, so the linux expected below does not come from this test's input.
  PlatformBinding b;
  b.os_version = "12";
  b.app_version = "1.2.3";
  PlatformV1 v1 = profile_platform(b);
  EXPECT_EQ(v1.os_version, 12u);
  EXPECT_EQ(v1.app_version, "1.2.3");
  EXPECT_EQ(v1.os, OsKind::linux);
}

struct Tree {
  fsys::path root;
  Tree() {
    std::string t = (fsys::temp_directory_path() / "facts-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the writable buffer of a
    // local string.
    root = ::mkdtemp(t.data());
  }
  // Runs also when a failed ASSERT leaves the test early, so the folder does not stay behind.
  ~Tree() { fsys::remove_all(root); }
  fsys::path write(const char* name, const std::string& text) const {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(root / name) << text;
    return root / name;
  }
};

TEST(DeviceFacts, ReadingFromFixtures) {
  Tree t;
  FactsSources src;
  // Two processor entries give 2 cores, while the CPU name comes from the first model name, with
  // its double space folded.
  src.cpuinfo = t.write("cpuinfo",
                        "processor\t: 0\nmodel name\t:   AMD  Ryzen 7 7840U  \nflags\t\t: a b\n\n"
                        "processor\t: 1\nmodel name\t: other\n\n");
  // The first path does not exist, which shows that a missing candidate is passed over for the
  // next one.
  src.os_release = {t.root / "missing", t.write("os-release", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n")};
  src.total_memory = [] { return std::optional<std::uint64_t>(static_cast<std::uint64_t>(15.907 * 1073741824.0)); };
  src.gpus = [] {
    return std::vector<GpuAdapter>{gpu("llvmpipe", 0, 0x10005, true), gpu("Radeon 780M", 0, 0x1002)};
  };
  auto f = device_facts("1.4.0", src);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hardware.cpu, "AMD Ryzen 7 7840U");
  EXPECT_EQ(f->hardware.cores, 2u);
  EXPECT_EQ(f->hardware.ram_gb, 15.9);
  EXPECT_EQ(f->hardware.gpu_name, "Radeon 780M");
  EXPECT_EQ(f->hardware.vram_gb, std::nullopt) << "no dedicated memory";
  EXPECT_EQ(f->hardware.model_id, std::nullopt);
  EXPECT_EQ(f->binding.os_version, "12");
  EXPECT_EQ(f->binding.app_version, "1.4.0");
  EXPECT_EQ(f->binding.arch, "x86_64");
  EXPECT_EQ(f->binding.kind, DeviceKind::desktop);
  EXPECT_EQ(f->binding.os, OsKind::linux);
  EXPECT_EQ(f->binding.device_type, DeviceType::desktop);

  // With all sources empty or missing, device_facts still succeeds and leaves the facts absent. A
  // caller must not take success to mean that the facts are there.
  FactsSources bare;
  bare.cpuinfo = t.root / "none";
  bare.os_release = {t.root / "none"};
  bare.total_memory = [] { return std::optional<std::uint64_t>(); };
  bare.gpus = [] { return std::vector<GpuAdapter>{}; };
  auto empty = device_facts("1.4.0", bare);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->hardware.cpu || empty->hardware.cores || empty->hardware.ram_gb || empty->hardware.gpu_name ||
               empty->binding.os_version);
  EXPECT_EQ(os_major_version(empty->binding.os, empty->binding.os_version), 0u);
}

// The machine itself: the processors and memory the kernel reports, and
// lavapipe listed as software, which neither rule picks.
TEST(DeviceFacts, ThisMachine) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::uint32_t processors = 0;
  for (std::string line; std::getline(cpuinfo, line);) processors += line.starts_with("processor");
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  // The first line of /proc/meminfo is a label and then an amount in units of 1024 bytes, hence
  // the factor below. The check on the label makes sure the amount is total memory.
  meminfo >> key >> kib;
  ASSERT_EQ(key, "MemTotal:");
  auto f = device_facts("9.9.9");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->hardware.cores, processors);
  EXPECT_EQ(f->hardware.ram_gb, gib_one_decimal(kib * 1024));
  std::vector<GpuAdapter> all = list_gpus();
  // An empty list does not count as software only. The GPU checks run just when each listed
  // adapter is software, since with real hardware the expected name is not known beforehand.
  bool software_only = !all.empty();
  for (const auto& a : all) software_only = software_only && a.software;
  if (software_only) {
    EXPECT_EQ(f->hardware.gpu_name, std::nullopt);
    EXPECT_EQ(pick_gpu(all), std::nullopt);
  }
}

}  // namespace
}  // namespace quelvo::device_profile
