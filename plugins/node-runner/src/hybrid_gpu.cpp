// GPU back-ends and the graphics preference on Linux: the hybrid-graphics
// hints that put the sidecar on the high-performance GPU, and the notice when
// its back-ends miss a discrete GPU the machine has.
#include <quelvo/base/log.h>
#include <quelvo/base/threads.h>
#include <quelvo/base/utf8.h>
#include <quelvo/node_runner/node_runner.h>
#include <quelvo/platform/process/spawn.h>

#include <fmt/format.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "internal.h"

namespace quelvo::node_runner {

namespace fs = std::filesystem;
namespace dp = device_profile;

namespace {

// Folds A to Z only and leaves other bytes alone, so the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Formats hints for the log, for example DRI_PRIME = "1", with commas between several.
std::string assignments(const EnvHints& hints) {
  std::string out;
  for (const auto& [name, value] : hints) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} = \"{}\"", name, value);
  }
  return out;
}

// Looks for the exact name followed by an equals sign: DRI_PRIME finds DRI_PRIME=1 but not
// DRI_PRIME_X=1. The size test keeps the index in range, and a variable set to nothing yields an
// empty string, which differs from an unset one.
std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  return std::nullopt;
}

// Absolute, every component a real name, and runnable.
bool full_program_path(const fs::path& p) {
  if (!p.is_absolute()) return false;
  // relative_path leaves out the root, so only the named components are compared with the dot
  // entries.
  for (const auto& part : p.relative_path())
    if (part == "." || part == "..") return false;
  return ::access(p.c_str(), X_OK) == 0;
}

struct BusDeleter {
  // Flushes and closes the connection as well as dropping the reference.
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// One GPU's a{sv}; the reply stands at the dictionary's start.
bool read_gpu(sd_bus_message* m, SwitcherooGpu& gpu) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
  // A positive result means an entry was opened and zero means the dictionary has ended.
  while (sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return false;
    std::string k = key ? key : "";
    const char* contents = nullptr;
    // Peeking gives the type inside the variant without moving the read position, so the branches
    // below can still read or skip the value.
    if (sd_bus_message_peek_type(m, nullptr, &contents) < 0) return false;
    std::string sig = contents ? contents : "";
    // Key and type must both match. A known key with an unexpected type falls through to the skip
    // instead of being misread.
    if (k == "Name" && sig == "s") {
      const char* v = nullptr;
      if (sd_bus_message_read(m, "v", "s", &v) < 0) return false;
      gpu.name = v ? v : "";
    } else if ((k == "Default" || k == "Discrete") && sig == "b") {
      int v = 0;
      if (sd_bus_message_read(m, "v", "b", &v) < 0) return false;
      (k == "Default" ? gpu.is_default : gpu.discrete) = v != 0;
    } else if (k == "Environment" && sig == "as") {
      if (sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "as") < 0) return false;
      char** list = nullptr;
      if (sd_bus_message_read_strv(m, &list) < 0) return false;
      // sd_bus_message_read_strv hands over both the array and its strings, so each string is
      // freed after it is copied and the array after the loop.
      for (char** e = list; e && *e; ++e) {
        gpu.environment.emplace_back(*e);
        std::free(*e);
      }
      std::free(list);
      if (sd_bus_message_exit_container(m) < 0) return false;
    } else if (sd_bus_message_skip(m, "v") < 0) {
      return false;
    }
    // The entry has to be left before the next one can be entered.
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  return sd_bus_message_exit_container(m) >= 0;
}

// The flag guards preference_hints: it is written inside call_once and read only after that
// returns.
std::once_flag preference_once;
EnvHints preference_hints;

}  // namespace

// Expects a bare file name, not a path, and ignores ASCII case. The whole name must match; any
// other name gives no vendor.
std::optional<IcdVendor> icd_vendor(std::string_view file_name) {
  const std::string n = ascii_lower(file_name);
  if (n == "amd-vulkan64.json" || n == "amdvlk64.json") return IcdVendor::amd;
  if (n == "nv-vk64.json") return IcdVendor::nvidia;
  if (n == "igvk64.json") return IcdVendor::intel;
  return std::nullopt;
}

std::optional<std::string> sidecar_backend_detect() { return std::nullopt; }

