// A scripted bundle host for the launcher's tests, started through the fence
// in place of quelvo-bundle-host. It writes its arguments and standard input
// lines into its data folder, then does what QUELVO_STAND_IN_MODE says:
//   read (default)  read standard input to its end, then exit 6 as the real host does
//   exit:N          exit with N at once
//   wait:N          exit with N once the file "go" appears in its data folder
//   noread          never read standard input; run until killed
//   oom             say on standard error what the runtime says at its memory limit, then die of SIGTRAP as it does
//   nospace         say on standard error what an unhandled write on a full disk says, then exit 1
// A file "mode" in its data folder, when present, says it in place of the variable.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string data_file(const char* name) {
  const char* dir = std::getenv("HOST_DATA_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

void write_file(const char* name, const std::string& text) {
  std::string path = data_file(name);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  write_file("args.txt", args);
  const char* m = std::getenv("QUELVO_STAND_IN_MODE");
  std::string mode = m ? m : "read";
  if (FILE* f = std::fopen(data_file("mode").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, f)) mode = std::string(line).substr(0, std::strcspn(line, "\n"));
    std::fclose(f);
  }
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode.starts_with("wait:")) {
    std::string go = data_file("go");
    while (::access(go.c_str(), F_OK) != 0) ::usleep(5000);
    return std::atoi(mode.c_str() + 5);
  }
  if (mode == "oom") {
    std::fputs("<--- Last few GCs --->\n\nFATAL ERROR: Reached heap limit Allocation failed - JavaScript heap out of "
               "memory\n",
               stderr);
    std::fflush(stderr);
    ::signal(SIGTRAP, SIG_DFL);
    ::raise(SIGTRAP);
    return 133;
  }
  if (mode == "nospace") {
    std::fputs("Error: ENOSPC: no space left on device, write\n    at Object.writeSync (node:fs:927:3)\n", stderr);
    return 1;
  }
  if (mode == "noread")
    for (;;) ::pause();
  std::string log = data_file("state-channel.log");
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  char buf[4096];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;)
    if (fd >= 0) (void)!::write(fd, buf, static_cast<std::size_t>(n));
  return 6;
}
