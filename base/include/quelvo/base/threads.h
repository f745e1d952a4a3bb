#pragma once
// The one way a thread of ours starts: named, and with a catch at its edge,
// so nothing a thread throws ends the process through std::terminate, and a
// start the system refuses (resources exhausted) is an error the caller
// handles instead of an exception.

#include <functional>
#include <string>
#include <thread>

#include "quelvo/base/result.h"

namespace quelvo::threads {

// Starts a thread named `name` (cut to the kernel's 15 bytes; the whole name
// in logs) that runs `body`; an exception out of `body` is logged as
// "thread <name> failed: <what>" and ends only that thread. The error is the
// system's text when no thread could be started.
Result<std::thread, std::string> start_thread(const std::string& name, std::function<void()> body);
// The same, the thread left to run on its own.
Result<void, std::string> start_detached(const std::string& name, std::function<void()> body);

// What starts a thread: start_thread, or a test's stand-in.
using ThreadStarter = std::function<Result<std::thread, std::string>(const std::string&, std::function<void()>)>;

// Names the calling thread (cut to 15 bytes).
void name_this_thread(const std::string& name);

}  // namespace quelvo::threads
