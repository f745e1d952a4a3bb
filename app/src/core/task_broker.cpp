#include "core/task_broker.h"

namespace quelvo::app::core {

const http::Client& task_broker_client() {
  // Never destroyed: callers on detached threads may still use it at exit.
  static const http::Client* client = [] {
    http::ClientOptions o;
    o.connect_timeout = std::chrono::seconds(10);
    o.timeout = std::chrono::seconds(20);
    o.keep_idle = std::chrono::seconds(300);
    return new http::Client(o);
  }();
  return *client;
}

}  // namespace quelvo::app::core
