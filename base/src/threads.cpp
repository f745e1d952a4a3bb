#include "quelvo/base/threads.h"

#include <pthread.h>

#include "quelvo/base/log.h"

#include <exception>
#include <system_error>

namespace quelvo::threads {

namespace {
constexpr std::string_view kTarget = "quelvo::threads";
}  // namespace

void name_this_thread(const std::string& name) { ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str()); }

Result<std::thread, std::string> start_thread(const std::string& name, std::function<void()> body) {
  try {
    return std::thread([name, body = std::move(body)] {
      name_this_thread(name);
      try {
        body();
      } catch (const std::exception& e) {
        log::error(kTarget, "thread {} failed: {}", name, e.what());
      } catch (...) {
        log::error(kTarget, "thread {} failed: an exception of unknown type", name);
      }
    });
  } catch (const std::exception& e) {
    // std::system_error when the system refuses, std::bad_alloc when the
    // thread's state could not be made.
    return fail(std::string(e.what()));
  }
}

Result<void, std::string> start_detached(const std::string& name, std::function<void()> body) {
  auto t = start_thread(name, std::move(body));
  if (!t) return fail(std::move(t).error());
  t->detach();
  return {};
}

}  // namespace quelvo::threads
