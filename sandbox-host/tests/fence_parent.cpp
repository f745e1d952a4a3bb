// Test helper: starts the probe through the fence with descriptor 3 inherited
// (the probe sleeps), then waits to be killed. Its argv: PROBE INSTALL DATA
// [render] (the render host's profile; the probe first reports its environment).
#include <quelvo/sandbox_host/fence.h>

#include <unistd.h>

#include <string_view>

int main(int argc, char** argv) {
  using namespace quelvo::sandbox_host;
  if (argc < 4) return 2;
  ConfinedLaunch launch;
  launch.exe = argv[1];
  launch.install_dir = argv[2];
  launch.data_dir = argv[3];
  const bool render = argc > 4 && std::string_view(argv[4]) == "render";
  launch.args = render ? std::vector<std::string>{"3", "env", "sleep"} : std::vector<std::string>{"3", "sleep"};
  launch.inherit_handles = {3};
  auto profile = validate_fence_paths(launch, render);
  if (!profile) return 3;
  auto child = spawn_confined_host(*profile, {}, false, launch.inherit_handles);
  if (!child) return 3;
  ::close(3);
  if (::write(STDOUT_FILENO, "R", 1) != 1) return 4;
  for (;;) ::pause();
}
