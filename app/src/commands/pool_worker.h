#pragma once
// Pool workers and device deletion: register this device as a pool worker
// (then point bundle delivery at the backend and mark the device), trade a
// pool worker's refresh token, forget the bearer and the mark, and ask the
// backend to delete a device. The returned tokens go to the web interface;
// nothing local changes before the backend has accepted.

#include <quelvo/base/result.h>
#include <quelvo/records/identity.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quelvo::app {
class App;
class Dispatcher;
}  // namespace quelvo::app

namespace quelvo::app::commands {

inline constexpr std::string_view kPoolWorkerTarget = "quelvo_app_ui_lib::commands::pool_worker";

// backend_url.txt and the pool_worker_active marker in the data folder.
std::filesystem::path backend_url_path();
std::filesystem::path pool_worker_marker_path();

// The deployment backend: the address in use, or, before bundle scheduling
// holds one, backend_url.txt trimmed; the built-in default when there is none.
std::string read_backend_url(App& app);

Result<records::PoolWorkerRegisterResponse, std::string> pool_worker_register(
    App& app, const records::PoolWorkerRegisterArgs& args);
Result<records::PoolWorkerRefreshResponse, std::string> pool_worker_refresh(App& app, const records::PoolWorkerRefreshArgs& args);
void pool_worker_clear();
Result<void, std::string> device_soft_delete(App& app, const records::DeviceSoftDeleteArgs& args);

// The four commands and the readers of their argument records.
void bind_pool_worker(Dispatcher& d);

}  // namespace quelvo::app::commands
