// Test helper: starts the probe through the fence with descriptor 3 inherited
// (the probe sleeps), then waits to be killed. Its argv: PROBE INSTALL DATA.
#include <quelvo/sandbox_host/fence.h>

#include <unistd.h>

int main(int argc, char** argv) {
  using namespace quelvo::sandbox_host;
  if (argc < 4) return 2;
  ConfinedLaunch launch;
  launch.exe = argv[1];
  launch.install_dir = argv[2];
  launch.data_dir = argv[3];
  launch.args = {"3", "sleep"};
  launch.inherit_handles = {3};
  auto child = fence_spawn(launch);
  if (!child) return 3;
  ::close(3);
  if (::write(STDOUT_FILENO, "R", 1) != 1) return 4;
  for (;;) ::pause();
}
