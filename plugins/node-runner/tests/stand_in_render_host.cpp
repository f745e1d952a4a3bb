// A scripted render host for the launcher's tests, started through the fence
// in place of quelvo-render-host. Its data folder is $HOME; the file "mode"
// there says what it does:
//   ready-wait:N    print the ready line, then exit N once the file "go" appears
//   wait:N          never ready; exit N once "go" appears
//   long-line       print one line of 1 MiB, then the ready line; run until killed
//   fork:N          print the ready line, start N processes that sleep, run until killed
// Without a mode it prints the ready line and runs until killed. Its
// arguments go to "render-args.txt" there, one a line.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string home_file(const char* name) {
  const char* dir = std::getenv("HOME");
  return std::string(dir ? dir : ".") + "/" + name;
}

void err_line(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

int wait_go(int code) {
  std::string go = home_file("go");
  while (::access(go.c_str(), F_OK) != 0) ::usleep(5000);
  return code;
}

[[noreturn]] void forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  {
    std::ofstream args(home_file("render-args.txt"));
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
  }
  std::string mode;
  std::getline(std::ifstream(home_file("mode")), mode);
  const std::string ready = R"({"ready":true})";
  if (mode.starts_with("ready-wait:")) {
    err_line("  " + ready + "  ");
    return wait_go(std::atoi(mode.c_str() + 11));
  }
  if (mode.starts_with("wait:")) {
    err_line(R"({"ready":false})");
    return wait_go(std::atoi(mode.c_str() + 5));
  }
  if (mode == "long-line") {
    err_line(std::string(1 << 20, 'x'));
    err_line(ready);
    forever();
  }
  if (mode.starts_with("fork:")) {
    err_line(ready);
    for (int i = 0, n = std::atoi(mode.c_str() + 5); i < n; ++i)
      if (::fork() == 0) forever();
    forever();
  }
  err_line(ready);
  forever();
}
