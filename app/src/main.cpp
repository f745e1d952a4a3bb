// quelvo-app-ui: everything happens in the application library's run(), over
// the web interface embedded in this program.
#include "context/context.h"
#include "lib/app.h"

int main(int argc, char** argv) {
  quelvo::app::Launch launch;
  launch.assets = quelvo_embedded_assets();
  quelvo::app::run(argc, argv, std::move(launch));
}
