#pragma once
// Joins bundle scheduling's two halves, the deploy channel, the health
// probe and the model list: the backend configuration and the router reach
// the asset-sync state and the channel through App::backend and
// App::scheduling_links, the scheduling seams start the health probe and
// read the model manifest, and the model commands publish and restart
// through bundle scheduling. Called once, before the boot.

namespace quelvo::app {
class App;
}

namespace quelvo::app::commands {

void connect_scheduling(App& app);

}  // namespace quelvo::app::commands
