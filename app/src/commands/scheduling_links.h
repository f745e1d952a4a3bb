#pragma once
// What the backend configuration, the lifecycle orders, the health probe and
// the static-site router take from bundle delivery's asset-sync state and
// from the deploy channel: settable functions, filled by whoever registers
// that state. Each default answers as an absent subsystem does.

#include <quelvo/asset_sync/asset_sync.h>

#include <functional>
#include <memory>

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

struct SchedulingLinks {
  // The manifest store of the registered asset-sync state; nullptr while no
  // state is registered.
  std::function<std::shared_ptr<asset_sync::ManifestStore>(App&)> manifest_store =
      [](App&) -> std::shared_ptr<asset_sync::ManifestStore> { return nullptr; };
};

}  // namespace quelvo::app::commands
