// The facts of one reading and the rules over them: text normalizing, the
// two GPU choices, the major version, the platform summary.

#include <sys/sysinfo.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>

#include <quelvo/base/utf8.h>

#include "quelvo/device_profile/device_profile.h"
#include "text.h"

namespace quelvo::device_profile {

std::string_view device_platform_unknown_message() { return kUnknownPlatformMessage; }

// Words are gathered one at a time, and a space is written only before a following word, which
// trims and collapses in one pass: "  AMD \t Ryzen " becomes "AMD Ryzen".
std::optional<std::string> normalize_fact_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The code point offsets below index into this repaired copy, not into the text passed in, so
  // words must be cut from it.
  const std::string valid = utf8::lossy(text);
  std::string joined;
  std::string word;
  for (const auto& cp : detail::code_points(valid)) {
    if (utf8::is_unicode_space(cp.value)) {
      if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
      }
    } else {
      word.append(valid, cp.offset, cp.length);
    }
  }
  // The last word has no white space after it to flush it, so it is added here.
  if (!word.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.empty()) return std::nullopt;
  // Only this copy is lowered, for the comparison; the caller gets the text in its original case.
  std::string lower = joined;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 11> kPlaceholders = {
      "0", "na", "n/a", "none", "null", "unknown", "undefined", "unknown gpu", "unknown cpu", "default string",
      "to be filled by o.e.m."};
  // The whole text has to match: "0" and "Unknown GPU" are dropped, while "10" stays.
  for (std::string_view p : kPlaceholders) {
    if (lower == p) return std::nullopt;
  }
  return joined;
}

std::optional<std::string> sanitize_fact_text(std::string_view text, std::size_t max_code_points) {
  auto normalized = normalize_fact_text(text);
  if (!normalized) return std::nullopt;
  auto cps = detail::code_points(*normalized);
  // The length is taken after normalizing, so surplus white space doesn't count against the cap.
  if (cps.size() > max_code_points) return std::nullopt;  // dropped, never shortened
  for (const auto& cp : cps) {
    if (cp.value < 0x20 || (cp.value >= 0x7F && cp.value <= 0x9F)) return std::nullopt;
  }
  return normalized;
}

std::optional<double> gib_one_decimal(std::uint64_t bytes) {
  // Rounding is done on tenths: 12884901888 bytes give 120 tenths, so 12.0. 50 MiB is about 0.49
  // tenths, which rounds to 0 and gives none.
  double tenths = std::round(static_cast<double>(bytes) / 1073741824.0 * 10.0);  // halves away from zero
  double gib = tenths / 10.0;
  if (!std::isfinite(gib) || gib <= 0) return std::nullopt;
  return gib;
}

