#pragma once
// The application's threads start through the one helper of base.

#include <quelvo/base/threads.h>

namespace quelvo::app {

using threads::name_this_thread;
using threads::start_detached;
using threads::start_thread;
using threads::ThreadStarter;

}  // namespace quelvo::app
