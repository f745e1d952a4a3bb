// The auth manager's stand-in as a program, for tests of the real application:
// prints "listening <base url>", answers every POST /labeler/token with a new
// pair (access "a-int", refresh "r-int-new", an hour), and prints one line per
// request it received until its standard input closes or it is killed.
#include <quelvo/testing/auth_manager.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main() {
  auto auth = quelvo::testing::AuthManager::start();
  if (!auth) {
    std::fprintf(stderr, "auth stand-in: %s\n", auth.error().c_str());
    return 1;
  }
  for (int i = 0; i < 64; ++i) (*auth)->enqueue(quelvo::testing::AuthManager::pair("a-int", "r-int-new", 3600));
  std::printf("listening %s\n", (*auth)->base_url().c_str());
  std::fflush(stdout);
  std::size_t shown = 0;
  for (;;) {
    auto requests = (*auth)->requests();
    for (; shown < requests.size(); ++shown) {
      const auto& r = requests[shown];
      std::printf("request %s %s authorization=%s body=%s\n", r.method.c_str(), r.target.c_str(),
                  r.header("Authorization") ? "present" : "absent", r.body.c_str());
      std::fflush(stdout);
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 50) > 0) {
      char buf[64];
      if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) return 0;
    }
  }
}
