// A scripted inference sidecar for the supervision tests, started as the real
// one is. It reads its launch token line, writes it to "$QUELVO_STAND_IN_DIR/token",
// then does what QUELVO_STAND_IN_SIDECAR says:
//   listen        announce 127.0.0.1:<a free port>, then wait for the end of standard input
//   silent        announce nothing; run until killed
//   noise:N       print N lines that are not an announcement, then announce
//   bind-failed   print SIDECAR_BIND_FAILED, exit 3
//   exit:N        exit with N before announcing
//   die:N         announce, then exit with N once the file "die" appears in the folder
//   env           write the environment to "env" in the folder, then as listen
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern char** environ;

namespace {

std::string dir_file(const char* name) {
  const char* dir = std::getenv("QUELVO_STAND_IN_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// A bound loopback socket, kept open so the port stays ours.
int listen_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(s, 4);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void announce() {
  say("SIDECAR_BACKEND CPU gpu_layers=0 n_ubatch=128 n_ctx=2048 llama=true gpus=none");
  say("SIDECAR_LISTENING 127.0.0.1:" + std::to_string(listen_port()));
}

int until_stdin_ends() {
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  say("SIDECAR_PARENT_GONE");
  return 0;
}

}  // namespace

int main() {
  std::string token;
  for (char c; ::read(0, &c, 1) == 1 && c != '\n';) token += c;
  std::ofstream(dir_file("token")) << token;
  const char* m = std::getenv("QUELVO_STAND_IN_SIDECAR");
  std::string mode = m ? m : "listen";
  say("SIDECAR_START pid=" + std::to_string(::getpid()));
  if (mode == "silent")
    for (;;) ::pause();
  if (mode == "bind-failed") {
    say("SIDECAR_BIND_FAILED 127.0.0.1:0: address in use");
    return 3;
  }
  if (mode.starts_with("exit:")) return std::atoi(mode.c_str() + 5);
  if (mode.starts_with("noise:")) {
    // The start line above counts as the first.
    for (int i = 2, n = std::atoi(mode.c_str() + 6); i < n; ++i) say("noise " + std::to_string(i));
    say("SIDECAR_LISTENING 127.0.0.1:" + std::to_string(listen_port()));
    return until_stdin_ends();
  }
  if (mode == "env") {
    std::ofstream out(dir_file("env"));
    for (char** e = environ; *e; ++e) out << *e << "\n";
  }
  announce();
  if (mode.starts_with("die:")) {
    std::string die = dir_file("die");
    while (::access(die.c_str(), F_OK) != 0) ::usleep(5000);
    return std::atoi(mode.c_str() + 4);
  }
  return until_stdin_ends();
}
