// Test helper.
//   helper        starts `sleep` holding descriptor 3 (with the default
//                 die-with-parent setting), writes one byte on descriptor 3
//                 once it runs, then waits to be killed;
//   helper fds    writes its open descriptors on stdout.
#include <quelvo/platform/process/spawn.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int list_fds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 2;
  std::vector<int> fds;
  for (dirent* e; (e = ::readdir(d));)
    if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.push_back(std::atoi(e->d_name));
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  std::string out;
  for (int fd : fds) out += std::to_string(fd) + " ";
  return ::write(STDOUT_FILENO, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quelvo::platform::process;
  if (argc > 1 && std::string(argv[1]) == "fds") return list_fds();
  SpawnRequest req;
  req.exe = "/bin/sleep";
  req.argv = {"sleep", "1000"};
  req.fds = {{3, 3}};
  auto child = spawn(req);
  if (!child) return 2;
  if (::write(3, "R", 1) != 1) return 3;
  ::close(3);
  for (;;) ::pause();
}