// None means the service could not be asked or answered in an unexpected form, while an empty list
// is a real answer.
std::optional<std::vector<SwitcherooGpu>> switcheroo_gpus() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return std::nullopt;
  std::unique_ptr<sd_bus, BusDeleter> bus(raw);
  // The timeout is in microseconds, so a silent service holds the caller for about 0.3 seconds per
  // call.
  sd_bus_set_method_call_timeout(raw, 300000);
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply_raw = nullptr;
  int r = sd_bus_get_property(raw, "net.hadess.SwitcherooControl", "/net/hadess/SwitcherooControl",
                              "net.hadess.SwitcherooControl", "GPUs", &err, &reply_raw, "aa{sv}");
  // Freed before the result is looked at, so the failing path releases it too.
  sd_bus_error_free(&err);
  if (r < 0) return std::nullopt;
  // Declared after bus, so the message is released before its connection.
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(reply_raw);
  if (sd_bus_message_enter_container(reply_raw, SD_BUS_TYPE_ARRAY, "a{sv}") < 0) return std::nullopt;
  std::vector<SwitcherooGpu> gpus;
  while (sd_bus_message_at_end(reply_raw, false) == 0) {
    SwitcherooGpu gpu;
    // One unreadable entry discards the whole answer, since the position in the message is no
    // longer known.
    if (!read_gpu(reply_raw, gpu)) return std::nullopt;
    gpus.push_back(std::move(gpu));
  }
  return gpus;
}

// Chooses the variables that move a program to the other GPU. Two or more GPUs from the switcheroo
// service settle the matter, even if that yields no hints; otherwise the adapter list decides.
EnvHints hybrid_hints(const std::optional<std::vector<SwitcherooGpu>>& switcheroo,
                      const std::vector<dp::GpuAdapter>& adapters, bool nvidia_driver) {
  EnvHints hints;
  if (switcheroo && switcheroo->size() > 1) {
    // The non-default GPU, a discrete one first.
    const SwitcherooGpu* chosen = nullptr;
    // The first non-default GPU is taken, then replaced only by a discrete one if it was not
    // discrete itself. With a default, a non-default integrated and a non-default discrete GPU,
    // the third wins.
    for (const auto& g : *switcheroo)
      if (!g.is_default && (!chosen || (g.discrete && !chosen->discrete))) chosen = &g;
    // The environment is a flat list of names and values in turn, so DRI_PRIME, 1 becomes one
    // hint. The bound in the loop drops a last name that has no value.
    if (chosen)
      for (std::size_t i = 0; i + 1 < chosen->environment.size(); i += 2)
        hints.emplace_back(chosen->environment[i], chosen->environment[i + 1]);
    return hints;
  }
  std::size_t hardware = std::count_if(adapters.begin(), adapters.end(), [](const auto& a) { return !a.software; });
  auto discrete = dp::pick_gpu(adapters);
  // With fewer than two hardware adapters there is nothing to switch between; software renderers
  // were left out of the count.
  if (hardware < 2 || !discrete) return hints;
  // The NVIDIA variables need that vendor's own driver. The same card without it gets DRI_PRIME
  // like the rest.
  if (discrete->vendor_id == 0x10DE && nvidia_driver)
    return {{"__NV_PRIME_RENDER_OFFLOAD", "1"}, {"__VK_LAYER_NV_optimus", "NVIDIA_only"}};
  return {{"DRI_PRIME", "1"}};
}

// Changes no environment itself: it checks the program path, logs the outcome and returns the
// hints. An unusable path or an empty set of hints returns nothing.
EnvHints gpu_preference_set(const fs::path& exe, const EnvHints& hints, const std::vector<std::string>& env) {
  const std::string shown = utf8::lossy(exe.string());
  if (!utf8::is_valid(exe.string()) || !full_program_path(exe)) {
    log::warn(kHybridGpuTarget, "GPU preference: {} is not a full path to a program - not set", shown);
    return {};
  }
  if (hints.empty()) return {};
  // A variable the person set is never changed.
  for (const auto& [name, value] : hints)
    if (auto now = env_value(env, name); now && *now != value) {
      // Returning at the first conflict keeps the messages below from claiming that the preference
      // was set.
      log::info(kHybridGpuTarget, "GPU preference: {} already has {} = \"{}\" - left as it was set", shown, name, *now);
      return hints;
    }
  // Conflicting values have already returned, so a hint found in the environment here has the
  // wanted value, and finding all of them means nothing is left to set.
  bool all_set = std::all_of(hints.begin(), hints.end(), [&](const auto& h) { return env_value(env, h.first).has_value(); });
  if (all_set)
    log::info(kHybridGpuTarget, "GPU preference: {} is already set to high performance", shown);
  else
    log::info(kHybridGpuTarget, "GPU preference: set {} to high performance ({})", shown, assignments(hints));
  return hints;
}

