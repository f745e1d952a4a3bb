#include "quelvo/base/threads.h"

#include <gtest/gtest.h>
#include <quelvo/base/log.h>

#include <pthread.h>

#include <stdexcept>

namespace quelvo::threads {
namespace {

// What a thread's body throws ends only that thread, said in the log; the
// name is the kernel's 15 bytes of it.
TEST(Threads, AThrowingBodyIsLoggedAndEndsOnlyItsThread) {
  log::Capture logs;
  std::string seen_name;
  auto t = start_thread("a-thread-with-a-long-name", [&seen_name] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    seen_name = name;
    throw std::runtime_error("out of room");
  });
  ASSERT_TRUE(t) << t.error();
  t->join();
  EXPECT_EQ(seen_name, "a-thread-with-a");
  EXPECT_TRUE(logs.contains("thread a-thread-with-a-long-name failed: out of room"));

  auto other = start_thread("odd-throw", [] { throw 7; });
  ASSERT_TRUE(other);
  other->join();
  EXPECT_TRUE(logs.contains("thread odd-throw failed: an exception of unknown type"));
}

}  // namespace
}  // namespace quelvo::threads
