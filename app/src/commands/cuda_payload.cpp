/*
 * Installs the CUDA payload on a detached thread, so the command answers without waiting for it.
 * The command resolves the data directory and the manifest URL and starts the run. The run claims
 * its root folder in a process-wide set, calls the installer, gives up the claim and logs the
 * outcome. What goes wrong after the thread has started reaches the log, not the caller.
 */
#include "commands/cuda_payload.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "commands/dispatcher.h"
#include "lib/paths.h"
#include "quelvo/base/log.h"
#include "quelvo/base/utf8.h"
#include "quelvo/cuda_payload/install.h"
#include "lib/threads.h"

#ifndef QUELVO_RELEASES_HOST
// Must be a quoted string literal when a build defines it, since the URL below is formed by
// joining adjacent literals.
#define QUELVO_RELEASES_HOST "releases.quelvo-cdn.example"
#endif

namespace quelvo::app::commands {

namespace cp = cuda_payload;

namespace {

constexpr std::string_view kTarget = kCudaPayloadTarget;

// Roots a run is working on: two runs would stage into the same folder.
std::mutex g_roots_mu;
std::set<std::filesystem::path> g_roots;  // guarded by g_roots_mu

}  // namespace

std::string cuda_manifest_url() {
  const char* v = std::getenv(std::string(kCudaManifestUrlVar).c_str());
  if (v != nullptr && utf8::is_valid(v) && std::string_view(v).starts_with("https://")) return v;
  return "https://" QUELVO_RELEASES_HOST "/desktop/files/cuda/1/manifest.json";
}

void cuda_payload_thread(std::string manifest_url, std::filesystem::path root) {
  {
    std::lock_guard lock(g_roots_mu);
    // Insertion both tests and claims the root under one lock. The lock is released before the
    // install, so a run for another root is not held up.
    if (!g_roots.insert(root).second) {
      log::info(kTarget, "CUDA payload run already in progress for {}; this one ends", root.string());
      return;
    }
  }
  cp::PayloadPolicy policy;
  policy.manifest_url = std::move(manifest_url);
  policy.pinned = cp::built_in_pinned_digests();
  cp::DriverProbe driver = cp::driver_probe_system();
  cp::HttpFetcher fetcher(cp::cuda_http_agent());
  cp::RealClock clock;
  cp::PayloadOutcome out = cp::install_cuda_payload(policy, root, driver, fetcher, clock);
  {
    std::lock_guard lock(g_roots_mu);
    // Given up whatever the outcome, so a later call can try the same root again after a failure.
    g_roots.erase(root);
  }
  using O = cp::PayloadOutcome::Kind;
  switch (out.kind) {
    case O::AlreadyInstalled:
      log::info(kTarget, "CUDA payload {} already installed", out.payload->version);
      break;
    case O::Installed:
      log::info(kTarget, "CUDA payload {} installed at {}; the next sidecar start will use it", out.payload->version,
                out.payload->dir.string());
      break;
    case O::NoDriver:
      log::info(kTarget, "no NVIDIA driver; staying on Vulkan");
      break;
    case O::Disabled:
      log::info(kTarget, "CUDA payload disabled by policy");
      break;
    case O::Failed:
      log::warn(kTarget, "CUDA payload not available ({}); the worker stays on Vulkan", out.error->diagnostic());
      break;
  }
}

Result<void, std::string> cuda_payload_ensure(App&) {
  auto data = paths::resolve_data_dir();
  if (!data) return fail(fmt::format("app data dir: {}", data.error()));
  // The URL and folder are worked out on the calling thread and captured by value, because the run
  // can outlast this call.
  if (auto started = start_detached("cuda-payload", [url = cuda_manifest_url(), dir = *data / "cuda-payload"] {
        cuda_payload_thread(url, dir);
      });
      !started)
    return fail(fmt::format("could not start the CUDA payload thread: {}", started.error()));
  // Success means only that the thread was started.
  return {};
}

void bind_cuda_payload(Dispatcher& d) {
  (void)d.bind("cuda_payload_ensure", [](const CommandContext& c, const Args&) -> shell::Answer {
    if (!c.app) return shell::answer_error_text("app data dir: no application");
    auto r = cuda_payload_ensure(*c.app);
    if (!r) return shell::answer_error_text(r.error());
    return shell::answer_null();
  });
}

}  // namespace quelvo::app::commands
