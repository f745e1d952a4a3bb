#pragma once
// Compute control placed into the application: its dependencies taken from
// the application's folders, runtime, seams, page and notifications.

namespace quelvo::app {
class App;
}

namespace quelvo::app::core {

// Fills `app.compute`; before the boot.
void assemble_compute(App& app);

}  // namespace quelvo::app::core
