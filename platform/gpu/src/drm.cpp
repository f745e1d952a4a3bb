/*
 * Lists PCI display adapters from the kernel's drm class in sysfs, for use when Vulkan offers
 * none. Card directories are gathered and sorted by number first, then each is filtered by bus and
 * read for its ids and memory. The ids are finally looked up in a text database for a name; a
 * failed lookup costs only the name, not the adapter.
 */
#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <system_error>

#include "quelvo/base/atomic_file.h"
#include "quelvo/platform/gpu/gpu.h"

namespace quelvo::platform::gpu {
namespace fsys = std::filesystem;

namespace {

using ::quelvo::fs::read_word;

std::optional<std::uint64_t> read_number(const fsys::path& p, int base) {
  auto word = read_word(p);
  if (!word) return std::nullopt;
  std::string_view v = *word;
  // std::from_chars doesn't accept a "0x" prefix, so "0x10de" must become "10de" to give 4318.
  if (base == 16 && (v.starts_with("0x") || v.starts_with("0X"))) v.remove_prefix(2);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, base);
  // The whole word must parse; a number followed by other characters is refused.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// "card<N>" exactly: its connectors are card<N>-<port>.
std::optional<unsigned> card_number(const std::string& name) {
  if (!name.starts_with("card") || name.size() == 4) return std::nullopt;
  unsigned n = 0;
  // "card10" gives 10; in "card1-DP-1" parsing stops at the dash, before the end, so the connector
  // is refused.
  auto [end, ec] = std::from_chars(name.data() + 4, name.data() + name.size(), n);
  if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return n;
}

// The device's name in the PCI id database: "vvvv  Vendor" lines, each
// followed by "\tdddd  Device" lines.
std::optional<std::string> pci_name(const std::vector<fsys::path>& databases, std::uint32_t vendor,
                                    std::uint32_t device) {
  char vendor_hex[8], device_hex[8];
  std::snprintf(vendor_hex, sizeof vendor_hex, "%04x", vendor);
  std::snprintf(device_hex, sizeof device_hex, "%04x", device);
  for (const fsys::path& db : databases) {
    std::ifstream in(db);
    if (!in) continue;
    bool in_vendor = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // A second unindented line ends the vendor's block, so the device isn't listed.
        if (in_vendor) return std::nullopt;
        in_vendor = line.starts_with(vendor_hex) && line.size() > 4 && line[4] == ' ';
        continue;
      }
      // The size check comes first and keeps the fixed indexes in range. A second tab marks a
      // subsystem line, whose first id could otherwise be taken for a device.
      if (in_vendor && line.size() > 7 && line[1] != '\t' && line.compare(1, 4, device_hex) == 0 && line[5] == ' ') {
        std::string name = line.substr(6);
        name.erase(0, name.find_first_not_of(' '));
        return name.empty() ? std::nullopt : std::optional(name);
      }
    }
    return std::nullopt;  // the first database found is the one that counts
  }
  return std::nullopt;
}

}  // namespace

std::vector<GpuAdapter> adapters_from_drm(const DrmSources& sources) {
  // Directory order is unspecified; the numeric key puts card2 before card10.
  std::map<unsigned, fsys::path> cards;
  std::error_code ec;
  for (fsys::directory_iterator it(sources.drm_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = card_number(it->path().filename().string())) cards.emplace(*n, it->path());
  }
  std::vector<GpuAdapter> out;
  for (const auto& [n, dir] : cards) {
    if (out.size() == kMaxAdapters) break;
    const fsys::path dev = dir / "device";
    // PCI devices only: a platform device (an SoC's display) has no vendor id.
    auto subsystem = fsys::read_symlink(dev / "subsystem", ec);
    // The link's last component names the bus, so the target needn't be resolved.
    if (ec || subsystem.filename() != "pci") continue;
    auto vendor = read_number(dev / "vendor", 16);
    if (!vendor) continue;
    GpuAdapter a;
    a.vendor_id = static_cast<std::uint32_t>(*vendor);
    a.dedicated_video_memory = read_number(dev / "mem_info_vram_total", 10).value_or(0);  // amdgpu only
    if (auto device = read_number(dev / "device", 16)) {
      a.name = pci_name(sources.pci_ids, a.vendor_id, static_cast<std::uint32_t>(*device));
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace quelvo::platform::gpu
