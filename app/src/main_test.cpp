// The test program's main. It ends as quelvo-app-ui ends, with _exit: the
// shells the tests build leave WebKit's, GLib's and the graphics driver's
// threads running, and the program never takes those libraries apart under
// their live threads at exit, so its tests do not either.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(result);
}