// The first call decides for the whole process. Later calls get the same hints, even with another
// program path.
EnvHints gpu_preference_once(const fs::path& exe) {
  // Callers arriving during the first run wait for it, so the D-Bus query and the GPU listing
  // happen once and the read below sees the finished value.
  std::call_once(preference_once, [&] {
    const bool nvidia = ::access("/proc/driver/nvidia/version", F_OK) == 0;
    preference_hints = gpu_preference_set(exe, hybrid_hints(switcheroo_gpus(), dp::list_gpus(), nvidia),
                                          platform::process::current_environment());
  });
  return preference_hints;
}

// Turns the sidecar's status line into a notice only when llama is true and gpus is integrated or
// none. For example, SIDECAR_BACKEND gpus=none llama=true gives cpu, and with llama=false it gives
// nothing.
std::optional<BackendSees> backend_line_notice(std::string_view line) {
  std::string_view t = utf8::trim_unicode_space(line);
  // The closing space is part of the prefix, so a longer first word is not taken for this line.
  constexpr std::string_view kPrefix = "SIDECAR_BACKEND ";
  if (!t.starts_with(kPrefix)) return std::nullopt;
  t.remove_prefix(kPrefix.size());
  std::string gpus;
  bool llama = false;
  // Words at runs of white space (the sidecar writes ASCII).
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && utf8::is_unicode_space(static_cast<unsigned char>(t[i]))) ++i;
    // i marks the start of a word and j its end; after the last word, trailing space would give an
    // empty word, which the search for an equals sign passes over.
    std::size_t j = i;
    while (j < t.size() && !utf8::is_unicode_space(static_cast<unsigned char>(t[j]))) ++j;
    std::string_view word = t.substr(i, j - i);
    i = j;
    auto eq = word.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "gpus") gpus = std::string(value);
    // Only the exact word true counts. If a key is repeated, the last value stands.
    if (key == "llama") llama = value == "true";
  }
  if (!llama) return std::nullopt;
  if (gpus == "integrated") return BackendSees::integrated;
  if (gpus == "none") return BackendSees::cpu;
  return std::nullopt;
}

// Listing the GPUs and logging happen on a detached thread, so whoever reads the sidecar's output
// is not delayed by them.
void parse_sidecar_backend_line(const std::string& line) {
  auto sees = backend_line_notice(line);
  if (!sees) return;
  // No thread, no line.
  (void)threads::start_detached("llm-sidecar-gpu", [s = *sees] { (void)sidecar_backend_notice(s, dp::list_gpus()); });
}

// Logs the warning and returns the same text. When pick_gpu finds no GPU, there is nothing to
// report and nothing is logged.
std::optional<std::string> sidecar_backend_notice(BackendSees sees, const std::vector<dp::GpuAdapter>& adapters) {
  auto gpu = dp::pick_gpu(adapters);
  if (!gpu) return std::nullopt;
  // A GPU without a name leaves the parentheses empty. The closing advice depends only on the
  // vendor: 0x10DE gets the NVIDIA text and all others the AMD one.
  std::string text = fmt::format(
      "llm-sidecar: a discrete GPU ({}) is present but the inference backends see only {} - {}", gpu->name.value_or(""),
      sees == BackendSees::integrated ? "integrated graphics" : "the CPU",
      gpu->vendor_id == 0x10DE ? "on NVIDIA the CUDA build (full installer) uses it"
                               : "on AMD that means its Vulkan driver does not reach the sidecar");
  log::warn(kHybridGpuTarget, "{}", text);
  return text;
}

}  // namespace quelvo::node_runner
