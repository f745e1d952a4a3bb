#pragma once
// The `models` extra of the bundle session: the signed manifest's models
// whose files are on disk, published so that bundles started next see them.

#include <string_view>

namespace quelvo::app {
class App;
}

namespace quelvo::app::core::llm {

inline constexpr std::string_view kRegistryTarget = "quelvo_app_ui_lib::core::llm::registry";

// True when it changed the `models` extra. Never fails; blocks on the disk.
bool publish_model_manifest(App& app);

}  // namespace quelvo::app::core::llm
