#pragma once
// cuda_payload_ensure: hands the GPU runtime payload's install to a thread of
// its own and answers at once; the run's outcome is one log line.

#include <filesystem>
#include <string>

#include "quelvo/base/result.h"

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::commands {

inline constexpr std::string_view kCudaPayloadTarget = "quelvo_app_ui_lib::commands::cuda_payload";
inline constexpr std::string_view kCudaManifestUrlVar = "QUELVO_CUDA_MANIFEST_URL";

// QUELVO_CUDA_MANIFEST_URL when it is valid UTF-8 and starts with "https://",
// else the releases host's manifest address.
std::string cuda_manifest_url();

// Starts the run's thread; the error is "app data dir: {error}" or the
// thread's refusal to start.
Result<void, std::string> cuda_payload_ensure(App& app);
// One run for `root`; a second run for a root already being worked on ends at once.
void cuda_payload_thread(std::string manifest_url, std::filesystem::path root);

void bind_cuda_payload(Dispatcher& d);

}  // namespace quelvo::app::commands