std::optional<GpuAdapter> pick_profile_gpu(const std::vector<GpuAdapter>& adapters) {
  const GpuAdapter* best = nullptr;
  for (const GpuAdapter& a : adapters) {
    // Software adapters and those without a name never compete, so a chosen adapter has a name to
    // report.
    if (!a.name || a.software) continue;
    if (best == nullptr || a.dedicated_video_memory > best->dedicated_video_memory) best = &a;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::optional<GpuAdapter> pick_gpu(const std::vector<GpuAdapter>& adapters) {
  constexpr std::uint64_t kAmdFloor = 2147483648ULL;  // 2 GiB, exclusive
  const GpuAdapter* best = nullptr;
  for (const GpuAdapter& a : adapters) {
    if (!a.name || a.software) continue;
    // Memory is a condition for AMD only; an NVIDIA adapter reporting 0 bytes is still chosen when
    // no other candidate exists.
    bool candidate = a.vendor_id == 0x10DE || (a.vendor_id == 0x1002 && a.dedicated_video_memory > kAmdFloor);
    if (!candidate) continue;
    if (best == nullptr || a.dedicated_video_memory > best->dedicated_video_memory) best = &a;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::vector<GpuAdapter> list_gpus() {
  std::vector<GpuAdapter> adapters = platform::gpu::list_adapters();
  for (GpuAdapter& a : adapters) {
    // A placeholder name becomes none here. The adapter stays in the list, but both GPU choices
    // then skip it.
    if (a.name) a.name = normalize_fact_text(*a.name);
  }
  return adapters;
}

// The text is cut into its runs of digits. Windows "10.0.22631" gives 10, 0 and 22631, and the
// third run lifts the answer to 11; "10.0.19045" stays 10.
std::uint32_t os_major_version(OsKind os, const std::optional<std::string>& version) {
  std::vector<std::string_view> pieces;
  if (version) {
    std::string_view v = *version;
    std::size_t i = 0;
    while (i < v.size()) {
      while (i < v.size() && (v[i] < '0' || v[i] > '9')) ++i;
      std::size_t start = i;
      while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
      // Text ending in other characters leaves an empty run at the end, which must not count as a
      // piece.
      if (i > start) pieces.push_back(v.substr(start, i - start));
    }
  }
  if (pieces.empty()) return 0;
  std::uint32_t major = 0;
  auto [end, ec] = std::from_chars(pieces[0].data(), pieces[0].data() + pieces[0].size(), major);
  // A first run too large for 32 bits, such as 4294967296, is reported as 0 and not cut short.
  if (ec != std::errc() || end != pieces[0].data() + pieces[0].size()) return 0;
  if (os == OsKind::windows && major == 10 && pieces.size() >= 3) {
    std::uint64_t build = 0;
    auto [e3, ec3] = std::from_chars(pieces[2].data(), pieces[2].data() + pieces[2].size(), build);
    if (ec3 == std::errc() && e3 == pieces[2].data() + pieces[2].size() && build >= 22000) return 11;
  }
  return major;
}

PlatformV1 profile_platform(const PlatformBinding& binding) {
  return PlatformV1{binding.os, os_major_version(binding.os, binding.os_version), binding.device_type,
                    binding.app_version};
}

namespace {

std::optional<std::uint64_t> sysinfo_total_memory() {
  struct sysinfo si{};
  if (::sysinfo(&si) != 0) return std::nullopt;
  // The kernel counts totalram in units of mem_unit bytes, so the product is the size in bytes;
  // widening first keeps the multiplication in 64 bits.
  return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
}

// The count of "processor" lines and the first "model name".
void read_cpuinfo(const std::filesystem::path& path, HardwareFacts& hw) {
  // If the file can't be opened the loop reads nothing, and both cpu and cores stay unset.
  std::ifstream in(path);
  std::uint64_t processors = 0;
  std::optional<std::string> brand;
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Keys are padded with tabs before the colon, so the padding is trimmed before the exact
    // comparisons below.
    std::string_view key = std::string_view(line).substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view value = std::string_view(line).substr(colon + 1);
    if (key == "processor") {
      ++processors;
    } else if (key == "model name" && !brand) {
      // Copied into a string because value points into line, which the next read overwrites.
      brand = std::string(value);
    }
  }
  if (brand) hw.cpu = normalize_fact_text(*brand);
  // No processor lines means unknown, not 0 cores. The upper bound is the largest 32-bit value, so
  // the cast loses nothing.
  if (processors >= 1 && processors <= 4294967295ULL) hw.cores = static_cast<std::uint32_t>(processors);
}

// VERSION_ID of the first os-release file there is.
std::optional<std::string> read_os_version(const std::vector<std::filesystem::path>& files) {
  // The first file that opens decides: if it has no VERSION_ID the result is none, and later files
  // aren't tried.
  for (const auto& f : files) {
    std::ifstream in(f);
    if (!in) continue;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("VERSION_ID=")) continue;
      std::string v = line.substr(11);
      // One pair of matching quotes is removed, so "22.04" in quotes becomes 22.04. The size test
      // keeps a lone quote from passing as a pair.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
      return normalize_fact_text(v);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Each source that fails leaves its own fields unset and the reading still succeeds; no path here
// returns UnknownPlatform.
Result<DeviceFacts, UnknownPlatform> device_facts(const std::string& app_version, const FactsSources& sources) {
  DeviceFacts f;
  HardwareFacts& hw = f.hardware;
  auto total = sources.total_memory ? sources.total_memory() : sysinfo_total_memory();
  if (total) hw.ram_gb = gib_one_decimal(*total);
  read_cpuinfo(sources.cpuinfo, hw);
  // Adapters from a supplied source are used as they come; only list_gpus normalizes their names.
  std::vector<GpuAdapter> adapters = sources.gpus ? sources.gpus() : list_gpus();
  if (auto chosen = pick_profile_gpu(adapters)) {
    hw.gpu_name = chosen->name;
    // An adapter reporting no dedicated memory still gives its name, with vram_gb left unset.
    if (chosen->dedicated_video_memory > 0) hw.vram_gb = gib_one_decimal(chosen->dedicated_video_memory);
  }
  // These are constants, not detected, and desktop with linux is a pair that native_device_reading
  // accepts.
  f.binding.kind = DeviceKind::desktop;
  f.binding.os = OsKind::linux;
  f.binding.device_type = DeviceType::desktop;
  f.binding.os_version = read_os_version(sources.os_release);
  f.binding.app_version = app_version;
  f.binding.arch = "x86_64";
  return f;
}

}  // namespace quelvo::device_profile
